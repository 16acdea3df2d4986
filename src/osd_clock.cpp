/*
 * Turns a time format with brace tokens into overlay text. The overlay entry's format and language
 * are read together with the current local time, and the expander then walks the format once from
 * left to right, replacing known tokens and copying the rest. Weekday names come from a static
 * table that also decides which languages count as supported. Nothing is kept between calls.
 */
#include "osd_clock.h"

#include <cstdio>

#include "config.h"
#include "tz.h"

const char* const osd_default_time_format = "{YYYY}-{MM}-{DD} {HH}:{mm}:{ss}";

namespace {

struct weekday_language {
    const char* name;
    const char* days[7];  // Sunday first
};

// The English row must stay first, because osd_weekday_text falls back to row 0;
// normalize_osd_weekday_language also needs a row with that name. Each row starts with Sunday to
// match tm_wday.
const weekday_language weekday_languages[] = {
    {"english", {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}},
    {"chinese", {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"}},
    {"chinese_traditional", {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"}},
    {"german", {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"}},
    {"spanish", {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"}},
    {"french", {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"}},
    {"italian", {"domenica", "lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato"}},
    {"japanese", {"日曜日", "月曜日", "火曜日", "水曜日", "木曜日", "金曜日", "土曜日"}},
    {"korean", {"일요일", "월요일", "화요일", "수요일", "목요일", "금요일", "토요일"}},
    {"portuguese",
     {"domingo", "segunda-feira", "terça-feira", "quarta-feira", "quinta-feira", "sexta-feira", "sábado"}},
    {"russian", {"воскресенье", "понедельник", "вторник", "среда", "четверг", "пятница", "суббота"}},
    {"turkish", {"Pazar", "Pazartesi", "Salı", "Çarşamba", "Perşembe", "Cuma", "Cumartesi"}},
};

const weekday_language* find_language(const std::string& name) {
    for (const auto& l : weekday_languages)
        if (name == l.name) return &l;
    return nullptr;
}

std::string two_digits(int v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

} // namespace

bool is_supported_osd_weekday_language(const std::string& name) { return find_language(name) != nullptr; }

std::string normalize_osd_weekday_language(const std::string& name) {
    return is_supported_osd_weekday_language(name) ? name : "english";
}

std::string osd_weekday_text(int weekday, const std::string& language) {
    const weekday_language* l = find_language(language);
    if (!l) l = &weekday_languages[0];
    // Clamped before indexing, since days has just seven entries.
    if (weekday < 0 || weekday > 6) weekday = 0;
    return l->days[weekday];
}

// A single pass: expanded text is appended to the output and never scanned again, so braces in a
// result could not start another token.
std::string format_osd_time_text(const std::string& time_format, const std::string& weekday_language,
                                 const struct tm& t, int tz_minutes) {
    const std::string& f = time_format.empty() ? std::string(osd_default_time_format) : time_format;
    const std::string language = normalize_osd_weekday_language(weekday_language);
    std::string out;
    out.reserve(f.size() + 16);
    size_t i = 0;
    while (i < f.size()) {
        // A token runs from a brace to the nearest closing one. Without a closing brace the
        // character is copied alone and scanning moves on by one. In "{{YYYY}" the token starts at
        // the first brace, matches nothing and is copied whole, so no year appears.
        size_t close = f[i] == '{' ? f.find('}', i + 1) : std::string::npos;
        if (close == std::string::npos) {
            out += f[i++];
            continue;
        }
        const std::string token = f.substr(i, close - i + 1);
        char buf[16];
        if (token == "{YYYY}") {
            snprintf(buf, sizeof buf, "%04d", t.tm_year + 1900);
            out += buf;
        } else if (token == "{YY}") {
            // tm_year counts from 1900: 125 gives 2025, shown as 25.
            out += two_digits((t.tm_year + 1900) % 100);
        } else if (token == "{MM}") {
            // tm_mon is 0 to 11, so January needs the added 1.
            out += two_digits(t.tm_mon + 1);
        } else if (token == "{DD}") {
            out += two_digits(t.tm_mday);
        } else if (token == "{HH}") {
            out += two_digits(t.tm_hour);
        } else if (token == "{mm}") {
            out += two_digits(t.tm_min);
        } else if (token == "{ss}") {
            out += two_digits(t.tm_sec);
        } else if (token == "{WEEKDAY}") {
            out += osd_weekday_text(t.tm_wday, language);
        } else if (token == "{TZ}") {
            out += format_utc_offset_text(tz_minutes);
        } else {
            out += token;
        }
        i = close + 1;
    }
    return out;
}

std::string format_osd_time_text(const osd_par& entry) {
    // The clock digits come from the C library's local time, while the {TZ} text comes from
    // get_sys_time_zone_minutes.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return format_osd_time_text(entry.time_format.get(), entry.weekday_language.get(), local,
                                get_sys_time_zone_minutes());
}
