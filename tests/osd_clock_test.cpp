/*
 * Checks the text built from a time format, a weekday language and a zone offset in minutes. The
 * first two tests pass fixed inputs, so their results do not depend on the clock. The last one
 * formats an osd_par entry, which takes the current time and the configured zone by itself, and
 * compares it with the explicit overload.
 */
#include "osd_clock.h"

#include <gtest/gtest.h>

#include "config.h"
#include "tz.h"

namespace {

// Wednesday 7 January 2026, 08:05:09.
struct tm fixed_time() {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 7;
    t.tm_hour = 8;
    t.tm_min = 5;
    t.tm_sec = 9;
    // Set by hand because nothing here calls mktime to derive it. Days count from Sunday as 0, so
    // 3 gives Wednesday, Mittwoch or среда.
    t.tm_wday = 3;
    return t;
}

} // namespace

TEST(ClockText, TokensAtFixedTime) {
    struct {
        const char* format;
        const char* language;
        // Minutes relative to UTC: 345 is 5 * 60 + 45 and prints as UTC+05:45, while 0 prints
        // plain UTC.
        int tz;
        const char* expect;
    } cases[] = {
        {"", "english", 0, "2026-01-07 08:05:09"},
        {"{DD}.{MM}.{YY} {WEEKDAY}", "german", 0, "07.01.26 Mittwoch"},
        {"{DD}.{MM}.{YY} {WEEKDAY}", "russian", 0, "07.01.26 среда"},
        {"{WEEKDAY}", "English", 0, "Wednesday"},    // case matters: falls back
        {"{WEEKDAY}", "klingon", 0, "Wednesday"},
        {"{WEEKDAY}/{WEEKDAY}", "japanese", 0, "水曜日/水曜日"},
        {"{HH}{mm}{ss}", "english", 0, "080509"},
        {"{TZ}", "english", -330, "UTC-05:30"},
        {"{TZ}", "english", 0, "UTC"},
        {"{TZ}", "english", 345, "UTC+05:45"},
        {"{yyyy} {HOUR}", "english", 0, "{yyyy} {HOUR}"},
        {"{{YYYY}", "english", 0, "{{YYYY}"},
        {"{YYYY", "english", 0, "{YYYY"},
        {"}{YYYY}{", "english", 0, "}2026{"},
        {"年{YYYY}年 {}", "chinese", 0, "年2026年 {}"},
    };
    const struct tm t = fixed_time();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(format_osd_time_text(c.format, c.language, t, c.tz), c.expect);
    }
}

TEST(ClockText, WeekdayLanguages) {
    const char* const languages[] = {"english", "chinese", "chinese_traditional", "german", "spanish", "french",
                                     "italian", "japanese", "korean", "portuguese", "russian", "turkish"};
    for (const char* l : languages) {
        EXPECT_TRUE(is_supported_osd_weekday_language(l)) << l;
        EXPECT_EQ(normalize_osd_weekday_language(l), l);
    }
    // Names must match exactly: a capital letter or a trailing space is enough to fall back to
    // English.
    for (const char* l : {"", "English", "chinese ", "dutch"}) {
        EXPECT_FALSE(is_supported_osd_weekday_language(l)) << l;
        EXPECT_EQ(normalize_osd_weekday_language(l), "english");
    }
    // 7 and -1 lie outside the weekday range 0 to 6, and both give Sunday.
    EXPECT_EQ(osd_weekday_text(7, "french"), "dimanche");
    EXPECT_EQ(osd_weekday_text(-1, "korean"), "일요일");
    EXPECT_EQ(osd_weekday_text(6, "portuguese"), "sábado");
    EXPECT_EQ(osd_weekday_text(3, "turkish"), "Çarşamba");
    EXPECT_EQ(osd_weekday_text(1, "nope"), "Monday");
}

TEST(ClockText, OverlayEntryUsesCurrentLocalTime) {
    osd_par entry;
    // Without {ss} the text changes at minute boundaries, not every second, so a single retry is
    // enough.
    entry.time_format = "{YYYY}-{MM}-{DD} {HH}:{mm} {WEEKDAY} {TZ}";
    entry.weekday_language = "italian";
    set_sys_time_zone_minutes(330);
    // Retry once when a minute boundary falls between the two readings.
    for (int attempt = 0; attempt < 2; ++attempt) {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        std::string expect = format_osd_time_text(entry.time_format.get(), "italian", local, 330);
        std::string got = format_osd_time_text(entry);
        // The second attempt is compared whatever it gives, so a lasting mismatch still fails the
        // test.
        if (got == expect || attempt == 1) {
            EXPECT_EQ(got, expect);
            break;
        }
    }
    EXPECT_NE(format_osd_time_text(entry).find(" UTC+05:30"), std::string::npos);
}
