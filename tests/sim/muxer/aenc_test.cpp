#include "muxer/aenc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct handle {
    void* h = ffmpeg5_aenc_create();
    ~handle() { ffmpeg5_aenc_close_destroy(h); }
};

// Bytes of one encoded frame of silence, or -1.
long frame_bytes(void* h, unsigned samples) {
    std::vector<unsigned char> pcm(samples * 4), out(8192);
    unsigned long len = out.size();
    if (ffmpeg5_aenc_encode(h, pcm.data(), pcm.size(), out.data(), &len) != 0) return -1;
    return static_cast<long>(len);
}

TEST(SimMuxerAenc, BitRatesMoveToWhatTheFormatCarries) {
    struct {
        int codec, bit_rate, sample_rate;
        unsigned samples;
        long bytes;
    } cases[] = {
        {6, 40000, 48000, 1152, 144},   // MPEG-1 Layer II has no 40: 48
        {6, 400000, 48000, 1152, 1152}, // above all: 384
        {6, 33000, 24000, 1152, 240},   // MPEG-2 has 40: 1152 * 40000 / 24000 / 8
        {6, 200000, 16000, 1152, 1440}, // MPEG-2 above all: 160
        {7, 100000, 48000, 1536, 384},  // AC-3: nearest is 96
        {7, 700000, 48000, 1536, 2560}, // AC-3: at most 640
    };
    for (auto& c : cases) {
        handle e;
        ASSERT_EQ(ffmpeg5_aenc_open(e.h, c.codec, c.bit_rate, c.sample_rate), 0) << c.bit_rate;
        EXPECT_EQ(frame_bytes(e.h, c.samples), c.bytes) << c.codec << " " << c.bit_rate;
    }
}

TEST(SimMuxerAenc, RefusedInput) {
    handle e;
    EXPECT_EQ(frame_bytes(e.h, 1152), -1);  // not open
    EXPECT_EQ(ffmpeg5_aenc_open(e.h, 4, 128000, 48000), -1);
    EXPECT_EQ(ffmpeg5_aenc_open(e.h, 7, 128000, 22050), -1);
    EXPECT_EQ(ffmpeg5_aenc_open(nullptr, 6, 128000, 48000), -1);
    ASSERT_EQ(ffmpeg5_aenc_open(e.h, 6, 128000, 48000), 0);
    EXPECT_EQ(frame_bytes(e.h, 1151), -1);
    EXPECT_EQ(frame_bytes(e.h, 1152), 384);
    // The frame must fit the room given.
    std::vector<unsigned char> pcm(1152 * 4), out(100);
    unsigned long len = out.size();
    EXPECT_EQ(ffmpeg5_aenc_encode(e.h, pcm.data(), pcm.size(), out.data(), &len), -1);
    EXPECT_EQ(len, 0u);
    // Reopening switches the codec.
    ASSERT_EQ(ffmpeg5_aenc_open(e.h, 7, 192000, 48000), 0);
    EXPECT_EQ(frame_bytes(e.h, 1536), 768);
}

}  // namespace
