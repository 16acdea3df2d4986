// One pass of the main loop on the simulated board with the real adapter:
// what reaches the frame junction (channel ids, frame types, key-frame
// spacing, timestamps, audio ids), small pictures and a short pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "box_process.h"
#include "config.h"
#include "log.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_get_stream.h"
#include "ssxxx_venc.h"
#include "timer_monitor.h"

namespace {

struct video_call {
    int channel;
    int payload;
    int frame_type;
    unsigned long long pts;
    unsigned len;
};

// What the pass delivers, read by the thread that ends it.
std::mutex g_calls_mutex;
std::vector<video_call> g_video;
std::map<int, int> g_audio_frames;  // audio channel id -> frames
std::map<int, std::vector<int16_t>> g_audio_pcm; // audio channel id -> its first samples
constexpr size_t pcm_kept = 48000 / 4;
std::vector<std::string> g_log;
std::mutex g_log_mutex;

void quiet_calls() {
    box_calls c = box_default_calls();
    c.check_config = [] {};
    c.flv_splitter_reset = [](int) {};
    c.fmp4_splitter_reset = [](int) {};
    c.hls_splitter_reset = [](int) {};
    c.sdp_manager_clear = [] {};
    c.init_audio_encoder = [](int) { return 0; };
    c.uninit_audio_encoder = [](int) {};
    c.init_muxer = [](int) {};
    c.uninit_muxer = [](int) {};
    c.change_osd = [] {};
    c.sap_update = [] {};
    c.is_any_file_recording = [] { return false; };
    c.init_pcm_48k_resampler = [](int, unsigned) {};
    c.atick_clear = [] {};
    c.init_osd = [] {};
    c.uninit_osd = [] {};
    c.http_kick_all = [] { return 0; };
    c.rtsp_kick_all = [] { return 0; };
    box_calls_get() = c;
}

void write_input(int n, const std::string& text) {
    std::string dir = test_box_root() + "/sim";
    mkdir(dir.c_str(), 0755);
    write_text_file(dir + "/input" + std::to_string(n) + ".conf", text);
}

// Every group captures 320x240 at 30 fps; stream 0 of each group encodes
// H.264 with a GOP of 10, stream 1 of group 1 MJPEG.
void configure(bool group0_interlaced, uint32_t group0_fps = 30) {
    default_config();
    g_sys.deinterlacing_algorithm = 0;
    g_sys.kick_all = 0;
    for (int g = 0; g < 4; ++g) {
        group_par& grp = g_group[g];
        bool inter = g == 0 && group0_interlaced;
        uint32_t fps = g == 0 ? group0_fps : 30;
        write_input(g, "width=320\nheight=240\nfps=" + std::to_string(fps) + "\naudio=tone\n" +
                           (inter ? "interlaced=1\n" : ""));
        grp.vi_cap_x = 0;
        grp.vi_cap_y = 0;
        grp.vi_cap_width = 320;
        grp.vi_cap_height = 240;
        grp.vi_cap_framerate = fps;
        grp.vi_cap_interlaced = inter ? 1 : 0;
        grp.vi_input_exist = 1;
        grp.vi_crop_enable = 0;
        grp.aenc_codec = 0;
        for (int s = 0; s < 4; ++s) {
            stream_par& st = grp.stream[s];
            st.venc_enable = 0;
            st.venc_no_use = 1;
            st.venc_width = 160 + 32 * s;
            st.venc_height = 120 + 24 * s;
            st.venc_framerate = 30;
        }
        stream_par& st = grp.stream[0];
        st.venc_enable = 1;
        st.venc_no_use = 0;
        st.venc_codec = OT_PT_H264;
        st.venc_gop = 10;
        st.venc_rc_mode = 0;
        st.venc_bitrate = 300;
        st.venc_profile = 1;
        st.venc_width = 320;
        st.venc_height = 240;
    }
    stream_par& mj = g_group[1].stream[1];
    mj.venc_enable = 1;
    mj.venc_no_use = 0;
    mj.venc_codec = OT_PT_MJPEG;
    mj.venc_rc_mode = 0;
    mj.venc_bitrate = 2000;
    mj.venc_mjpeg_qfactor = 50;
    mj.venc_framerate = 10;
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        quiet_calls();
        {
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            g_video.clear();
            g_audio_frames.clear();
            g_audio_pcm.clear();
        }
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        ssxxx_pump_ops& o = ssxxx_pump_ops_get();
        o = ssxxx_pump_default_ops();
        o.push_video = [](int channel, int payload, unsigned char*, unsigned len, int frame_type,
                          unsigned long long pts) {
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            g_video.push_back({channel, payload, frame_type, pts, len});
        };
        o.push_audio = [](int channel, unsigned char* data, unsigned len, unsigned long long) {
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            ++g_audio_frames[channel];
            std::vector<int16_t>& pcm = g_audio_pcm[channel];
            const int16_t* samples = reinterpret_cast<const int16_t*>(data);
            for (unsigned i = 0; i < len / 2 && pcm.size() < pcm_kept; ++i) pcm.push_back(samples[i]);
            return 0;
        };
        set_log_sink([](int, const char*, const char* line) {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.push_back(line);
        });
    }
    void TearDown() override {
        set_log_sink(nullptr);
        ssxxx_pump_ops_get() = ssxxx_pump_default_ops();
        box_calls_get() = box_default_calls();
    }
    // One pass, ended by StopGetStream from another thread once `enough`
    // holds (asked with the calls locked) or after a minute: a busy machine
    // gets the frames later, never fewer of them.
    void run_pass(const std::function<bool()>& enough) {
        std::atomic<bool> passing{true};
        std::thread stopper([&] {
            const auto t0 = std::chrono::steady_clock::now();
            while (passing && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
                {
                    std::lock_guard<std::mutex> lock(g_calls_mutex);
                    if (enough()) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            StopGetStream();
        });
        main_loop_pass();
        passing = false;
        stopper.join();
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        for (auto& l : g_log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Callers inside `enough` hold the calls' lock; after the pass nothing writes.
    static std::vector<video_call> of_channel(int channel) {
        std::vector<video_call> v;
        for (auto& c : g_video)
            if (c.channel == channel) v.push_back(c);
        return v;
    }
};

// The usual step between the timestamps of the pictures (parameter sets are
// no picture). A capture thread starved on a busy machine loses frames, as
// a real input would, so the median counts, not the mean.
double usual_step(const std::vector<video_call>& calls) {
    std::vector<double> steps;
    const video_call* last = nullptr;
    for (const video_call& c : calls) {
        if (c.frame_type == 2) continue;
        if (last) steps.push_back(double(c.pts) - double(last->pts));
        last = &c;
    }
    if (steps.empty()) return 0;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2];
}

// Pictures (or only key pictures) delivered so far; the calls' lock held.
size_t pictures_of(int channel, bool keys_only = false) {
    size_t n = 0;
    for (const video_call& c : g_video)
        if (c.channel == channel && c.frame_type != 2 && (!keys_only || c.frame_type == 1)) ++n;
    return n;
}

// Each key frame: type 2 then type 1 with the same timestamp, GOP apart.
void expect_h264_stream(const std::vector<video_call>& calls, int channel) {
    ASSERT_GE(calls.size(), 25u) << channel;
    EXPECT_EQ(calls[0].frame_type, 2) << channel;
    int pictures = 0, last_key = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        const video_call& c = calls[i];
        EXPECT_EQ(c.payload, OT_PT_H264);
        EXPECT_GT(c.len, 0u);
        if (c.frame_type == 2) {
            ASSERT_LT(i + 1, calls.size());
            EXPECT_EQ(calls[i + 1].frame_type, 1) << channel << " at " << i;
            EXPECT_EQ(calls[i + 1].pts, c.pts);
            EXPECT_GT(calls[i + 1].len, c.len);
            continue;
        }
        ASSERT_TRUE(c.frame_type == 0 || c.frame_type == 1) << c.frame_type;
        if (c.frame_type == 1) {
            if (last_key >= 0) {
                EXPECT_EQ(pictures - last_key, 10) << channel;
            }
            last_key = pictures;
        }
        ++pictures;
    }
    // Microsecond timestamps of a 30 fps source: about 33333 apart, rising.
    EXPECT_NEAR(usual_step(calls), 33333.0, 4000.0) << channel;
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].pts, calls[i - 1].pts) << channel << " at " << i;
}

TEST_F(PipelineTest, PassDeliversEveryGroupWithKeyFramesAndAudio) {
    configure(false);
    run_pass([] {
        for (int ch : {0, 4, 8, 12})
            if (pictures_of(ch) < 30) return false;
        if (pictures_of(5) < 10 || g_audio_frames.size() < 16) return false;
        for (auto& a : g_audio_frames)
            if (a.second < 40) return false;
        return true;
    });

    EXPECT_TRUE(logged("vb size:801Mbyte"));
    EXPECT_TRUE(logged("group:3, stream:0, vi_framerate:30, venc_framerate:30"));
    std::set<int> channels;
    for (auto& c : g_video) channels.insert(c.channel);
    EXPECT_EQ(channels, (std::set<int>{0, 4, 5, 8, 12}));
    for (int ch : {0, 4, 8, 12}) expect_h264_stream(of_channel(ch), ch);

    auto mjpeg = of_channel(5);  // group 1, stream 1 at 10 fps
    ASSERT_GE(mjpeg.size(), 8u);
    for (auto& c : mjpeg) {
        EXPECT_EQ(c.frame_type, 10);
        EXPECT_EQ(c.payload, OT_PT_MJPEG);
    }
    // A third of the captured frames: every third of them.
    EXPECT_NEAR(usual_step(mjpeg), 100000.0, 12000.0);
    EXPECT_LE(mjpeg.size(), pictures_of(4) / 2);

    // 16 PCM channels of 1024 samples at 48 kHz: about 47 frames a second each.
    EXPECT_EQ(g_audio_frames.size(), 16u);
    for (auto& a : g_audio_frames) {
        EXPECT_GE(a.first, 0);
        EXPECT_LT(a.first, 16);
        EXPECT_GE(a.second, 40) << a.first;
    }
    EXPECT_FALSE(logged("get venc stream time out"));
}

// Pitch of a tone from its zero crossings.
double pitch_hz(const std::vector<int16_t>& pcm) {
    int crossings = 0;
    for (size_t i = 1; i < pcm.size(); ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    return pcm.empty() ? 0.0 : crossings / 2.0 / (double(pcm.size()) / 48000.0);
}

// The capture's binding, the board's wiring and the pump's numbering agree:
// audio channel id c carries the tone of input (c / 2) mod 4, from source
// c / 8 (left side for even c), on both kinds of board. The simulated tones:
// input n left 220 Hz * 2^(2n / 12), right a semitone up, the second source
// eight semitones higher.
TEST_F(PipelineTest, EachAudioIdCarriesItsOwnInput) {
    const std::string flag = test_box_root() + "/box/fpga_version_flag";
    for (bool fpga : {false, true}) {
        SCOPED_TRACE(fpga ? "FPGA board" : "other board");
        if (fpga) write_text_file(flag, "1\n");
        configure(false);
        {
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            g_audio_pcm.clear();
        }
        run_pass([] {
            if (g_audio_pcm.size() < 16) return false;
            for (auto& a : g_audio_pcm)
                if (a.second.size() < pcm_kept) return false;
            return true;
        });
        unlink(flag.c_str());
        ASSERT_EQ(g_audio_pcm.size(), 16u);
        for (auto& a : g_audio_pcm) {
            const int c = a.first, input = (c / 2) % 4, source = c / 8;
            SCOPED_TRACE(testing::Message() << "audio id " << c);
            EXPECT_NEAR(pitch_hz(a.second), 220.0 * std::pow(2.0, (8 * source + 2 * input + c % 2) / 12.0), 6.0);
        }
    }
}

TEST_F(PipelineTest, InterlacedGroupIsFedByTheDeinterlaceThread) {
    configure(true);
    run_pass([] { return pictures_of(0) >= 25 && pictures_of(12) >= 25; });
    auto group0 = of_channel(0);
    ASSERT_GE(group0.size(), 20u);
    EXPECT_EQ(group0[0].frame_type, 2);
    EXPECT_GE(of_channel(12).size(), 20u);
    g_group[0].vi_cap_interlaced = 0;
}

TEST_F(PipelineTest, FullRateDeinterlacingDoublesTheFrames) {
    configure(true, 25);
    g_group[0].stream[0].venc_framerate = 50;  // above the capture rate
    run_pass([] { return pictures_of(0) >= 40; });
    EXPECT_TRUE(logged("group:3, stream:0, vi_framerate:50, venc_framerate:50"));
    std::vector<unsigned long long> pts;
    for (auto& c : of_channel(0))
        if (c.frame_type != 2) pts.push_back(c.pts);
    ASSERT_GE(pts.size(), 30u);
    // Two pictures per captured frame, half a frame time apart.
    EXPECT_NEAR(usual_step(of_channel(0)), 20000.0, 2500.0);
    g_group[0].vi_cap_interlaced = 0;
}

TEST_F(PipelineTest, RequestsAreServedDuringThePass) {
    configure(false);
    int level = get_log_level();
    set_log_level(LOG_DEBUG);
    // Once group 2 streams; the pass goes on for half a second of its
    // pictures after that.
    std::atomic<long> asked_at{-1};
    std::thread requester([&] {
        long seen = 0;
        while (asked_at < 0 && seen < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            seen = long(pictures_of(8));
        }
        if (asked_at >= 0) return;
        RequestResetGroup(2);
        RequestRestartVi(2);  // taken with the reset: dropped
        RequestRestartVi(1);
        asked_at = seen;
    });
    run_pass([&] {
        return asked_at >= 0 && long(pictures_of(8)) >= std::max(asked_at + 15, 30L) && pictures_of(4) >= 30 &&
               logged("group=1 RestartVi");
    });
    asked_at = 0;  // a pass that ended without it releases the requester
    requester.join();
    set_log_level(level);
    EXPECT_TRUE(logged("group=1 RestartVi"));
    EXPECT_FALSE(logged("group=2 RestartVi"));
    // Group 2's encoder was made again: a second stream starts with its
    // parameter sets within the first GOP after the rebuild.
    auto calls = of_channel(8);
    int parameter_sets = 0;
    for (auto& c : calls) parameter_sets += c.frame_type == 2;
    EXPECT_GE(parameter_sets, 3);
    EXPECT_GE(calls.size(), 30u);
    EXPECT_GE(of_channel(4).size(), 30u);  // group 1 kept encoding
}

TEST_F(PipelineTest, LiveBitRateAndGopChange) {
    configure(false);
    // After two GOPs of 10; the pass ends three key frames after the change.
    std::atomic<long> keys_at_change{-1};
    std::thread changer([&] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            if (keys_at_change >= 0) return;
            if (pictures_of(8) >= 22) break;
        }
        stream_par& st = g_group[2].stream[0];
        st.venc_gop = 5;
        st.venc_bitrate = 600;
        EXPECT_EQ(ReSetEncChnAttr(2, 0, g_group[2], st), 0);
        ot_venc_chn_attr attr;  // group 2, stream 0: encoder channel 4
        ASSERT_EQ(ss_mpi_venc_get_chn_attr(4, &attr), 0);
        EXPECT_EQ(attr.rc_attr.h264_cbr.bit_rate, 600u);
        EXPECT_EQ(attr.rc_attr.h264_cbr.gop, 5u);
        std::lock_guard<std::mutex> lock(g_calls_mutex);
        keys_at_change = long(pictures_of(8, true));
    });
    run_pass([&] { return keys_at_change >= 0 && long(pictures_of(8, true)) >= keys_at_change + 3; });
    keys_at_change = 0;  // a pass that ended without it releases the changer
    changer.join();
    // The channel is gone after the pass; the spacing shows the new GOP.
    auto calls = of_channel(8);
    std::vector<int> gaps;
    int pictures = 0, last_key = -1;
    for (auto& c : calls) {
        if (c.frame_type == 2) continue;
        if (c.frame_type == 1) {
            if (last_key >= 0) gaps.push_back(pictures - last_key);
            last_key = pictures;
        }
        ++pictures;
    }
    ASSERT_GE(gaps.size(), 3u);
    EXPECT_EQ(gaps.front(), 10);
    EXPECT_EQ(gaps.back(), 5);
}

} // namespace
