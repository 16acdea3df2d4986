// The stream pump against a scripted fake platform: what reaches the
// junction for each pack sequence, the channel renumbering, the requests
// served between waits, and the failures with their log lines.
#include "ssxxx_get_stream.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "log.h"
#include "ssxxx_venc.h"

namespace {

// One pack holds one unit of a frame. The type is the codec's own unit code, so the same number
// can mean different things on an H.264 and an H.265 channel.
struct fake_pack {
    std::vector<uint8_t> bytes;
    int type;
    uint64_t pts;
};
using fake_frame = std::vector<fake_pack>;

// The descriptor is an eventfd whose count stands for the frames waiting in the deque. queue()
// raises both, and the fake calls lower them. If a frame left the deque without lowering the
// count, the pump would be woken for a frame that is not there.
struct fake_channel {
    bool exists = false;
    int payload = 0;
    int fd = -1;
    std::deque<fake_frame> frames;
};

struct pushed {
    int channel;
    int payload;
    std::vector<uint8_t> bytes;
    int frame_type;
    unsigned long long pts;
};

struct fake_platform {
    fake_channel venc[16];
    fake_channel aenc[16];
    std::vector<pushed> video, audio;
    std::vector<std::string> errors;
    std::vector<std::string> calls;
    // Zero means success; another value is handed to the pump unchanged as the result of the
    // matching call.
    td_s32 query_error = 0, get_error = 0, release_error = 0, venc_fd_error = 0;
    bool reset_request[4] = {}, restart_request[4] = {};
    int get_fd_rounds = 0;
    int* run = nullptr;
};
// The fake operations are lambdas without captures, so they reach the running test's data through
// this pointer. The fixture sets it before installing them and clears it after removing them.
fake_platform* g_fake = nullptr;

// Builds a start code, the header byte and filler. The filler has no zero bytes, so it cannot look
// like another start code. nal(0x67, 10) is 15 bytes long.
std::vector<uint8_t> nal(uint8_t header, size_t payload_bytes) {
    std::vector<uint8_t> v = {0, 0, 0, 1, header};
    v.resize(5 + payload_bytes, 0xAB);
    return v;
}

void queue(fake_channel& c, fake_frame f) {
    // The frame goes in before the descriptor is signalled, so whoever wakes up finds it there.
    c.frames.push_back(std::move(f));
    uint64_t one = 1;
    ASSERT_EQ(write(c.fd, &one, sizeof one), (ssize_t)sizeof one);
}

// In semaphore mode a read lowers the count by one, so the descriptor stays readable while more
// frames wait. The read doesn't block, so a count of zero does no harm.
void take_ready(fake_channel& c) {
    uint64_t v;
    (void)!read(c.fd, &v, sizeof v);
}

ssxxx_pump_ops fake_ops() {
    ssxxx_pump_ops o = ssxxx_pump_default_ops();
    o.venc_get_chn_attr = [](ot_venc_chn chn, ot_venc_chn_attr* attr) -> td_s32 {
        // Channels that a test has not set up answer with this error, and the pump passes over
        // them: tests with a single encoder still get 0 back from it.
        if (!g_fake->venc[chn].exists) return OT_DEF_ERR(OT_ID_VENC, OT_ERRNO_UNEXIST);
        memset(attr, 0, sizeof *attr);
        attr->venc_attr.type = g_fake->venc[chn].payload;
        return 0;
    };
    o.venc_get_fd = [](ot_venc_chn chn) -> td_s32 {
        // Counting on one channel gives one count for each time the descriptors are read. A test
        // that checks the count must therefore set up channel 15.
        if (chn == 15) ++g_fake->get_fd_rounds;
        return g_fake->venc_fd_error ? g_fake->venc_fd_error : g_fake->venc[chn].fd;
    };
    o.aenc_get_fd = [](ot_aenc_chn chn) -> td_s32 { return g_fake->aenc[chn].exists ? g_fake->aenc[chn].fd : -1; };
    o.venc_query_status = [](ot_venc_chn chn, ot_venc_chn_status* st) -> td_s32 {
        if (g_fake->query_error) {
            // The signal is used up even though the call fails. Otherwise the descriptor would
            // stay readable and the pump would not reach its time-out. The frame itself stays in
            // the deque.
            take_ready(g_fake->venc[chn]);
            return g_fake->query_error;
        }
        memset(st, 0, sizeof *st);
        auto& q = g_fake->venc[chn].frames;
        st->cur_packs = q.empty() ? 0 : (td_u32)q.front().size();
        // A frame without packs is used up here, since the pump is told of zero packs and has
        // nothing to fetch. Left in place, it would keep the descriptor readable.
        if (q.size() == 1 && q.front().empty()) {
            q.pop_front();
            take_ready(g_fake->venc[chn]);
            st->cur_packs = 0;
        }
        return 0;
    };
    o.venc_get_stream = [](ot_venc_chn chn, ot_venc_stream* s, td_s32 timeout_ms) -> td_s32 {
        EXPECT_EQ(timeout_ms, 1);
        fake_channel& c = g_fake->venc[chn];
        if (g_fake->get_error) {
            c.frames.pop_front();
            take_ready(c);
            return g_fake->get_error;
        }
        // The pack addresses handed out point into this storage, so it has to outlive the call. A
        // frame's bytes stay valid until the next fetch on the same channel.
        static fake_frame current[16];
        current[chn] = std::move(c.frames.front());
        c.frames.pop_front();
        take_ready(c);
        // pack_cnt comes in as the room the caller has and goes out as the number of packs filled
        // in.
        EXPECT_GE(s->pack_cnt, current[chn].size());
        s->pack_cnt = (td_u32)current[chn].size();
        for (size_t i = 0; i < current[chn].size(); ++i) {
            fake_pack& p = current[chn][i];
            memset(&s->pack[i], 0, sizeof s->pack[i]);
            s->pack[i].addr = p.bytes.data();
            s->pack[i].len = (td_u32)p.bytes.size();
            s->pack[i].pts = p.pts;
            // Codes of H.265 and MJPEG packs are written through this member too.
            s->pack[i].data_type.h264_type = (ot_venc_h264_nalu_type)p.type;
        }
        return 0;
    };
    o.venc_release_stream = [](ot_venc_chn, const ot_venc_stream*) -> td_s32 { return g_fake->release_error; };
    o.aenc_get_stream = [](ot_aenc_chn chn, ot_audio_stream* s, td_s32 timeout_ms) -> td_s32 {
        EXPECT_EQ(timeout_ms, 0);
        fake_channel& c = g_fake->aenc[chn];
        // Static for the same reason as the video packs: the caller reads the bytes after the call
        // has returned. Audio uses just the first pack of a frame.
        static std::vector<uint8_t> bytes[16];
        bytes[chn] = c.frames.front().front().bytes;
        s->stream = bytes[chn].data();
        s->len = (td_u32)bytes[chn].size();
        s->time_stamp = c.frames.front().front().pts;
        c.frames.pop_front();
        take_ready(c);
        return 0;
    };
    o.aenc_release_stream = [](ot_aenc_chn, const ot_audio_stream*) -> td_s32 { return 0; };
    o.push_video = [](int channel, int payload, unsigned char* data, unsigned len, int frame_type,
                      unsigned long long pts) {
        // The bytes are copied, so the checks after the run don't depend on the pump's buffer.
        g_fake->video.push_back({channel, payload, std::vector<uint8_t>(data, data + len), frame_type, pts});
    };
    o.push_audio = [](int channel, unsigned char* data, unsigned len, unsigned long long pts) {
        g_fake->audio.push_back({channel, 50, std::vector<uint8_t>(data, data + len), 0, pts});
        return 0;
    };
    // Reading a request also clears it, so it is served once; the restart request below works the
    // same way.
    o.clear_reset_group = [](int g) {
        bool r = g_fake->reset_request[g];
        g_fake->reset_request[g] = false;
        return r;
    };
    o.clear_restart_vi = [](int g) {
        bool r = g_fake->restart_request[g];
        g_fake->restart_request[g] = false;
        return r;
    };
    o.restart_group = [](int g) {
        g_fake->calls.push_back("RestartGroup " + std::to_string(g));
        return 0;
    };
    o.restart_vi = [](int g) { g_fake->calls.push_back("RestartVi " + std::to_string(g)); };
    // This is the quiet time that ends a run, so a test that waits for the time-out takes at least
    // this long.
    o.wait_ms = 150;
    return o;
}

class StreamPumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g_fake = &fake;
        for (auto& c : fake.venc) c.fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE);
        for (auto& c : fake.aenc) c.fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE);
        // The operations are global to the program, so TearDown has to put the default ones back
        // for whatever runs next.
        ssxxx_pump_ops_get() = fake_ops();
        set_log_sink([](int level, const char*, const char* line) {
            // Lines of level 3 or below are kept, and the time-out message is among them.
            if (level <= 3 && g_fake) g_fake->errors.push_back(line);
        });
    }
    void TearDown() override {
        // The log sink and the fake operations go first, because the operations use g_fake without
        // checking it for null.
        set_log_sink(nullptr);
        ssxxx_pump_ops_get() = ssxxx_pump_default_ops();
        for (auto& c : fake.venc) close(c.fd);
        for (auto& c : fake.aenc) close(c.fd);
        g_fake = nullptr;
    }
    // Runs the pump until it has been quiet for wait_ms (its time-out).
    int run_pump() {
        int run = 0;
        return ssxxx_comm_venc_get_stream_proc(&run);
    }
    bool logged(const std::string& text) {
        for (auto& l : fake.errors)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    fake_platform fake;
};

std::vector<uint8_t> concat(std::initializer_list<const std::vector<uint8_t>*> parts) {
    std::vector<uint8_t> v;
    for (auto* p : parts) v.insert(v.end(), p->begin(), p->end());
    return v;
}

TEST_F(StreamPumpTest, H264KeyFrameGoesOutAsParameterSetsThenWholeUnit) {
    // The whole record is replaced, so the descriptor opened in SetUp is passed along; without it
    // the pump could not be woken and TearDown could not close it.
    fake.venc[0] = {true, OT_PT_H264, fake.venc[0].fd, {}};
    auto sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 300), p = nal(0x41, 50);
    queue(fake.venc[0], {{sps, 7, 1000}, {pps, 8, 1001}, {idr, 5, 1002}});
    queue(fake.venc[0], {{p, 1, 34336}});

    EXPECT_EQ(run_pump(), 0);
    // Two frames give three pushes. The parameter sets go out once alone, 15 + 9 = 24 bytes, and
    // again inside the key frame of 329 bytes. Each push carries the time of its last pack, 1001
    // and then 1002.
    ASSERT_EQ(fake.video.size(), 3u);
    EXPECT_EQ(fake.video[0].channel, 12);  // encoder channel 0 is group 3, stream 0
    EXPECT_EQ(fake.video[0].frame_type, 2);
    EXPECT_EQ(fake.video[0].bytes, concat({&sps, &pps}));
    EXPECT_EQ(fake.video[0].pts, 1001u);
    EXPECT_EQ(fake.video[1].frame_type, 1);
    EXPECT_EQ(fake.video[1].bytes, concat({&sps, &pps, &idr}));
    EXPECT_EQ(fake.video[1].pts, 1002u);
    EXPECT_EQ(fake.video[2].frame_type, 0);
    EXPECT_EQ(fake.video[2].bytes, p);
    EXPECT_EQ(fake.video[2].pts, 34336u);
    EXPECT_TRUE(logged("get venc stream time out, exit thread"));
}

TEST_F(StreamPumpTest, H265SplitsAfterThePictureParameterSet) {
    fake.venc[6] = {true, OT_PT_H265, fake.venc[6].fd, {}};
    auto vps = nal(0x40, 8), sps = nal(0x42, 20), pps = nal(0x44, 6), idr = nal(0x26, 200);
    // An H.264 PPS code (8) means nothing in H.265: no split before type 34.
    queue(fake.venc[6], {{vps, 32, 5}, {sps, 33, 6}, {pps, 34, 7}, {idr, 19, 8}});
    queue(fake.venc[6], {{nal(0x02, 40), 8, 9}});

    run_pump();
    ASSERT_EQ(fake.video.size(), 3u);
    EXPECT_EQ(fake.video[0].channel, 10);  // channel 6: group 2, stream 2
    EXPECT_EQ(fake.video[0].payload, OT_PT_H265);
    EXPECT_EQ(fake.video[0].frame_type, 2);
    EXPECT_EQ(fake.video[0].bytes, concat({&vps, &sps, &pps}));
    EXPECT_EQ(fake.video[1].frame_type, 1);
    EXPECT_EQ(fake.video[1].bytes.size(), vps.size() + sps.size() + pps.size() + idr.size());
    EXPECT_EQ(fake.video[2].frame_type, 0);
}

TEST_F(StreamPumpTest, MjpegIsOnePictureOfType10) {
    fake.venc[15] = {true, OT_PT_MJPEG, fake.venc[15].fd, {}};
    std::vector<uint8_t> a(100, 1), b(50, 2);
    // Code 5 marks a key picture in H.264 but has no such effect here: both packs are joined into
    // one push of 150 bytes with the later time, 78.
    queue(fake.venc[15], {{a, 5, 77}, {b, 5, 78}});
    run_pump();
    ASSERT_EQ(fake.video.size(), 1u);
    EXPECT_EQ(fake.video[0].channel, 3);
    EXPECT_EQ(fake.video[0].frame_type, 10);
    EXPECT_EQ(fake.video[0].bytes.size(), 150u);
    EXPECT_EQ(fake.video[0].pts, 78u);
}

TEST_F(StreamPumpTest, ChannelNumbering) {
    // Groups run backwards while the streams within a group keep their order: channel 6 is group 3
    // - 6 / 4 = 2, stream 6 % 4 = 2, so its id is 2 * 4 + 2 = 10.
    const int expected_video[16] = {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3};
    for (int e = 0; e < 16; ++e) EXPECT_EQ(ssxxx_venc_channel_id(e), expected_video[e]) << e;
    const int other[16] = {6, 7, 4, 5, 2, 3, 0, 1, 10, 11, 14, 15, 8, 9, 12, 13};
    const int fpga[16] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 8, 9, 12, 13, 14, 15};
    for (int a = 0; a < 16; ++a) {
        EXPECT_EQ(ssxxx_audio_channel_id(a, false), other[a]) << a;
        EXPECT_EQ(ssxxx_audio_channel_id(a, true), fpga[a]) << a;
    }
    // Sixteen is the first number past the table and gives -1.
    EXPECT_EQ(ssxxx_audio_channel_id(16, false), -1);
}

TEST_F(StreamPumpTest, AudioFramesCarryTheirChannelIdAndTimestamp) {
    fake.aenc[10].exists = true;  // the only audio channel with a descriptor
    fake.venc[0] = {true, OT_PT_H264, fake.venc[0].fd, {}};
    queue(fake.aenc[10], {{std::vector<uint8_t>(2048, 3), 0, 123456}});
    queue(fake.aenc[10], {{std::vector<uint8_t>(2048, 4), 0, 144789}});
    EXPECT_EQ(run_pump(), 0);
    ASSERT_EQ(fake.audio.size(), 2u);
    EXPECT_EQ(fake.audio[0].channel, 14);
    EXPECT_EQ(fake.audio[0].pts, 123456u);
    EXPECT_EQ(fake.audio[1].bytes, std::vector<uint8_t>(2048, 4));
    // The fifteen audio channels without a descriptor are passed over without an error line.
    EXPECT_FALSE(logged("ss_mpi_aenc_get_fd failed"));
}

// The board's kind is read when a pass starts, not for every frame: a flag
// file that appears meanwhile changes the ids from the next pass on.
TEST_F(StreamPumpTest, BoardKindIsReadOncePerPass) {
    // Static, so that the lambda below can use it without a capture.
    static const std::string flag = box_path("/box/fpga_version_flag");
    unlink(flag.c_str());
    fake.aenc[10].exists = true;
    fake.venc[0] = {true, OT_PT_H264, fake.venc[0].fd, {}};
    ssxxx_pump_ops_get().push_audio = [](int channel, unsigned char* data, unsigned len, unsigned long long pts) {
        g_fake->audio.push_back({channel, 50, std::vector<uint8_t>(data, data + len), 0, pts});
        write_text_file(flag, "1\n");
        // Just the first push queues another frame, which arrives while the same pass is running
        // and after the flag file has appeared. Without the condition the pump would feed itself
        // forever.
        if (g_fake->audio.size() == 1) queue(g_fake->aenc[10], {{std::vector<uint8_t>(64, 2), 0, 2}});
        return 0;
    };
    queue(fake.aenc[10], {{std::vector<uint8_t>(64, 1), 0, 1}});
    run_pump();
    queue(fake.aenc[10], {{std::vector<uint8_t>(64, 3), 0, 3}});
    run_pump();
    // Removed before the checks, because a failed ASSERT leaves the test at once and the file
    // would change the channel ids in later tests.
    unlink(flag.c_str());
    ASSERT_EQ(fake.audio.size(), 3u);
    EXPECT_EQ(fake.audio[0].channel, 14);
    EXPECT_EQ(fake.audio[1].channel, 14); // same pass: still the other board's id
    EXPECT_EQ(fake.audio[2].channel, 8);  // next pass: an FPGA board's
}

TEST_F(StreamPumpTest, FramesWithoutPacksPushNothing) {
    fake.venc[1] = {true, OT_PT_H264, fake.venc[1].fd, {}};
    // This queues one frame that has no packs, not nothing: the descriptor is signalled and the
    // pump does wake up.
    queue(fake.venc[1], {});
    run_pump();
    EXPECT_TRUE(fake.video.empty());
}

TEST_F(StreamPumpTest, PlatformFailuresDropTheFrameWithTheirLogLine) {
    struct failure {
        td_s32 fake_platform::*field;
        const char* text;
    };
    const failure cases[] = {
        {&fake_platform::query_error, "ss_mpi_venc_query_status chn[2] failed with 0xa0088012!"},
        {&fake_platform::get_error, "ss_mpi_venc_get_stream failed with 0xa0088012!"},
        {&fake_platform::release_error, "ss_mpi_venc_release_stream failed!"},
    };
    for (const failure& f : cases) {
        fake.errors.clear();
        fake.video.clear();
        // All three errors are cleared and one is set again, so a row tests a single failing call.
        fake.query_error = fake.get_error = fake.release_error = 0;
        fake.*(f.field) = (td_s32)0xa0088012;
        // The new record also drops the frame that a failed status query leaves in the deque; it
        // would otherwise be delivered in a later row.
        fake.venc[2] = {true, OT_PT_H264, fake.venc[2].fd, {}};
        queue(fake.venc[2], {{nal(0x41, 10), 1, 1}});
        EXPECT_EQ(run_pump(), 0) << f.text;
        EXPECT_TRUE(logged(f.text)) << f.text;
        // Only a failed release still delivers the frame it had read.
        EXPECT_EQ(fake.video.size(), f.field == &fake_platform::release_error ? 1u : 0u) << f.text;
    }
}

TEST_F(StreamPumpTest, EncoderDescriptorFailureEndsThePumpWithMinusOne) {
    fake.venc[4] = {true, OT_PT_H264, fake.venc[4].fd, {}};
    fake.venc_fd_error = (td_s32)0xa0088009;
    // Unlike a failure on a single frame, which still lets the pump return 0, this one ends it
    // with an error.
    EXPECT_EQ(run_pump(), -1);
    EXPECT_TRUE(logged("ss_mpi_venc_get_fd failed with 0xa0088009!"));
}

TEST_F(StreamPumpTest, ResetRequestRebuildsGroupAndDropsItsCaptureRestart) {
    fake.venc[15] = {true, OT_PT_H264, fake.venc[15].fd, {}};
    fake.reset_request[2] = true;
    fake.restart_request[2] = true;
    fake.restart_request[1] = true;
    queue(fake.venc[15], {{nal(0x41, 10), 1, 1}});
    run_pump();
    // Group 2 asked for both, but rebuilding the group replaces its capture restart. Group 1 asked
    // for the restart alone and gets it.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"RestartGroup 2", "RestartVi 1"}));
    EXPECT_EQ(fake.get_fd_rounds, 2);  // descriptors read again after the rebuild
}

TEST_F(StreamPumpTest, StopFromAnotherThreadEndsAQuietPassAtOnce) {
    // Far longer than the test allows, so a pass that ends within a second was ended by the stop
    // and not by the time-out.
    ssxxx_pump_ops_get().wait_ms = 5000;
    fake.venc[0] = {true, OT_PT_H264, fake.venc[0].fd, {}};
    StopGetStream();  // between passes: forgotten by the next pump
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        StopGetStream();
    });
    auto t0 = std::chrono::steady_clock::now();
    StartGetStream();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    // The lower bound shows that the early stop was forgotten, as the pass would otherwise end at
    // once. It is a little under 200 because the clock starts after the other thread does.
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 1000);
    EXPECT_FALSE(logged("get venc stream time out"));
}

} // namespace
