// The overlay manager: its state machine against a fake region layer, and
// every overlay kind burnt into the decoded pictures of its own stream on the
// simulated platform.
#include "osd_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/font_files.h"
#include "current_dir.h"
#include "group_settings.h"
#include "rgb_buffer.h"
#include "sim/mpp/mpp_harness.h"

namespace {

struct region_call {
    std::string what;
    int g, s, k;
    unsigned w, h;
};
std::vector<region_call> g_calls;
bool g_change_during_create = false;

int fake_create(int g, int s, int k, unsigned w, unsigned h, unsigned, unsigned, int, int) {
    g_calls.push_back({"create", g, s, k, w, h});
    if (g_change_during_create) {
        g_change_during_create = false;
        change_osd();  // a web thread's change while the slots are being opened
    }
    return 0;
}
int fake_destroy(int g, int s, int k) {
    g_calls.push_back({"destroy", g, s, k, 0, 0});
    return 0;
}
int fake_set(int g, int s, int k, unsigned w, unsigned h, void*) {
    g_calls.push_back({"set", g, s, k, w, h});
    return 0;
}

size_t count(const std::string& what) {
    size_t n = 0;
    for (const auto& c : g_calls) n += c.what == what;
    return n;
}

osd_par& overlay(int g, int s, int k, int type) {
    osd_par& e = g_group[g].stream[s].osd[k];
    e.enable = 1;
    e.type = type;
    e.x = 16;
    e.y = 24;
    e.alpha = 255;
    e.font_size = 24;
    e.color = 0xFFFFFF;
    e.bcolor = 0;
    e.txt = "OSD";
    return e;
}

class OsdManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        ASSERT_EQ(sim_lay_font_files(runtime_dir() + "fonts/"), 16);
    }
    void SetUp() override {
        osd_regions() = osd_region_calls{fake_create, fake_destroy, fake_set};
        reset_osd_settings(1280, 720);
        overlay(0, 0, 0, 0);   // static text on a running stream
        overlay(0, 1, 0, 12);  // audio status: dynamic
        overlay(2, 3, 3, 0);   // static text on a stream without outputs
        g_group[2].stream[3].venc_no_use = 1;
        uninit_osd();
        g_calls.clear();
    }
    void TearDown() override {
        uninit_osd();
        osd_regions() = osd_default_region_calls();
    }
};

} // namespace

TEST_F(OsdManager, InitOpensEverySlotAndOneParameterSetFrameMapsTheStaticOnes) {
    init_osd();
    EXPECT_EQ(count("create"), 3u);  // every enabled overlay, running stream or not
    EXPECT_TRUE(osd_ready());
    EXPECT_EQ(osd_manager::get().static_mapped.load(), 0);
    g_calls.clear();
    init_osd();  // already open
    EXPECT_TRUE(g_calls.empty());

    map_static_osd();
    ASSERT_EQ(g_calls.size(), 1u);  // only the text of the running stream
    EXPECT_EQ(g_calls[0].what, "set");
    EXPECT_EQ(g_calls[0].g, 0);
    EXPECT_EQ(g_calls[0].k, 0);
    EXPECT_EQ(g_calls[0].w, unsigned(get_osd_buffer_width(0)));
    EXPECT_GT(g_calls[0].w, 0u);
    g_calls.clear();
    map_static_osd();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(OsdManager, TwoChangesBeforeTheNextParameterSetFrameGiveOneRebuild) {
    init_osd();
    map_static_osd();
    g_calls.clear();
    change_osd();
    change_osd();
    EXPECT_FALSE(osd_ready());
    map_dynamic_osd(0, 0);  // other frames do not rebuild
    EXPECT_TRUE(g_calls.empty());
    map_static_osd();
    EXPECT_EQ(count("destroy"), 3u);
    EXPECT_EQ(count("create"), 3u);
    EXPECT_EQ(count("set"), 1u);
    g_calls.clear();
    map_static_osd();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(OsdManager, ChangeWhileTheSlotsAreOpeningIsNotLost) {
    g_change_during_create = true;
    map_static_osd();  // first frame opens (stale since the last tear-down)
    EXPECT_EQ(count("create"), 3u);
    EXPECT_FALSE(osd_ready());
    g_calls.clear();
    map_static_osd();  // the change seen during the open: one more rebuild
    EXPECT_EQ(count("create"), 3u);
    EXPECT_EQ(count("set"), 1u);
    g_calls.clear();
    map_static_osd();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(OsdManager, UninitRemovesEveryRegionEvenAfterAChange) {
    init_osd();
    change_osd();
    g_calls.clear();
    uninit_osd();
    EXPECT_EQ(count("destroy"), 3u);
    EXPECT_FALSE(osd_ready());
    g_calls.clear();
    uninit_osd();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(OsdManager, DynamicOverlaysOfRunningStreamsOnly) {
    overlay(2, 3, 0, 12);  // the stream has venc_no_use
    init_osd();
    g_calls.clear();
    map_dynamic_osd(0, 1);  // first call after the open: a transparent bitmap
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].what, "set");
    EXPECT_EQ(g_calls[0].w, 128u);
    g_calls.clear();
    map_dynamic_osd(0, 1);  // unchanged state: nothing
    map_dynamic_osd(2, 3);
    map_dynamic_osd(0, 0);  // static overlays are not dynamic
    map_dynamic_osd(4, 0);
    map_dynamic_osd(-1, 0);
    EXPECT_TRUE(g_calls.empty());
}

// ------------------------------------------------------------ decoded frames

namespace {

using namespace harness;

constexpr int W = 320, H = 180;
constexpr int venc_chn = 12;  // group 0, stream 0: pipe 3, encoder 4 * 3 + 0

struct rect {
    int x, y, w, h;
};

double mean_abs_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const rect& r) {
    double sum = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) sum += std::abs(int(a[size_t(y) * W + x]) - int(b[size_t(y) * W + x]));
    return sum / (r.w * r.h);
}

class OsdFrames : public OsdManager {
protected:
    void SetUp() override {
        osd_regions() = osd_default_region_calls();
        reset_osd_settings(W, H);
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s) g_group[g].stream[s].venc_enable = (g == 0 && s == 0) ? 1 : 0;
        uninit_osd();
        set_input(0, "width=320\nheight=180\nfps=30\n");
        start_system();
        start_capture(dev0, chn0, W, H);
        start_vpss(grp0, W, H, {{uint32_t(W), uint32_t(H)}});
        venc_setup s;
        s.kbps = 3000;
        start_venc(venc_chn, venc_attr(s));
        bind(OT_ID_VI, dev0, chn0, OT_ID_VPSS, grp0, 0);
        bind(OT_ID_VPSS, grp0, 0, OT_ID_VENC, 0, venc_chn);
    }
    void TearDown() override {
        uninit_osd();
        stop_system();
    }

    std::vector<uint8_t> picture(const std::string& name) {
        frame_data f;
        while (read_frame(venc_chn, f)) {
        }
        EXPECT_EQ(ss_mpi_venc_request_idr(venc_chn, 1), 0);
        auto frames = collect(venc_chn, 4);
        EXPECT_EQ(frames.size(), 4u);
        return decode_last(write_stream(name, frames), W, H);
    }
};

} // namespace

// Each kind changes the picture where it lies and nowhere else; the test
// card's bars are still there, so the source at the same place is known.
TEST_F(OsdFrames, EveryKindShowsInItsStream) {
    string2file(config_dir() + "logo5.bmp", [] {
        // 40 x 30 white, 24-bit, bottom-up.
        std::string b(54 + 120 * 30, '\xff');
        const unsigned char head[54] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 40, 0, 0, 0, 30, 0, 0, 0,
                                        1, 0, 24, 0, 0, 0, 0, 0};
        b.replace(0, 54, std::string(reinterpret_cast<const char*>(head), 54));
        return b;
    }());
    init_osd();  // lays the board's audio icons as well
    std::vector<uint8_t> source = picture("source.h264");
    ASSERT_EQ(source.size(), size_t(W * H * 3 / 2));

    struct kind {
        const char* name;
        int type;
        rect where;  // w or h 0: the slot's bitmap size
    } kinds[] = {
        {"text", 0, {16, 24, 0, 0}},           {"logo", 1, {282, 24, 0, 0}},
        {"scrolling text", 10, {0, 24, 0, 0}}, {"clock", 11, {16, 24, 0, 0}},
        {"audio status", 12, {282, 48, 12, 16}},  // the speaker's body of the mute icon
        {"volume meter", 13, {16, 24, 40, 80}},  {"mosaic", 20, {152, 40, 16, 32}},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        osd_par& e = overlay(0, 0, 0, k.type);
        e.x = k.type == 12 ? k.where.x - 6 : k.where.x;
        e.y = k.type == 12 ? k.where.y - 24 : k.where.y;
        e.bmp = "logo5.png";
        e.meter_w = 40;
        e.meter_h = 80;
        e.w = 32;
        e.h = 32;
        e.blk_size = 1;
        g_group[0].digital_vol_db = k.type == 12 ? -50 : 0;
        change_osd();
        map_static_osd();
        for (int i = 0; i < 3; ++i) map_dynamic_osd(0, 0);
        rect r = k.where;
        if (!r.w) r.w = std::min(get_osd_buffer_width(0), W - r.x) - 2;
        if (!r.h) r.h = get_osd_buffer_height(0) - 2;
        ASSERT_GT(r.w, 0);
        ASSERT_GT(r.h, 0);
        std::vector<uint8_t> shown = picture(std::string("kind") + std::to_string(k.type) + ".h264");
        ASSERT_EQ(shown.size(), source.size());
        EXPECT_GT(mean_abs_diff(shown, source, r), 8.0);
        EXPECT_LT(mean_abs_diff(shown, source, {200, 130 - 30, 30, 10}), 4.0);  // untouched elsewhere
    }
}
