#pragma once
// Configuration texts to UTF-16 code units for the overlay text renderer.
#include <string>

// Converts `text` from `charset` and appends one wide character per UTF-16
// code unit to `out` (a character outside the basic plane gives two, its
// surrogates). 0, or -1 with `out` unchanged for an unknown character set or
// invalid input.
int string_to_wstring(const std::string& text, std::wstring& out, const char* charset);
