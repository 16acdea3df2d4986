#include "audio_denoise.h"

#include <cmath>
#include <cstdint>

#include "frame_junction.h"

int PushAudio(axis::shared_buffer& frame) { return push_audio_x4(frame); }

// Minimal form: no suppressor or gain control yet.
void audio_preprocess_check(int, int, int, int, int, int, int, int) {}
int audio_preprocess(int, short*) { return 0; }

void adjust_vol(unsigned char* pcm, unsigned long bytes, int db) {
    if (db == 0 || pcm == nullptr) return;
    if (db == -50) {
        for (unsigned long i = 0; i < bytes; ++i) pcm[i] = 0;
        return;
    }
    float gain = std::pow(10.0f, db / 20.0f);
    for (unsigned long i = 0; i + 1 < bytes; i += 2) {
        int16_t s = static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8));
        float v = std::trunc(s * gain);
        int32_t out = v > 32767.0f ? 32767 : v < -32768.0f ? -32768 : static_cast<int32_t>(v);
        pcm[i] = static_cast<unsigned char>(out & 0xFF);
        pcm[i + 1] = static_cast<unsigned char>((out >> 8) & 0xFF);
    }
}

// Minimal form: no encoder sessions yet.
void push_audio_to_sync(axis::shared_buffer&) {}
