#pragma once
// The logo converter the appliance ships as the program "png2bmp": a PNG,
// JPEG or BMP picture (told apart by its first bytes, not its name) becomes
// an uncompressed 32-bit BMP (bytes blue, green, red, alpha; rows bottom
// first) that the overlays draw, keeping a PNG's or BMP's alpha. Pictures are
// decoded by libavcodec's image decoders.
#include <string>

// Converts `in` into `out`, which is written beside itself and renamed, so it
// is whole or untouched. False with the reason in `why`; `out` then stays as
// it was.
bool png2bmp_convert(const std::string& in, const std::string& out, std::string& why);
