#include "muxer_manager.h"

// Minimal form: no output is open, so nothing receives these yet.
void push_h26x_to_muxer(int, int, unsigned char*, unsigned long, int, unsigned long long) {}
void push_mjpeg_to_muxer(int, int, unsigned char*, unsigned long, int, unsigned long long) {}
void push_aac_to_muxer(int, int, int, unsigned char*, unsigned long, unsigned long long) {}
void push_mp3_to_muxer(int, int, int, unsigned char*, unsigned long, unsigned long long) {}
void push_mp2_to_muxer(int, int, int, unsigned char*, unsigned long, unsigned long long) {}
void push_ac3_to_muxer(int, int, int, unsigned char*, unsigned long, unsigned long long) {}
void push_opus_to_muxer(int, int, int, unsigned char*, unsigned long, unsigned long long) {}
void push_g711_to_muxer(int, unsigned char*, unsigned long, unsigned long long) {}
void push_ts_to_muxer(int, unsigned char*, unsigned long) {}
void push_rtp_ts_to_muxer(int, unsigned char*, unsigned long) {}
void push_private_to_muxer(int, unsigned char*, unsigned long) {}
void push_hls_to_muxer(int, axis::shared_buffer&) {}
void push_pcm_48k_to_muxer(int, unsigned char*, unsigned long, unsigned long long, unsigned int) {}

void init_muxer() {}
void init_muxer(int) {}
void uninit_muxer() {}
void uninit_muxer(int) {}

bool alirtc_available() { return false; }
void alirtc_init_feature() {}

int get_rtmp_status(int, int) { return -1; }
int get_rtmp_status(int) { return -1; }
int get_srt_status(int) { return -1; }
std::string get_hls_publish_status(int) { return std::string(); }
