/*
 * Checks the input validators and the shell quoting by handing them texts and numbers with a known
 * verdict. The larger groups sit in local arrays of a text and its expected result; a loop passes
 * each text to the function and streams it into the failure message, so a failing row names itself
 * and the remaining rows still run. The tests share no state and can run in any order. Limits are
 * tested from both sides, with the last accepted value next to the first refused one.
 */
#include "validation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Validation, Host) {
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"example.com", true},
        {"a", true},
        {"123.example", true},      // a label of digits only
        {"1.2.3.4", true},
        {"1.2.3", false},           // digits and dots: never a DNS name
        {"01.2.3.4", false},
        {"256.1.1.1", false},
        {"::", true},
        {"::1", true},
        {"::ffff:192.168.1.1", true},
        {"fe80::1%eth0", false},
        {"2001:db8::1", true},
        {"host;reboot", false},
        {"host name", false},
        {"$(id)", false},
        {"a\nb", false},
        {"-a.com", false},
        {"a-.com", false},
        {"a..com", false},
        {".a.com", false},
        {"a.com.", false},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_valid_host(c.text), c.ok) << c.text;
    // Builds a name at the length limit out of labels of eight letters. Pieces of nine characters
    // are added until the size reaches 254 or more, which takes 29 of them (261 characters), and
    // the name is then cut to 253.
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefgh.";
    long_name.resize(253);
    // A trailing dot is refused on its own account, as the "a.com." row shows, so it must not end
    // this name. Here 253 is 28 * 9 + 1, so the last character is an 'a' and the name stays as it
    // is.
    if (long_name.back() == '.') long_name.back() = 'x';
    EXPECT_TRUE(is_valid_host(long_name));
    // The last label becomes "ax", still a proper label, so the length of 254 is the one reason
    // left for refusing it.
    EXPECT_FALSE(is_valid_host(long_name + "x"));
    // Whatever passes holds nothing a shell would interpret.
    for (char c : HostValidator::DANGEROUS_CHARS) EXPECT_FALSE(is_valid_host(std::string("a") + c + "b")) << c;
    // The loop above would also pass over a set that had lost characters, so its size is pinned.
    EXPECT_EQ(HostValidator::DANGEROUS_CHARS.size(), 21u);
    EXPECT_EQ(HostValidator::DOMAIN_PATTERN.size(), 95u);
}

// Eight groups are needed unless "::" fills the gap. It may stand for a single group, as in
// "1:2:3:4:5:6:7::", but not follow eight full ones, and it may appear once.
TEST(Validation, Ipv6Hex) {
    HostValidator v;
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"1:2:3:4:5:6:7:8", true},  {"1:2:3:4:5:6:7", false},  {"1:2:3:4:5:6:7:8:", false},
        {"1::8", true},             {"1:2:3:4:5:6:7::", true}, {"1:2:3:4:5:6:7:8::", false},
        {"1::2::3", false},         {"12345::1", false},       {":::1", false},
        {"abcd:EF01::", true},      {"g::1", false},
    };
    for (auto& c : cases) EXPECT_EQ(v.isValidIPv6Hex(c.text), c.ok) << c.text;
}

TEST(Validation, AddressesMasksPortsMacs) {
    EXPECT_TRUE(is_valid_ipv4("192.168.1.1"));
    EXPECT_FALSE(is_valid_ipv4("192.168.1"));
    EXPECT_TRUE(is_valid_ipv6("fe80::1"));
    EXPECT_FALSE(is_valid_ipv6("1.2.3.4"));

    for (const char* m : {"255.255.255.255", "128.0.0.0", "255.255.255.0", "255.255.252.0"})
        EXPECT_TRUE(is_valid_netmask(m)) << m;
    for (const char* m : {"0.0.0.0", "255.0.255.0", "255.255.255.1", "x"}) EXPECT_FALSE(is_valid_netmask(m)) << m;

    EXPECT_FALSE(is_valid_port(0));
    EXPECT_TRUE(is_valid_port(1));
    EXPECT_TRUE(is_valid_port(65535));
    EXPECT_FALSE(is_valid_port(65536));

    EXPECT_TRUE(is_valid_mac_address("00:0a:Bc:DE:ef:99"));
    EXPECT_FALSE(is_valid_mac_address("00-0a-bc-de-ef-99"));
    EXPECT_FALSE(is_valid_mac_address("00:0a:bc:de:ef"));
    // A pattern whose end may match before a final line break would let this one through.
    EXPECT_FALSE(is_valid_mac_address("00:0a:bc:de:ef:99\n"));
}

TEST(Validation, PublicIp) {
    struct {
        const char* text;
        bool pub;
    } cases[] = {
        {"10.1.2.3", false},     {"172.16.0.1", false},   {"172.31.255.255", false}, {"172.32.0.1", true},
        {"192.168.0.1", false},  {"127.0.0.1", false},    {"169.254.1.1", false},    {"0.1.2.3", false},
        {"100.64.0.1", false},   {"100.127.0.1", false},  {"100.128.0.1", true},     {"224.0.0.1", false},
        {"239.255.255.255", false}, {"240.0.0.1", true},  {"255.255.255.255", false}, {"255.1.1.1", true},
        {"8.8.8.8", true},       {"8.8.8", false},        {"8.8.8.8.8", false},      {"8.8.8.256", false},
        {"8.8.8.x", false},      {"8..8.8", false},
        {"163.03.0.1", false},   {"08.8.8.8", false},  // leading zeros are no IPv4 text anywhere
    };
    for (auto& c : cases) {
        EXPECT_EQ(is_public_ip(c.text), c.pub) << c.text;
        if (c.pub) {
            EXPECT_TRUE(is_valid_ipv4(c.text)) << c.text;
        }
    }
}

TEST(Validation, SettingTexts) {
    EXPECT_TRUE(is_valid_setting_text(""));
    EXPECT_TRUE(is_valid_setting_text("Studio 1 \xe4\xb8\xad 'quoted' & more"));
    for (const char* bad : {"a\nrtsp_port1:554", "a\r", "tab\there", "nul\x01", "del\x7f"})
        EXPECT_FALSE(is_valid_setting_text(bad)) << bad;
    // The length is given because a plain literal would end at the zero byte and test just "a".
    EXPECT_FALSE(is_valid_setting_text(std::string("a\0b", 3)));
}

TEST(Validation, ShellQuoteStaysOneWord) {
    EXPECT_EQ(shell_quote(""), "''");
    std::string t = "it's";
    // Two outer quotes make 2, and the inner quote grows from one character to the four of '\'' ,
    // which adds 3: "it's" goes from 4 to 9.
    EXPECT_EQ(shell_quote(t).size(), t.size() + 5);
}

} // namespace
