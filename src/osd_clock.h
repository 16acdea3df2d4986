#pragma once
// Clock overlay text: a format with tokens in braces expanded with the local
// time; the weekday token is written in one of twelve languages.
#include <ctime>
#include <string>

struct osd_par;

// Used when an overlay's format is empty.
extern const char* const osd_default_time_format;  // "{YYYY}-{MM}-{DD} {HH}:{mm}:{ss}"

// One of the twelve weekday languages (exact, case-sensitive). The same set
// is what the configuration check and the web pages accept for languages.
bool is_supported_osd_weekday_language(const std::string& name);
// The name when supported, otherwise "english".
std::string normalize_osd_weekday_language(const std::string& name);
// Name of weekday 0 (Sunday) .. 6 (Saturday) in UTF-8; other values count as
// Sunday, unsupported languages as "english".
std::string osd_weekday_text(int weekday, const std::string& language);

// Expands `time_format` (default format when empty) for the broken-down local
// time `local`; {TZ} shows `tz_minutes`, the configured UTC offset in minutes.
// Tokens: {YYYY} {YY} {MM} {DD} {HH} {mm} {ss} {WEEKDAY} {TZ}; anything else,
// unknown tokens and unpaired braces included, is copied unchanged.
std::string format_osd_time_text(const std::string& time_format, const std::string& weekday_language,
                                 const struct tm& local, int tz_minutes);
// The clock text of overlay entry `entry` (time_format, weekday_language)
// for the current local time and the configured UTC offset.
std::string format_osd_time_text(const osd_par& entry);
