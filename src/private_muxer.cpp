#include "private_muxer.h"

// Minimal form: nothing sends the private format yet.
void push_h26x_to_private_muxer(int, int, unsigned char*, unsigned long, int, unsigned long long) {}
void push_audio_to_private_muxer(int, int, unsigned char*, unsigned long, unsigned long long, unsigned char,
                                 unsigned int) {}
