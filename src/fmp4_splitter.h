#pragma once
// Cuts each channel's fragmented-MP4 byte stream into the initialisation
// segment (kind 3) and whole moof+mdat fragments (kind 1).

extern "C" int ffmpeg_fmp4_write(void* opaque, unsigned char* data, int len);

void fmp4_splitter_reset();
void fmp4_splitter_reset(int group);
void fmp4_splitter_reset_chn(int channel);
