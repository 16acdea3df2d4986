#include "ssxxx_comm_sys.h"

#include <gtest/gtest.h>

TEST(PlatformCapabilities, BoardOverridesOnlyItsMembers) {
    platform_capabilities preset, caps;
    GetPlatformCapabilities(caps);
    EXPECT_EQ(caps.audio_mute_available, 1);
    EXPECT_EQ(caps.mosaic_available, 1);
    EXPECT_EQ(caps.device_model_code, 1440);
    EXPECT_EQ(caps.enc_pps_cap, 597196800);
    // every other member keeps its preset
    caps.audio_mute_available = preset.audio_mute_available;
    caps.mosaic_available = preset.mosaic_available;
    caps.device_model_code = preset.device_model_code;
    caps.enc_pps_cap = preset.enc_pps_cap;
    EXPECT_EQ(memcmp(&caps, &preset, sizeof(caps)), 0);
    EXPECT_EQ(sizeof(platform_capabilities), 26 * sizeof(int32_t));
}

TEST(PlatformCapabilities, LargestPictureAndTimeBase) {
    const int expected[][2] = {{3840, 2160}, {1920, 1200}, {1280, 720}, {1280, 720}};
    for (int s = 0; s < 4; ++s) {
        int w = 0, h = 0;
        EXPECT_EQ(GetMaxVencResolution(s, w, h), expected[s][1]);
        EXPECT_EQ(w, expected[s][0]);
        EXPECT_EQ(h, expected[s][1]);
    }
    EXPECT_EQ(platform_av_time_base(), 1000000);
}
