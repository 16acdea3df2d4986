// The real box in a fresh root: it writes its settings, starts its services,
// keeps rebuilding its pipeline and says so when a signal stops it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "box_process.h"

namespace {

bool wait_for_file_with(const std::string& path, const std::string& text, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_text_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(BoxStartTest, FreshRootWritesBoxIniAndKeepsRunning) {
    box_process box;
    const std::string ini = box.root() + "/box/box.ini";
    unlink(ini.c_str()); // nothing configured at all
    ASSERT_TRUE(box.start({"-w", "0"}));
    // The whole normalised configuration is written back, defaults included.
    EXPECT_TRUE(wait_for_file_with(ini, "\nrtsp_port1:", 10000)) << box.log();
    EXPECT_NE(read_text_file(ini).find("\nmac0:"), std::string::npos);
    EXPECT_TRUE(box.wait_for_log("box: box start, version 2.22", 30000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("rtc: date -s 2026.01.10-10:10:10", 30000)) << box.log();
    // The wired port's settings (journalled on this board), the resolver
    // file, and the DHCP client's script laid ready to run.
    EXPECT_TRUE(box.wait_for_log("net_config: ifconfig eth0 192.168.1.168 netmask 255.255.255.0", 30000)) << box.log();
    const std::string dns = "nameserver 8.8.8.8\nnameserver 192.168.1.1\n";
    EXPECT_TRUE(wait_for_file_with(box.root() + "/etc/resolv.conf", dns, 10000));
    EXPECT_EQ(read_text_file(box.root() + "/etc/resolv.conf"), dns);
    EXPECT_EQ(access((box.root() + "/tmp/udhcpc.script").c_str(), X_OK), 0);

    // It keeps running past the pump's 5 s wait: nothing asked for a reboot.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(box.log().find("reboot requested"), std::string::npos) << box.log();
    EXPECT_TRUE(box.running());
    box.stop();
    EXPECT_FALSE(box.running());
    EXPECT_NE(box.log().find("box: box stop, signal SIGTERM (15)\n"), std::string::npos) << box.log();
}

TEST(BoxStartTest, UnknownOptionPrintsUsageAndStartUpGoesOn) {
    box_process box({{"http_port1", std::to_string(free_tcp_port())}, {"http_port1_enable", "1"}});
    ASSERT_TRUE(box.start({"-x", "-w", "0"}));
    EXPECT_TRUE(box.wait_for_log("box: box start", 30000)) << box.log();
    std::string log = box.log();
    EXPECT_NE(log.find("Version: 2.22\nUsage:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[-w]\n-w <wdt_enable>\t\t\tdefault 1 (0=disable, 1=enable)\n"), std::string::npos);
    // The usage text is the one message: the option parser adds none.
    EXPECT_EQ(log.find("invalid option"), std::string::npos) << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(box.running());
    // Ctrl-C in the terminal of scripts/run.
    kill(box.pid(), SIGINT);
    box.wait_exit(10000);
    EXPECT_FALSE(box.running());
    EXPECT_NE(box.log().find("box: box stop, signal SIGINT (2)\n"), std::string::npos) << box.log();
}

// Some thread of the process sleeps in a write to a full pipe.
bool waits_in_pipe_write(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return false;
    bool waits = false;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.' &&
            read_text_file(tasks + "/" + e->d_name + "/wchan").find("pipe_write") != std::string::npos)
            waits = true;
    closedir(dir);
    return waits;
}

// A stop signal ends box within a second even when its output is a pipe
// nobody reads: the line that says so is not worth waiting for.
TEST(BoxStartTest, StopSignalEndsBoxWhoseOutputNobodyReads) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[0], F_SETPIPE_SZ, 4096);
    const int capacity = fcntl(out[0], F_GETPIPE_SZ);
    box_process box({{"http_port1", std::to_string(free_tcp_port())}, {"http_port1_enable", "1"}});
    ASSERT_TRUE(box.start_with_output(out[1]));
    close(out[1]);
    // Start-up says more than the pipe holds: a thread of box waits in it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!waits_in_pipe_write(box.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waits_in_pipe_write(box.pid()));
    int held = 0;
    ASSERT_EQ(ioctl(out[0], FIONREAD, &held), 0);
    EXPECT_GT(held, capacity - 1200); // not one more line fits
    kill(box.pid(), SIGTERM);
    box.wait_exit(10000);
    EXPECT_FALSE(box.running()) << "SIGTERM did not end box while its output was blocked";
    close(out[0]);
}

// Without a root the program would work on this machine's own paths.
TEST(BoxStartTest, RefusesToStartWithoutARoot) {
    std::string out;
    EXPECT_EQ(run_client(std::string("env -u BOX_ROOT ") + BOX_BINARY + " -w 0", &out, 20), 2) << out;
    EXPECT_NE(out.find("BOX_ROOT is not set"), std::string::npos) << out;
    EXPECT_EQ(out.find("box start"), std::string::npos) << out;
}

} // namespace
