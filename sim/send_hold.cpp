/*
 * Parks sending threads on a condition variable while the hold is set, and counts them under the
 * same mutex for waiting().
 */
#include "send_hold.h"

void send_hold::wait_while_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_) return;
    ++waiting_;
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
}

void send_hold::hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = on;
    changed_.notify_all();
}

int send_hold::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}
