#pragma once
// Cuts each channel's FLV byte stream into whole tags: the header block
// (file header and first tags, kind 3), then single tags (2 not video,
// 1 video key frame, 0 other video), each with its PreviousTagSize.

extern "C" int ffmpeg_flv_write(void* opaque, unsigned char* data, int len);

void flv_splitter_reset();
void flv_splitter_reset(int group);
void flv_splitter_reset_chn(int channel);

// Key-frame test of a video tag (tag header included).
bool flv_is_key_frame_tag(const unsigned char* tag);
