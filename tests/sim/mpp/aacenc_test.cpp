/*
 * Runs the AAC encoder interface through opening, encoding and closing, and checks the result code
 * of each refusal. The config helper builds a configuration from the defaults, and first_unit
 * feeds silence to an open handle until data comes out. Registering the SBR module changes the
 * whole process, so the test that expects HE-AAC to be refused has to make its first open before
 * that registration.
 */
#include "mpp/aacenc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

ot_aacenc_config config(int format, int rate, int bit_rate) {
    ot_aacenc_config c;
    // EXPECT is used because the ASSERT macros cannot stand in a function that returns a value.
    EXPECT_EQ(ot_aacenc_init_default_config(&c), 0);
    c.coder_format = format;
    c.sample_rate = rate;
    c.bit_rate = bit_rate;
    return c;
}

// Encodes frames of silence until one access unit comes out.
int first_unit(ot_aacenc_handle h, int samples, int room, std::vector<unsigned char>& out) {
    // Two interleaved channels: samples counts one channel, so 1024 needs 2048 values.
    std::vector<int16_t> pcm(2 * samples);
    out.assign(2048, 0);
    for (int i = 0; i < 4; ++i) {
        // Carries the room in and the written size out, so it is set again before each call. The
        // room must not exceed the 2048 bytes of out.
        int len = room;
        int r = ot_aacenc_frame(h, pcm.data(), samples, out.data(), &len);
        if (r != 0) return r;
        // Success with length 0 means the frame was taken but no unit is ready yet, so another
        // frame is fed.
        if (len > 0) {
            out.resize(len);
            return 0;
        }
    }
    return -100;
}

// One process: HE-AAC is refused until the SBR module is registered.
TEST(SimAacenc, HeAacNeedsTheSbrModule) {
    ot_aacenc_handle h = nullptr;
    ot_aacenc_config c = config(OT_EAAC, 48000, 64000);
    EXPECT_EQ(ot_aacenc_open(&h, &c), OT_AACENC_ERR_SBR_NOT_REGISTERED);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ot_aacenc_register_mod(nullptr), OT_AACENC_ERR_NULL_PTR);
    ASSERT_EQ(ot_aacenc_register_mod(OT_AAC_SBRENC_GetHandle()), 0);
    ASSERT_EQ(ot_aacenc_open(&h, &c), 0);
    std::vector<unsigned char> unit;
    EXPECT_EQ(ot_aacenc_frame(h, std::vector<int16_t>(2048).data(), 1024, unit.data(), nullptr),
              OT_AACENC_ERR_NULL_PTR);
    // With HE-AAC a frame is 2048 samples per channel, so the 1024 that suit AAC-LC are refused.
    EXPECT_EQ(first_unit(h, 1024, 1536, unit), OT_AACENC_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(first_unit(h, 2048, 1536, unit), 0);
    EXPECT_EQ(ot_aacenc_close(h), 0);
}

TEST(SimAacenc, RefusedConfigurations) {
    struct {
        // A plain function pointer is enough, as the lambdas capture nothing. Each one changes a
        // single field of a fresh configuration, so the result code can be tied to that field.
        void (*spoil)(ot_aacenc_config&);
        int result;
    } cases[] = {
        {[](ot_aacenc_config& c) { c.trans_type = OT_AACENC_TRANS_ADTS; }, OT_AACENC_ERR_NOT_SUPPORTED},
        {[](ot_aacenc_config& c) { c.coder_format = OT_AACLD; }, OT_AACENC_ERR_NOT_SUPPORTED},
        {[](ot_aacenc_config& c) { c.coder_format = OT_AACELD; }, OT_AACENC_ERR_NOT_SUPPORTED},
        {[](ot_aacenc_config& c) { c.sample_rate = 22000; }, OT_AACENC_ERR_NOT_SUPPORTED},
        {[](ot_aacenc_config& c) { c.num_channels_out = 1; }, OT_AACENC_ERR_ILLEGAL_PARAM},
        {[](ot_aacenc_config& c) { c.bits_per_sample = 24; }, OT_AACENC_ERR_ILLEGAL_PARAM},
        {[](ot_aacenc_config& c) { c.bit_rate = 0; }, OT_AACENC_ERR_ILLEGAL_PARAM},
    };
    for (auto& c : cases) {
        ot_aacenc_config cfg = config(OT_AACLC, 48000, 128000);
        c.spoil(cfg);
        ot_aacenc_handle h = nullptr;
        EXPECT_EQ(ot_aacenc_open(&h, &cfg), c.result);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(ot_aacenc_open(nullptr, nullptr), OT_AACENC_ERR_NULL_PTR);
}

TEST(SimAacenc, UnitMustFitTheCallersRoom) {
    ot_aacenc_handle h = nullptr;
    ot_aacenc_config c = config(OT_AACLC, 44100, 96000);
    ASSERT_EQ(ot_aacenc_open(&h, &c), 0);
    std::vector<unsigned char> unit;
    // The refusal for lack of room must leave the handle usable, as the next call encodes with it.
    EXPECT_EQ(first_unit(h, 1024, 1, unit), OT_AACENC_ERR_BUF_TOO_SMALL);
    EXPECT_EQ(first_unit(h, 1024, 1536, unit), 0);
    EXPECT_GT(unit.size(), 1u);
    // A raw unit: no ADTS sync word.
    EXPECT_FALSE(unit[0] == 0xFF && (unit[1] & 0xF0) == 0xF0);
    EXPECT_EQ(ot_aacenc_close(h), 0);
}

}  // namespace
