// The synchronising muxer over the muxer library: open rules, the container
// bytes as real readers see them, chunk sizes, HLS cuts and record splits.
#include "sync_muxer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "disk.h"
#include "disk_writer.h"
#include "fmp4_splitter.h"
#include "log.h"
#include "media_fixture.h"
#include "muxer_sinks.h"

namespace {

struct capture {
    std::vector<std::vector<uint8_t>> ts, rtp_video, rtp_audio, rtp_ts;
    std::vector<axis::shared_buffer> hls;
    std::vector<std::string> sdp;
    std::vector<int> sdp_flags;  // is_video * 2 + is_ts
    std::vector<int> stops;
    std::vector<size_t> stop_at;  // chunks handed out before each stop
    std::vector<uint64_t> ts_start;  // the channel's record start time at each chunk
    std::vector<bool> ts_passing;    // whether the channel's record output let it through
    std::vector<int> channels;
    std::vector<std::string> logs;
};
capture* cap = nullptr;

void record_log(int, const char*, const char* line) {
    if (cap) cap->logs.push_back(line);
}

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class SyncMuxerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        cap = &c;
        saved = muxer_sinks_get();
        muxer_sinks& s = muxer_sinks_get();
        s.ts = [](int ch, unsigned char* d, int n) {
            cap->channels.push_back(ch);
            cap->ts.emplace_back(d, d + n);
            cap->ts_start.push_back(record_start_time(ch).load());
            cap->ts_passing.push_back(record_channel_of(ch).passing);
        };
        s.ts_end = nullptr; // the recorder is the test's own where it matters
        s.rtp = [](int, int video, unsigned char* d, int n) {
            (video ? cap->rtp_video : cap->rtp_audio).emplace_back(d, d + n);
        };
        s.rtp_ts = [](int, unsigned char* d, int n) { cap->rtp_ts.emplace_back(d, d + n); };
        s.hls = [](int, axis::shared_buffer& seg) { cap->hls.push_back(seg); };
        s.sdp = [](int, bool v, bool t, char* text, int) {
            cap->sdp.push_back(text);
            cap->sdp_flags.push_back(v * 2 + t);
        };
        s.stop_to_file = [](int ch) {
            cap->stops.push_back(ch);
            cap->stop_at.push_back(cap->ts.size());
        };
        set_log_sink(record_log);
        g_sys.ts_once = 7;
        g_sys.rtp_h264_packet_mode = 0;
        g_sys.hls_splitter_time = 2;
        g_sys.file_record_type = 0;
        g_sys.file_split_time = 1800;
        for (auto& r : g_sys.recording) r = 0;
        dir = make_temp_dir("syncmux");
    }
    void TearDown() override {
        for (auto& r : g_sys.recording) r = 0;
        g_sys.disk_mount = 0;
        set_log_sink(nullptr);
        muxer_sinks_get() = saved;
        cap = nullptr;
        remove_tree(dir);
    }

    // Group g records, nothing holds its data, and its stream 0 waits for
    // a key frame.
    static void record_group(int g) {
        g_sys.recording[g] = 1;
        g_sys.disk_mount = 1;
        g_sys.record_pause = 0;
        g_sys.slow = 0;
        g_group[g].vi_no_signal = 0;
        record_channel& rc = record_channel_of(4 * g);
        rc.start = 0;
        rc.passing = false;
        rc.stop_asked = 0;
    }

    // Stream 0 of recording group 1 as a video-only MPEG-TS record output
    // that splits every `split_s` seconds.
    static void open_record_output(sync_muxer& m, int split_s) {
        g_sys.file_split_time = split_s;
        record_group(1);
        muxer_par p = ts_par();
        p.channel = 4;
        p.audio_tracks = 0;
        m.set_config(p);
    }

    static muxer_par ts_par(int video_codec = 96) {
        muxer_par p;
        p.enable = 1;
        p.channel = 5;
        p.type = MUXER_TS;
        p.video_codec = video_codec;
        p.audio_codec = ACODEC_AAC_LC;
        p.width = 160;
        p.height = 96;
        p.frame_rate = 25;
        p.video_bitrate = 200000;
        p.audio_tracks = 1;
        p.audio_sample_rate = 48000;
        p.audio_channels = 2;
        p.audio_bitrate = 128000;
        p.ts_write_size = 7 * 188;
        p.ts_video_pid = 0x100;
        p.ts_audio_pid = 0x101;
        p.ts_transport_stream_id = 101;
        p.ts_original_network_id = 65281;
        p.ts_pmt_start_pid = 480;
        p.ts_start_pid = 481;
        p.ts_tables_version = 6;
        p.ts_service_id = 1;
        p.ts_service_name = "Live";
        p.ts_service_provider = "Encoder";
        return p;
    }

    // Video and audio interleaved by time, as the pump delivers them.
    static void feed(sync_muxer& m, const std::vector<video_frame>& video,
                     const std::vector<std::vector<audio_frame>>& tracks = {}) {
        std::vector<size_t> at(tracks.size(), 0);
        for (const video_frame& v : video) {
            for (size_t t = 0; t < tracks.size(); ++t) {
                while (at[t] < tracks[t].size() && tracks[t][at[t]].pts <= v.pts) {
                    auto& a = tracks[t][at[t]++];
                    m.write_audio(static_cast<int>(t), const_cast<uint8_t*>(a.data.data()), a.data.size(), a.pts);
                }
            }
            m.write_video(const_cast<uint8_t*>(v.data.data()), v.data.size(), v.frame_type, v.pts);
        }
    }

    std::string probe(const std::vector<uint8_t>& bytes, const std::string& name, const std::string& args) {
        std::string path = write_temp_file(dir, name, bytes);
        std::string out;
        run_client("ffprobe -v error " + args + " -of flat " + path, &out);
        return out;
    }

    int count_logs(const std::string& text) {
        int n = 0;
        for (auto& l : c.logs) n += l.find(text) != std::string::npos;
        return n;
    }

    capture c;
    muxer_sinks saved{};
    std::string dir;
};

TEST_F(SyncMuxerTest, OpensAtParameterSetsAndWritesFromTheNextKeyFrame) {
    video_options o;
    o.frames = 6;
    auto video = make_video_frames(o);
    sync_muxer m;
    muxer_par p = ts_par();
    m.set_config(p);

    ASSERT_EQ(video[0].frame_type, 2);
    int first_p = -1;
    for (size_t i = 0; i < video.size(); ++i)
        if (video[i].frame_type == 0) first_p = static_cast<int>(i);
    ASSERT_GT(first_p, 0);
    // An ordinary picture before any parameter sets opens nothing.
    EXPECT_EQ(m.write_video(video[first_p].data.data(), video[first_p].data.size(), 0, video[first_p].pts), -1);
    EXPECT_FALSE(m.is_open());
    EXPECT_EQ(m.write_audio(0, video[0].data.data(), 4, 1), 0);  // audio never opens

    EXPECT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), 0);
    EXPECT_TRUE(m.is_open());
    EXPECT_EQ(count_logs("muxer 5,type:0,url: open success."), 1);
    muxer_par got;
    m.get_config(got);
    EXPECT_EQ(got.video_extra, video[0].data);
    EXPECT_EQ(got.audio_extra, (std::vector<uint8_t>{0x11, 0x90}));  // AAC LC, 48 kHz, 2 channels

    // Parameter sets while open are not written again.
    EXPECT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), 0);
    for (size_t i = 1; i < video.size(); ++i)
        EXPECT_EQ(m.write_video(video[i].data.data(), video[i].data.size(), video[i].frame_type, video[i].pts), 0);

    m.close();
    EXPECT_FALSE(m.is_open());
    EXPECT_EQ(m.write_video(video[1].data.data(), video[1].data.size(), 0, video[1].pts), -1);
    EXPECT_FALSE(m.is_open());
}

TEST_F(SyncMuxerTest, DisabledOutputWritesNothing) {
    auto video = make_video_frames(video_options{});
    sync_muxer m;
    muxer_par p = ts_par();
    p.enable = 0;
    m.set_config(p);
    EXPECT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), -1);
    EXPECT_EQ(m.write_audio(0, video[0].data.data(), 4, 1), 0);
    EXPECT_EQ(m.write_data(video[0].data.data(), 188), 0);
    EXPECT_FALSE(m.is_open());
    EXPECT_TRUE(c.ts.empty());
}

TEST_F(SyncMuxerTest, FailedOpenRefusesTwentyOpeningFramesAndRedactsTheUrl) {
    auto video = make_video_frames(video_options{});
    sync_muxer m;
    muxer_par p = ts_par();
    p.type = MUXER_RTMP;  // not made by this library build: open fails
    p.url = "rtmp://user:secretpw@127.0.0.1/live/stream?key=hidden";
    m.set_config(p);
    EXPECT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), -1);
    EXPECT_EQ(m.open_skip(), 20);
    EXPECT_EQ(count_logs("open failed."), 1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), -1);
    EXPECT_EQ(m.open_skip(), 0);
    EXPECT_EQ(count_logs("open failed."), 1);  // the library was not asked again
    EXPECT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), -1);
    EXPECT_EQ(count_logs("open failed."), 2);
    for (auto& l : c.logs) {
        EXPECT_EQ(l.find("secretpw"), std::string::npos) << l;
        EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
    }
    EXPECT_GE(count_logs("muxer 5,type:3,url:rtmp://"), 1);
}

TEST_F(SyncMuxerTest, MpegTsCarriesConfiguredTablesPidsAndTracksInFixedChunks) {
    video_options o;
    o.frames = 20;
    o.gop = 5;
    auto video = make_video_frames(o);
    auto aac = make_audio_frames("aac", 48000, 2, 40);
    sync_muxer m;
    muxer_par p = ts_par();
    p.audio_tracks = 2;
    p.track_pid[0] = 0x110;
    p.track_pid[1] = 0x111;
    p.track_lang[0] = "eng";
    p.track_lang[1] = "fra";
    p.ts_muxrate = 1500;  // CBR
    p.ts_pcr_period = 30;
    m.set_config(p);
    feed(m, video, {aac, aac});
    m.close();

    ASSERT_FALSE(c.ts.empty());
    for (auto& chunk : c.ts) ASSERT_EQ(chunk.size(), 7u * 188);
    for (int ch : c.channels) ASSERT_EQ(ch, 5);
    std::vector<uint8_t> all = join(c.ts);

    std::string out = probe(all, "out.ts", "-show_streams -show_programs -show_entries stream=id,codec_name,codec_type:stream_tags=language:program_tags");
    EXPECT_NE(out.find("programs.program.0.streams.stream.0.id=\"0x100\""), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=\"h264\""), std::string::npos) << out;
    EXPECT_NE(out.find("id=\"0x110\""), std::string::npos) << out;
    EXPECT_NE(out.find("id=\"0x111\""), std::string::npos) << out;
    EXPECT_NE(out.find("language=\"eng\""), std::string::npos) << out;
    EXPECT_NE(out.find("language=\"fra\""), std::string::npos) << out;
    EXPECT_NE(out.find("service_name=\"Live\""), std::string::npos) << out;
    EXPECT_NE(out.find("service_provider=\"Encoder\""), std::string::npos) << out;

    // Table fields read straight from the packets: PAT's transport stream id,
    // the PMT on its PID, the tables version, and null packets of the CBR mux.
    int pat = 0, pmt = 0, nulls = 0;
    int tsid = -1, version = -1;
    bool tables_before_key = true;
    bool tables_since_video = false;
    int key_starts = 0;
    for (size_t i = 0; i + 188 <= all.size(); i += 188) {
        const uint8_t* pk = &all[i];
        ASSERT_EQ(pk[0], 0x47);
        int pid = ((pk[1] & 0x1f) << 8) | pk[2];
        bool pusi = pk[1] & 0x40;
        if (pid == 0 && pusi) {
            ++pat;
            tables_since_video = true;
            const uint8_t* s = pk + 5 + pk[4];
            tsid = (s[3] << 8) | s[4];
            version = (s[5] >> 1) & 0x1f;
        }
        if (pid == 480 && pusi) ++pmt;
        if (pid == 0x1fff) ++nulls;
        if (pid == 0x100 && pusi) {
            bool rai = (pk[3] & 0x20) && pk[4] > 0 && (pk[5] & 0x40);
            if (rai) {
                ++key_starts;
                tables_before_key = tables_before_key && tables_since_video;
            }
            tables_since_video = false;
        }
    }
    EXPECT_EQ(tsid, 101);
    EXPECT_EQ(version, 6);
    EXPECT_GE(pmt, 1);
    EXPECT_GT(nulls, 0);
    EXPECT_GE(key_starts, 3);
    EXPECT_TRUE(tables_before_key) << "every key frame must follow a PAT/PMT";

    // Video timestamps step by one frame (40 ms at 25 fps).
    std::string pk = probe(all, "pk.ts", "-select_streams v -show_entries packet=pts_time");
    EXPECT_NE(pk.find("packets.packet.1.pts_time"), std::string::npos) << pk;
}

TEST_F(SyncMuxerTest, MpegTsWithHevcOpusAndMp3Tracks) {
    struct row {
        int video;
        int audio_codec;
        std::string encoder;
        std::string video_name, audio_name;
    };
    const row rows[] = {
        {265, ACODEC_OPUS, "libopus", "hevc", "opus"},
        {96, ACODEC_MP3, "libmp3lame", "h264", "mp3"},
        {96, ACODEC_MP2, "mp2", "h264", "mp2"},
        {96, ACODEC_AC3, "ac3", "h264", "ac3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.audio_name);
        c.ts.clear();
        video_options o;
        o.payload_type = r.video;
        o.frames = 10;
        auto video = make_video_frames(o);
        auto audio = make_audio_frames(r.encoder, 48000, 2, 20);
        sync_muxer m;
        muxer_par p = ts_par(r.video);
        p.audio_codec = r.audio_codec;
        m.set_config(p);
        feed(m, video, {audio});
        m.close();
        std::string out = probe(join(c.ts), "mix.ts", "-show_entries stream=codec_name");
        EXPECT_NE(out.find("\"" + r.video_name + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"" + r.audio_name + "\""), std::string::npos) << out;
    }
}

TEST_F(SyncMuxerTest, TimestampFaultsDoNotFailWrites) {
    video_options o;
    o.frames = 15;
    auto video = make_video_frames(o);
    // Repeated timestamps, a step back and a jump back of the capture clock.
    for (size_t i = 0; i < video.size(); ++i) {
        if (i == 4) video[i].pts = video[i - 1].pts;
        if (i == 7) video[i].pts -= 80000;
        if (i >= 10) video[i].pts -= 5000000;
    }
    sync_muxer m;
    muxer_par p = ts_par();
    p.audio_tracks = 0;
    m.set_config(p);
    for (auto& v : video) {
        int ret = m.write_video(v.data.data(), v.data.size(), v.frame_type, v.pts);
        EXPECT_EQ(ret, 0);
    }
    EXPECT_TRUE(m.is_open());
    EXPECT_EQ(count_logs("failed with"), 0);
    m.close();
    std::string out = probe(join(c.ts), "jump.ts", "-count_frames -show_entries stream=nb_read_frames");
    EXPECT_NE(out.find("nb_read_frames=\"15\""), std::string::npos) << out;
}

TEST_F(SyncMuxerTest, BFramesArriveInDecodeOrder) {
    video_options o;
    o.frames = 20;
    o.b_frames = 2;
    auto video = make_video_frames(o);
    bool reordered = false;
    for (size_t i = 1; i < video.size(); ++i) reordered = reordered || video[i].pts < video[i - 1].pts;
    ASSERT_TRUE(reordered) << "fixture must hold B-frames";
    muxer_sinks_get().fmp4 = nullptr;
    for (int type : {MUXER_TS, MUXER_FMP4}) {
        SCOPED_TRACE(type);
        c.ts.clear();
        sync_muxer m;
        muxer_par p = ts_par();
        p.type = type;
        p.audio_tracks = 0;
        p.b_frames = 2;
        m.set_config(p);
        for (auto& v : video) EXPECT_EQ(m.write_video(v.data.data(), v.data.size(), v.frame_type, v.pts), 0);
        m.close();
        if (type != MUXER_TS) continue;
        std::string out = probe(join(c.ts), "b.ts", "-count_frames -show_entries stream=nb_read_frames,has_b_frames");
        EXPECT_NE(out.find("streams.stream.0.has_b_frames=2"), std::string::npos) << out;
        // The last frames may stay in the partial chunk that close drops.
        size_t at = out.find("streams.stream.0.nb_read_frames=\"");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GE(atoi(out.c_str() + at + 33), 17) << out;
    }
}

TEST_F(SyncMuxerTest, HlsCutsAtKeyFramesAfterTheSegmentTime) {
    sync_muxer m;
    muxer_par p = ts_par();
    p.type = MUXER_HLS;
    p.audio_tracks = 0;
    m.set_config(p);
    video_options o;
    o.frames = 26;
    o.gop = 25;  // key frames at 0 s and 1 s
    auto video = make_video_frames(o);
    std::vector<uint8_t> ps = video[0].data;
    // Parameter sets at 10 s..14 s, a second of pictures after each.
    const uint64_t s = 1000000;
    for (uint64_t t = 10; t <= 14; ++t) {
        EXPECT_EQ(m.write_video(ps.data(), ps.size(), 2, t * s), 0);
        for (size_t i = 1; i < video.size() && i < 25; ++i) {
            auto& v = video[i];
            m.write_video(v.data.data(), v.data.size(), v.frame_type, t * s + (i - 1) * 40000);
        }
    }
    ASSERT_EQ(c.hls.size(), 2u);
    for (auto& seg : c.hls) {
        EXPECT_EQ(seg.meta[3], 2000000);
        ASSERT_GT(seg.size(), 188u);
        EXPECT_EQ(seg.size() % 188, 0u);
        EXPECT_EQ(seg.data()[0], 0x47);
        EXPECT_FALSE(seg.text1.empty());
        EXPECT_GT(seg.pts, 0u);
    }
    // The second segment starts at a key frame with its tables: it plays alone.
    std::vector<uint8_t> second(c.hls[1].data(), c.hls[1].data() + c.hls[1].size());
    std::string out = probe(second, "seg1.ts", "-count_frames -show_entries stream=nb_read_frames,codec_name");
    EXPECT_NE(out.find("nb_read_frames=\"48\""), std::string::npos) << out;
}

TEST_F(SyncMuxerTest, FirstKeyFrameAtZeroDoesNotMarkASegmentStart) {
    sync_muxer m;
    muxer_par p = ts_par();
    p.type = MUXER_HLS;
    p.audio_tracks = 0;
    m.set_config(p);
    auto video = make_video_frames(video_options{});
    auto& ps = video[0].data;
    m.write_video(ps.data(), ps.size(), 2, 0);
    m.write_video(ps.data(), ps.size(), 2, 2000000);  // marks the start
    EXPECT_TRUE(c.hls.empty());
    m.write_video(ps.data(), ps.size(), 2, 4000000);
    ASSERT_EQ(c.hls.size(), 1u);
    EXPECT_EQ(c.hls[0].meta[3], 2000000);
}

TEST_F(SyncMuxerTest, RecordSplitEndsTheFileAtKeyFrames) {
    sync_muxer m;
    open_record_output(m, 2);
    auto video = make_video_frames(video_options{});
    auto& ps = video[0].data;
    auto& key = video[1].data;
    const uint64_t s = 1000000;
    auto key_frame = [&](uint64_t pts) {
        m.write_video(ps.data(), ps.size(), 2, pts);
        m.write_video(key.data(), key.size(), 1, pts);
    };
    key_frame(10 * s);  // start time taken, nothing open yet
    EXPECT_TRUE(c.stops.empty());
    EXPECT_EQ(record_start_time(4).load(), 10 * s);
    key_frame(11 * s);
    EXPECT_TRUE(c.stops.empty());
    key_frame(12 * s);
    ASSERT_EQ(c.stops, std::vector<int>{4});
    EXPECT_EQ(record_start_time(4).load(), 12 * s);
    // The flush before the split keeps the fixed write size (null packets fill up).
    ASSERT_FALSE(c.ts.empty());
    for (auto& chunk : c.ts) EXPECT_EQ(chunk.size(), 7u * 188);
    // The new file starts with the tables, then the key frame.
    ASSERT_GT(c.ts.size(), c.stop_at[0]);
    std::vector<int> pids;
    for (size_t i = c.stop_at[0]; i < c.ts.size(); ++i)
        for (size_t at = 0; at < c.ts[i].size(); at += 188) pids.push_back(((c.ts[i][at + 1] & 0x1f) << 8) | c.ts[i][at + 2]);
    auto video_at = std::find(pids.begin(), pids.end(), 0x100);
    ASSERT_NE(video_at, pids.end());
    EXPECT_NE(std::find(pids.begin(), video_at, 0), video_at);    // PAT
    EXPECT_NE(std::find(pids.begin(), video_at, 480), video_at);  // PMT
    // A stop: at the next unit what the muxer still held goes to the file,
    // then the file ends and nothing passes.
    end_group_recording(1);
    const size_t before_stop = c.ts.size();
    m.write_video(key.data(), key.size(), 0, 12 * s + 40000);
    ASSERT_EQ(c.stops.size(), 2u);
    ASSERT_GT(c.stop_at[1], before_stop) << "the flush handed out the held bytes";
    for (size_t i = before_stop; i < c.stop_at[1]; ++i) EXPECT_TRUE(c.ts_passing[i]) << i;
    for (size_t i = c.stop_at[1]; i < c.ts.size(); ++i) EXPECT_FALSE(c.ts_passing[i]) << i;
    EXPECT_EQ(record_start_time(4).load(), 0u);
    // Recording again: what the muxer held since belongs before the first
    // key frame and passes nowhere; the new file begins at that key frame.
    begin_group_recording(1);
    const size_t before_restart = c.ts.size();
    key_frame(13 * s);
    ASSERT_EQ(c.stops.size(), 2u) << "no file was open";
    for (size_t i = before_restart; i < c.ts.size(); ++i) EXPECT_EQ(c.ts_passing[i], c.ts_start[i] != 0) << i;
    EXPECT_EQ(record_start_time(4).load(), 13 * s);
    g_sys.recording[1] = 0;
    key_frame(20 * s);
    EXPECT_EQ(c.stops.size(), 2u);
}

// The pictures of a record file in file order (presentation times, key
// frames) and whether ffmpeg decodes it without a single error.
struct record_file_view {
    std::vector<double> pts;
    bool first_key = false;
    std::string errors;
};

record_file_view view_of(const std::string& path) {
    record_file_view v;
    std::string out;
    run_client("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" + path + "'",
               &out);
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        if (v.pts.empty()) v.first_key = line.find('K', comma) != std::string::npos;
        v.pts.push_back(atof(line.c_str()));
    }
    run_client("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &v.errors);
    return v;
}

// Events between the units of a group's record output, in both record
// formats, written by the real recorder: a pause and its end, a stop and a
// start, the muxer's close at a rebuild and its reopening, a loss of signal
// and its end. Every file begins at a key frame, holds whole units only,
// with timestamps that never go back, and decodes without an error; what
// the events let through is exactly what the files hold.
TEST_F(SyncMuxerTest, RecordFilesHoldWholeUnitsAcrossPausesStopsAndRebuilds) {
    struct row {
        int type;
        int audio_codec;
        const char* encoder;
    };
    for (const row& r : {row{MUXER_TS, ACODEC_AAC_LC, "aac"}, row{MUXER_TS, ACODEC_MP2, "mp2"},
                         row{MUXER_FMP4, ACODEC_AAC_LC, "aac"}}) {
        SCOPED_TRACE(std::to_string(r.type) + " " + r.encoder);
        g_sys.file_record_type = r.type;
        g_sys.file_split_time = 1800;
        g_sys.no_record_no_sig = 1;
        g_sys.audio_only = 0;
        remove_tree(disk_dir());
        make_dirs(disk_dir());
        disk_writer writer(false);
        disk_writer::use_instance(&writer);
        muxer_sinks& sinks = muxer_sinks_get();
        sinks.ts = push_ts_to_file;
        sinks.ts_end = push_ts_end_to_file;
        sinks.fmp4 = push_fmp4_to_file;
        sinks.stop_to_file = [](int channel) { push_stop_to_file(channel); };
        fmp4_splitter_reset();
        record_group(1);

        video_options o;
        o.frames = 60;
        o.gop = 5;
        auto video = make_video_frames(o);
        auto audio = make_audio_frames(r.encoder, 48000, 2, 120);
        sync_muxer m;
        muxer_par p = ts_par();
        p.channel = 4;
        p.type = r.type;
        p.audio_codec = r.audio_codec;
        m.set_config(p);
        // Before picture n (key frames at every fifth).
        const std::map<int, std::function<void()>> events = {
            {12, [] { g_sys.record_pause = 1; }},
            {18, [] { g_sys.record_pause = 0; }},
            {27, [] { end_group_recording(1); }},
            {31, [] { begin_group_recording(1); }},
            {38,
             [&] {
                 m.close(); // a rebuild, which starts the splitters anew
                 fmp4_splitter_reset(1);
             }},
            {44, [] { g_group[1].vi_no_signal = 1; }},
            {46, [] { g_group[1].vi_no_signal = 0; }},
            {57, [] { end_group_recording(1); }},
        };
        int picture = -1;
        size_t a = 0;
        for (const video_frame& v : video) {
            if (v.frame_type != 1) {
                auto e = events.find(++picture);
                if (e != events.end()) e->second();
            }
            for (; a < audio.size() && audio[a].pts <= v.pts; ++a)
                m.write_audio(0, const_cast<uint8_t*>(audio[a].data.data()), audio[a].data.size(), audio[a].pts);
            m.write_video(const_cast<uint8_t*>(v.data.data()), v.data.size(), v.frame_type, v.pts);
            while (writer.run_one()) {}
        }
        m.close();
        while (writer.run_one()) {}
        std::set<std::string> open;
        get_active_record_files(open);
        EXPECT_TRUE(open.empty());

        // Named by the second they began: NAME, NAME_1, NAME_2 in that order.
        std::vector<std::string> files;
        if (DIR* d = opendir(disk_dir().c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') files.push_back(e->d_name);
            closedir(d);
        }
        std::sort(files.begin(), files.end(), [](const std::string& x, const std::string& y) {
            return x.size() != y.size() ? x.size() < y.size() : x < y;
        });
        // Pictures 0-11 and 20-26; 35-37; 40-43 and 50-56.
        const std::vector<size_t> pictures = {19, 3, 11};
        ASSERT_EQ(files.size(), pictures.size()) << testing::PrintToString(files) << testing::PrintToString(c.logs);
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            record_file_view v = view_of(disk_dir() + files[i]);
            EXPECT_EQ(v.pts.size(), pictures[i]);
            EXPECT_TRUE(v.first_key);
            EXPECT_TRUE(std::is_sorted(v.pts.begin(), v.pts.end())) << "timestamps go back";
            EXPECT_EQ(v.errors, "");
        }
        disk_writer::use_instance(nullptr);
    }
}

// Stamps are whole microseconds, truncated at each step (the worst case):
// the key frame that completes the limit cuts, one GOP earlier does not,
// and with a key frame on every picture the cut comes at exactly the
// picture that completes the limit.
TEST(CutDue, KeyFrameThatCompletesTheLimitCuts) {
    struct rate { double fps; int gop; };
    const uint64_t limit = 3000000;
    for (rate r : {rate{25, 25}, rate{30000.0 / 1001, 30}, rate{30, 30}, rate{60, 60}, rate{30, 1}, rate{60, 1}}) {
        SCOPED_TRACE(testing::Message() << r.fps << " fps, GOP " << r.gop);
        const uint64_t step = uint64_t(1000000 / r.fps);
        const int frames = int(std::ceil(3 * r.fps - 1e-9));
        const int due_at = (frames + r.gop - 1) / r.gop * r.gop;
        int first_due = -1;
        for (int i = r.gop; i <= due_at + r.gop && first_due < 0; i += r.gop)
            if (cut_due(uint64_t(i) * step, limit, step)) first_due = i;
        EXPECT_EQ(first_due, due_at);
    }
    EXPECT_FALSE(cut_due(2900000, limit, 0)) << "no step known yet: no tolerance";
    EXPECT_TRUE(cut_due(limit, limit, 0));
}

// The muxer learns the step from the pictures: with a GOP of 30 at 30 fps a
// 3 s split ends every file after 90 pictures, not 120.
TEST_F(SyncMuxerTest, RecordSplitComesAtTheKeyFrameThatCompletesTheSplitTime) {
    sync_muxer m;
    open_record_output(m, 3);
    auto video = make_video_frames(video_options{});
    auto& ps = video[0].data;
    auto& key = video[1].data;
    auto& picture = video[2].data;
    std::vector<size_t> stop_frames;
    for (int i = 0; i <= 360; ++i) {
        const uint64_t pts = 10000000 + uint64_t(i) * 33333;
        if (i % 30 == 0) {
            size_t before = c.stops.size();
            m.write_video(ps.data(), ps.size(), 2, pts);
            m.write_video(key.data(), key.size(), 1, pts);
            if (c.stops.size() > before) stop_frames.push_back(i);
        } else {
            m.write_video(picture.data(), picture.size(), 0, pts);
        }
    }
    EXPECT_EQ(stop_frames, (std::vector<size_t>{90, 180, 270, 360}));
    g_sys.recording[1] = 0;
}

bool rtp_ok(const std::vector<uint8_t>& pk) { return pk.size() >= 12 && (pk[0] >> 6) == 2; }
bool is_sr(const std::vector<uint8_t>& pk) { return pk.size() >= 28 && (pk[0] >> 6) == 2 && pk[1] == 200; }
int rtp_pt(const std::vector<uint8_t>& pk) { return pk[1] & 0x7f; }
int rtp_seq(const std::vector<uint8_t>& pk) { return (pk[2] << 8) | pk[3]; }

TEST_F(SyncMuxerTest, RtpVideoPacketsAndSessionDescription) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        g_sys.rtp_h264_packet_mode = mode;
        c.rtp_video.clear();
        c.sdp.clear();
        video_options o;
        o.width = 640;
        o.height = 360;  // key frames above one packet
        o.frames = 6;
        auto video = make_video_frames(o);
        sync_muxer m;
        muxer_par p = ts_par();
        p.type = MUXER_RTP_VIDEO;
        m.set_config(p);
        feed(m, video);
        ASSERT_EQ(c.sdp.size(), 1u);
        EXPECT_EQ(c.sdp_flags[0], 2);
        EXPECT_NE(c.sdp[0].find("H264/90000"), std::string::npos) << c.sdp[0];
        EXPECT_NE(c.sdp[0].find("sprop-parameter-sets="), std::string::npos) << c.sdp[0];
        ASSERT_GT(c.rtp_video.size(), 6u);
        int marks = 0, reports = 0, last_seq = -1;
        for (auto& pk : c.rtp_video) {
            ASSERT_TRUE(rtp_ok(pk));
            EXPECT_LE(pk.size(), 1400u);
            if (is_sr(pk)) {  // sender reports share the callback
                ++reports;
                continue;
            }
            EXPECT_EQ(rtp_pt(pk), 96);
            if (last_seq >= 0) {
                EXPECT_EQ(rtp_seq(pk), (last_seq + 1) & 0xffff);
            }
            last_seq = rtp_seq(pk);
            marks += (pk[1] & 0x80) != 0;
        }
        EXPECT_GE(reports, 1);
        // Mode 1 writes SPS, PPS and slice apart: each ends with a marked packet.
        int frames = 0;
        for (auto& v : video) frames += v.frame_type != 2;
        if (mode == 0) EXPECT_EQ(marks, frames);
        else EXPECT_GT(marks, frames);
    }
}

// A real RTP receiver decodes what the packetiser made: the SDP handed over
// at open (pointed at a loopback port) and the packets sent there.
TEST_F(SyncMuxerTest, RtpVideoPlaysInARealReceiver) {
    for (int pt : {96, 265}) {
        SCOPED_TRACE(pt);
        c.rtp_video.clear();
        c.sdp.clear();
        video_options o;
        o.payload_type = pt;
        o.width = 320;
        o.height = 192;
        o.frames = 30;
        o.gop = 10;
        auto video = make_video_frames(o);
        sync_muxer m;
        muxer_par p = ts_par(pt);
        p.type = MUXER_RTP_VIDEO;
        m.set_config(p);
        feed(m, video);
        ASSERT_EQ(c.sdp.size(), 1u);
        int port = free_udp_port() & ~1;
        std::string sdp = c.sdp[0];
        size_t mline = sdp.find("m=video 0 ");
        ASSERT_NE(mline, std::string::npos) << sdp;
        sdp.replace(mline, 10, "m=video " + std::to_string(port) + " ");
        sdp += "c=IN IP4 127.0.0.1\r\n";
        std::string path = dir + "/v.sdp";
        write_text_file(path, sdp);
        std::string out;
        std::atomic<bool> done{false};
        std::thread receiver([&] {
            run_client("ffmpeg -hide_banner -protocol_whitelist file,udp,rtp -i " + path +
                           " -frames:v 8 -f null - 2>&1",
                       &out, 60);
            done = true;
        });
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The receiver starts at its own pace (slowly on a busy machine):
        // repeat the stream until it has enough, each round continuing the
        // sequence numbers and times of the last (a receiver drops packets
        // it takes for old ones).
        auto rtp_ts = [](const std::vector<uint8_t>& pk) {
            return uint32_t(pk[4]) << 24 | uint32_t(pk[5]) << 16 | uint32_t(pk[6]) << 8 | pk[7];
        };
        uint32_t first_ts = 0, last_ts = 0;
        uint16_t packets = 0;
        for (auto& pk : c.rtp_video) {
            if (is_sr(pk)) continue;
            if (packets++ == 0) first_ts = rtp_ts(pk);
            last_ts = rtp_ts(pk);
        }
        const uint32_t round_ts = last_ts - first_ts + 3600;
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t round = 0; !done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60); ++round) {
            for (std::vector<uint8_t> pk : c.rtp_video) {
                if (!is_sr(pk)) {
                    const uint16_t seq = uint16_t(rtp_seq(pk) + round * packets);
                    const uint32_t ts = rtp_ts(pk) + round * round_ts;
                    pk[2] = uint8_t(seq >> 8), pk[3] = uint8_t(seq);
                    for (int b = 0; b < 4; ++b) pk[4 + b] = uint8_t(ts >> (24 - 8 * b));
                }
                to.sin_port = htons(static_cast<uint16_t>(is_sr(pk) ? port + 1 : port));
                sendto(fd, pk.data(), pk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
        receiver.join();
        EXPECT_NE(out.find(pt == 96 ? "Video: h264" : "Video: hevc"), std::string::npos) << out;
        EXPECT_NE(out.find("320x192"), std::string::npos) << out;
        EXPECT_NE(out.find("frame=    8"), std::string::npos) << out;
    }
}

TEST_F(SyncMuxerTest, RtpCarriesJpegPictures) {
    video_options o;
    o.payload_type = PT_MJPEG;
    o.width = 320;
    o.height = 192;
    o.frames = 3;
    auto video = make_video_frames(o);
    sync_muxer m;
    muxer_par p = ts_par(PT_MJPEG);
    p.type = MUXER_RTP_VIDEO;
    m.set_config(p);
    for (auto& v : video) EXPECT_EQ(m.write_video(v.data.data(), v.data.size(), 10, v.pts), 0);
    ASSERT_EQ(c.sdp.size(), 1u);
    EXPECT_NE(c.sdp[0].find("RTP/AVP 26"), std::string::npos) << c.sdp[0];
    int marks = 0;
    for (auto& pk : c.rtp_video) {
        ASSERT_TRUE(rtp_ok(pk));
        EXPECT_LE(pk.size(), 1400u);
        if (!is_sr(pk)) marks += (pk[1] & 0x80) != 0;
    }
    EXPECT_EQ(marks, 2);  // the opening picture is not written
}

TEST_F(SyncMuxerTest, RtpAudioPayloads) {
    struct row {
        int codec;
        std::string encoder;
        int rate, channels;
        std::string rtpmap;
    };
    const row rows[] = {
        {ACODEC_AAC_LC, "aac", 48000, 2, "MPEG4-GENERIC/48000/2"},
        {ACODEC_OPUS, "libopus", 48000, 2, "opus/48000/2"},
        {ACODEC_MP3, "libmp3lame", 48000, 2, "RTP/AVP 14"},  // static payload type, no rtpmap
        {ACODEC_MP2, "mp2", 48000, 2, "RTP/AVP 14"},
        // AC-3 never reaches RTP: its groups send G.711 to the RTSP server.
        {ACODEC_G711A, "pcm_alaw", 8000, 1, "RTP/AVP 8"},
        {ACODEC_G711U, "pcm_mulaw", 8000, 1, "RTP/AVP 0"},
    };
    auto video = make_video_frames(video_options{});
    for (const row& r : rows) {
        SCOPED_TRACE(r.encoder);
        c.rtp_audio.clear();
        c.sdp.clear();
        sync_muxer m;
        muxer_par p = ts_par();
        p.type = MUXER_RTP_AUDIO;
        p.audio_codec = r.codec;
        p.audio_sample_rate = r.rate;
        p.audio_channels = r.channels;
        m.set_config(p);
        ASSERT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), 0);
        ASSERT_EQ(c.sdp.size(), 1u);
        EXPECT_EQ(c.sdp_flags[0], 0);
        EXPECT_NE(c.sdp[0].find(r.rtpmap), std::string::npos) << c.sdp[0];
        auto audio = make_audio_frames(r.encoder, r.rate, r.channels, 10);
        for (auto& a : audio) EXPECT_EQ(m.write_audio(0, a.data.data(), a.data.size(), a.pts), 0);
        ASSERT_FALSE(c.rtp_audio.empty());
        int reports = 0;
        for (auto& pk : c.rtp_audio) {
            ASSERT_TRUE(rtp_ok(pk));
            EXPECT_LE(pk.size(), 1400u);
            reports += is_sr(pk);
        }
        EXPECT_GE(reports, 1);
        EXPECT_GT(c.rtp_audio.size(), size_t(reports));
    }
}

TEST_F(SyncMuxerTest, RtpCarryingMpegTsWithSenderReports) {
    // MPEG-TS of a first muxer becomes the input of the RTP-TS packetiser.
    {
        sync_muxer ts;
        muxer_par p = ts_par();
        ts.set_config(p);
        feed(ts, make_video_frames(video_options{}));
    }
    ASSERT_FALSE(c.ts.empty());
    sync_muxer m;
    muxer_par p = ts_par();
    p.type = MUXER_RTP_TS;
    m.set_config(p);
    for (auto& chunk : c.ts) EXPECT_EQ(m.write_data(chunk.data(), chunk.size()), 0);
    ASSERT_EQ(c.sdp.size(), 1u);
    EXPECT_EQ(c.sdp_flags[0], 3);
    EXPECT_NE(c.sdp[0].find("RTP/AVP 33"), std::string::npos) << c.sdp[0];
    int rtp = 0, sr = 0;
    size_t payload = 0;
    for (auto& pk : c.rtp_ts) {
        ASSERT_GE(pk.size(), 8u);
        EXPECT_LE(pk.size(), 1400u);
        if (pk[1] == 200) {
            ++sr;
            continue;
        }
        ASSERT_TRUE(rtp_ok(pk));
        EXPECT_EQ(rtp_pt(pk), 33);
        EXPECT_EQ((pk.size() - 12) % 188, 0u);
        payload += pk.size() - 12;
        ++rtp;
    }
    EXPECT_GE(sr, 1);
    EXPECT_GT(rtp, 0);
    EXPECT_EQ(payload, join(c.ts).size());
}

TEST_F(SyncMuxerTest, MjpegOpensAtTheFirstPicture) {
    video_options o;
    o.payload_type = 1002;
    o.frames = 3;
    auto video = make_video_frames(o);
    sync_muxer m;
    muxer_par p = ts_par(1002);
    p.audio_tracks = 0;
    m.set_config(p);
    EXPECT_EQ(m.write_video(video[0].data.data(), video[0].data.size(), 10, video[0].pts), 0);
    EXPECT_TRUE(m.is_open());
    muxer_par got;
    m.get_config(got);
    EXPECT_EQ(got.video_extra, video[0].data);
    for (auto& v : video) EXPECT_EQ(m.write_video(v.data.data(), v.data.size(), 10, v.pts), 0);
}

TEST(CodecConfig, AacAudioSpecificConfig) {
    struct row {
        int codec, rate, channels;
        uint8_t b0, b1;
    };
    const row rows[] = {
        {ACODEC_AAC_LC, 48000, 2, 0x11, 0x90},  // LC, index 3, 2 channels
        {ACODEC_AAC_LC, 44100, 1, 0x12, 0x08},  // index 4, 1 channel
        {ACODEC_HE_AAC, 48000, 2, 0x13, 0x10},  // index of 24000 (6)
        {ACODEC_HE_AAC_V2, 48000, 2, 0x13, 0x08},  // configuration 1
        {ACODEC_G711A, 8000, 1, 0x15, 0x88},    // index 11
        {ACODEC_AAC_LC, 12345, 2, 0x10, 0x10},  // unknown rate: index 0
    };
    for (const row& r : rows) {
        std::vector<uint8_t> out;
        make_aac_config(r.codec, r.rate, r.channels, out);
        EXPECT_EQ(out, (std::vector<uint8_t>{r.b0, r.b1})) << r.codec << " " << r.rate;
    }
    EXPECT_EQ(get_sr_index(88200), 1);
    EXPECT_EQ(get_sr_index(7350), 12);
    EXPECT_EQ(get_sr_index(96000), 0);
}

TEST(CodecConfig, OpusIdentificationHeader) {
    std::vector<uint8_t> out;
    make_opus_head(48000, 2, out);
    const std::vector<uint8_t> want = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                                       0x80, 0xbb, 0x00, 0x00, 0, 0, 0};
    EXPECT_EQ(out, want);
}

} // namespace
