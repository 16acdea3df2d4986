// The supervision loop and the status page of the real program on the
// simulated board: a stalled capture gets its restart request, the
// simulated watchdog is fed once a second only when enabled, the status
// lines come at the 28th pass, "/get_status" reads as one XML document, and a
// silent cellular module does not slow the loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "python_reader.h"

namespace {

std::map<std::string, std::string> device_ini(int http_port) {
    return {{"http_port1", std::to_string(http_port)},
            {"http_port2_enable", "0"},
            {"https_enable", "0"},
            {"rtsp_port1", std::to_string(free_tcp_port())},
            {"rtsp_port2_enable", "0"},
            {"rtmp_port", std::to_string(free_tcp_port())},
            {"html_username", "admin"},
            {"html_password", "pw"}};
}

void small_inputs(const std::string& root, const char* input1, const char* input2) {
    mkdir((root + "/sim").c_str(), 0755);
    const char* extra[4] = {"", input1, input2, ""};
    for (int n = 0; n < 4; ++n)
        write_text_file(root + "/sim/input" + std::to_string(n) + ".conf",
                        std::string("width=320\nheight=240\nfps=30\n") + extra[n]);
}

int keepalives(const std::string& root) {
    std::string text = read_text_file(root + "/sim/board/watchdog_keepalives");
    return text.empty() ? 0 : std::stoi(text);
}

TEST(Supervision, InputWatchWatchdogStatusLinesAndStatusPage) {
    int port = free_tcp_port();
    box_process box(device_ini(port));
    // Input 1 is present but its capture delivers nothing; input 2 is absent.
    small_inputs(box.root(), "stall=1\n", "present=0\n");
    write_text_file(box.root() + "/dev/watchdog", "");
    // The same board fed with -w 0 never opens its watchdog.
    box_process off(device_ini(free_tcp_port()));
    small_inputs(off.root(), "", "");
    write_text_file(off.root() + "/dev/watchdog", "");

    ASSERT_TRUE(box.start({"-w", "1"}));
    ASSERT_TRUE(off.start({"-w", "0"}));
    ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << box.log();
    // No-signal second 11 of group 1, about 13 s after the loop started.
    ASSERT_TRUE(box.wait_for_log("action_x4 RestartVi 1", 30000)) << box.log();
    int fed = keepalives(box.root());
    EXPECT_GE(fed, 10);
    ASSERT_TRUE(box.wait_for_log("status: input[3]", 30000)) << box.log();
    std::string log = box.log();
    EXPECT_GE(keepalives(box.root()), fed + 10);
    EXPECT_EQ(log.find("open watchdog failed."), std::string::npos);
    EXPECT_EQ(log.find("action_x4 RestartVi 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("action_x4 RestartVi 2"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("status: cpu=\\d+% junction_temperature=-1C memory=\\d+/\\d+kB")))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("status: net_status=-1 sent=\\d+ dropped=\\d+ udp_sent=\\d+ udp_dropped=\\d+ udp_unsent=\\d+")))
        << log;
    // The measured rate of a one-second window: about 30 on a busy machine.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("status: input\\[0\\]: 320x240p@(2[4-9]|3[0-6]) exist:1 int:[1-9]\\d*")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("status: input\\[1\\]: 320x240p@0 exist:1 int:\\d+"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("status: input\\[2\\]: \\d+x\\d+p@0 exist:0 int:0"))) << log;

    std::string body;
    ASSERT_EQ(
        run_client("curl -s 'http://127.0.0.1:" + std::to_string(port) + "/get_status?user=admin&pass=pw'", &body, 20),
        0);
    std::vector<std::string> got = read_with_python(
        "xml", body,
        {"version", "#vi", "#ai", "#vi/venc", "vi[@id='0']/video_ok", "vi[@id='0']/framerate", "vi[@id='1']/video_ok",
         "vi[@id='2']/int_cnt", "vi[@id='0']/venc[@id='0']/ts_url0", "#hls_cache/stream"});
    ASSERT_EQ(got.size(), 11u) << body;
    EXPECT_EQ(got[0], "status");
    EXPECT_EQ(got[1], "2.22");
    EXPECT_EQ(got[2], "4");
    EXPECT_EQ(got[3], "4");
    EXPECT_EQ(got[4], "16");
    EXPECT_EQ(got[5], "1");
    EXPECT_NEAR(std::stoi(got[6]), 30, 6);
    EXPECT_EQ(got[7], "0");
    EXPECT_EQ(got[8], "0");
    EXPECT_EQ(got[9].compare(0, 7, "http://"), 0) << body;
    EXPECT_EQ(got[10], "16");

    EXPECT_TRUE(off.running());
    EXPECT_EQ(read_text_file(off.root() + "/sim/board/watchdog_keepalives"), "");
    box.stop();
    off.stop();
}

// A cellular module that echoes but never answers makes each of its status
// steps wait seconds; the pass that asks for them still comes every second,
// and its input watch sees a lost signal go and come back by itself.
TEST(Supervision, PassKeepsItsSecondWithASilentCellularModule) {
    const int port = free_tcp_port();
    box_process box(device_ini(port));
    small_inputs(box.root(), "", "");
    write_text_file(box.root() + "/dev/watchdog", "");
    mkdir((box.root() + "/sim/board").c_str(), 0755);
    write_text_file(box.root() + "/sim/board/g4_module", "A7600\n");
    write_text_file(box.root() + "/sim/board/modem.conf",
                    "dialmode=0\nAT+DIALMODE.silent=1\nAT+CGREG.silent=1\nAT+CSQ.silent=1\n"
                    "AT+COPS.silent=1\nAT+CNSMOD.silent=1\n");
    ASSERT_TRUE(box.start({"-w", "1"}));

    // The moments the watchdog count moves, for eight passes.
    std::vector<double> at;
    int last = keepalives(box.root());
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    while (at.size() < 9 && elapsed() < 90) {
        int now = keepalives(box.root());
        if (now != last) {
            at.push_back(elapsed());
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(at.size(), 9u) << box.log();
    std::vector<double> steps;
    for (size_t i = 1; i < at.size(); ++i) steps.push_back(at[i] - at[i - 1]);
    std::sort(steps.begin(), steps.end());
    // The usual step: a second (four and a half while the pass waited for
    // the module).
    EXPECT_LT(steps[steps.size() / 2], 1.3) << box.log();
    // The module was asked all the while.
    const std::string asked = read_text_file(box.root() + "/sim/board/modem.log");
    EXPECT_NE(asked.find("/dev/ttyUSB1 AT+DIALMODE?"), std::string::npos) << asked;
    EXPECT_NE(asked.find("/dev/ttyUSB1 AT+CGREG?"), std::string::npos) << asked;

    // Input 1's signal goes and comes back: the capture delivers again and
    // the watch says so without a capture restart.
    auto video_ok = [&] {
        std::string body;
        run_client("curl -s 'http://127.0.0.1:" + std::to_string(port) + "/get_status?user=admin&pass=pw'", &body, 20);
        std::vector<std::string> got = read_with_python("xml", body, {"vi[@id='1']/video_ok"});
        return got.size() == 2 ? got[1] : std::string("?");
    };
    auto wait_video_ok = [&](const std::string& want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (video_ok() != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return video_ok() == want;
    };
    ASSERT_TRUE(wait_video_ok("1")) << box.log();
    write_text_file(box.root() + "/sim/input1.conf", "width=320\nheight=240\nfps=30\npresent=0\n");
    ASSERT_TRUE(wait_video_ok("0")) << box.log();
    write_text_file(box.root() + "/sim/input1.conf", "width=320\nheight=240\nfps=30\n");
    EXPECT_TRUE(wait_video_ok("1")) << box.log();
    EXPECT_EQ(box.log().find("action_x4 RestartVi 1"), std::string::npos) << box.log();
    box.stop();
}

} // namespace
