// Cost of the simulated platform's per-frame work at the default input
// format (1280x720): drawing the test card, scaling to a stream size, and
// encoding one picture through an encoder channel (libx264, ultrafast).
#include <benchmark/benchmark.h>

#include <cstring>

#include "mpp/mpp_core.h"
#include "mpp/ss_mpi.h"
#include "mpp/test_card.h"

// Times three stages on their own: drawing a picture, scaling it, and passing it through encoder
// channel 0. The first two call mpp functions directly, while the third needs the buffer pool
// configured, vb and sys initialised, and a channel created and started before a frame can go in.
// Pictures for scaling and encoding are drawn before the timed loops, so drawing counts only in
// the first.
static void BM_TestCard720p(benchmark::State& state) {
    uint64_t n = 0;
    for (auto _ : state) {
        // n gives both the picture number and its time, so n = 3 passes 99999.
        benchmark::DoNotOptimize(mpp::draw_test_card(1280, 720, 0, n, n * 33333));
        ++n;
    }
}
BENCHMARK(BM_TestCard720p)->Unit(benchmark::kMillisecond);

static void BM_Scale720pTo360p(benchmark::State& state) {
    auto card = mpp::draw_test_card(1280, 720, 0, 0, 0);
    ot_rect whole = {0, 0, 1280, 720};
    for (auto _ : state) benchmark::DoNotOptimize(mpp::scale_picture(*card, whole, 640, 360));
}
BENCHMARK(BM_Scale720pTo360p)->Unit(benchmark::kMillisecond);

// One picture in, one encoded frame out, on the channel's worker thread.
static void BM_EncodeFrame720p(benchmark::State& state) {
    const int payload = int(state.range(0));
    // Clears what an earlier run set up, since the library can call this function several times
    // and for two payload types.
    ss_mpi_sys_exit();
    ss_mpi_vb_exit();
    ot_vb_cfg cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.max_pool_cnt = 1;
    // 1280 * 720 * 2 = 1843200 bytes.
    cfg.common_pool[0] = {1843200, 4, OT_VB_REMAP_MODE_NONE, ""};
    ss_mpi_vb_set_conf(&cfg);
    ss_mpi_vb_init();
    ss_mpi_sys_init();
    ot_venc_chn_attr a;
    memset(&a, 0, sizeof a);
    a.venc_attr.type = payload;
    a.venc_attr.pic_width = a.venc_attr.max_pic_width = 1280;
    a.venc_attr.pic_height = a.venc_attr.max_pic_height = 720;
    a.venc_attr.buf_size = 1280 * 720 * 3 / 4;
    a.venc_attr.profile = 2;
    if (payload == OT_PT_H264) {
        a.rc_attr.rc_mode = OT_VENC_RC_MODE_H264_CBR;
        a.rc_attr.h264_cbr = {30, 1, 30, 30, 4000};
    } else {
        a.venc_attr.profile = 0;
        a.rc_attr.rc_mode = OT_VENC_RC_MODE_H265_CBR;
        a.rc_attr.h265_cbr = {30, 1, 30, 30, 4000};
    }
    ot_venc_start_param sp = {-1};
    if (ss_mpi_venc_create_chn(0, &a) != 0 || ss_mpi_venc_start_recv_pic(0, &sp) != 0) {
        state.SkipWithError("channel");
        return;
    }
    std::vector<mpp::picture_ptr> cards;
    for (int i = 0; i < 30; ++i) cards.push_back(mpp::draw_test_card(1280, 720, 0, uint64_t(i), uint64_t(i) * 33333));
    size_t i = 0;
    std::vector<ot_venc_pack> packs(64);
    for (auto _ : state) {
        mpp::frame f;
        // Wraps after 30 cards, so the 31st pass sends card 0 again.
        f.pic = cards[i++ % cards.size()];
        ot_video_frame_info info;
        mpp::fill_frame_info(info, f.pic, f, OT_ID_VPSS);
        ss_mpi_venc_send_frame(0, &info, 0);
        // Rebuilt on each pass to offer all 64 entries again, whatever the last call left in the
        // struct.
        ot_venc_stream s = {packs.data(), uint32_t(packs.size()), 0};
        if (ss_mpi_venc_get_stream(0, &s, 2000) != 0) {
            state.SkipWithError("no frame");
            break;
        }
        ss_mpi_venc_release_stream(0, &s);
    }
    ss_mpi_sys_exit();
    ss_mpi_vb_exit();
}
// Wall time is used because the worker thread encodes, and the calling thread's CPU time would
// miss that.
BENCHMARK(BM_EncodeFrame720p)->Arg(OT_PT_H264)->Arg(OT_PT_H265)->Unit(benchmark::kMillisecond)->UseRealTime();
