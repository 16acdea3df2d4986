/*
 * Exercises the LED registers, the table of shared /dev/mem mappings and the OLED page rotation
 * without hardware. Register writes go to a file under the test root and are read back from it
 * through a separate descriptor, while panel output lands in a recorder that keeps each request
 * number and text. The mapping table, g_sys, the fakes and the call table belong to the whole
 * process, so a value left by one test is seen by the next unless something resets it. gtest keeps
 * the tests of one suite together, so both FrontPanelLeds tests normally run before FrontPanelMem.
 */
#include "front_panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "device_seams.h"

namespace {

// The little-endian word at a physical address of the simulated "/dev/mem".
uint32_t mem_word(uint64_t address) {
    uint8_t b[4] = {};
    // Reads the file, not a mapping, so a match proves that the store reached it.
    int fd = open((test_box_root() + "/dev/mem").c_str(), O_RDONLY);
    if (fd < 0) return 0xFFFFFFFF;
    const bool ok = pread(fd, b, 4, off_t(address)) == 4;
    close(fd);
    // The lowest address is the low byte: 05 06 07 08 gives 0x08070605. A failed open or short
    // read gives all ones, which no expectation here equals.
    return ok ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24 : 0xFFFFFFFF;
}

// Matches base, length and count together, so the same mapping with another number of users is
// reported as missing.
bool has_entry(uint64_t base, uint64_t length, uint64_t count) {
    for (const mmap_entry& e : memmap_entries())
        if (e.base == base && e.length == length && e.count == count) return true;
    return false;
}

// First in this file: nothing has opened "/dev/mem" in this process yet.
TEST(FrontPanelLeds, WithoutMemTheCacheStillFollows) {
    test_box_root();
    // Opening the simulated memory fails with EACCES until the 0 at the end clears it, so the LED
    // state can come only from the cached flag.
    device::sim::mem().fail("open", EACCES);
    front_panel_leds leds;
    leds.video_led(0, true);
    EXPECT_TRUE(leds.is_video_led_on(0));
    leds.video_led(0, false);
    EXPECT_FALSE(leds.is_video_led_on(0));
    leds.vga_hs_vs(true);
    EXPECT_TRUE(memmap_entries().empty());
    device::sim::mem().fail("open", 0);
}

TEST(FrontPanelMem, MappingsAreSharedAndCounted) {
    test_box_root();
    uint8_t* first = static_cast<uint8_t*>(memmap(0x13090004, 4));
    uint8_t* second = static_cast<uint8_t*>(memmap(0x13090008, 4));
    ASSERT_NE(first, nullptr);
    // Both addresses lie in the page at 0x13090000, so the second call returns a pointer into the
    // existing mapping, 0x8 - 0x4 = 4 bytes on, and raises its count to 2.
    EXPECT_EQ(second, first + 4);
    EXPECT_TRUE(has_entry(0x13090000, 4096, 2));
    // Across a page boundary: both pages, based at the lower one.
    uint8_t* across = static_cast<uint8_t*>(memmap(0x13092FFC, 8));
    ASSERT_NE(across, nullptr);
    EXPECT_TRUE(has_entry(0x13092000, 8192, 1));
    // The range runs from 0x13092FFC to 0x13093003: bytes 01 to 04 end the first page and 05
    // starts the second.
    memcpy(across, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    EXPECT_EQ(mem_word(0x13093000), 0x08070605u);  // written through to the file
    EXPECT_EQ(memmap(0x13090004, 0), nullptr);

    // Two users hold this page, so the first release only lowers the count and first stays mapped;
    // the second release removes the entry, after which the same address is unknown and yields -1.
    EXPECT_EQ(memunmap(second), 0);
    EXPECT_TRUE(has_entry(0x13090000, 4096, 1));
    EXPECT_EQ(memunmap(first + 100), 0);  // any address inside the mapping
    EXPECT_FALSE(has_entry(0x13090000, 4096, 1));
    EXPECT_EQ(memunmap(first), -1);
    int outside = 0;
    EXPECT_EQ(memunmap(&outside), -1);
    EXPECT_EQ(memunmap(across + 7), 0);
    EXPECT_FALSE(has_entry(0x13092000, 8192, 1));
    // The file keeps its bytes when mapped again.
    uint8_t* again = static_cast<uint8_t*>(memmap(0x13093000, 4));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(memcmp(again, "\x05\x06\x07\x08", 4), 0);
    EXPECT_EQ(memunmap(again), 0);
}

TEST(FrontPanelLeds, VideoLedWritesOnChangeOnly) {
    test_box_root();
    front_panel_leds leds;
    struct line {
        int group;
        uint64_t reg;
        uint32_t off;
    };
    // On writes 0 and off writes the group's own bit. In each row the register's offset in its
    // page is that bit times four, for example 2 * 4 = 0x08 for group 0.
    const std::vector<line> lines = {{0, 0x11090008, 2}, {1, 0x11090004, 1}, {2, 0x11091020, 8}, {3, 0x11091010, 4}};
    // A word the boot stage left: the first "off" writes nothing.
    volatile uint32_t* reg0 = static_cast<volatile uint32_t*>(memmap(0x11090008, 4));
    ASSERT_NE(reg0, nullptr);
    *reg0 = 0x5a5a;
    leds.video_led(0, false);
    EXPECT_EQ(mem_word(0x11090008), 0x5a5au);
    for (const line& l : lines) {
        leds.video_led(l.group, true);
        EXPECT_EQ(mem_word(l.reg), 0u) << l.group;
        leds.video_led(l.group, false);
        EXPECT_EQ(mem_word(l.reg), l.off) << l.group;
    }
    // On twice: one write.
    leds.video_led(0, true);
    *reg0 = 0x77;
    // reg0 was changed behind the object's back; a second write for the same state would put 0
    // over the 0x77.
    leds.video_led(0, true);
    EXPECT_EQ(mem_word(0x11090008), 0x77u);
    EXPECT_TRUE(leds.is_video_led_on(0));
    // Groups run from 0 to 3; a number on either side is ignored, and 4 reads back as off.
    leds.video_led(4, true);
    leds.video_led(-1, true);
    EXPECT_FALSE(leds.is_video_led_on(4));
    // The two LED controllers' registers share one page each.
    EXPECT_TRUE(has_entry(0x11090000, 4096, 3));
    // Groups 2 and 3 account for this count, as groups 0 and 1 plus the test's own reg0 do for the
    // 3 above: a register is mapped once, not once per write.
    EXPECT_TRUE(has_entry(0x11091000, 4096, 2));

    leds.vga_hs_vs(true);
    EXPECT_EQ(mem_word(0x102F0078), 0x1051u);
    EXPECT_EQ(mem_word(0x102F007C), 0x1051u);
    leds.vga_hs_vs(false);
    EXPECT_EQ(mem_word(0x102F0078), 0x1200u);
    EXPECT_EQ(mem_word(0x102F007C), 0x1200u);

    // The group number makes no difference for audio: switching 2 on lights 0 and 3, and switching
    // 0 off clears 1.
    audio_led(2, true);
    EXPECT_TRUE(is_audio_led_on(0) && is_audio_led_on(3));
    audio_led(0, false);
    EXPECT_FALSE(is_audio_led_on(1));
    EXPECT_FALSE(record_button());
}

// ---- OLED pages, with a recording panel ----

struct panel_recorder : device::panel_control {
    std::vector<std::string> opened;
    std::vector<std::pair<unsigned, std::string>> requests;
    int open_panel(const std::string& device) override {
        opened.push_back(device);
        return 7;
    }
    int row_request(int, unsigned request, const char* text) override {
        // Requests 16 to 19 carry the text of rows 0 to 3. The text is copied into a string, so it
        // can be compared after the caller's buffer is gone.
        requests.emplace_back(request, text);
        return 0;
    }
    void close_panel(int) override {}
};

// Answers for the panel code. They are static because calls() builds lambdas without captures,
// which read the values when called: assigning to fakes::cpu changes the very next refresh.
struct fakes {
    static int temperature, cpu, ping, rtmp, srt;
    static std::string wifi_address, wifi_level;
    static front_panel_calls calls() {
        front_panel_calls c = front_panel_default_calls();
        c.ViQuery = [](int, unsigned& count, unsigned& rate) {
            count = 1;
            rate = 30;
        };
        c.GetJunctionTemperature = [] { return temperature; };
        c.get_cpu_usage = [] { return cpu; };
        c.get_rtmp_status = [](int) { return rtmp; };
        c.get_srt_status = [](int) { return srt; };
        c.get_ping_status = [] { return ping; };
        c.check_route_order = [] {};
        c.wifi_status = [](std::string& state, std::string& ssid, std::string& address, std::string& frequency,
                           std::string& level) {
            state = "COMPLETED";
            ssid = "lab";
            address = wifi_address;
            frequency = "2412";
            level = wifi_level;
        };
        c.get_wifi_mask = [] { return std::string("255.255.255.0"); };
        c.get_wifi_route = [] { return std::string("10.9.0.1"); };
        c.get_ip = [] { return std::string("10.44.0.8"); };
        return c;
    }
};
int fakes::temperature = 41, fakes::cpu = 7, fakes::ping = -1, fakes::rtmp = 0, fakes::srt = 1;
std::string fakes::wifi_address, fakes::wifi_level;

class FrontPanelOled : public ::testing::Test {
protected:
    void SetUp() override {
        // The panel object opens its device on construction, so the recorder has to be installed
        // before a test creates one.
        device::set_panel(&panel_);
        front_panel_calls_get() = fakes::calls();
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < 3; ++k) g_group[0].stream[s].rtmp_publish_enable[k] = 0;
        g_sys.wifi_enable = 0;
        g_sys.user1 = 1;
        g_sys.dev_type = "ENC-4";
    }
    void TearDown() override {
        // panel_ dies with the fixture, so the global pointer to it must be cleared first.
        device::set_panel(nullptr);
        front_panel_calls_get() = front_panel_default_calls();
    }
    std::vector<unsigned> request_numbers() const {
        std::vector<unsigned> out;
        for (const auto& r : panel_.requests) out.push_back(r.first);
        return out;
    }
    panel_recorder panel_;
};

TEST_F(FrontPanelOled, SetTxtRemovesAPageWithoutItsFirstTwoRows) {
    led_scroll_12864 big;
    ASSERT_EQ(panel_.opened, std::vector<std::string>{"/dev/oled12864"});
    big.set_txt(4, "a", "", "", "");
    big.set_txt(6, "", "b", "", "");
    ASSERT_EQ(big.pages().size(), 2u);
    big.set_txt(4, "", "", "c", "d");
    big.set_txt(6, "", "", "", "");
    EXPECT_TRUE(big.pages().empty());
    big.set_txt(6, "x", "y", "z", "w");
    EXPECT_EQ(big.pages().at(6).row[3], "w");
    EXPECT_EQ(big.pages().at(6).shown, 1);

    // An absent panel stores nothing.
    device::set_panel(nullptr);
    led_scroll_12832 absent;  // no /dev/oled12832 under the test root
    absent.set_txt(2, "a", "b", "", "");
    EXPECT_FALSE(absent.present());
    EXPECT_TRUE(absent.pages().empty());
    absent.next_txt();
}

TEST_F(FrontPanelOled, SmallPanelRotation) {
    led_scroll_12832 one;
    one.set_txt(2, " LOCAL IP:", " 10.44.0.8", "", "");
    one.next_txt();  // position 11 mod 1
    ASSERT_EQ(panel_.requests.size(), 2u);
    EXPECT_EQ(panel_.requests[0], std::make_pair(16u, std::string(" LOCAL IP:")));
    EXPECT_EQ(panel_.requests[1], std::make_pair(17u, std::string(" 10.44.0.8")));
    EXPECT_EQ(one.counter(), 0);
    one.next_txt();
    one.set_txt(2, " LOCAL IP:", " 10.44.0.99", "", "");
    one.next_txt();
    EXPECT_EQ(panel_.requests.size(), 2u);  // a single page is not shown again

    panel_.requests.clear();
    led_scroll_12832 two;
    two.set_txt(2, "page two", "", "", "");
    two.set_txt(7, "page seven", "01234567890123456789", "", "");
    // The counter goes 11, 12, 13 and modulo 2 pages picks index 1, 0, 1 in page-number order,
    // hence seven, two, seven.
    for (int i = 0; i < 3; ++i) two.next_txt();
    std::vector<std::string> rows0;
    for (size_t i = 0; i < panel_.requests.size(); i += 2) rows0.push_back(panel_.requests[i].second);
    EXPECT_EQ(rows0, (std::vector<std::string>{"page seven", "page two", "page seven"}));
    EXPECT_EQ(panel_.requests[1].second, "0123456789012345");  // 16 characters
    EXPECT_EQ(two.counter(), 13);
}

TEST_F(FrontPanelOled, BigPanelSendsChangedRowsOnly) {
    led_scroll_12864 big;
    big.next_txt();
    // With no page set, the panel shows device type, CPU, temperature and address, and sends a row
    // only if it differs from the last one sent.
    ASSERT_EQ(request_numbers(), (std::vector<unsigned>{16, 17, 18, 19}));
    EXPECT_EQ(panel_.requests[0].second, "ENC-4");
    EXPECT_EQ(panel_.requests[1].second, "CPU: 7%");
    EXPECT_EQ(panel_.requests[2].second, "Temp: 41");
    EXPECT_EQ(panel_.requests[3].second, "10.44.0.8");

    panel_.requests.clear();
    big.next_txt();
    EXPECT_TRUE(panel_.requests.empty());
    fakes::cpu = 55;
    big.next_txt();
    ASSERT_EQ(request_numbers(), std::vector<unsigned>{17});
    EXPECT_EQ(panel_.requests[0].second, "CPU: 55%");

    // A row over 16 characters never equals what was sent: sent every time.
    g_sys.dev_type = "ENCODER-20-CHARS-XYZ";
    panel_.requests.clear();
    big.next_txt();
    big.next_txt();
    ASSERT_EQ(request_numbers(), (std::vector<unsigned>{16, 16}));
    EXPECT_EQ(panel_.requests[0].second, "ENCODER-20-CHARS");
    EXPECT_EQ(panel_.requests[0].second.size(), 16u);

    // The second port's address when user1 is 0 and the port exists.
    g_sys.dev_type = "ENC-4";
    g_sys.user1 = 0;
    g_sys.lan[1].dev_exist = 1;
    g_sys.lan[1].ip = "10.45.0.8";
    fakes::temperature = -1;
    panel_.requests.clear();
    big.next_txt();
    // Row 1 (17) is missing because the CPU text is still 55%, while row 0 goes from the cut long
    // name back to ENC-4.
    ASSERT_EQ(request_numbers(), (std::vector<unsigned>{16, 18, 19}));
    EXPECT_EQ(panel_.requests[1].second, "Temp: -1");
    EXPECT_EQ(panel_.requests[2].second, "10.45.0.8");
    g_sys.lan[1].dev_exist = 0;
    fakes::cpu = 7;
    fakes::temperature = 41;
}

TEST_F(FrontPanelOled, StatusPages) {
    led_scroll_12864 big;
    g_group[0].vi_cap_width = 1280;
    g_group[0].vi_cap_height = 720;
    g_group[0].vi_cap_interlaced = 1;
    g_group[0].ai_samplerate = 44100;
    big.set_input_status(0);
    const led_txt input = big.pages().at(1);
    EXPECT_EQ(input.row[1], "1280x720i@30");
    EXPECT_EQ(input.row[3], "44100HZ");
    EXPECT_EQ(input.row[0].compare(0, 6, "Video "), 0);

    // RTMP and SRT pages only while a publish target of group 0 is on.
    g_group[0].stream[1].rtmp_publish_enable[2] = 1;
    big.set_rtmp_srt_status(0);
    auto pages = big.pages();
    ASSERT_TRUE(pages.count(5) && pages.count(9));
    // Flags are looked at per stream: only stream 1 has a target on, so only row 1 shows the fake
    // status, 0 as Connected and for SRT 1 as Connecting.
    EXPECT_EQ(pages[5].row[0], "RTMP1:Disabled");
    EXPECT_EQ(pages[5].row[1], "RTMP2:Connected");
    EXPECT_EQ(pages[9].row[1], "SRT2:Connecting");
    EXPECT_EQ(pages[9].row[3], "SRT4:Disabled");
    g_group[0].stream[1].rtmp_publish_enable[2] = 0;
    big.set_rtmp_srt_status(1);
    EXPECT_TRUE(big.pages().count(5));  // group 1 changes nothing
    big.set_rtmp_srt_status(0);
    EXPECT_FALSE(big.pages().count(5) || big.pages().count(9));

    // Network page.
    const std::vector<std::pair<int, const char*>> network = {
        {1, "Internet OK"}, {2, "DNS Failed"}, {3, "LAN Only"}, {4, "Gateway Failed"}, {0, "Unknown"}};
    for (const auto& n : network) {
        fakes::ping = n.first;
        big.set_network_status();
        EXPECT_EQ(big.pages().at(13).row[0], "Network:");
        EXPECT_EQ(big.pages().at(13).row[1], n.second);
    }
    // -1 removes the page, where 0 still shows it as Unknown.
    fakes::ping = -1;
    big.set_network_status();
    EXPECT_FALSE(big.pages().count(13));

    // Wi-Fi page.
    g_sys.wifi_ap_mode = 1;
    g_sys.wifi_ap_mode_ip = "192.168.100.1";
    big.set_wifi_status();
    EXPECT_EQ(big.pages().at(3).row[0], "AP MODE WIFI");
    EXPECT_EQ(big.pages().at(3).row[1], "192.168.100.1");
    g_sys.wifi_ap_mode = 0;
    fakes::wifi_level = "-45";
    fakes::wifi_address = "";
    big.set_wifi_status();
    led_txt wifi = big.pages().at(3);
    EXPECT_EQ(wifi.row[0], "WIFI   -45dBm");
    // No address yet means CONNECTING, although the fake state is COMPLETED.
    EXPECT_EQ(wifi.row[1], "CONNECTING");
    EXPECT_EQ(wifi.row[2], "");
    fakes::wifi_level = "";
    fakes::wifi_address = "10.9.0.7";
    big.set_wifi_status();
    wifi = big.pages().at(3);
    EXPECT_EQ(wifi.row[0], "WIFI   ");
    EXPECT_EQ(wifi.row[1], "10.9.0.7");
    EXPECT_EQ(wifi.row[2], "255.255.255.0");
    EXPECT_EQ(wifi.row[3], "10.9.0.1");

    // Every other refresh looks at Wi-Fi.
    g_sys.wifi_enable = 1;
    g_sys.wifi_dev_exist = 1;
    big.set_txt(3, "", "", "", "");
    fakes::wifi_address = "10.9.0.8";
    big.next_txt();
    EXPECT_EQ(big.pages().at(3).row[1], "10.9.0.8");
    // The next refresh skips Wi-Fi, so this address appears only on the one after.
    fakes::wifi_address = "10.9.0.9";
    big.next_txt();
    EXPECT_EQ(big.pages().at(3).row[1], "10.9.0.8");
    big.next_txt();
    EXPECT_EQ(big.pages().at(3).row[1], "10.9.0.9");
    g_sys.wifi_enable = 0;
}

} // namespace
