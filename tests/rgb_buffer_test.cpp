// Overlay buffers: slot sizes and regions per kind, the alpha pass, the
// scrolling window, the once-a-second clock and meter, the audio status
// state table and what it sends, and the icon cache with its converter.
#include "rgb_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio_stats.h"
#include "board/audio_icons.h"
#include "board/font_files.h"
#include "box_process.h"
#include "current_dir.h"
#include "group_settings.h"
#include "log.h"
#include "osd_clock.h"
#include "osd_text.h"
#include "shell.h"

namespace {

struct region_call {
    std::string what;
    int g, s, k;
    unsigned w, h, alpha;
    int x, y;
};
std::vector<region_call> g_calls;

int fake_create(int g, int s, int k, unsigned w, unsigned h, unsigned alpha, unsigned, int x, int y) {
    g_calls.push_back({"create", g, s, k, w, h, alpha, x, y});
    return 0;
}
int fake_destroy(int g, int s, int k) {
    g_calls.push_back({"destroy", g, s, k, 0, 0, 0, 0, 0});
    return 0;
}
int fake_set(int g, int s, int k, unsigned w, unsigned h, void*) {
    g_calls.push_back({"set", g, s, k, w, h, 0, 0, 0});
    return 0;
}

int64_t g_now = 1000;
int64_t fake_now() { return g_now; }
uint64_t g_stats_ms = 1000000;
uint64_t fake_stats_clock() { return g_stats_ms; }

std::vector<std::string> g_lines;
void record(int, const char*, const char* line) { g_lines.push_back(line); }

std::vector<std::string> lines_of_file(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

uint32_t px(const axis::shared_buffer& b, int x, int y) {
    uint32_t v;
    memcpy(&v, b.data() + (size_t(y) * b.meta[5] + x) * 4, 4);
    return v;
}

// A 24-bit bottom-up BMP filled with one colour (0xRRGGBB).
std::string bmp24(int w, int h, uint32_t rgb) {
    int row = (w * 3 + 3) / 4 * 4;
    std::string b(54 + size_t(row) * h, '\0');
    auto put32 = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, uint32_t(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));
    b[26] = 1;
    b[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t at = 54 + size_t(y) * row + size_t(x) * 3;
            b[at] = char(rgb & 0xFF);
            b[at + 1] = char((rgb >> 8) & 0xFF);
            b[at + 2] = char((rgb >> 16) & 0xFF);
        }
    return b;
}

void feed(int channel, int16_t value, unsigned n = 4800) {
    std::vector<unsigned char> pcm(size_t(n) * 2);
    for (unsigned i = 0; i < n; ++i) {
        pcm[2 * i] = uint8_t(value & 0xFF);
        pcm[2 * i + 1] = uint8_t((value >> 8) & 0xFF);
    }
    audio_stats_sample(channel, pcm.data(), pcm.size(), 48000);
}

class OsdBuffers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        ASSERT_EQ(sim_lay_font_files(runtime_dir() + "fonts/"), 16);
    }
    void SetUp() override {
        osd_regions() = osd_region_calls{fake_create, fake_destroy, fake_set};
        osd_set_clock(fake_now);
        audio_stats_set_clock(fake_stats_clock);
        g_calls.clear();
        g_lines.clear();
        set_log_sink(record);
        reset_osd_settings(320, 180);
    }
    void TearDown() override {
        uninit_osd_buffer();
        osd_regions() = osd_default_region_calls();
        osd_set_clock(nullptr);
        audio_stats_set_clock(nullptr);
        set_log_sink(nullptr);
    }

    // Overlay 0 of stream 0 of `group` (slot group * 16), enabled with this type.
    osd_par& entry(int type, int group = 0) {
        osd_par& e = g_group[group].stream[0].osd[0];
        e.enable = 1;
        e.type = type;
        e.x = 11;
        e.y = 21;
        e.alpha = 255;
        e.font_size = 24;
        e.color = 0xFFFFFF;
        e.bcolor = 0x000000;
        return e;
    }
    osd_buffer& slot(int group = 0) { return *osd_buffer::get(group * 16); }
    void open(int group = 0) {
        g_calls.clear();
        slot(group).open(group, 0, 0);
    }
    const region_call* created() const {
        for (const auto& c : g_calls)
            if (c.what == "create") return &c;
        return nullptr;
    }
};

} // namespace

TEST_F(OsdBuffers, OpenSizesEachKindAndCreatesItsRegion) {
    string2file(config_dir() + "logo7.bmp", bmp24(101, 41, 0x336699));
    axis::shared_buffer text;
    txt_to_argb32(24, "Hi", text, 0xFFFFFF, 0, 0, "utf-8");
    axis::shared_buffer scroll;
    txt_to_argb32(24, ("Hi" + std::string(40, ' ')).c_str(), scroll, 0xFFFFFF, 0, 0, "utf-8");
    ASSERT_GT(text.meta[5], 0);
    struct {
        const char* name;
        int type;
        unsigned meter_w, meter_h, w, h;
        int bw, bh;  // slot bitmap
        int rx;      // region x
        unsigned ralpha;
    } cases[] = {
        {"text", 0, 0, 0, 0, 0, text.meta[5], text.meta[6], 10, 255},
        {"logo", 1, 0, 0, 0, 0, 102, 42, 10, 255},
        {"scrolling text", 10, 0, 0, 0, 0, scroll.meta[5], scroll.meta[6], 0, 255},
        {"audio status", 12, 0, 0, 0, 0, 128, 128, 10, 255},
        {"volume meter default", 13, 0, 0, 0, 0, 96, 320, 10, 255},
        {"volume meter odd", 13, 51, 33, 0, 0, 52, 34, 10, 255},
        {"mosaic", 20, 0, 0, 33, 20, 34, 20, 10, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osd_par& e = entry(c.type);
        e.x = 10;
        e.txt = "Hi";
        e.bmp = "logo7.png";
        e.meter_w = c.meter_w;
        e.meter_h = c.meter_h;
        e.w = c.w;
        e.h = c.h;
        e.blk_size = 2;
        open();
        EXPECT_TRUE(slot().created);
        EXPECT_EQ(get_osd_buffer_width(0), c.bw);
        EXPECT_EQ(get_osd_buffer_height(0), c.bh);
        ASSERT_NE(created(), nullptr);
        EXPECT_EQ(created()->w, unsigned(c.bw));
        EXPECT_EQ(created()->h, unsigned(c.bh));
        EXPECT_EQ(created()->x, c.rx);
        EXPECT_EQ(created()->y, 21);
        EXPECT_EQ(created()->alpha, c.ralpha);
    }
    // The logo: its pixels, and the padding column and row transparent.
    entry(1).bmp = "logo7.png";
    open();
    unsigned char* p = get_osd_buffer(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(px(slot().bitmap, 0, 0), 0xFF336699u);
    EXPECT_EQ(px(slot().bitmap, 100, 40), 0xFF336699u);
    EXPECT_EQ(px(slot().bitmap, 101, 10), 0u);
    EXPECT_EQ(px(slot().bitmap, 10, 41), 0u);
    // A text overlay holds exactly the rendered bitmap.
    entry(0).txt = "Hi";
    open();
    ASSERT_EQ(slot().bitmap.length(), text.length());
    EXPECT_EQ(memcmp(slot().bitmap.data(), text.data(), text.length()), 0);
}

TEST_F(OsdBuffers, DisabledOrUnknownOverlayGetsNoRegionAndReopenRemovesTheOld) {
    entry(12);
    open();
    ASSERT_TRUE(slot().created);
    g_group[0].stream[0].osd[0].enable = 0;
    open();
    ASSERT_EQ(g_calls.size(), 1u);  // the old region removed, none created
    EXPECT_EQ(g_calls[0].what, "destroy");
    EXPECT_FALSE(slot().created);
    EXPECT_EQ(get_osd_buffer_width(0), 0);
    entry(5);
    open();
    EXPECT_TRUE(g_calls.empty());
    EXPECT_FALSE(slot().created);
    // Closing at tear-down forgets the overlay; closing twice removes once.
    entry(13);
    open();
    g_calls.clear();
    uninit_osd_buffer();
    uninit_osd_buffer();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(slot().group, -1);
    EXPECT_EQ(get_osd_buffer(64), nullptr);
    EXPECT_EQ(get_osd_buffer_width(-1), 0);
}

// Memory for a bitmap that cannot be had: the slot keeps a size its data
// holds, so the region is never handed more pixels than there are.
TEST_F(OsdBuffers, FailedResizeKeepsSizeAndDataTogether) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address space limit is no test under a sanitizer";
#else
    entry(13); // volume meter, 96 x 320
    open();
    ASSERT_EQ(get_osd_buffer_width(0) * get_osd_buffer_height(0) * 4, int(slot().bitmap.length()));
    // A meter of 8192 x 8192 needs 256 MiB; the process may take 64 MiB more.
    unsigned long vm_kib = 0;
    for (const std::string& line : lines_of_file("/proc/self/status"))
        if (line.compare(0, 7, "VmSize:") == 0) vm_kib = std::stoul(line.substr(7));
    ASSERT_GT(vm_kib, 0u);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = (vm_kib + 64 * 1024) * 1024;
    osd_par& e = g_group[0].stream[0].osd[0];
    e.meter_w = e.meter_h = 8192;
    axis::shared_buffer out;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    open(); // sizing the new bitmap fails
    const bool drawn = get_osd_buffer_volume_meter(0, out);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_FALSE(drawn);
    EXPECT_LE(uint64_t(get_osd_buffer_width(0)) * uint64_t(get_osd_buffer_height(0)) * 4, slot().bitmap.length());
    bool logged = false;
    for (auto& l : g_lines) logged = logged || l.find("buffer::reserve malloc return 0") != std::string::npos;
    EXPECT_TRUE(logged);
#endif
}

TEST_F(OsdBuffers, AlphaPass) {
    struct {
        uint32_t in;
        int alpha;
        uint32_t out;
    } cases[] = {
        {0xFFFFFFFF, 128, 0x80808080},
        {0x00FF00FF, 200, 0x00000000},  // alpha 0: all bytes 0 whatever the colour
        {0xFF336699, 255, 0xFF336699},
        {0x80402010, 0, 0x00000000},
    };
    for (const auto& c : cases) {
        axis::shared_buffer b;
        b.assign(&c.in, 4);
        osd_apply_alpha(b, c.alpha);
        uint32_t v;
        memcpy(&v, b.data(), 4);
        EXPECT_EQ(v, c.out) << std::hex << c.in << " alpha " << std::dec << c.alpha;
    }
}

TEST_F(OsdBuffers, ScrollingWindowRunsThroughTheRows) {
    entry(10).txt = "x";
    open();
    // A known 8 x 4 bitmap: pixel value = its index + 1.
    const int bw = 8, bh = 4;
    osd_buffer& b = slot();
    b.bitmap.resize(bw * bh * 4);
    b.bitmap.meta[5] = bw;
    b.bitmap.meta[6] = bh;
    for (uint32_t i = 0; i < uint32_t(bw * bh); ++i) {
        uint32_t v = i + 1;
        memcpy(b.bitmap.data() + i * 4, &v, 4);
    }
    struct {
        unsigned stream_width;
        int step;
        int pos;  // scroll position after the call
    } steps[] = {{12, 0, 1}, {12, 4, 5}, {12, 3, 8}, {6, 1, 0}, {6, 2, 2}};
    for (const auto& st : steps) {
        g_group[0].stream[0].venc_width = st.stream_width;
        axis::shared_buffer out;
        ASSERT_TRUE(get_osd_buffer_fly(0, out, st.step));
        ASSERT_EQ(b.scroll_pos, st.pos);
        const int ow = int(st.stream_width), oh = bh - 1;
        ASSERT_EQ(out.meta[5], ow);
        ASSERT_EQ(out.meta[6], oh);
        ASSERT_EQ(out.length(), uint64_t(ow * oh * 4));
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                uint32_t want = x < std::min(bw, ow) ? uint32_t(st.pos + y * bw + x + 1) : 0;
                ASSERT_EQ(px(out, x, y), want) << "step " << st.step << " at " << x << "," << y;
            }
    }
    axis::shared_buffer none;
    EXPECT_FALSE(get_osd_buffer_fly(1, none, 1));  // slot never opened
}

TEST_F(OsdBuffers, ClockRedrawsOncePerSecond) {
    entry(11).time_format = "{HH}:{mm}:{ss}";
    open();
    axis::shared_buffer a, b, c;
    EXPECT_TRUE(get_osd_buffer_ntp(0, a));  // first call after open
    EXPECT_GT(a.meta[5], 0);
    EXPECT_EQ(a.data(), slot().bitmap.data());
    EXPECT_FALSE(get_osd_buffer_ntp(0, b));
    ++g_now;
    EXPECT_TRUE(get_osd_buffer_ntp(0, c));
    EXPECT_FALSE(get_osd_buffer_ntp(5, c));  // not opened
    // Redraws use the settings copied at open: a text rewritten since (the
    // web page calls change_osd after it) waits for the next open.
    const int narrow = c.meta[5];
    g_group[0].stream[0].osd[0].time_format = "{YYYY}-{MM}-{DD} {HH}:{mm}:{ss} {WEEKDAY}";
    ++g_now;
    ASSERT_TRUE(get_osd_buffer_ntp(0, c));
    EXPECT_EQ(c.meta[5], narrow);
    open();
    ASSERT_TRUE(get_osd_buffer_ntp(0, c));
    EXPECT_GT(c.meta[5], narrow);
}

TEST(OsdMeter, LevelOfPeak) {
    struct {
        uint32_t peak;
        float level;
    } cases[] = {{0, 0}, {32, 0}, {33, 0.001f}, {1000, 0.495f}, {32767, 1.0f}, {32768, 1.0f}, {40000, 1.0f}};
    for (const auto& c : cases) EXPECT_NEAR(osd_meter_level(c.peak), c.level, 0.001f) << c.peak;
}

TEST_F(OsdBuffers, VolumeMeterGeometryAndPeakHold) {
    osd_par& e = entry(13);
    e.bcolor = 0x0000FF;
    open();
    g_stats_ms += 10000;
    feed(0, 32767);  // left full scale, right silent
    feed(1, 0);
    axis::shared_buffer out;
    ASSERT_TRUE(get_osd_buffer_volume_meter(0, out));
    ASSERT_EQ(out.meta[5], 96);
    ASSERT_EQ(out.meta[6], 320);
    const uint32_t bg = 0xFF0000FF, white = 0xFFFFFFFF;
    const uint32_t green = 0xFF00FF00, yellow = 0xFFFFFF00, red = 0xFFFF0000;
    const uint32_t dim_green = 0xFF002A00, dim_red = 0xFF2A0000;
    // Columns: margin 0-3, left bar 4-44, gap 45-50, right bar 51-91, margin 92-95.
    for (int x : {0, 3, 45, 50, 92, 95}) EXPECT_EQ(px(out, x, 200), bg) << x;
    for (int y : {0, 3, 316, 319}) EXPECT_EQ(px(out, 10, y), bg) << y;
    // Bottom row (k 0) green; every 15th row from the bottom (k 14, 29 ...) a gap.
    EXPECT_EQ(px(out, 4, 315), green);
    EXPECT_EQ(px(out, 44, 315), green);
    EXPECT_EQ(px(out, 51, 315), green);  // level 0 still lights the bottom row (f 0)
    EXPECT_EQ(px(out, 51, 314), dim_green);  // right channel silent: dim above it
    EXPECT_EQ(px(out, 91, 314), dim_green);
    EXPECT_EQ(px(out, 10, 315 - 14), bg);
    EXPECT_EQ(px(out, 60, 315 - 29), bg);
    EXPECT_EQ(px(out, 10, 315 - 13), green);
    // f = k / 311: yellow from 0.7, red from 0.9; the full-scale hold mark at row 4.
    EXPECT_EQ(px(out, 10, 315 - 218), yellow);  // k 218: f 0.701
    EXPECT_EQ(px(out, 10, 315 - 217), green);   // k 217: f 0.698
    EXPECT_EQ(px(out, 10, 315 - 280), red);     // k 280: f 0.900
    EXPECT_EQ(px(out, 60, 315 - 280), dim_red);
    EXPECT_EQ(px(out, 10, 4), white);
    EXPECT_EQ(px(out, 60, 4), dim_red);

    // Samples stop (levels read 0). Same second: nothing new. Next second:
    // the mark has fallen by 0.04.
    g_stats_ms += 3000;
    EXPECT_FALSE(get_osd_buffer_volume_meter(0, out));
    ++g_now;
    ASSERT_TRUE(get_osd_buffer_volume_meter(0, out));
    const int R = 315 - int(std::floor(311 * 0.96f + 0.5f));
    EXPECT_EQ(px(out, 10, R), white);
    EXPECT_EQ(px(out, 10, R - 1), white);
    EXPECT_EQ(px(out, 10, R + 2), dim_red);
    EXPECT_EQ(px(out, 10, 314), dim_green);
    // The mark keeps falling and disappears below 0.02.
    for (int i = 0; i < 25; ++i) {
        ++g_now;
        ASSERT_TRUE(get_osd_buffer_volume_meter(0, out));
    }
    for (int y = 4; y < 316; ++y) ASSERT_NE(px(out, 10, y), white) << y;
}

TEST_F(OsdBuffers, VolumeMeterBackgroundOnlyAndTransparent) {
    osd_par& e = entry(13);
    e.meter_w = 20;
    e.meter_h = 11;  // too low for bars
    e.bcolor = 0x102030;
    open();
    axis::shared_buffer out;
    ASSERT_TRUE(get_osd_buffer_volume_meter(0, out));
    ASSERT_EQ(out.meta[6], 12);  // rounded up; the padding row is transparent
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(px(out, x, y), 0xFF102030u);
    EXPECT_EQ(px(out, 0, 11), 0u);
    e.meter_h = 40;
    e.bcolor = osd_transparent_bcolor;
    open();
    ASSERT_TRUE(get_osd_buffer_volume_meter(0, out));
    EXPECT_EQ(px(out, 0, 0), 0u);
    EXPECT_EQ(px(out, 3, 20), 0u);
}

TEST_F(OsdBuffers, AudioStatusStateTable) {
    // Group 3's channels are never fed: no samples, no silence, no clipping.
    struct {
        const char* name;
        uint32_t aenc_input;
        int32_t vol_db;
        uint32_t no_signal, hdmi_audio;
        int state;
    } cases[] = {
        {"analog input muted", 3, 0, 0, 1, 2},
        {"volume -50 dB", 1, -50, 0, 1, 2},
        {"mute wins over no signal", 3, 0, 1, 0, 2},
        {"embedded audio, no signal", 0, 0, 1, 1, 1},
        {"embedded audio missing, no samples", 0, 0, 0, 0, 1},
        {"embedded audio present", 0, 0, 0, 1, 0},
        {"analog input, no samples", 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        group_par& gp = g_group[3];
        gp.aenc_input = c.aenc_input;
        gp.digital_vol_db = c.vol_db;
        gp.vi_no_signal = c.no_signal;
        gp.hdmi_audio_exist = c.hdmi_audio;
        int64_t hold = 0;
        EXPECT_EQ(audio_status_state(3, 1000, hold), c.state) << c.name;
    }

    // Group 2: a clipping window holds the clipping icon for that second and
    // the next three; silence then shows the mute state.
    g_stats_ms += 10000;
    feed(4, 32767);
    feed(5, 32767);
    int64_t hold = 0;
    EXPECT_EQ(audio_status_state(2, 1000, hold), 3);
    EXPECT_EQ(hold, 1003);
    g_stats_ms += 1000;
    feed(4, 1000);  // a loud, clean window
    feed(5, 1000);
    for (int64_t now : {1001, 1002, 1003}) EXPECT_EQ(audio_status_state(2, now, hold), 3) << now;
    EXPECT_EQ(audio_status_state(2, 1004, hold), 0);
    for (int i = 0; i < 4; ++i) {
        g_stats_ms += 1000;
        feed(4, 0);
        feed(5, 0);
    }
    EXPECT_EQ(audio_status_state(2, 1010, hold), 2);
}

TEST_F(OsdBuffers, AudioStatusSendsOnlyOnChange) {
    run_client("rm -f '" + runtime_dir() + "'audio_*");
    string2file(runtime_dir() + "audio_mute.bmp", bmp24(41, 21, 0xFFFFFF));
    audio_status_osd::forget_icons();
    entry(12, 1);  // group 1: its audio channels are never fed here
    open(1);
    group_par& gp = g_group[1];
    axis::shared_buffer out;
    // State 0 first: one transparent bitmap, then nothing.
    ASSERT_TRUE(get_osd_buffer_audio_status(16, out));
    EXPECT_EQ(out.meta[5], 128);
    EXPECT_EQ(px(out, 5, 5), 0u);
    EXPECT_FALSE(get_osd_buffer_audio_status(16, out));
    // Muted: the icon, rounded up to even, once.
    gp.digital_vol_db = -50;
    ASSERT_TRUE(get_osd_buffer_audio_status(16, out));
    EXPECT_EQ(out.meta[5], 42);
    EXPECT_EQ(out.meta[6], 22);
    EXPECT_EQ(px(out, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(px(out, 41, 0), 0u);
    EXPECT_FALSE(get_osd_buffer_audio_status(16, out));
    // Back to 0: one transparent bitmap of the same size.
    gp.digital_vol_db = 0;
    ASSERT_TRUE(get_osd_buffer_audio_status(16, out));
    EXPECT_EQ(out.meta[5], 42);
    EXPECT_EQ(px(out, 0, 0), 0u);
    EXPECT_FALSE(get_osd_buffer_audio_status(16, out));
    // No signal, but no icon file for it: one transparent bitmap, then nothing.
    gp.vi_no_signal = 1;
    ASSERT_TRUE(get_osd_buffer_audio_status(16, out));
    EXPECT_EQ(px(out, 0, 0), 0u);
    EXPECT_FALSE(get_osd_buffer_audio_status(16, out));
    // The icon file appears: it was never attempted, so it is used now.
    string2file(runtime_dir() + "audio_on_input.bmp", bmp24(8, 8, 0x00FF00));
    ASSERT_TRUE(get_osd_buffer_audio_status(16, out));
    EXPECT_EQ(px(out, 0, 0), 0xFF00FF00u);
    EXPECT_FALSE(get_osd_buffer_audio_status(5, out));  // not opened
}

TEST_F(OsdBuffers, IconCacheConvertsAPngOnceAndKeepsTheResult) {
    run_client("rm -f '" + runtime_dir() + "'audio_*");
    audio_status_osd::forget_icons();
    shell_clear_journal();
    shell_script(current_dir() + "png2bmp ", 1, "not a PNG file");
    axis::shared_buffer icon;
    // Neither file: looked for again on every call, no converter.
    EXPECT_FALSE(audio_status_osd::cached_icon(2, icon));
    EXPECT_FALSE(audio_status_osd::cached_icon(0, icon));
    EXPECT_FALSE(audio_status_osd::cached_icon(4, icon));
    string2file(runtime_dir() + "audio_mute.png", "garbage");
    EXPECT_FALSE(audio_status_osd::cached_icon(2, icon));
    EXPECT_FALSE(audio_status_osd::cached_icon(2, icon));
    std::string png = runtime_dir() + "audio_mute.png", bmp = runtime_dir() + "audio_mute.bmp";
    ASSERT_EQ(shell_journal(), std::vector<std::string>{current_dir() + "png2bmp " + shell_quote(png) + " " +
                                                        shell_quote(bmp) + " 5"});
    bool failure_logged = false;
    for (const auto& l : g_lines)
        failure_logged |= l.find("png2bmp failed for audio osd " + png + ": not a PNG file") != std::string::npos;
    EXPECT_TRUE(failure_logged);
    // A usable BMP arriving later is not read until the process restarts.
    string2file(bmp, bmp24(4, 4, 0xFF0000));
    EXPECT_FALSE(audio_status_osd::cached_icon(2, icon));
    shell_clear_script();

    // The simulated board's own icons: all three usable, opaque where drawn.
    run_client("rm -f '" + runtime_dir() + "'audio_*");
    audio_status_osd::forget_icons();
    ASSERT_EQ(sim_lay_audio_icons(runtime_dir()), 3);
    for (int s = 1; s <= 3; ++s) {
        axis::shared_buffer i;
        ASSERT_TRUE(audio_status_osd::cached_icon(s, i)) << s;
        EXPECT_EQ(i.meta[5], 64);
        EXPECT_EQ(i.meta[6], 64);
        EXPECT_EQ(px(i, 0, 0), 0u);                  // transparent corner
        EXPECT_EQ(px(i, 10, 32) >> 24, 0xFFu) << s;  // the speaker's body
    }
}
