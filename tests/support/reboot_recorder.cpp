/*
 * Turns reboot and exit requests into text events under one mutex, and counts the exits so that a
 * thread waiting for a number of them wakes in time.
 */
#include "reboot_recorder.h"

#include <chrono>

void reboot_recorder::reboot(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("reboot " + request);
}

void reboot_recorder::exit_process(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("exit " + std::to_string(status));
    ++exits_;
    exited_.notify_all();
}

std::vector<std::string> reboot_recorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

void reboot_recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    // Resets with the list, so a later wait counts only exits after this.
    exits_ = 0;
}

bool reboot_recorder::wait_for_exits(size_t exits, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return exited_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return exits_ >= exits; });
}
