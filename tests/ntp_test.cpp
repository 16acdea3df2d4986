// Time synchronisation: the ntpd commands through the shell journal (nothing
// is executed here), the daemon picked by its real process name, the SNTP
// reply checks, and the clock check against a loopback SNTP server written
// in Python.
#include "ntp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log.h"
#include "log_capture.h"
#include "ntp_peers.h"
#include "rtc.h"
#include "shell.h"

namespace {

const char* const ps_ntpd = "ps | grep 'ntpd' | grep -v 'grep'";

bool wait_check_done(int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ntp_check_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !ntp_check_running();
}

class Ntp : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        shell_clear_journal();
        shell_clear_script();
        set_log_level(LOG_DEBUG);
        capture_log("ntp");
        set_clock_valid(false);
        saved_ = ntp_check_settings_get();
        // Fast tries against a port nothing serves unless a test says so.
        ntp_check_settings& s = ntp_check_settings_get();
        s.port = free_udp_port();
        s.tries = 1;
        s.timeout_ms = 300;
        s.interval_ms = 50;
    }
    void TearDown() override {
        EXPECT_TRUE(wait_check_done());
        ntp_check_settings_get() = saved_;
        shell_clear_script();
    }
    ntp_check_settings saved_;
};

// A real process whose name is `name` (a link to sleep), ended by the test.
class named_process {
public:
    named_process(const std::string& dir, const std::string& name) {
        const std::string link = dir + "/" + name;
        symlink("/bin/sleep", link.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            execl(link.c_str(), name.c_str(), "30", (char*)nullptr);
            _exit(127);
        }
        // The name is the program's once exec is done.
        for (int i = 0; i < 200 && read_text_file("/proc/" + std::to_string(pid_) + "/comm") != name + "\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~named_process() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(Ntp, StartFollowsTheSettings) {
    struct row {
        const char* name;
        uint32_t enable;
        const char* server;
        std::vector<std::string> commands;
    } rows[] = {
        {"off", 0, "127.0.0.1", {}},
        {"empty server", 1, "", {}},
        {"command in the server", 1, "pool.ntp.org;reboot", {}},
        {"blank in the server", 1, "pool.ntp.org reboot", {}},
        {"quote in the server", 1, "a'b", {}},
        {"address", 1, "127.0.0.1", {ps_ntpd, "ntpd -p 127.0.0.1 &"}},
        {"name", 1, "localhost", {ps_ntpd, "ntpd -p localhost &"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(wait_check_done());
        shell_clear_journal();
        g_sys.ntp_enable = r.enable;
        g_sys.ntp_server = r.server;
        start_ntp();
        EXPECT_EQ(shell_journal(), r.commands);
        // Every start of ntpd is followed by a check of the clock.
        if (!r.commands.empty()) {
            EXPECT_TRUE(ntp_check_running() || count_captured("clock check") > 0);
        }
    }
    EXPECT_EQ(count_captured("invalid ntp_server; time synchronisation not started"), 3u);
    EXPECT_FALSE(clock_is_valid());
}

TEST_F(Ntp, KillsOnlyTheFirstRealDaemon) {
    const std::string dir = make_temp_dir("ntpkill");
    named_process other(dir, "sleep"), first(dir, "ntpd"), second(dir, "ntpd");
    const std::string a = std::to_string(first.pid()), b = std::to_string(second.pid()),
                      o = std::to_string(other.pid());

    // A process that only mentions ntpd comes first; two daemons follow.
    shell_script(ps_ntpd, 0,
                 "  " + o + " root      0:00 sleep 30 /etc/ntpd.conf\n  " + a +
                     " root      0:00 ntpd -p 127.0.0.1\n  " + b + " root      0:00 ntpd -p 127.0.0.1\n");
    kill_ntp();
    EXPECT_EQ(shell_journal(), (std::vector<std::string>{ps_ntpd, "kill -9 " + a}));
    EXPECT_EQ(count_captured("ps_result:?"), 1u); // the output stays on the line
    EXPECT_EQ(count_captured("kill -9 " + a), 1u);

    // Only lines that name no daemon: nothing is killed.
    shell_clear_journal();
    shell_script(ps_ntpd, 0, "  " + o + " root      0:00 sleep 30 /etc/ntpd.conf\nnot a process line at all\n");
    kill_ntp();
    EXPECT_EQ(shell_journal(), (std::vector<std::string>{ps_ntpd}));

    // 20 characters or fewer are no process list.
    shell_clear_journal();
    shell_script(ps_ntpd, 0, " " + a + " ntpd");
    kill_ntp();
    EXPECT_EQ(shell_journal(), (std::vector<std::string>{ps_ntpd}));

    // start_ntp kills the first daemon, then starts one more.
    shell_clear_journal();
    shell_script(ps_ntpd, 0, "  " + a + " root      0:00 ntpd -p x\n  " + b + " root      0:00 ntpd -p x\n");
    g_sys.ntp_enable = 1;
    g_sys.ntp_server = "127.0.0.1";
    start_ntp();
    EXPECT_EQ(shell_journal(), (std::vector<std::string>{ps_ntpd, "kill -9 " + a, "ntpd -p 127.0.0.1 &"}));
    remove_tree(dir);
}

namespace {

// A well-formed reply to a request that carried `sent`.
std::vector<uint8_t> good_reply(uint64_t sent) {
    std::vector<uint8_t> r(48, 0);
    r[0] = (0 << 6) | (4 << 3) | 4;
    r[1] = 2;
    for (int i = 0; i < 8; ++i) {
        r[24 + i] = uint8_t(sent >> (56 - 8 * i));
        r[32 + i] = uint8_t(sent >> (56 - 8 * i));
        r[40 + i] = uint8_t(sent >> (56 - 8 * i));
    }
    return r;
}

}  // namespace

TEST(SntpReply, WellFormedOnly) {
    const uint64_t sent = 0xEB1234567890ABCDULL;
    struct row {
        const char* name;
        void (*change)(std::vector<uint8_t>&);
        const char* reason;  // nullptr: accepted
    } rows[] = {
        {"version 4", [](std::vector<uint8_t>&) {}, nullptr},
        {"version 3", [](std::vector<uint8_t>& r) { r[0] = (3 << 3) | 4; }, nullptr},
        {"leap warning", [](std::vector<uint8_t>& r) { r[0] |= 1 << 6; }, nullptr},
        {"stratum 15", [](std::vector<uint8_t>& r) { r[1] = 15; }, nullptr},
        {"with a key id and digest", [](std::vector<uint8_t>& r) { r.resize(68, 0x5a); }, nullptr},
        {"47 bytes", [](std::vector<uint8_t>& r) { r.resize(47); }, "reply too short"},
        {"empty", [](std::vector<uint8_t>& r) { r.clear(); }, "reply too short"},
        {"client mode", [](std::vector<uint8_t>& r) { r[0] = (4 << 3) | 3; }, "not a server reply"},
        {"broadcast mode", [](std::vector<uint8_t>& r) { r[0] = (4 << 3) | 5; }, "not a server reply"},
        {"version 2", [](std::vector<uint8_t>& r) { r[0] = (2 << 3) | 4; }, "unknown version"},
        {"version 5", [](std::vector<uint8_t>& r) { r[0] = (5 << 3) | 4; }, "unknown version"},
        {"kiss of death", [](std::vector<uint8_t>& r) { r[1] = 0; }, "server not synchronised (stratum)"},
        {"stratum 16", [](std::vector<uint8_t>& r) { r[1] = 16; }, "server not synchronised (stratum)"},
        {"leap 3", [](std::vector<uint8_t>& r) { r[0] |= 3 << 6; }, "server not synchronised (leap)"},
        {"other origin", [](std::vector<uint8_t>& r) { r[31] ^= 1; }, "reply to another request"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> data = good_reply(sent);
        r.change(data);
        sntp_reply out;
        const char* why = parse_sntp_reply(data.data(), data.size(), sent, out);
        if (r.reason == nullptr) {
            EXPECT_EQ(why, nullptr) << why;
            EXPECT_EQ(out.origin, sent);
            EXPECT_EQ(out.transmit, sent);
        } else {
            ASSERT_NE(why, nullptr);
            EXPECT_STREQ(why, r.reason);
        }
    }
    sntp_reply out;
    EXPECT_STREQ(parse_sntp_reply(nullptr, 48, sent, out), "reply too short");
}

TEST(SntpReply, RequestAndOffset) {
    uint8_t request[sntp_packet_size];
    memset(request, 0xff, sizeof request);
    sntp_request(request, 0x0102030405060708ULL);
    EXPECT_EQ(request[0], 0x23);  // version 4, client
    for (int i = 1; i < 40; ++i) EXPECT_EQ(request[i], 0) << i;
    EXPECT_EQ(request[40], 1);
    EXPECT_EQ(request[47], 8);

    const uint64_t s = 1ULL << 32;
    // Server 1 s ahead, 100 ms each way: ((1.1) + (0.9)) / 2.
    EXPECT_EQ(sntp_offset_ms(100 * s, 101 * s + s / 10, 101 * s + s / 10, 100 * s + s / 5), 1000);
    // A day behind.
    EXPECT_EQ(sntp_offset_ms(200000 * s, 113600 * s, 113600 * s, 200000 * s), -86400000);
    // Across the 2036 era change: our time just before, the server's after.
    const uint64_t before = 0xFFFFFFFF00000000ULL;
    EXPECT_EQ(sntp_offset_ms(before, before + 3 * s, before + 3 * s, before), 3000);

    // The current time, in the NTP era of 1900.
    const uint64_t now = ntp_timestamp_now() >> 32;
    EXPECT_NEAR(double(now - 2208988800ULL), double(time(nullptr)), 2.0);
}

TEST_F(Ntp, CheckAgainstALoopbackServer) {
    sntp_server_peer server("ok");
    ASSERT_GT(server.port(), 0) << "python3 SNTP server did not start";
    ntp_check_settings_get().port = server.port();

    int64_t offset = 12345;
    std::string why;
    ASSERT_EQ(sntp_query("127.0.0.1", server.port(), 10000, offset, why), 0) << why;
    EXPECT_LE(std::llabs(offset), 1000);

    ASSERT_TRUE(start_ntp_check("127.0.0.1"));
    EXPECT_FALSE(start_ntp_check("127.0.0.1")) << "one check at a time";
    ASSERT_TRUE(wait_check_done());
    EXPECT_TRUE(clock_is_valid());
    EXPECT_EQ(count_captured("clock valid: synchronised with 127.0.0.1 (offset "), 1u);

    // Every later start checks again, but says it once.
    set_clock_valid(false);
    g_sys.ntp_enable = 1;
    g_sys.ntp_server = "127.0.0.1";
    start_ntp();
    ASSERT_TRUE(wait_check_done());
    EXPECT_TRUE(clock_is_valid());
    EXPECT_EQ(count_captured("clock valid:"), 1u);
}

TEST_F(Ntp, BadServersLeaveTheClockUnset) {
    ntp_check_settings_get().tries = 2;
    struct row {
        const char* mode;
        const char* reason;  // of one query; nullptr: answered, but far off
    } rows[] = {
        {"offset=86400", nullptr},
        {"offset=-6", nullptr},
        {"short", "reply too short"},
        {"garbage", ""},
        {"leap3", "server not synchronised (leap)"},
        {"stratum0", "server not synchronised (stratum)"},
        {"origin", "reply to another request"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        sntp_server_peer server(r.mode);
        ASSERT_GT(server.port(), 0);
        int64_t offset = 0;
        std::string why;
        // A reply is waited for long on a busy machine; a refused one is not.
        int rc = sntp_query("127.0.0.1", server.port(), r.reason ? 2000 : 10000, offset, why);
        if (r.reason == nullptr) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_GT(std::llabs(offset), 5000);
        } else {
            EXPECT_EQ(rc, -1);
            if (*r.reason) {
                EXPECT_EQ(why, r.reason);
            }
            EXPECT_FALSE(why.empty());
        }

        clear_captured();
        ntp_check_settings_get().port = server.port();
        ASSERT_TRUE(start_ntp_check("127.0.0.1"));
        ASSERT_TRUE(wait_check_done());
        EXPECT_FALSE(clock_is_valid());
        EXPECT_EQ(count_captured("clock valid"), 0u);
        EXPECT_EQ(count_captured("clock check: no agreement with 127.0.0.1 after 2 tries"), 1u);
        // A reply far off is said and tried again.
        EXPECT_EQ(count_captured("differs from the system clock by"), r.reason ? 0u : 2u);
    }

    // Nothing listens: refused or silent, either way no clock.
    int64_t offset = 0;
    std::string why;
    EXPECT_EQ(sntp_query("127.0.0.1", free_udp_port(), 300, offset, why), -1);
    EXPECT_FALSE(why.empty());
}

TEST_F(Ntp, SimulatedBoardAsksLoopbackOnly) {
    // Outside a test sandbox nothing is sent to a configured public server,
    // and no name is looked up.
    for (const char* server : {"192.0.2.1", "2001:db8::1", "time.example"}) {
        SCOPED_TRACE(server);
        int64_t offset = 0;
        std::string why;
        EXPECT_EQ(sntp_query(server, 123, 300, offset, why), -2);
        EXPECT_EQ(why, "the simulated board asks loopback servers only");
    }
    // The check ends at its first try, without waiting for the next.
    ntp_check_settings_get().tries = 12;
    ntp_check_settings_get().interval_ms = 10000;
    ASSERT_TRUE(start_ntp_check("192.0.2.1"));
    EXPECT_TRUE(wait_check_done(2000));
    EXPECT_EQ(count_captured("no agreement"), 0u);
    EXPECT_FALSE(clock_is_valid());
}
