#pragma once
// Logo file names shared by the web pages and the logo overlays, and the
// reading of uncompressed 24- and 32-bit BMP files into 32-bit ARGB buffers
// (memory order blue, green, red, alpha; rows top first).
#include <string>

#include "shared_buffer.h"

// "logo" + [A-Za-z0-9_.-]* ending ".png", ".bmp", ".jpg" or ".jpeg", 8 to 128 characters.
bool is_osd_logo_filename(const std::string& name);
bool is_osd_logo_png_filename(const std::string& name);
bool is_osd_logo_bmp_filename(const std::string& name);
bool is_osd_logo_jpg_filename(const std::string& name);  // ".jpg" or ".jpeg"
// Name after the last '/' or '\', without one ".jpeg", ".png", ".bmp", ".jpg" or ".osd".
std::string osd_logo_base_name(const std::string& path);
// logoX.png -> logoX.osd (directory part kept); other names unchanged.
std::string osd_logo_cache_osd_filename(const std::string& name);
// Whether logo file `b` and the name `a` (any extension) name the same logo.
bool osd_logo_same_asset(const std::string& a, const std::string& b);

// The command line of the converter that turns a PNG, JPEG or BMP picture
// into a BMP the overlays read: the program ships beside box (current_dir()),
// never taken from a directory others can write; both paths quoted.
std::string png2bmp_command(const std::string& in, const std::string& out);

// Loads the bitmap of logo `name` from config_dir(): B.osd, else B.bmp.
// out's width (meta[5]) and height (meta[6]) stay 0 when neither is usable.
void load_logo(axis::shared_buffer& out, const char* name);

// Header checks; on success width, the absolute height and bits (24 or 32).
bool check_bmp(long& width, long& height, long& bits, const char* path);
bool check_bmp(const unsigned char* data, unsigned long length, long& width, long& height, long& bits);

// The whole file, or an empty buffer when it cannot be read whole or is not
// smaller than the platform's file_buffer_limit (5 MiB).
axis::shared_buffer file2share_buffer(const char* path);

// Read the pixel rows of a checked file into `data` (width * height * 4
// bytes, sized by the caller). 0 after reading, -1 when the file cannot be
// opened or is shorter than its header. A null `data` only checks the header.
int bmp24_read_by32(unsigned char* data, int width, int height, const char* path);
int bmp32_read(unsigned char* data, int width, int height, const char* path);
