#pragma once
// The audio status icons the board's firmware image carries in the runtime
// directory, drawn here as 32-bit BMP files (64 x 64, transparent around
// the symbol): "audio_on_input.bmp", "audio_mute.bmp", "audio_clipping.bmp".
#include <string>

// Writes each icon into `dir` (made when missing) unless its BMP or PNG file
// is already there.
// Returns how many icons the directory holds afterwards.
int sim_lay_audio_icons(const std::string& dir);
