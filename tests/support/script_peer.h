#pragma once
// A peer program (a python3 script or any command) run as a child process
// for the length of a test: its output lines are collected as they come and
// it is ended by its PID.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_net.h"  // wait_until

class script_peer {
public:
    // argv[0] is the program; stdout and stderr are both read.
    explicit script_peer(const std::vector<std::string>& argv);
    ~script_peer();
    script_peer(const script_peer&) = delete;
    script_peer& operator=(const script_peer&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether a line containing `text` came within `ms`.
    bool wait_for(const std::string& text, int ms);
    // Lines that contain `text` so far.
    size_t count(const std::string& text);
    // The last line that begins with `prefix` (empty when none).
    std::string last(const std::string& prefix);
    std::string output();
    void stop();

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The interpreter with the distribution's modules (GStreamer, aiortc).
std::string system_python();
// A script of tests/support by name.
std::string support_script(const std::string& name);
// Only inside the test sandbox's own network namespace: gives lo one more
// address (aiortc's ICE leaves 127.0.0.1 out). Elsewhere false with the
// reason; the host's interfaces are never touched.
bool sandbox_add_loopback_address(const std::string& address, std::string& why);
