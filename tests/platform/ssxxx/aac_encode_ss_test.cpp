/*
 * Checks how an AAC encoder configuration is validated: bad fields are corrected in place, logged
 * as errors, and the call still returns 0, while a null pointer gives -1. Each table case starts
 * from an acceptable stereo configuration, spoils part of it, runs the check, then compares both
 * the corrected field and the complete error text. Since the whole text is compared, an extra
 * correction fails a case just as a missing one does. The last test fixes the samples per frame
 * for formats 0 to 4.
 */
#include "aac_encode_ss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"

namespace {

std::vector<std::string> g_log;
void record_log(int level, const char*, const char* line) {
    // Lines of other levels are dropped, so an empty result means that no error was logged, not
    // that nothing was logged at all.
    if (level == LOG_ERROR) g_log.push_back(line);
}

// Builds the starting point for the tables. Library defaults go in first, so fields not set here
// still hold defined values. Two channels on both sides suit all five formats, and half the sample
// rate is an accepted band width, so by themselves these settings trigger no message.
ot_aacenc_config program_config(int format, int rate, int bit_rate) {
    ot_aacenc_config c;
    ot_aacenc_init_default_config(&c);
    c.quality = 1;
    c.coder_format = format;
    c.bits_per_sample = 16;
    c.sample_rate = rate;
    c.bit_rate = bit_rate;
    c.num_channels_in = 2;
    c.num_channels_out = 2;
    c.band_width = rate / 2;
    c.trans_type = 0;
    return c;
}

class AacCheckConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        set_log_sink(record_log);
    }
    void TearDown() override { set_log_sink(nullptr); }
    // The messages logged, each ending in the component's text.
    std::string messages() const {
        std::string all;
        // The tag is 15 characters long, counting the colon and the space, so the cut drops the
        // log prefix and the tag itself. This relies on each captured line containing the tag.
        for (auto& l : g_log) all += l.substr(l.find("aac_encode_ss: ") + 15) + "\n";
        return all;
    }
};

TEST_F(AacCheckConfigTest, NullConfig) {
    EXPECT_EQ(aenc_aac_check_config(nullptr), -1);
    // The number inside the text is part of the expected message and is compared literally; it
    // does not follow the position of any code here.
    EXPECT_EQ(messages(), "[func]:aenc_aac_check_config [line]:424 [info]:config is null\n");
}

TEST_F(AacCheckConfigTest, FieldCorrections) {
    struct {
        // The lambdas capture nothing, which lets them convert to plain function pointers. An
        // empty message marks a value that must pass unchanged, such as band widths 0 and 1000,
        // whereas 999 is replaced by 24000, half of the 48000 Hz sample rate.
        void (*spoil)(ot_aacenc_config&);
        void (*expect)(const ot_aacenc_config&);
        const char* message;
    } cases[] = {
        {[](ot_aacenc_config& c) { c.coder_format = 8; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.coder_format, 0); }, "aacenc coder_format(8) invalid\n"},
        {[](ot_aacenc_config& c) { c.quality = 4; }, [](const ot_aacenc_config& c) { EXPECT_EQ(c.quality, 1); },
         "aacenc quality(4) invalid\n"},
        {[](ot_aacenc_config& c) { c.bits_per_sample = 24; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.bits_per_sample, 16); },
         "aacenc bits_per_sample(24) should be 16\n"},
        {[](ot_aacenc_config& c) { c.trans_type = 3; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.trans_type, 0); }, "invalid trans_type(3), not in [0, 2]\n"},
        {[](ot_aacenc_config& c) { c.band_width = 999; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.band_width, 24000); },
         "AAC band_width(999) should be 0, or 1000 ~ 24000\n"},
        {[](ot_aacenc_config& c) { c.band_width = 24001; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.band_width, 24000); },
         "AAC band_width(24001) should be 0, or 1000 ~ 24000\n"},
        {[](ot_aacenc_config& c) { c.band_width = 0; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.band_width, 0); }, ""},
        {[](ot_aacenc_config& c) { c.band_width = 1000; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.band_width, 1000); }, ""},
        {[](ot_aacenc_config& c) { c.num_channels_out = 1; },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.num_channels_out, 2); },
         "OT_AACLC num_channels_out(1) in not equal to num_channels_in(2)\n"},
        {[](ot_aacenc_config& c) {
             // With one channel in and two out, the output follows the input and becomes 1. The
             // bit rate is moved along with the format to stay in its range (32000 to 128000 at
             // 48000 Hz), so that only the channel message appears.
             c.coder_format = 1;
             c.bit_rate = 64000;
             c.num_channels_in = 1;
         },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.num_channels_out, 1); },
         "OT_EAAC num_channels_out(2) is not equal to num_channels_in(1)\n"},
        {[](ot_aacenc_config& c) {
             // Here the two channel counts agree and are still refused: this format needs stereo,
             // so both are raised to 2.
             c.coder_format = 2;
             c.bit_rate = 48000;
             c.num_channels_in = c.num_channels_out = 1;
         },
         [](const ot_aacenc_config& c) {
             EXPECT_EQ(c.num_channels_in, 2);
             EXPECT_EQ(c.num_channels_out, 2);
         },
         "OT_EAACPLUS num_channels_out(1) and num_channels_in(1) should be 2\n"},
        {[](ot_aacenc_config& c) {
             // The input count is kept and the output raised from 1 to 2 to match it, as for
             // formats 0 and 4.
             c.coder_format = 3;
             c.bit_rate = 128000;
             c.num_channels_out = 1;
         },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.num_channels_out, 2); },
         "OT_AACLD num_channels_out(1) in not equal to num_channels_in(2)\n"},
        {[](ot_aacenc_config& c) {
             c.coder_format = 4;
             c.bit_rate = 256000;
             c.num_channels_out = 1;
         },
         [](const ot_aacenc_config& c) { EXPECT_EQ(c.num_channels_out, 2); },
         "OT_AACELD num_channels_out(1) in not equal to num_channels_in(2)\n"},
    };
    for (auto& c : cases) {
        // Without this, messages of earlier cases would be part of the comparison below.
        g_log.clear();
        ot_aacenc_config config = program_config(0, 48000, 128000);
        c.spoil(config);
        // A corrected configuration still counts as success, so a caller learns of the change only
        // from the fields or the log.
        EXPECT_EQ(aenc_aac_check_config(&config), 0);
        c.expect(config);
        EXPECT_EQ(messages(), c.message);
    }
}

TEST_F(AacCheckConfigTest, BitRateRangesByFormatAndRate) {
    // A rate out of range is replaced by the recommended value, not by the nearest limit: format 0
    // at 8000 Hz turns 100000 into 32000, although 96000 is allowed. Limits are inclusive: at
    // 22050 Hz, 265000 stays and 265001 becomes 48000. A null message means that the rate is
    // accepted. Format 4 is named AACELD here but OT_AACELD in its channel message, so the two
    // texts are not interchangeable.
    struct {
        int format, rate, bit_rate, result;
        const char* message;
    } cases[] = {
        {0, 8000, 100000, 32000, "OT_AACLC 8000 Hz bit_rate(100000) should be 16000 ~ 96000, recommed 32000"},
        {0, 16000, 20000, 48000, "OT_AACLC 16000 Hz bit_rate(20000) should be 24000 ~ 192000, recommed 48000"},
        {0, 22050, 265001, 48000, "OT_AACLC 22050 Hz bit_rate(265001) should be 32000 ~ 265000, recommed 48000"},
        {0, 22050, 265000, 265000, nullptr},
        {0, 44100, 47999, 128000, "OT_AACLC 44100 Hz bit_rate(47999) should be 48000 ~ 320000, recommed 128000"},
        {0, 96000, 400000, 128000, "OT_AACLC 96000 Hz bit_rate(400000) should be 48000 ~ 320000, recommed 128000"},
        {1, 48000, 320000, 64000, "OT_EAAC 48000 Hz bit_rate(320000) should be 32000 ~ 128000, recommed 64000"},
        {1, 16000, 128000, 32000, "OT_EAAC 16000 Hz bit_rate(128000) should be 24000 ~ 96000, recommed 32000"},
        {1, 32000, 32000, 32000, nullptr},
        {2, 44100, 10000, 48000, "OT_EAACPLUS 44100 Hz bit_rate(10000) should be 16000 ~ 64000, recommed 48000"},
        {2, 24000, 128000, 32000, "OT_EAACPLUS 24000 Hz bit_rate(128000) should be 16000 ~ 64000, recommed 32000"},
        {3, 22050, 40000, 96000, "OT_AACLD 22050 Hz bit_rate(40000) should be 48000 ~ 320000, recommed 96000"},
        {3, 44100, 44000, 44000, nullptr},
        {3, 24000, 330000, 128000, "OT_AACLD 24000 Hz bit_rate(330000) should be 48000 ~ 320000, recommed 128000"},
        {4, 44100, 100000, 256000, "AACELD 44100 Hz bit_rate(100000) should be 192000 ~ 320000, recommed 256000"},
        {4, 8000, 200000, 64000, "AACELD 8000 Hz bit_rate(200000) should be 64000 ~ 192000, recommed 64000"},
        {4, 32000, 64000, 64000, nullptr},
    };
    for (auto& c : cases) {
        g_log.clear();
        // The band width follows the rate, so at 96000 Hz it is 48000 and passes without a
        // message: the 24000 limit seen at 48000 Hz is not a fixed one.
        ot_aacenc_config config = program_config(c.format, c.rate, c.bit_rate);
        EXPECT_EQ(aenc_aac_check_config(&config), 0);
        EXPECT_EQ(config.bit_rate, c.result) << c.format << " " << c.rate << " " << c.bit_rate;
        EXPECT_EQ(messages(), c.message ? std::string(c.message) + "\n" : "");
    }
}

TEST(AacFrameSamples, ByCheckedFormat) {
    EXPECT_EQ(aac_frame_samples(0), 1024u);
    EXPECT_EQ(aac_frame_samples(1), 2048u);
    EXPECT_EQ(aac_frame_samples(2), 2048u);
    EXPECT_EQ(aac_frame_samples(3), 512u);
    EXPECT_EQ(aac_frame_samples(4), 512u);
}

}  // namespace
