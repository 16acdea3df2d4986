#include "disk_writer.h"

#include <sys/prctl.h>

#include <boost/thread.hpp>
#include <chrono>
#include <thread>

#include "disk.h"

disk_writer& disk_writer::get() {
    // Never destroyed: the thread runs until the process ends.
    static disk_writer* writer = new disk_writer;
    return *writer;
}

disk_writer::disk_writer() {
    thread_ = std::make_shared<boost::thread>([this] { thread_loop(); });
}

void disk_writer::thread_loop() {
    prctl(PR_SET_NAME, "disk.writer", 0, 0, 0);
    while (run_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        disk_manager::get().do_disk_misc();
    }
}

void get_active_record_files(std::set<std::string>&) {}

// Minimal form: nothing is recording, so nothing is queued.
void push_ts_to_file(int, unsigned char*, int) {}
void push_fmp4_to_file(int, unsigned char*, int, int) {}

int web_snapshot(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return -1;
    return -3;
}
