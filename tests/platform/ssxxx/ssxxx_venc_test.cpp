// The pass's deinterlace thread beside the pump: a thread that cannot be
// made ends the pass with a log line, a stuck one is detached after 1 s, and
// a stop that comes before the thread's first pass is not lost. Also the
// output colour settings of display device 0.
#include "ssxxx_venc.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <boost/thread.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "ssxxx_get_stream.h"

namespace {

std::vector<std::string> g_lines;
std::mutex g_lines_mutex;
std::atomic<int> g_pump_waits{0};

using steady = std::chrono::steady_clock;
long ms_since(steady::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
}

class DeinterlaceThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        set_log_sink([](int, const char*, const char* line) {
            std::lock_guard<std::mutex> lock(g_lines_mutex);
            g_lines.push_back(line);
        });
        // No platform channels: the pump only waits, on its stop.
        ssxxx_pump_ops& o = ssxxx_pump_ops_get();
        o.venc_get_chn_attr = [](ot_venc_chn, ot_venc_chn_attr*) -> td_s32 {
            ++g_pump_waits;
            return -1;
        };
        o.aenc_get_fd = [](ot_aenc_chn) -> td_s32 { return -1; };
        o.wait_ms = 3000;
    }
    void TearDown() override {
        ssxxx_set_dei_thread_starter(nullptr);
        ssxxx_pump_ops_get() = ssxxx_pump_default_ops();
        set_log_sink(nullptr);
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        for (auto& l : g_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(DeinterlaceThreadTest, ThreadThatCannotStartEndsThePass) {
    g_pump_waits = 0;
    ssxxx_set_dei_thread_starter([](td_bool*) -> boost::thread* {
        throw boost::thread_resource_error(EAGAIN, "no more threads");
    });
    auto t0 = steady::now();
    StartGetStream();
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_TRUE(logged("VI2VPSS_DEI thread start failed"));
    EXPECT_EQ(g_pump_waits.load(), 0);  // the pump never ran
}

TEST_F(DeinterlaceThreadTest, StuckThreadIsDetachedAfterOneSecond) {
    static std::atomic<bool> release{false};
    release = false;
    ssxxx_set_dei_thread_starter([](td_bool*) {
        // Ignores its run flag until the test lets it go.
        return new boost::thread([] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    });
    long stop_ms = -1;
    std::thread stopper([&stop_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto t0 = steady::now();
        StopGetStream();
        stop_ms = ms_since(t0);
    });
    auto t0 = steady::now();
    StartGetStream();
    long pass_ms = ms_since(t0);
    stopper.join();
    release = true;
    EXPECT_GE(stop_ms, 900);
    EXPECT_LT(stop_ms, 1500);
    EXPECT_LT(pass_ms, 2000);
    EXPECT_TRUE(logged("VPSS2VENC thread is running, detaching"));
}

TEST_F(DeinterlaceThreadTest, StopBeforeTheThreadsFirstPassIsKept) {
    static std::atomic<int> seen_run{-1};
    ssxxx_set_dei_thread_starter([](td_bool* run) {
        return new boost::thread([run] {
            // Starts late: a stop made meanwhile must still be visible.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            seen_run = (int)__atomic_load_n(run, __ATOMIC_SEQ_CST);
        });
    });
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        StopGetStream();
    });
    StartGetStream();
    stopper.join();
    EXPECT_EQ(seen_run.load(), 0);
}

// A stop made while the pass's thread is being started ends that pass: the
// pump's run flag is up before the thread exists, so nothing overwrites it.
// The stop waits for the start to let go of the thread; the pass and the
// stop share one processor, and the start has used it long when it lets go,
// so the stop runs to its end before the pass goes on: a stop that the pass
// could still overwrite would be overwritten every time.
TEST_F(DeinterlaceThreadTest, StopWhileThePassStartsEndsIt) {
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    static std::atomic<bool> stopping{false};
    static std::thread stopper;
    ssxxx_pump_ops_get().wait_ms = 500;
    ssxxx_set_dei_thread_starter([](td_bool*) {
        stopper = std::thread([] {
            stopping = true;
            StopGetStream(); // waits for the start to let go of the thread
        });
        while (!stopping) std::this_thread::yield();
        // Busy for a while, as a start is: the stop that waits comes first.
        const auto busy = steady::now() + std::chrono::milliseconds(30);
        while (steady::now() < busy) {}
        return new boost::thread(); // no thread to wait for at the stop
    });
    for (int pass = 0; pass < 20 && !HasFailure(); ++pass) {
        stopping = false;
        StartGetStream();
        stopper.join();
        // A lost stop leaves the pump to wait out its time.
        EXPECT_FALSE(logged("get venc stream time out")) << "pass " << pass << ": the stop was lost";
    }
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_FALSE(logged("VPSS2VENC thread is running, detaching"));
}

TEST(OutputColour, DisabledSettingsWriteFiftiesAndEnabledTheirValues) {
    csc_par csc;
    csc.enable = 0;
    csc.luminance = 10;
    csc.contrast = 20;
    csc.hue = 30;
    csc.satuature = 40;
    SetOutputVideoParam(csc);
    ot_vo_vga_param vga;
    ot_vo_hdmi_param hdmi;
    ASSERT_EQ(ss_mpi_vo_get_vga_param(0, &vga), 0);
    ASSERT_EQ(ss_mpi_vo_get_hdmi_param(0, &hdmi), 0);
    for (const ot_vo_csc_values* v : {&vga.csc.csc, &hdmi.csc.csc}) {
        EXPECT_EQ(v->luma, 50u);
        EXPECT_EQ(v->contrast, 50u);
        EXPECT_EQ(v->hue, 50u);
        EXPECT_EQ(v->saturation, 50u);
    }
    csc.enable = 1;
    SetOutputVideoParam(csc);
    ASSERT_EQ(ss_mpi_vo_get_hdmi_param(0, &hdmi), 0);
    EXPECT_EQ(hdmi.csc.csc.luma, 10u);
    EXPECT_EQ(hdmi.csc.csc.saturation, 40u);
}

TEST(DisplayOutput, StopWithoutDisplayDoesNothing) {
    std::vector<std::string> lines;
    static std::vector<std::string>* sink = &lines;
    set_log_sink([](int, const char*, const char* line) { sink->push_back(line); });
    StopVo_Safety();
    set_log_sink(nullptr);
    EXPECT_TRUE(lines.empty());
}

} // namespace

namespace {

TEST(DisplayOutput, CompositeFieldHeightStartsPalTiming) {
    ASSERT_EQ(StartSys(), 0);
    const struct {
        int height;
        int sync;
        uint32_t w, h, rate;
    } cases[] = {{288, 0, 720, 576, 25}, {480, 1, 720, 480, 30}, {240, 1, 720, 480, 30}};
    for (auto& c : cases) {
        EXPECT_EQ(StartVo(720, c.height, 17), 0) << c.height;
        ot_vo_pub_attr pub;
        ASSERT_EQ(ss_mpi_vo_get_pub_attr(2, &pub), 0);
        EXPECT_EQ(pub.intf_sync, c.sync) << c.height;
        EXPECT_EQ(pub.intf_type, OT_VO_INTF_CVBS);
        ot_vo_video_layer_attr layer;
        ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(3, &layer), 0);
        EXPECT_EQ(layer.img_size.width, c.w);
        EXPECT_EQ(layer.img_size.height, c.h) << c.height;
        EXPECT_EQ(layer.display_frame_rate, c.rate);
        ot_vo_chn_attr win;
        ASSERT_EQ(ss_mpi_vo_get_chn_attr(3, 0, &win), 0);
        EXPECT_EQ(win.rect.width, c.w);
        ot_mpp_chn dest = {OT_ID_VO, 3, 0}, src;
        ASSERT_EQ(ss_mpi_sys_get_bind_by_dest(&dest, &src), 0);
        EXPECT_EQ(src.mod_id, OT_ID_VI);
        ot_mpp_chn vi = {OT_ID_VI, 0, 0};
        ss_mpi_sys_unbind(&vi, &dest);
        ss_mpi_vo_disable_chn(3, 0);
        ss_mpi_vo_disable_video_layer(3);
        ss_mpi_vo_disable(2);
    }
    StopSys();
}

} // namespace
