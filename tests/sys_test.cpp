// The reboot sequences and the Wi-Fi DHCP client kill, with a reboot seam
// that records instead of ending this process.
#include "sys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "device_seams.h"
#include "log.h"
#include "shell.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One ordered record of what both seams and the logger saw.
std::mutex g_mutex;
// Notified under g_mutex. Waiters test g_exits in the predicate, so an exit that fires before the
// wait begins is not missed.
std::condition_variable g_exited;
std::vector<std::string> g_events;
// Guarded by g_mutex, like g_events, because exits arrive on detached threads.
int g_exits = 0;

// Takes g_mutex itself, and that mutex is not recursive, so it must not be called by code that
// already holds it.
void push_event(const std::string& e) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(e);
}

// "component|message" of each line.
void log_recorder(int, const char* component, const char* line) {
    std::string text(line), comp(component ? component : "");
    // Drops everything up to the first "] "; a line without that mark is kept whole.
    size_t p = text.find("] ");
    if (p != std::string::npos) text.erase(0, p + 2);
    // Removes the component prefix once only: "shell: shell: sync" from component "shell" is
    // recorded as "shell|shell: sync", which is the form the expected lists use.
    if (!comp.empty() && text.compare(0, comp.size() + 2, comp + ": ") == 0) text.erase(0, comp.size() + 2);
    push_event(comp + "|" + text);
}

class fake_reboot : public device::reboot_control {
public:
    void reboot(const std::string& request) override { push_event("REBOOT " + request); }
    // Unlike a real exit this returns to its caller. The event and the count change under one
    // lock, so a waiter that sees g_exits above 0 also finds the EXIT line in g_events.
    void exit_process(int status) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.push_back("EXIT " + std::to_string(status));
        g_exits++;
        g_exited.notify_all();
    }
};

fake_reboot g_fake; // outlives the detached exit threads

class SysTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        device::set_reboot(&g_fake);
        set_log_sink(log_recorder);
        set_log_level(LOG_DEBUG);
        shell_clear_journal();
        shell_clear_script();
        // Locked only after the calls above, since whatever they log through the new sink needs
        // the same mutex.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
        g_exits = 0;
    }
    void TearDown() override {
        set_log_sink(nullptr);
        set_log_level(LOG_INFO);
        shell_clear_script();
        // Every exit thread started by a test has fired (the tests wait for it).
        device::set_reboot(nullptr);
    }
};

TEST_F(SysTest, RebootSequencesReturnThenEndTheProcess) {
    struct {
        const char* name;
        int (*fn)();
        const char* reboot_cmd;
        const char* fallback_cmd;
        const char* exit_line;
        // Counted from the end of the 200 ms pause, so the exit is due about 700 ms after the call
        // for reboot_now and 3200 ms for reboot_d5.
        int exit_after_ms;
    } cases[] = {
        {"reboot_now", reboot_now, "reboot -d 2 &", "reboot -f -d 120 &", "sys|exit 0.5s", 500},
        {"reboot_d5", reboot_d5, "reboot -d 6 &", "reboot -f -d 150 &", "sys|exit 3s", 3000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block frees the mutex before the sequence runs; its log lines and reboot
            // requests need it.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_events.clear();
            g_exits = 0;
        }
        auto t0 = clock_type::now();
        c.fn();
        auto returned_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        // The caller gets control back after the 200 ms pause, before the exit.
        EXPECT_GE(returned_ms, 190);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            EXPECT_EQ(g_exits, 0);
        }
        // The wait releases this lock so that exit_process can take it, then holds it again to the
        // end of the loop body, which keeps g_events still while it is read.
        std::unique_lock<std::mutex> lock(g_mutex);
        ASSERT_TRUE(g_exited.wait_for(lock, std::chrono::seconds(10), [] { return g_exits > 0; }));
        auto exit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        // Allows 20 ms of timer slack: at least 680 ms for reboot_now and 3180 ms for reboot_d5.
        EXPECT_GE(exit_ms, 200 + c.exit_after_ms - 20);
        EXPECT_EQ(g_exits, 1);

        // Keeps shell commands, reboot requests, the exit line and the exit itself, so other log
        // lines may come in between without breaking the comparison.
        std::vector<std::string> seen;
        for (auto& e : g_events)
            if (e.rfind("shell|shell: ", 0) == 0 || e.rfind("REBOOT ", 0) == 0 || e.rfind("EXIT ", 0) == 0 ||
                e == c.exit_line)
                seen.push_back(e);
        // Order matters here: services stopped, interface down and sync come before the first
        // reboot request, and the read-only remount before the fallback. No kill follows the ps
        // line, as no process listing is scripted.
        std::vector<std::string> expected = {
            "shell|shell: ps | grep 'udhcpc -i wlan0 ' | grep -v 'grep'",
            "shell|shell: killall udhcpd",
            "shell|shell: killall hostapd",
            "shell|shell: killall wpa_supplicant",
            "shell|shell: rm " + tmp_dir() + "wlan0_dhcp_ip",
            "shell|shell: ifconfig wlan0 down",
            "shell|shell: sync",
            "shell|shell: ls /",
            std::string("REBOOT ") + c.reboot_cmd,
            "shell|shell: mount -o remount,ro /",
            std::string("REBOOT ") + c.fallback_cmd,
            c.exit_line,
            "EXIT 0",
        };
        EXPECT_EQ(seen, expected);
        // Nothing is logged after the exit line.
        EXPECT_EQ(g_events.back(), "EXIT 0");
        // Looks at the unfiltered record, so a log line dropped by the filter would still be
        // noticed between the exit line and the exit.
        EXPECT_EQ(g_events[g_events.size() - 2], c.exit_line);
    }
}

TEST_F(SysTest, WifiDhcpClientKillTakesTheFirstListedProcess) {
    struct {
        const char* ps_output;
        const char* kill; // nullptr: nothing killed
    } cases[] = {
        {"", nullptr},
        {"12345678901234567890", nullptr}, // 20 characters: too short to hold a process line
        {"  321 root      1200 S    udhcpc -i wlan0 -p /var/run/u.pid\n"
         "  400 root      1200 S    udhcpc -i wlan0 -s /x\n",
         "kill -9 321"},
        {"\t 77 root udhcpc -i wlan0 -b", "kill -9 77"},
        // No process id at the start: reading 0 would kill the process group.
        {"root      1200 S    udhcpc -i wlan0 ", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ps_output);
        // The journal is compared whole, so commands of the previous case must be gone.
        shell_clear_journal();
        shell_script("ps | grep 'udhcpc -i wlan0 '", 0, c.ps_output);
        kill_wifi_udhcpc();
        std::vector<std::string> expected = {"ps | grep 'udhcpc -i wlan0 ' | grep -v 'grep'"};
        // With two processes listed, only 321 may be killed; a second kill for 400 would make the
        // journal differ.
        if (c.kill) expected.push_back(c.kill);
        EXPECT_EQ(shell_journal(), expected);
    }
}

} // namespace
