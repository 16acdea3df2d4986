/*
 * Covers how the configured host name becomes a network label and how that label reaches the
 * system. The cleaning functions are tested on tables first; then start_mdns and reload_mdns are
 * run against a simulated host name device, whose journal and current value show what was set. The
 * setting is read from g_sys at each call, so a test changes it and reloads.
 */
#include "mdns.h"

#include <gtest/gtest.h>

#include "box_process.h"
#include "config.h"
#include "device_seams.h"
#include "mdns_responder.h"
#include "test_pki.h"

TEST(Mdns, LabelFromHostName) {
    const std::pair<std::string, std::string> cases[] = {
        {"encoder1", "encoder1"},
        {"My Box", "MyBox"},
        {"--a--b--", "a-b"},
        {"a_-_b", "a-b"},
        {"", "encoder"},
        {"___", "encoder"},
        {"h\xC3\xA9llo", "hllo"},
        {std::string(62, 'x') + "-yz", std::string(62, 'x') + "-"},  // cut at 63, then the dash goes
    };
    for (auto& c : cases) {
        // Expected values are trimmed here too: the last row's 65 characters are cut to 62 x and a
        // dash, and 62 x are left.
        std::string want = c.second;
        while (!want.empty() && want.back() == '-') want.pop_back();
        EXPECT_EQ(mdns_label(c.first), want) << c.first;
    }
    EXPECT_EQ(mdns_label(std::string(100, 'a')).size(), 63u);
    g_sys.hostname = "Studio-4";
    EXPECT_EQ(mdns_name(), "Studio-4.local");
}

TEST(Mdns, FixDomainName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"-My_Host--01-", "MyHost-01"},
        {"a---b", "a-b"},
        {"---", ""},
        {"\xc3\xa9t\xc3\xa9", "t"},
        {"host name", "hostname"},
        {std::string(70, 'a'), std::string(63, 'a')},
        {std::string(62, 'a') + "-b", std::string(62, 'a')},  // cut at 63, trailing dash dropped
    };
    // Unlike mdns_label, this function returns an empty string when nothing usable remains; the
    // "encoder" fallback is added by mdns_label.
    for (const auto& c : cases) EXPECT_EQ(fix_domain_name(c.first), c.second) << c.first;
    EXPECT_EQ(mdns_label("---"), "encoder");
}

// The system host name follows the setting as a label; an empty one is never set.
TEST(Mdns, ReloadSetsTheSystemHostName) {
    test_box_root();
    // Emptied first, since the whole journal is compared below.
    device::sim::hostname().reset();
    g_sys.hostname = "-Studio_4-";
    reload_mdns();
    g_sys.hostname = "";
    reload_mdns();
    g_sys.hostname = "___";
    reload_mdns();
    // One entry for three reloads: "" and "___" both clean to nothing, and neither the empty name
    // nor the fallback replaces Studio4.
    EXPECT_EQ(device::sim::hostname().journal(), std::vector<std::string>{"set_hostname Studio4"});
    EXPECT_EQ(read_text_file(test_box_root() + "/etc/hostname"), "Studio4\n");
}

TEST(Mdns, HostNameSetEvenWithTheResponderOff) {
    test_box_root();
    g_sys.hostname = "--My_Host--Name--";
    // This switch holds back the responder, not the host name, at start as well as on reload.
    g_sys.mdns_enable = 0;
    log_capture logs;
    start_mdns();
    EXPECT_EQ(device::hostname().get_hostname(), "MyHost-Name");
    EXPECT_TRUE(logs.contains("hostname MyHost-Name"));
    EXPECT_EQ(mdns_name(), "MyHost-Name.local");
    g_sys.hostname = "Studio 9";
    reload_mdns();
    EXPECT_EQ(device::hostname().get_hostname(), "Studio9");
    EXPECT_FALSE(mdns_responder_running());
    EXPECT_FALSE(logs.contains("mdns responder started"));
}
