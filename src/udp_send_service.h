#pragma once
// The one thread that drains every queued UDP sender: real-time round-robin
// priority 50, alone on core 3. It starts with the first registered sender,
// ends with the last, and sleeps while no sender has data.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/thread/thread.hpp>

class udp_sender_v5;

class udp_send_service {
public:
    static udp_send_service& instance();

    void register_sender(udp_sender_v5* s);
    // When it returns, no tick of `s` is under way and none will start.
    void unregister_sender(udp_sender_v5* s);
    // A sender got data: wakes the thread when it sleeps.
    void wake();
    bool is_running();
    size_t sender_count();

private:
    udp_send_service() = default;
    void loop(uint64_t generation);
    bool any_has_data(const std::vector<udp_sender_v5*>& list);

    std::mutex mutex_;
    std::vector<udp_sender_v5*> senders_;
    bool running_ = false;
    std::unique_ptr<boost::thread> thread_;
    // A thread left running after a timed-out join ends at its next pass.
    uint64_t generation_ = 0;
    // Held for one pass over the senders.
    std::mutex pass_mutex_;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool woken_ = false;
    std::atomic<bool> idle_{false};
};
