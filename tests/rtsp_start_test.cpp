// Start-up of the RTSP server when its port is taken: the failure is logged
// and the device reboots (through the reboot seam), the server object stays.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "device_seams.h"
#include "log.h"
#include "rtsp_manager.h"

namespace {

// Stands in for the real reboot, so the test process lives on and can look at what was asked for.
// Calls may arrive on a thread other than the test's, so requests sits behind the mutex, while
// exits is atomic and can be polled without it.
class fake_reboot : public device::reboot_control {
public:
    void reboot(const std::string& request) override {
        std::lock_guard<std::mutex> g(lock);
        requests.push_back(request);
    }
    void exit_process(int) override { ++exits; }
    std::mutex lock;
    std::vector<std::string> requests;
    std::atomic<int> exits{0};
};

std::mutex g_log_lock;
std::vector<std::string> g_log;
void capture(int, const char*, const char* line) {
    std::lock_guard<std::mutex> g(g_log_lock);
    g_log.push_back(line);
}

TEST(rtsp_start, a_taken_port_reboots_and_the_server_object_stays) {
    test_box_root();
    // Static, since the seam is given a bare pointer that is not reset at the end of the test; a
    // local object could leave it dangling.
    static fake_reboot reboots;
    device::set_reboot(&reboots);
    set_log_sink(capture);
    EXPECT_EQ(rtsp_kick_all(), -1) << "no server yet";

    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // sin_port is still zero here, so the kernel picks a free port, which getsockname reads back
    // below. The listening socket keeps that port occupied while the server starts.
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    g_sys.rtsp_port1 = ntohs(a.sin_port);
    g_sys.rtsp_port1_enable = 1;
    g_sys.rtsp_port2_enable = 0;

    EXPECT_EQ(start_rtsp_manager(), 0);
    ASSERT_NE(g_rtsp_manager, nullptr);
    // Waits about 100 x 20 ms = 2 s at most. The request has to be recorded by the time the exit
    // is counted, or the check below fails.
    for (int i = 0; i < 100 && reboots.exits == 0; ++i) usleep(20000);
    {
        std::lock_guard<std::mutex> g(reboots.lock);
        EXPECT_FALSE(reboots.requests.empty());
    }
    EXPECT_EQ(reboots.exits, 1);
    bool failed = false;
    {
        std::lock_guard<std::mutex> g(g_log_lock);
        for (auto& l : g_log) failed = failed || l.find("start manager failed") != std::string::npos;
    }
    EXPECT_TRUE(failed);
    // This was -1 before the start; 0 now means that the server object exists but had no user to
    // kick.
    EXPECT_EQ(rtsp_kick_all(), 0);
    EXPECT_EQ(rtsp_user_size(), 0);
    EXPECT_EQ(start_rtsp_manager(), 0) << "a second start leaves the server as it is";
    close(blocker);
    stop_rtsp_manager();
    EXPECT_EQ(g_rtsp_manager, nullptr);
    set_log_sink(nullptr);
}

} // namespace
