#pragma once
// The recording writer: the one thread, "disk.writer", that writes record
// files and snapshots and, between its tasks and every millisecond while
// idle, runs the storage housekeeping (disk_manager::do_disk_misc): mount
// requests, hot-plug events and the periodic space and presence checks.
//
// Minimal form of the queue: no recording runs yet, so no task is queued and
// the thread only keeps house; the recorder's entries below drop their data.
#include <atomic>
#include <memory>
#include <set>
#include <string>

namespace boost {
class thread;
}

class disk_writer {
public:
    // The singleton; the first call starts the thread (a failure to create
    // it throws and leaves no instance).
    static disk_writer& get();
    disk_writer(const disk_writer&) = delete;
    disk_writer& operator=(const disk_writer&) = delete;
    // Names itself "disk.writer", then one housekeeping tick per millisecond
    // while idle, for the life of the process.
    void thread_loop();

private:
    disk_writer();
    std::atomic<bool> run_{true};
    std::shared_ptr<boost::thread> thread_;
};

// Inserts the full path of every record file being written. None is open
// before the recorder writes record files.
void get_active_record_files(std::set<std::string>& out);

// A null data is passed on as it comes (it marks a stream break).
void push_ts_to_file(int channel, unsigned char* data, int len);
void push_fmp4_to_file(int channel, unsigned char* data, int len, int kind);

// Queues a JPEG snapshot of an MJPEG stream for the recorder: 0 queued, -1 a
// group or stream outside 0..3, -2 not an encoding MJPEG stream, -3 storage
// not ready, -4 no fresh picture, -5 queue busy. Minimal form: no snapshot
// is ever queued, so every valid request answers -3.
int web_snapshot(int group, int stream);
