#pragma once
// The synthetic capture picture: colour bars, a moving block, grain that
// changes every frame and a text line with the input number, the frame
// counter and a clock.
#include <cstdint>
#include <string>

#include "mpp/mpp_core.h"

namespace mpp {

// Draws frame `count` of input `input` at time `us` (monotonic microseconds).
std::shared_ptr<picture> draw_test_card(uint32_t w, uint32_t h, int input, uint64_t count, uint64_t us);

// Writes text (digits, capitals, ':', '.', '-', ' ') with its top-left corner
// at (x, y), each font pixel a scale x scale square, luma only (white on the
// black box drawn behind it).
void draw_text(picture& p, int x, int y, int scale, const std::string& text);

// "G<input> F<count> HH:MM:SS.mmm"
std::string card_text(int input, uint64_t count, uint64_t us);

}  // namespace mpp
