#pragma once
// The hardware watchdog, fed once a second by the supervision loop. The
// device is reached through the watchdog seam (device::watchdog()); its own
// timeout is left at the driver's setting.
#include <atomic>
#include <mutex>

class dog {
public:
    dog() = default;
    dog(const dog&) = delete;
    dog& operator=(const dog&) = delete;
    // Closes the device when it is open.
    ~dog();

    // Nothing with wdt_enable 0 or after stop(). The first call opens the
    // device (once: a failure is logged "open watchdog failed." and never
    // retried) and feeds it at once; every call then issues one keep-alive.
    void feed();
    // Later feeds do nothing; an open device gets the magic close "V".
    void stop();
    bool is_open() const { return open_.load(); }

private:
    std::once_flag open_once_;
    std::atomic<bool> open_{false};
    std::atomic<bool> stop_{false};
};

// The process's watchdog, created by the first feed_dog.
void feed_dog();
// Nothing before the first feed_dog.
void stop_dog();
