// The real program on a simulated board with each cellular module model:
// the module is found on the USB bus at start-up, brought up, dialled until
// the interface has its lease, polled once a second, and "/get_status" shows
// what it reported (the FM150-AE also its GPS position).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "python_reader.h"

namespace {

// One row per test run: model is written to the simulated board's g4_module file, and the other
// four fields are the values expected back from "/get_status". The rows below fill it by position,
// so a field added or moved here must be changed in each row too.
struct model_case {
    const char* model;
    const char* name;
    const char* provider;
    const char* mode;
    const char* gps;
};

const model_case cases[] = {
    {"ME909s", "ME909s-821", "46000", "LTE", "unknown"},
    {"SIM7600", "SIMCOM_SIM7600G-H", "46000", "LTE", "unknown"},
    {"A7600", "A7600C1", "CHINA MOBILE", "LTE", "unknown"},
    {"YSMU101", "YSMU101", "46000", "LTE", "unknown"},
    {"FM150-AE", "FM150-AE-00", "46000", "LTE",
     "113.942797E,22.535390N;113`56'34.068000\"E,22`32'7.404000\"N;UTC2026-12-17 08:35:59;12.3M"},
};

class Cellular : public ::testing::TestWithParam<model_case> {};

TEST_P(Cellular, ModuleFoundDialledPolledAndShown) {
    const model_case& c = GetParam();
    // Each listening port is picked at run time, so the test does not depend on fixed port numbers
    // being free on the host.
    const int port = free_tcp_port();
    box_process box({{"http_port1", std::to_string(port)},
                     {"http_port2_enable", "0"},
                     {"https_enable", "0"},
                     {"rtsp_port1", std::to_string(free_tcp_port())},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port", std::to_string(free_tcp_port())},
                     {"html_username", "admin"},
                     {"html_password", "pw"},
                     {"g4_apn", "cmnet"},
                     {"g4_username", "user"},
                     {"g4_password", "Secr3t-pass"}});
    // mkdir creates one level at a time, so the parent comes first. The module and modem files are
    // laid before box.start(), because the module is looked for at start-up.
    mkdir((box.root() + "/sim").c_str(), 0755);
    mkdir((box.root() + "/sim/board").c_str(), 0755);
    write_text_file(box.root() + "/sim/board/g4_module", std::string(c.model) + "\n");
    // The ME909s reports its mode only with the operator; its signal answer
    // names LTE as the module words it.
    write_text_file(box.root() + "/sim/board/modem.conf", "csq=20,99\ncnsmod=8\nact=7\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("default_config: dev_exist=1, 1", 30000)) << box.log();

    // Wait until a full rotation has been reported.
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The order fixes the indices used below: the answer to queries[i] is read from got[i + 1], so
    // "g4/dev_exist" is got[1] and "g4/enable" is got[10]. Append new queries at the end to keep
    // them valid.
    const std::vector<std::string> queries = {"g4/dev_exist", "g4/module", "g4/imei",   "g4/status",
                                              "g4/provider",  "g4/ip",     "g4/gps",    "g4/strength",
                                              "g4/mode",      "g4/enable"};
    for (;;) {
        std::string body;
        run_client("curl -s 'http://127.0.0.1:" + std::to_string(port) + "/get_status?user=admin&pass=pw'", &body,
                   20);
        got = read_with_python("xml", body, queries);
        // The size comparison must stay first, since a short result would otherwise be indexed
        // past its end. The mode matches either as the plain word or in the module's own wording,
        // with a leading space and quotes.
        const bool done = got.size() == queries.size() + 1 && got[4] == "1" && got[5] == c.provider &&
                          got[6] == "10.64.64.2" && got[7] == c.gps && (got[9] == c.mode || got[9] == " \"LTE\"");
        // Running out of time only leaves the loop; the expectations below then show which value
        // was wrong.
        if (done || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(got.size(), queries.size() + 1) << box.log();
    EXPECT_EQ(got[1], "1");
    EXPECT_EQ(got[2], c.name);
    EXPECT_EQ(got[3], "861234567890123");
    EXPECT_EQ(got[4], "1") << box.log();
    EXPECT_EQ(got[5], c.provider);
    EXPECT_EQ(got[6], "10.64.64.2") << box.log();
    EXPECT_EQ(got[7], c.gps) << box.log();
    EXPECT_EQ(got[10], "1");

    const std::string log = box.log();
    // The dial-up password set above must not appear in the program's log.
    EXPECT_EQ(log.find("Secr3t-pass"), std::string::npos);
    const std::string modem_log = read_text_file(box.root() + "/sim/board/modem.log");
    EXPECT_NE(modem_log.find("AT"), std::string::npos);
    box.stop();
}

// GoogleTest allows only letters, digits and underscores in these names, so "FM150-AE" becomes
// "FM150_AE".
INSTANTIATE_TEST_SUITE_P(Models, Cellular, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string name = info.param.model;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

} // namespace
