// The capture and overlay write pages: (stored fixture, arguments) -> stored
// values in the order of the rows, and the whole pages' check, save and
// apply calls.
#include "input_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log.h"
#include "log_capture.h"
#include "services_recorder.h"
#include "settings_values.h"

namespace {

using strings = std::vector<std::string>;

// One request against known settings. The name labels failures, and stored lists just the values
// to compare, with "=" for a value that must stay as it was.
struct value_case {
    const char* name;
    std::function<void()> fixture;  // on top of the defaults
    http_args args;
    stored_values stored;  // after the rows
};

void run_table(const std::vector<value_case>& cases, void (*write)(const http_args&)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        default_config();
        if (c.fixture) c.fixture();
        // Built after the fixture and before the write, the only point where the values that "="
        // stands for can be taken.
        const stored_check stored(c.stored);
        write(c.args);
        stored.verify();
    }
}

class InputSettings : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((test_box_root() + "/box").c_str(), 0755);
        set_log_level(LOG_ERROR);
    }
    void TearDown() override { set_log_level(LOG_INFO); }
    services_recorder recorder;
};

// Capture values outside their range are refused, not clamped: a rate of 61 or a crop_y of 4097
// keeps the stored value, while crop_x 4096 is taken. The input number is the exception, as 7
// selects group 3. A crop is held against the capture size: 1920 fails against a width of 1280,
// but passes when the same request also sets 1920, even with crop_width listed first, so the width
// has to be stored before the crop is checked. A crop of 399 is refused even with a height of
// 1200.
TEST_F(InputSettings, CaptureRows) {
    group_par& g3 = g_group[3];
    group_par& g0 = g_group[0];
    run_table(
        {
            {"group 7 is group 3; width 100 refused", nullptr, {{"input", "7"}, {"vi_cap_width", "100"}},
             {{"g3_vi_cap_width", "="}}},
            {"ranges", nullptr,
             {{"input", "3"}, {"ai_samplerate", "7999"}, {"vi_cap_height", "1200"}, {"vi_cap_framerate", "61"},
              {"vi_cap_interlaced", "2"}, {"rotate", "3"}, {"flip_mirror", "-1"}, {"crop_x", "4096"},
              {"crop_y", "4097"}, {"monochrome", "1"}},
             {{"g3_ai_samplerate", "="}, {"g3_vi_cap_height", "1200"}, {"g3_vi_cap_framerate", "="},
              {"g3_vi_cap_interlaced", "="}, {"g3_vi_rotate", "3"}, {"g3_vi_flip_mirror", "="},
              {"g3_vi_crop_x", "4096"}, {"g3_vi_crop_y", "="}, {"g3_vi_monochrome", "1"}}},
            {"crop 1920 against a stored width of 1280", [&] { g0.vi_cap_width = 1280; }, {{"crop_width", "1920"}},
             {{"g0_vi_crop_width", "="}}},
            {"crop 1920 after a width of 1920 in the same request", [&] { g0.vi_cap_width = 1280; },
             {{"crop_width", "1920"}, {"vi_cap_width", "1920"}},
             {{"g0_vi_crop_width", "1920"}, {"g0_vi_cap_width", "1920"}}},
            {"crop 399 never", [&] { g0.vi_cap_height = 1200; }, {{"crop_height", "399"}},
             {{"g0_vi_crop_height", "="}}},
            {"crop height within the height", [&] { g3.vi_cap_height = 720; },
             {{"input", "3"}, {"crop_height", "720"}, {"crop_enable", "1"}},
             {{"g3_vi_crop_height", "720"}, {"g3_vi_crop_enable", "1"}}},
        },
        write_input_settings);
}

// Overlay numbers are pulled into range where capture values are refused: channel 9 becomes 3, and
// font sizes 7 and 73 become 8 and 72. Alpha -5 gives 200 and not 0, while 300 gives 255; scale 3
// falls back to 0. The colour 15856113 (0xF1F1F1) is moved to 15921906 (0xF2F2F2). Without input,
// enc_chn and osd_chn the write goes to g0_s0_osd0.
TEST_F(InputSettings, OverlayRows) {
    run_table(
        {
            {"clamps and the reserved colour", nullptr,
             {{"input", "1"}, {"enc_chn", "2"}, {"osd_chn", "9"}, {"alpha", "-5"}, {"font_size", "7"},
              {"color", "15856113"}, {"scale", "3"}, {"x", "-4"}, {"y", "30"}, {"enable", "5"}},
             {{"g1_s2_osd3_alpha", "200"}, {"g1_s2_osd3_font_size", "8"}, {"g1_s2_osd3_color", "15921906"},
              {"g1_s2_osd3_scale", "0"}, {"g1_s2_osd3_x", "0"}, {"g1_s2_osd3_y", "30"}, {"g1_s2_osd3_enable", "1"},
              {"g0_s0_osd0_alpha", "="}}},
            {"upper clamps", nullptr, {{"alpha", "300"}, {"font_size", "73"}, {"scale", "2"}, {"color", "255"}},
             {{"g0_s0_osd0_alpha", "255"}, {"g0_s0_osd0_font_size", "72"}, {"g0_s0_osd0_scale", "2"},
              {"g0_s0_osd0_color", "255"}}},
            {"texts as sent, line breaks refused", nullptr,
             {{"txt", "Hall 1"}, {"bmp", "logo.bmp"}, {"time_format", "%H\n"}, {"weekday_language", "en"}},
             {{"g0_s0_osd0_txt", "Hall 1"}, {"g0_s0_osd0_bmp", "logo.bmp"}, {"g0_s0_osd0_time_format", "="},
              {"g0_s0_osd0_weekday_language", "en"}}},
            {"sizes unchanged", nullptr, {{"w", "100"}, {"h", "50"}, {"blk_size", "16"}, {"type", "11"}},
             {{"g0_s0_osd0_w", "100"}, {"g0_s0_osd0_h", "50"}, {"g0_s0_osd0_blk_size", "16"},
              {"g0_s0_osd0_type", "11"}}},
        },
        write_osd_settings);
}

TEST_F(InputSettings, PagesCheckSaveAndApplyAlways) {
    default_config();
    // Width 100 is refused, yet the page still saves and calls StopGetStream: the calls do not
    // depend on a value having been accepted. The check comes first so that the settings are saved
    // after it has run.
    set_input_settings({{"input", "7"}, {"vi_cap_width", "100"}});
    EXPECT_EQ(recorder.calls(), (strings{"check_config", "save_config", "StopGetStream"}));
    recorder.clear();
    set_osd_settings({});
    EXPECT_EQ(recorder.calls(), (strings{"check_config", "save_config", "change_osd"}));
}

TEST_F(InputSettings, OverlayTextLogged) {
    default_config();
    // SetUp leaves only errors enabled, so the level is raised again before capturing.
    set_log_level(LOG_INFO);
    capture_log("input_settings");
    write_osd_settings({{"txt", "Studio A"}});
    write_osd_settings({{"txt", "bad\nline"}});
    // One line from two writes: the text with a line break is refused and must not reach the log.
    EXPECT_EQ(captured_lines().size(), 1u);
    EXPECT_EQ(count_captured("txt:Studio A"), 1u);
}

}  // namespace
