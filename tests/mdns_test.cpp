#include "mdns.h"

#include <gtest/gtest.h>

#include "config.h"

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
        std::string want = c.second;
        while (!want.empty() && want.back() == '-') want.pop_back();
        EXPECT_EQ(mdns_label(c.first), want) << c.first;
    }
    EXPECT_EQ(mdns_label(std::string(100, 'a')).size(), 63u);
    g_sys.hostname = "Studio-4";
    EXPECT_EQ(mdns_name(), "Studio-4.local");
}
