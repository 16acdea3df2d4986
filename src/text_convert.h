#pragma once
// Small text helpers: configuration texts to UTF-16 code units for the
// overlay text renderer, JSON string escaping, white-space trimming.
#include <string>

// Converts `text` from `charset` and appends one wide character per UTF-16
// code unit to `out` (a character outside the basic plane gives two, its
// surrogates). 0, or -1 with `out` unchanged for an unknown character set or
// invalid input.
int string_to_wstring(const std::string& text, std::wstring& out, const char* charset);

// The text as the inside of a JSON string: backslash, double quote, CR, LF
// and tab escaped; other control bytes dropped; every other byte unchanged.
std::string json_escape(const std::string& text);
// Without leading and trailing blanks, tabs, CR and LF.
std::string trim_space(const std::string& text);
