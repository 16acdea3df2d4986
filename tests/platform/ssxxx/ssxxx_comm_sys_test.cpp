/*
 * Compares the platform layer's board answers with fixed numbers: capabilities, largest pictures,
 * chip temperature, frame-rate policy and video buffer pools. The temperature is tested along two
 * paths, first through a sensor object put behind the device seam, then through a text file under
 * the test box root. The seam is shared state, so the first of these tests sets it back to null,
 * and the second relies on that to reach the file.
 */
#include "ssxxx_comm_sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "box_process.h"
#include "current_dir.h"
#include "device_seams.h"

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
    // Comparing raw bytes also catches a changed member that has no check of its own above.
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

namespace {

struct fixed_sensor : device::tsensor_control {
    int result = 0;
    uint16_t raw = 0;
    int read_raw(uint16_t& r) override {
        r = raw;
        return result;
    }
};

} // namespace

TEST(JunctionTemperature, RawValuesThroughTheSensorSeam) {
    fixed_sensor sensor;
    device::set_tsensor(&sensor);
    // The rows fit a line from 127 at -40 to 911 at 125: 500 gives 373 * 165 / 784 - 40 = 38.5,
    // expected as 38, and 0 gives -66.7, expected as -66, so fractions drop toward zero.
    const struct {
        uint16_t raw;
        int celsius;
    } cases[] = {{127, -40}, {911, 125}, {500, 38}, {0, -66}};
    for (auto& c : cases) {
        sensor.raw = c.raw;
        EXPECT_EQ(GetJunctionTemperature(), c.celsius) << c.raw;
    }
    sensor.result = -1;  // a failed request
    EXPECT_EQ(GetJunctionTemperature(), -1);
    // The sensor lives on this stack frame, so the seam must let go of it before the test returns.
    device::set_tsensor(nullptr);
}

TEST(JunctionTemperature, SimulatedBoardWithoutSensorFileAnswersMinusOne) {
    test_box_root();
    std::string file = box_path("/dev/tsensor");
    unlink(file.c_str());
    EXPECT_EQ(GetJunctionTemperature(), -1);
    mkdir(box_path("/dev").c_str(), 0755);
    write_text_file(file, "911\n");
    EXPECT_EQ(GetJunctionTemperature(), 125);
    unlink(file.c_str());
}

TEST(PlatformPolicy, VideoFrameRateErrors) {
    const struct {
        unsigned fps;
        bool error;
    } cases[] = {{0, false}, {19, true}, {20, false}, {40, false}, {50, false}, {80, false}, {81, true}};
    for (auto& c : cases) EXPECT_EQ(IsVideoFpsError(c.fps), c.error) << c.fps;
    EXPECT_EQ(GetVideoIntMonitorAction(), 2);
}

TEST(PlatformPools, FivePoolsOf801Megabytes) {
    EXPECT_EQ(ssxxx_pic_buffer_size(3840, 2160), 16588800u);
    EXPECT_EQ(ssxxx_pic_buffer_size(1920, 1200), 4608000u);
    EXPECT_EQ(ssxxx_pic_buffer_size(720, 576), 829440u);
    // Width goes up to 21 * 16 = 336 and height to 242, at two bytes a pixel.
    EXPECT_EQ(ssxxx_pic_buffer_size(321, 241), 21u * 242 * 32);
    EXPECT_EQ(ssxxx_pic_buffer_size(30001, 10), 0u);
    ot_vb_cfg cfg;
    config_vb_attr(cfg);
    EXPECT_EQ(cfg.max_pool_cnt, 5u);
    uint64_t total = 0;
    for (unsigned i = 0; i < cfg.max_pool_cnt; ++i) {
        EXPECT_EQ(cfg.common_pool[i].blk_cnt, 35u);
        total += cfg.common_pool[i].blk_size * cfg.common_pool[i].blk_cnt;
    }
    EXPECT_EQ(total >> 20, 801u);
}
