// The region layer against the simulated platform's region module.
#include "ssxxx_rgn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "mpp/ss_mpi.h"

namespace {

// Drives RgnCreate, RgnSetBitMap and RgnDestroy and checks the outcome in two places: the
// attributes read back from the platform's region module, and the log lines caught in g_lines. The
// fixture gives each stream the same 1280x720 size and overlay type before a test and destroys
// leftover regions after it, because g_group and the platform's regions outlive a single test. A
// region is named by group, stream and index; osd_region_handle and osd_region_channel turn that
// into the handle and the scaler channel that the read-back needs.
std::vector<std::string> g_lines;
void record(int, const char*, const char* line) { g_lines.push_back(line); }

bool logged(const std::string& part) {
    for (const auto& l : g_lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

class RegionLayer : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        set_log_sink(record);
        g_lines.clear();
        // g_group is global, so what a test changes, such as type 20 in the mosaic test, is put
        // back here. The overlay test's clipping counts on this size.
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s) {
                g_group[g].stream[s].venc_width = 1280;
                g_group[g].stream[s].venc_height = 720;
                for (int k = 0; k < 4; ++k) {
                    g_group[g].stream[s].osd[k].type = 0;
                    g_group[g].stream[s].osd[k].blk_size = 3;
                }
            }
    }
    void TearDown() override {
        // 4 groups of 4 streams with 4 regions each give handles 0 to 63. Results are ignored,
        // since a handle without a region is normal here.
        for (ot_rgn_handle h = 0; h < 64; ++h) ss_mpi_rgn_destroy(h);
        set_log_sink(nullptr);
        // A marker file left behind would make the next test run as a composite board, with its
        // regions on other channels.
        remove(box_path("/dev/tvp5150").c_str());
    }

    // ASSERT macros need a void function, so a failed read is reported by EXPECT and the test goes
    // on. The struct is zeroed first so that the caller then does not compare uninitialised
    // memory.
    static ot_rgn_chn_attr display(int handle, int dev, int chn) {
        ot_mpp_chn c = {OT_ID_VPSS, dev, chn};
        ot_rgn_chn_attr a;
        memset(&a, 0, sizeof a);
        EXPECT_EQ(ss_mpi_rgn_get_display_attr(ot_rgn_handle(handle), &c, &a), 0);
        return a;
    }
};

} // namespace

TEST_F(RegionLayer, HandlesAndScalerChannels) {
    // The three values fit (3 - group) * 16 + stream * 4 + index: group 1, stream 2, index 1 gives
    // 32 + 8 + 1 = 41.
    EXPECT_EQ(osd_region_handle(0, 0, 0), 48);
    EXPECT_EQ(osd_region_handle(3, 3, 3), 15);
    EXPECT_EQ(osd_region_handle(1, 2, 1), 41);
    int dev = -1, chn = -1;
    osd_region_channel(1, 2, dev, chn);  // progressive HDMI group 1, stream 2
    EXPECT_EQ(dev, 8);
    EXPECT_EQ(chn, 2);
    run_client("mkdir -p '" + box_path("/dev") + "' && touch '" + box_path("/dev/tvp5150") + "'");
    ASSERT_TRUE(is_cvbs());
    osd_region_channel(1, 2, dev, chn);
    EXPECT_EQ(dev, 10);
    EXPECT_EQ(chn, 0);
}

TEST_F(RegionLayer, OverlayIsClippedRoundedAttachedAndLogged) {
    // Odd sizes and positions go down to even: 101x51 at (7,9) becomes 100x50 at (6,8). A width of
    // 1920 is cut to the stream's 1280, while x stays 10.
    struct {
        int group, stream;
        unsigned w, h;
        int x, y;
        unsigned alpha;
        unsigned rw, rh;
        int rx, ry;
        const char* line;
    } cases[] = {
        {0, 0, 101, 51, 7, 9, 200, 100, 50, 6, 8, "ss_mpi_rgn_create (48)(x:6,y:8)(w:100xh:50)(b_alpha:255,f_alpha:200,layer:0)!"},
        {0, 1, 1920, 200, 10, 10, 255, 1280, 200, 10, 10,
         "ss_mpi_rgn_create (52)(x:10,y:10)(w:1280xh:200)(b_alpha:255,f_alpha:255,layer:0)!"},
        {3, 3, 102, 42, 6, 8, 0, 102, 42, 6, 8, "ss_mpi_rgn_create (12)(x:6,y:8)(w:102xh:42)(b_alpha:255,f_alpha:0,layer:0)!"},
    };
    // The cases use different handles, 48, 52 and 12, so their regions can exist together until
    // TearDown and each log line is unique.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(RgnCreate(c.group, c.stream, 0, c.w, c.h, c.alpha, 0, c.x, c.y), 0);
        int handle = osd_region_handle(c.group, c.stream, 0);
        ot_rgn_attr a;
        ASSERT_EQ(ss_mpi_rgn_get_attr(ot_rgn_handle(handle), &a), 0);
        EXPECT_EQ(a.type, OT_RGN_OVERLAY);
        EXPECT_EQ(a.attr.overlay.pixel_format, OT_PIXEL_FORMAT_ARGB_8888);
        EXPECT_EQ(a.attr.overlay.size.width, c.rw);
        EXPECT_EQ(a.attr.overlay.size.height, c.rh);
        EXPECT_EQ(a.attr.overlay.canvas_num, 2u);
        int dev, chn;
        osd_region_channel(c.group, c.stream, dev, chn);
        ot_rgn_chn_attr d = display(handle, dev, chn);
        EXPECT_TRUE(d.is_show);
        EXPECT_EQ(d.attr.overlay_chn.point.x, c.rx);
        EXPECT_EQ(d.attr.overlay_chn.point.y, c.ry);
        EXPECT_EQ(d.attr.overlay_chn.fg_alpha, c.alpha);
        EXPECT_EQ(d.attr.overlay_chn.bg_alpha, 255u);
        EXPECT_TRUE(logged(c.line));
    }
}

TEST_F(RegionLayer, MosaicRectangleAndBlockSize) {
    // 5x5 grows to 8x8, the position (11,21) goes down to (10,20), and the block size is held
    // between 0 and 5: 9 gives 5, -1 gives 0.
    struct {
        unsigned w, h;
        int32_t blk;
        unsigned rw, rh, rblk;
        const char* line;
    } cases[] = {
        {5, 5, 3, 8, 8, 3, "ss_mpi_rgn_create MOSAIC (48)(x:10,y:20)(w:8xh:8)(blk_size:3,layer:0)!"},
        {64, 32, 9, 64, 32, 5, "ss_mpi_rgn_create MOSAIC (48)(x:10,y:20)(w:64xh:32)(blk_size:5,layer:0)!"},
        {64, 32, -1, 64, 32, 0, "ss_mpi_rgn_create MOSAIC (48)(x:10,y:20)(w:64xh:32)(blk_size:0,layer:0)!"},
    };
    g_group[0].stream[0].osd[0].type = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        g_lines.clear();
        // -1 is stored as 0xFFFFFFFF. The expected 0 needs the layer to read the field as signed;
        // an unsigned upper limit alone would give 5.
        g_group[0].stream[0].osd[0].blk_size = uint32_t(c.blk);
        ASSERT_EQ(RgnCreate(0, 0, 0, c.w, c.h, 200, 0, 11, 21), 0);
        ot_rgn_attr a;
        ASSERT_EQ(ss_mpi_rgn_get_attr(48, &a), 0);
        EXPECT_EQ(a.type, OT_RGN_MOSAIC);
        ot_rgn_chn_attr d = display(48, 12, 0);
        EXPECT_EQ(d.type, OT_RGN_MOSAIC);
        EXPECT_EQ(d.attr.mosaic_chn.rect.x, 10);
        EXPECT_EQ(d.attr.mosaic_chn.rect.y, 20);
        EXPECT_EQ(d.attr.mosaic_chn.rect.width, c.rw);
        EXPECT_EQ(d.attr.mosaic_chn.rect.height, c.rh);
        EXPECT_EQ(d.attr.mosaic_chn.blk_size, c.rblk);
        EXPECT_TRUE(logged(c.line));
        // The cases share handle 48, so it has to be free again before the next RgnCreate.
        ASSERT_EQ(RgnDestroy(0, 0, 0), 0);
    }
}

TEST_F(RegionLayer, FailuresAreLoggedAndLeaveNoRegion) {
    // An empty bitmap: the platform refuses the size; the requested size is logged.
    EXPECT_EQ(RgnCreate(0, 0, 0, 0, 0, 200, 0, 10, 10), -1);
    EXPECT_TRUE(logged("ss_mpi_rgn_create (48)(0x0) failed with 0xa0038003!"));
    ot_rgn_attr a;
    EXPECT_EQ(ss_mpi_rgn_get_attr(48, &a), (td_s32)0xa0038009);
    // An alpha the platform refuses fails the attachment; the region goes again.
    EXPECT_EQ(RgnCreate(0, 0, 1, 32, 32, 300, 0, 10, 10), -1);
    EXPECT_TRUE(logged("ss_mpi_rgn_attachtochn (49) failed with 0xa0038003!"));
    // Handle 49 already existed when the attachment failed; this query shows that RgnCreate took
    // it away again instead of leaving it unattached.
    EXPECT_EQ(ss_mpi_rgn_get_attr(49, &a), (td_s32)0xa0038009);
}

TEST_F(RegionLayer, BitmapsAndDestroy) {
    std::vector<uint8_t> px(32 * 32 * 4, 255);
    // No region: answered 0 without a word.
    EXPECT_EQ(RgnSetBitMap(0, 0, 0, 32, 32, px.data()), 0);
    EXPECT_TRUE(g_lines.empty());
    ASSERT_EQ(RgnCreate(0, 0, 0, 32, 32, 255, 0, 0, 0), 0);
    EXPECT_EQ(RgnSetBitMap(0, 0, 0, 32, 32, px.data()), 0);
    // Cleared so that the count below covers the refused call alone.
    g_lines.clear();
    EXPECT_EQ(RgnSetBitMap(0, 0, 0, 0, 0, px.data()), -1);
    ASSERT_EQ(g_lines.size(), 1u);
    // Only the text up to the last 0x is compared; the value after it is left open.
    EXPECT_NE(g_lines[0].find("ss_mpi_rgn_setbitmap(48) failed with 0xa0038003, 0x"), std::string::npos) << g_lines[0];
    EXPECT_EQ(RgnDestroy(0, 0, 0), 0);
    ot_rgn_attr a;
    EXPECT_EQ(ss_mpi_rgn_get_attr(48, &a), (td_s32)0xa0038009);
    g_lines.clear();
    EXPECT_EQ(RgnDestroy(0, 0, 0), -1);  // nothing to detach: quiet
    EXPECT_TRUE(g_lines.empty());
}

// A region leaves the channel it was attached to even when the rule now
// points elsewhere (the capture changed its scan type, or the board reads as
// another kind): rebuilt twice, it lands on the new channel each time.
TEST_F(RegionLayer, RebuildAfterTheChannelMovedLeavesTheOldOne) {
    const std::string cvbs = box_path("/dev/tvp5150");
    run_client("mkdir -p '" + box_path("/dev") + "'");
    const int handle = osd_region_handle(1, 2, 0);
    // Attached to device 8, channel 2, as no marker file exists yet. Each round below moves the
    // marker before it destroys, so asking osd_region_channel again would name the wrong channel
    // for the detach.
    ASSERT_EQ(RgnCreate(1, 2, 0, 32, 32, 255, 0, 0, 0), 0);
    for (bool composite : {true, false}) {
        SCOPED_TRACE(composite ? "to device 10, channel 0" : "back to device 8, channel 2");
        if (composite)
            write_text_file(cvbs, "");
        else
            remove(cvbs.c_str());
        EXPECT_EQ(RgnDestroy(1, 2, 0), 0);
        ot_rgn_attr a;
        EXPECT_EQ(ss_mpi_rgn_get_attr(ot_rgn_handle(handle), &a), (td_s32)0xa0038009);
        ASSERT_EQ(RgnCreate(1, 2, 0, 32, 32, 255, 0, 0, 0), 0);
        EXPECT_TRUE(display(handle, composite ? 10 : 8, composite ? 0 : 2).is_show);
    }
    EXPECT_EQ(RgnDestroy(1, 2, 0), 0);
    // The log is not cleared during this test, so this also catches a failed detach that the
    // return values did not show.
    EXPECT_FALSE(logged("failed"));
}
