/*
 * Runs one shared thread that calls tick_send on the registered senders, pass after pass, and
 * sleeps when none has work. Registering the first sender starts the thread and removing the last
 * one ends it. mutex_ guards the list and the run state, pass_mutex_ is held for a whole pass, and
 * idle_, woken_ and wake_cv_ carry the wake-up from wake to loop.
 */
#include "udp_send_service.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "log.h"
#include "system_util.h"
#include "thread_registry.h"
#include "udp_sender_v5.h"

namespace {

// Relative sleep; us must stay below 1000000, because tv_nsec has to be under one second.
void sleep_tai_us(long us) {
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = us * 1000;
    clock_nanosleep(CLOCK_TAI, 0, &ts, nullptr);
}

} // namespace

udp_send_service& udp_send_service::instance() {
    static udp_send_service* service = new udp_send_service();  // lives until the process ends
    return *service;
}

void udp_send_service::register_sender(udp_sender_v5* s) {
    if (s == nullptr) return;
    std::lock_guard<std::mutex> g(mutex_);
    if (std::find(senders_.begin(), senders_.end(), s) == senders_.end()) senders_.push_back(s);
    if (!running_) {
        running_ = true;
        uint64_t gen = ++generation_;
        if (thread_ && thread_->joinable()) thread_->detach();
        thread_.reset(new boost::thread([this, gen] { loop(gen); }));
    }
}

void udp_send_service::unregister_sender(udp_sender_v5* s) {
    std::unique_ptr<boost::thread> ending;
    {
        // Released before pass_mutex_ is taken below: loop takes pass_mutex_ first and mutex_
        // inside it, so nesting them the other way round here could deadlock.
        std::lock_guard<std::mutex> g(mutex_);
        auto it = std::find(senders_.begin(), senders_.end(), s);
        if (it == senders_.end()) return;
        senders_.erase(it);
        if (senders_.empty() && running_) {
            running_ = false;
            ending = std::move(thread_);
        }
    }
    // A pass copies the list under this lock and ticks while holding it, so
    // once we own it no tick of `s` is under way and none will start.
    { std::lock_guard<std::mutex> pass(pass_mutex_); }
    if (ending) {
        wake();
        if (!ending->timed_join(boost::posix_time::seconds(1))) {
            LOGW("udp_send_service thread still running");
            ending->detach();
        }
    }
}

void udp_send_service::wake() {
    // While the loop is busy this costs the caller one atomic read and no lock.
    if (!idle_.load()) return;
    std::lock_guard<std::mutex> g(wake_mutex_);
    woken_ = true;
    wake_cv_.notify_one();
}

bool udp_send_service::is_running() {
    std::lock_guard<std::mutex> g(mutex_);
    return running_;
}

size_t udp_send_service::sender_count() {
    std::lock_guard<std::mutex> g(mutex_);
    return senders_.size();
}

bool udp_send_service::any_has_data(const std::vector<udp_sender_v5*>& list) {
    for (udp_sender_v5* s : list)
        if (s->has_data()) return true;
    return false;
}

void udp_send_service::loop(uint64_t generation) {
    // The disposition holds for the whole process, not just this thread.
    signal(SIGPIPE, SIG_IGN);
    thread_register("udp_send_service", false);
    set_current_thread_affinity(3, -1);
    set_current_thread_sched(SCHED_RR, 50);
    std::vector<udp_sender_v5*> list;
    for (;;) {
        int best = 2;
        {
            std::lock_guard<std::mutex> pass(pass_mutex_);
            {
                std::lock_guard<std::mutex> g(mutex_);
                // The generation covers a quick restart: if a new sender registers before the old
                // thread looks again, running_ is true once more, and only the changed number
                // makes the old thread leave.
                if (!running_ || generation != generation_) break;
                list = senders_;
            }
            // The smallest result decides for all: with 2, 0 and 1 the next pass starts at once,
            // with 2 and 1 it follows after 10 us, and only 2 throughout lets the thread go idle.
            for (udp_sender_v5* s : list) best = std::min(best, s->tick_send());
            if (best == 2) {
                // Announce the sleep before the last look at the queues, so a
                // datagram queued after that look always wakes us.
                idle_ = true;
                if (any_has_data(list)) {
                    idle_ = false;
                    best = 1;
                }
            }
        }
        if (best == 0) continue;
        if (best == 1) {
            sleep_tai_us(10);
            continue;
        }
        std::unique_lock<std::mutex> l(wake_mutex_);
        // woken_ keeps a wake that arrives before the wait begins, and the 100 ms limit bounds the
        // sleep without one.
        wake_cv_.wait_for(l, std::chrono::milliseconds(100), [this] { return woken_; });
        woken_ = false;
        idle_ = false;
    }
    thread_unregister(false);
}
