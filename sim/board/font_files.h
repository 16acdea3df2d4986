#pragma once
// The overlay fonts the board's firmware image carries, laid from Debian's
// Noto packages (fonts-noto-core, fonts-noto-cjk) into a fonts directory.
#include <string>

// Links each missing font file of `fonts_dir` (created when absent) to its
// Debian file; files already there are kept. Returns how many font files the
// directory holds afterwards, or -1 when the directory cannot be made.
int sim_lay_font_files(const std::string& fonts_dir);
