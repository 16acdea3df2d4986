// The time-zone model: accepted offsets, the setting pair in g_sys, the text
// forms and the parser of received zone texts.
#include "tz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"

namespace {

TEST(TimeZoneTest, AcceptedOffsets) {
    // Not symmetric around zero: 345 (5:45) is accepted but -345 is not, so the sign cannot be
    // dropped before the check.
    const int accepted[] = {-720, -660, -600, -570, -540, -480, -420, -360, -300, -240, -210, -180, -120,
                            -60,  0,    60,   120,  180,  210,  240,  270,  300,  330,  345,  360,  390,
                            420,  480,  525,  540,  570,  600,  630,  660,  720,  765,  780,  840};
    int count = 0;
    // Walks far beyond both ends and checks each minute, so a value wrongly accepted fails as
    // surely as one wrongly refused.
    for (int m = -2000; m <= 2000; ++m) {
        bool expected = false;
        for (int a : accepted) expected |= a == m;
        EXPECT_EQ(is_valid_time_zone_minute(m), expected) << m;
        count += is_valid_time_zone_minute(m);
    }
    EXPECT_EQ(count, 38);
}

TEST(TimeZoneTest, SettingPairAndOffsetInForce) {
    // -570 minutes are nine and a half hours west. The hour field can only hold -9, so the minute
    // field is the one that keeps the exact offset.
    set_sys_time_zone_minutes(-570);
    EXPECT_EQ(g_sys.time_zone_minute, -570);
    EXPECT_EQ(g_sys.time_zone, -9); // truncated toward zero
    EXPECT_EQ(get_sys_time_zone_minutes(), -570);

    set_sys_time_zone_minutes(15); // not accepted: nothing changes
    EXPECT_EQ(g_sys.time_zone_minute, -570);
    EXPECT_EQ(g_sys.time_zone, -9);

    // An invalid stored minute value falls back to the whole hours, used as
    // they are even when not an accepted offset.
    struct {
        // 17 is no accepted offset, so 5 hours give 300, and 15 hours give 900 although 900 is not
        // accepted either. A stored 0 is a valid offset and wins over the 5 hours beside it.
        int zone_minute, zone, in_force;
    } cases[] = {{17, 5, 300}, {17, 15, 900}, {0, 5, 0}, {345, 5, 345}, {-13, -3, -180}};
    for (auto& c : cases) {
        g_sys.time_zone_minute = c.zone_minute;
        g_sys.time_zone = c.zone;
        EXPECT_EQ(get_sys_time_zone_minutes(), c.in_force) << c.zone_minute << " " << c.zone;
    }
}

// The UTC and HLS forms count east as positive, while the ONVIF and POSIX forms turn the sign
// round: -210 is UTC-03:30 in the first and UTC+3:30 in the last. Half hours west such as -570
// must come out as -0930, with the sign kept apart from the digits.
TEST(TimeZoneTest, TextForms) {
    struct {
        std::string got, expected;
    } cases[] = {
        {format_utc_offset_text(-210), "UTC-03:30"},
        {format_utc_offset_text(0), "UTC"},
        {format_utc_offset_text(345), "UTC+05:45"},
        {format_utc_offset_text(-720), "UTC-12:00"},
        {format_hls_offset_text(0), "+0000"},
        {format_hls_offset_text(480), "+0800"},
        {format_hls_offset_text(-570), "-0930"},
        {format_onvif_tz_text(480), "CST-8:00:00"},
        {format_onvif_tz_text(-300), "CST+5:00:00"},
        {format_onvif_tz_text(840), "CST-14:00:00"},
        {format_tz_text("UTC", 0, false), "UTC-0:00"},
        {format_posix_tz_text(330), "UTC-5:30"},
        {format_posix_tz_text(-210), "UTC+3:30"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(TimeZoneTest, ParsesReceivedZoneTexts) {
    // No row expects this value as an offset, so finding it afterwards proves that the parser did
    // not write its result.
    const int untouched = 12345;
    // After UTC or GMT, in either case, plus means east. After another name, or none, the POSIX
    // sign applies, so EST+5 is -300. Minutes need two digits below 60. A well-formed offset
    // outside the accepted list is stored and still returns false, so callers must go by the
    // return value, not by whether the number changed.
    struct {
        const char* text;
        bool ok;
        int minutes; // untouched: not written
    } cases[] = {
        {"CST-8:00:00", true, 480},
        {"GMT+08:00", true, 480},
        {"UTC-03:30", true, -210},
        {" \tEST+5 \t", true, -300},
        {"UTC+5:45", true, 345},
        {"UTC+13", true, 780},
        {"gmt-3:30", true, -210},
        {"+8", true, -480},  // a bare offset has the POSIX sign
        {"8", true, -480},
        {"CST8", true, -480},
        {"UTC+9:15", false, 555}, // written, but no accepted offset
        {"UTC+20", false, 1200},
        {"GMT+8:00:30", false, untouched},
        {"UTC+8:0", false, untouched},
        {"UTC+8:", false, untouched},
        {"UTC+8:60", false, untouched},
        {"UTC+8x", false, untouched},
        {"UTC+", false, untouched},
        {"UTC", false, untouched},
        {"", false, untouched},
        {"UTC+99999999999999999999", false, untouched},
    };
    for (auto& c : cases) {
        int minutes = untouched;
        EXPECT_EQ(parse_time_zone_offset_minutes(c.text, minutes), c.ok) << c.text;
        EXPECT_EQ(minutes, c.minutes) << c.text;
    }
    int minutes = untouched;
    EXPECT_FALSE(parse_time_zone_offset_minutes(nullptr, minutes));
    EXPECT_EQ(minutes, untouched);
}

TEST(TimeZoneTest, ProcessEnvironmentFollowsTheOffset) {
    g_sys.time_zone_minute = 330;
    tz_apply_setenv();
    ASSERT_NE(getenv("TZ"), nullptr);
    // POSIX counts west as positive, so 5:30 east is written with a minus.
    EXPECT_STREQ(getenv("TZ"), "UTC-5:30");
    time_t epoch = 0;
    struct tm t;
    ASSERT_NE(localtime_r(&epoch, &t), nullptr);
    EXPECT_EQ(t.tm_hour, 5);
    EXPECT_EQ(t.tm_min, 30);

    g_sys.time_zone_minute = -300;
    // localtime_r need not look at TZ again by itself, so this call has to refresh the C library's
    // zone as well as the variable. Five hours west of the epoch is 19:00 on 31 December.
    check_sys_tz();
    ASSERT_NE(localtime_r(&epoch, &t), nullptr);
    EXPECT_EQ(t.tm_mday, 31);
    EXPECT_EQ(t.tm_hour, 19);
}

TEST(TimeZoneTest, ZoneFileWrittenThroughTheClockSeamWhenChanged) {
    test_box_root();
    // Empties the journal, so the entries counted below come from this test alone.
    device::sim::clocks().reset();
    g_sys.time_zone_minute = 480;
    tz_apply_etc_file();
    tz_apply_etc_file(); // same text: not written again
    EXPECT_EQ(file2string(box_path("/etc/TZ")), "ABC-8:00\n");
    // One entry after two calls: the second found the same text in place and left it, which spares
    // a needless write.
    EXPECT_EQ(device::sim::clocks().journal(), std::vector<std::string>{"set_time_zone ABC-8:00\n"});
    g_sys.time_zone_minute = -210;
    tz_apply_etc_file();
    EXPECT_EQ(file2string(box_path("/etc/TZ")), "ABC+3:30\n");
    EXPECT_EQ(device::sim::clocks().journal().size(), 2u);
}

} // namespace
