#pragma once
// Start-code search and NAL type names of H.264 and H.265 streams.

// The next start code (00 00 01, or a longer run of zeros ending in 01) in
// data, or null; nal_type gets the type of the unit behind it.
unsigned char* find_h264_start_code(unsigned char* data, unsigned len, unsigned char& nal_type);
unsigned char* find_h265_start_code(unsigned char* data, unsigned len, unsigned char& nal_type);

// Debug log of a NAL type's name.
void print_h264_nal_type(int type);
void print_h265_nal_type(int type);
const char* h264_nal_type_name(int type);  // null when unknown
const char* h265_nal_type_name(int type);
