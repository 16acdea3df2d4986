/*
 * Drives `port_conflicts_check` through a table of proposed port changes and compares both its
 * result and the error it logs. A case starts from the same default ports in the globals `g_sys`
 * and `g_group`, may adjust them with its `setup`, and then asks about one key. The log sink
 * writes into the shared `errors` vector, which has to be emptied before the call.
 */
#include "port_conflicts_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"

namespace {
std::vector<std::string> errors;
void record(int level, const char*, const char* line) {
    if (level == LOG_ERROR) errors.push_back(line);
}

// The default service ports of a fresh configuration.
void fresh_ports() {
    g_sys.http_port1 = 80;
    g_sys.http_port2 = 8086;
    g_sys.http_port2_enable = 1;
    g_sys.rtsp_port1 = 554;
    g_sys.rtsp_port2 = 8554;
    g_sys.rtmp_port = 1935;
    g_sys.https_enable = 0;
    g_sys.https_port1 = 443;
    g_sys.https_port1_enable = 1;
    g_sys.https_port2 = 8443;
    g_sys.https_port2_enable = 1;
    g_sys.sadp_port = 8000;
    g_sys.onvif_port = 8899;
    // Groups 0 to 3 get 5060 to 5063, so 5062 offered to group 1 clashes with group 2, while 5061
    // is its own current value.
    for (int g = 0; g < 4; ++g) g_group[g].gb28181_local_port = 5060 + g;
}
}  // namespace

TEST(PortConflictsCheck, Cases) {
    struct port_case {
        const char* name;
        void (*setup)();
        std::string key;
        unsigned port;
        int group;
        int expected;
    };
    const std::vector<port_case> cases = {
        {"free port", nullptr, "http_port1", 8080, 0, 0},
        {"own current value", nullptr, "rtsp_port1", 554, 0, 0},
        {"ssh", nullptr, "http_port1", 22, 0, -1},
        {"telnet", nullptr, "rtmp_port", 23, 0, -1},
        {"smb 139", nullptr, "onvif_port", 139, 0, -1},
        {"smb 445", nullptr, "sadp_port", 445, 0, -1},
        {"another service", nullptr, "rtmp_port", 554, 0, -1},
        {"https against disabled http port", [] { g_sys.http_port2_enable = 0; }, "https_port1", 8086, 0, -1},
        {"https off: its port is not in use", [] { g_sys.https_port1 = 80; }, "http_port2", 8087, 0, 0},
        {"https on: configured clash fails every check",
         [] {
             // With HTTPS on, 443 becomes 80 and collides with `http_port1`. The requested 1936 is
             // free, yet the check still returns -1.
             g_sys.https_enable = 1;
             g_sys.https_port1 = 80;
         },
         "rtmp_port", 1936, 0, -1},
        {"zero removes the port", [] { g_sys.rtsp_port2 = 1935; }, "rtsp_port2", 0, 0, 0},
        {"gb28181 against another group", nullptr, "gb28181_local_port", 5062, 1, -1},
        {"gb28181 own value", nullptr, "gb28181_local_port", 5061, 1, 0},
        {"gb28181 moved away frees its old port", nullptr, "gb28181_local_port", 5070, 2, 0},
        {"unknown key changes nothing", nullptr, "no_such_port", 554, 0, 0},
    };
    set_log_sink(record);
    for (auto& c : cases) {
        // The reset must come before `setup`, or changes made by an earlier case would leak into
        // this one.
        fresh_ports();
        if (c.setup) c.setup();
        errors.clear();
        EXPECT_EQ(port_conflicts_check(c.key, c.port, c.group), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_TRUE(errors.empty()) << c.name;
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.name;
            const std::string want =
                "[error] port_conflicts_check: port_conflicts_check failed, " + c.key + "=" + std::to_string(c.port);
            // Compares just the tail, so whatever the logger puts in front is ignored. The `min`
            // keeps the unsigned subtraction from wrapping when the line is shorter than `want`.
            EXPECT_EQ(errors[0].substr(errors[0].size() - std::min(errors[0].size(), want.size())), want) << c.name;
        }
    }
    set_log_sink(nullptr);
}
