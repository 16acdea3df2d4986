/*
 * Drives the audio encoding of four groups from captured PCM to encoded packets, with the muxer
 * callbacks swapped for recorders that file each packet in g_out under its codec kind. The fixture
 * resets the global settings, so a test changes just the fields it is about, calls
 * init_audio_encoder, and then feeds frames. Most direct tests go through push_pair, which skips
 * the left/right matching; the last test sends single-channel frames through push_audio instead.
 * That test also muxes the packets, decodes them with ffmpeg and measures the tones. Settings must
 * be in place before init_audio_encoder, and the recorded packets stay available after the
 * sessions are closed.
 */
#include "audio_encode_manager.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio_stats.h"
#include "box_process.h"
#include "config.h"
#include "frame_junction.h"
#include "log.h"
#include "sync_muxer.h"

namespace {

struct packet {
    int group, stream, track;
    std::vector<unsigned char> data;
    unsigned long long ts;
};
// Encoded frames by kind ("aac", "mp3", ...).
std::map<std::string, std::vector<packet>> g_out;
std::vector<std::string> g_log;

void record_log(int, const char*, const char* line) { g_log.push_back(line); }
bool logged(const std::string& text) {
    for (auto& l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The receiver slots take a callback without a context argument, so the kind is built into the
// function as a template argument, which gives each codec its own recorder.
template <const char* kind>
void recorder(int group, int stream, int track, unsigned char* data, unsigned long len, unsigned long long ts) {
    // The bytes are copied, because the packets are read long after the callback has returned.
    g_out[kind].push_back({group, stream, track, std::vector<unsigned char>(data, data + len), ts});
}
// Named arrays rather than string literals, since a literal cannot be a template argument. The
// case tables hold these same arrays, which is why comparing their addresses is enough to tell the
// kinds apart.
const char k_aac[] = "aac", k_mp3[] = "mp3", k_mp2[] = "mp2", k_ac3[] = "ac3", k_opus[] = "opus";

std::vector<packet> of_group(const std::string& kind, int group) {
    std::vector<packet> out;
    // Looking up a kind that was never recorded adds an empty entry to g_out, so g_out.empty() can
    // be false with no packet in it.
    for (auto& p : g_out[kind])
        if (p.group == group) out.push_back(p);
    return out;
}

constexpr unsigned long long t0 = 5000000;

// Capture time of frame k of `samples` samples at 48 kHz.
unsigned long long capture_time(unsigned k, unsigned samples) { return t0 + k * samples * 1000000ull / 48000; }

// The id in meta[0] is twice the group plus the side, so 5 is the right channel of group 2.
// push_audio gets nothing but the buffer, so the id has to be right there.
axis::shared_buffer pcm_frame(int id, unsigned long long ts, const std::vector<int16_t>& s) {
    axis::shared_buffer f;
    f.assign(s.data(), s.size() * 2);
    f.meta[0] = id;
    f.meta[1] = 50;
    f.pts = ts;
    return f;
}

// The phase comes from the absolute sample number, so frames made with first = k * count join
// without a jump; a jump would add clicks and spoil the measured frequency and level.
std::vector<int16_t> sine(unsigned first, unsigned count, double freq, double amplitude) {
    std::vector<int16_t> v(count);
    for (unsigned i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>(lrint(amplitude * std::sin(2 * M_PI * freq * (first + i) / 48000.0)));
    return v;
}

class AudioEncodeManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy of the whole table, taken before the reference below starts to overwrite entries
        // in place.
        saved_ = junction_receivers_get();
        junction_receivers& r = junction_receivers_get();
        r.push_aac_to_muxer = recorder<k_aac>;
        r.push_mp3_to_muxer = recorder<k_mp3>;
        r.push_mp2_to_muxer = recorder<k_mp2>;
        r.push_ac3_to_muxer = recorder<k_ac3>;
        r.push_opus_to_muxer = recorder<k_opus>;
        r.push_audio_to_private_muxer = [](int, int, unsigned char*, unsigned long, unsigned long long,
                                           unsigned char, unsigned int) {};
        r.push_audio_to_pcm_48k_resampler = [](int, unsigned char*, unsigned long, unsigned long long) {};
        r.is_fpga = [] { return false; };
        g_out.clear();
        g_log.clear();
        set_log_sink(record_log);
        g_sys.debug_off_stream = 0;
        g_sys.video_only = 0;
        g_sys.no_sig_type = 0;
        g_sys.av_sync_strategy = 0;
        for (group_par& g : g_group) {
            g.aenc_input = 0;
            g.audio_left_right = 0;
            g.ai_samplerate = 48000;
            g.aenc_samplerate = 48000;
            g.aenc_codec = 0;
            g.aenc_bitrate = 128000;
            g.denoise_enable = 0;
            g.agc_enable = 0;
            g.digital_vol_db = 0;
            g.flv_audio_needed = 0;
        }
    }
    void TearDown() override {
        // The sessions are closed while the recorders are still installed; the saved receivers
        // come back last.
        uninit_audio_encoder();
        set_log_sink(nullptr);
        junction_receivers_get() = saved_;
    }

    // Pair k of group g straight into the sessions.
    void push_pair(int g, unsigned k, unsigned samples = 1024) {
        axis::shared_buffer l = pcm_frame(2 * g, capture_time(k, samples), sine(k * samples, samples, 440, 8000));
        axis::shared_buffer r = pcm_frame(2 * g + 1, capture_time(k, samples), sine(k * samples, samples, 550, 8000));
        push_audio_sync(g, l, r);
    }

    junction_receivers saved_{};
};

// The rate is first cut to whole kbit/s, then raised to the next table rate: 128999 becomes 128
// and stays there, while 129000 becomes 129 and goes up to 160. Values below or above the table
// are not pulled into it, so 1500 gives 1000 and 400000 is kept.
TEST(FixMp3Bps, RoundsUpToTheNextMp3Rate) {
    const unsigned cases[][2] = {{33000, 40000},   {100000, 112000}, {320000, 320000}, {400000, 400000},
                                 {1500, 1000},     {32000, 32000},   {128999, 128000}, {129000, 160000},
                                 {319000, 320000}, {0, 0}};
    for (auto& c : cases) {
        unsigned v = c[0];
        fix_mp3_bps(v);
        EXPECT_EQ(v, c[1]) << c[0];
    }
}

// Which callback each session uses, and whether the FLV session is fed.
TEST_F(AudioEncodeManagerTest, MainAndFlvSessionsFollowTheCodec) {
    struct {
        unsigned codec;
        unsigned flv_needed;
        const char* main_kind;
        bool aac_from_flv;  // AAC frames besides the main session's
    } cases[] = {
        {7, 1, k_ac3, true}, {7, 0, k_ac3, false}, {6, 1, k_mp2, true},
        {10, 1, k_opus, true}, {0, 1, k_aac, false}, {4, 1, k_mp3, false},
    };
    for (auto& c : cases) {
        g_out.clear();
        g_group[1].aenc_codec = c.codec;
        // One bit rate does not suit all codecs here; Opus runs at 64 kbit/s and the others at
        // 192.
        g_group[1].aenc_bitrate = c.codec == 10 ? 64000 : 192000;
        g_group[1].flv_audio_needed = c.flv_needed;
        ASSERT_EQ(init_audio_encoder(1), 0) << c.codec;
        AudioEncodeManager& m = AudioEncodeManager::get(1);
        EXPECT_EQ(m.flv_session_active, c.aac_from_flv) << c.codec;
        EXPECT_TRUE(m.flv.has_encoder()) << "the FLV session is always set up";
        // FLV falls back to AAC for codecs 6, 7 and 10 and otherwise keeps the codec of the main
        // session. It is fed separately only in the fallback case, and then only if FLV audio is
        // needed.
        EXPECT_EQ(m.flv.codec(), (c.codec == 6 || c.codec == 7 || c.codec == 10) ? 0u : c.codec);
        // 40 pairs are 40960 samples, enough for 26 frames of the longest kind (1536 samples),
        // which leaves ample room for encoder delay above the 10 asked for.
        for (unsigned k = 0; k < 40; ++k) push_pair(1, k);
        EXPECT_GE(of_group(c.main_kind, 1).size(), 10u) << c.codec;
        for (auto& p : g_out[c.main_kind]) {
            EXPECT_EQ(p.stream, -1);
            EXPECT_EQ(p.track, 0);
        }
        // With AAC as the main kind, the main session fills the same list, so AAC packets would
        // say nothing about the FLV session.
        if (c.main_kind != k_aac) {
            EXPECT_EQ(g_out[k_aac].empty(), !c.aac_from_flv) << c.codec;
        }
        uninit_audio_encoder(1);
        EXPECT_FALSE(m.main.has_encoder());
        EXPECT_FALSE(m.flv.has_encoder());
    }
}

TEST_F(AudioEncodeManagerTest, Mp3FramesAreCutFromTheRings) {
    g_group[0].aenc_codec = 4;
    ASSERT_EQ(init_audio_encoder(0), 0);
    push_pair(0, 0);
    EXPECT_TRUE(g_out[k_mp3].empty());
    push_pair(0, 1);  // 2048 samples: one 1152-sample frame, 896 kept
    ASSERT_EQ(g_out[k_mp3].size(), 1u);
    // The frame is stamped with the capture that completed it, although its first 1024 samples
    // came from pair 0.
    EXPECT_EQ(g_out[k_mp3][0].ts, capture_time(1, 1024));
    for (unsigned k = 2; k < 10; ++k) push_pair(0, k);
    // 10240 samples hold 8 whole frames of 1152; the remaining 1024 samples stay in the rings.
    EXPECT_EQ(g_out[k_mp3].size(), 10u * 1024 / 1152);
}

TEST_F(AudioEncodeManagerTest, ResamplingToTheEncoderRate) {
    g_group[0].aenc_codec = 0;
    g_group[0].aenc_samplerate = 44100;
    ASSERT_EQ(init_audio_encoder(0), 0);
    for (unsigned k = 0; k < 100; ++k) push_pair(0, k);
    // 102400 samples at 48 kHz become about 94080 at 44.1 kHz: 91 AAC frames,
    // less the encoder's own delay.
    EXPECT_NEAR(static_cast<double>(g_out[k_aac].size()), 94080.0 / 1024, 3);
}

// With the capture time strategy every frame cut in one call carries the
// capture time; with strategy 1 frames are base + n x frame duration.
TEST_F(AudioEncodeManagerTest, FrameTimestamps) {
    g_group[2].aenc_codec = 10;
    g_group[2].aenc_bitrate = 64000;
    ASSERT_EQ(init_audio_encoder(2), 0);
    // A reference into a std::map stays valid while other kinds are added, so it can be used for
    // both halves of the test.
    auto& opus = g_out[k_opus];
    // 1024-sample captures into 960-sample frames: now and then one capture
    // completes two frames, both stamped with its capture time.
    int doubles = 0;
    for (unsigned k = 0; k < 40; ++k) {
        const size_t before = opus.size();
        push_pair(2, k);
        ASSERT_LE(opus.size() - before, 2u);
        for (size_t i = before; i < opus.size(); ++i) ASSERT_EQ(opus[i].ts, capture_time(k, 1024)) << k;
        // Each capture leaves 64 samples over, and 15 captures add up to one extra frame. Captures
        // 14 and 29 therefore complete two frames, which makes two doubles in 40 captures.
        doubles += opus.size() - before == 2;
    }
    EXPECT_GE(doubles, 2);

    // The second init_audio_encoder must start a new time base, which the last check of this test
    // confirms: the first frame again carries the time of capture 0.
    g_sys.av_sync_strategy = 1;
    ASSERT_EQ(init_audio_encoder(2), 0);
    opus.clear();
    for (unsigned k = 0; k < 60; ++k) push_pair(2, k);
    // 60 captures are 61440 samples, or 64 Opus frames, each 20000 microseconds after the one
    // before.
    ASSERT_GE(opus.size(), 60u);
    for (size_t n = 0; n < opus.size(); ++n)
        ASSERT_EQ(opus[n].ts, opus[0].ts + n * 960 * 10000ull / 480) << "frame " << n;
    EXPECT_EQ(opus[0].ts, capture_time(0, 1024));
}

// Groups are opened in order, so groups 0 and 1 are already running when group 2 fails, and they
// have to be closed again. Group 3 must not be left open either, although its own settings are
// valid.
TEST_F(AudioEncodeManagerTest, FailedGroupUndoesTheGroupsBefore) {
    g_group[2].aenc_codec = 4;
    g_group[2].aenc_samplerate = 96000;  // refused by the MP3 encoder
    g_group[3].aenc_codec = 7;
    EXPECT_EQ(init_audio_encoder(), -1);
    EXPECT_TRUE(logged("audio encoder open failed for codec 4"));
    EXPECT_TRUE(logged("AudioEncodeManager: audio_encoder init failed for id 2"));
    EXPECT_TRUE(logged("init_audio_encoder: failed to init audio encoder for group 2"));
    for (int g = 0; g < 4; ++g) {
        EXPECT_FALSE(AudioEncodeManager::get(g).main.has_encoder()) << g;
        EXPECT_FALSE(AudioEncodeManager::get(g).flv.has_encoder()) << g;
    }
    // Pushing into a group without an encoder has to be harmless and yield no packets.
    for (unsigned k = 0; k < 10; ++k) push_pair(0, k);
    EXPECT_TRUE(g_out.empty() || g_out[k_aac].empty());

    // One group failing on its own touches no other group.
    g_group[2].aenc_samplerate = 48000;
    ASSERT_EQ(init_audio_encoder(), 0);
    g_group[2].aenc_samplerate = 96000;
    // Group 2 was running until this call, so a failed new set-up also costs the group its old
    // encoder.
    EXPECT_EQ(init_audio_encoder(2), -1);
    EXPECT_TRUE(AudioEncodeManager::get(1).main.has_encoder());
    EXPECT_TRUE(AudioEncodeManager::get(3).main.has_encoder());
    EXPECT_FALSE(AudioEncodeManager::get(2).main.has_encoder());
}

TEST_F(AudioEncodeManagerTest, PairsFeedTheLevelStatistics) {
    ASSERT_EQ(init_audio_encoder(3), 0);
    for (unsigned k = 0; k < 6; ++k) push_pair(3, k);
    audio_stats_result l, r;
    audio_stats_get_channel_pair(3, l, r);
    // The result covers a window of 4800 samples (100 ms), which the fifth pair completes at 5120
    // samples; the sixth pair does not show up in it.
    EXPECT_EQ(l.stats_sample_count, 4800u);
    EXPECT_NEAR(l.volume_peak, 8000, 5);
    EXPECT_NEAR(r.volume_peak, 8000, 5);
}

// ---- end to end: captured tone -> chain -> sessions -> decodable streams ----

struct stream_info {
    AVCodecID id;
    unsigned frame_samples;
};

// Compares std::string contents here, not addresses; a kind that is not listed counts as AAC.
stream_info info_of(const std::string& kind) {
    if (kind == k_mp3) return {AV_CODEC_ID_MP3, 1152};
    if (kind == k_mp2) return {AV_CODEC_ID_MP2, 1152};
    if (kind == k_ac3) return {AV_CODEC_ID_AC3, 1536};
    if (kind == k_opus) return {AV_CODEC_ID_OPUS, 960};
    return {AV_CODEC_ID_AAC, 1024};
}

// Muxes one group's frames into Matroska with their own timestamps.
bool write_matroska(const std::string& path, const std::string& kind, const std::vector<packet>& packets) {
    stream_info si = info_of(kind);
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) < 0) return false;
    AVStream* st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = si.id;
    st->codecpar->sample_rate = 48000;
    av_channel_layout_default(&st->codecpar->ch_layout, 2);
    // AAC and Opus packets are raw and need a configuration record in the file header; MP3, MP2
    // and AC-3 frames describe themselves, so extra stays empty for them.
    std::vector<uint8_t> extra;
    if (kind == k_aac) make_aac_config(0, 48000, 2, extra);
    if (kind == k_opus) make_opus_head(48000, 2, extra);
    if (!extra.empty()) {
        // The context takes over this memory and frees it with the stream, so it must come from
        // av_mallocz, with the zeroed padding that FFmpeg's parsers may read past the end.
        st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(st->codecpar->extradata, extra.data(), extra.size());
        st->codecpar->extradata_size = static_cast<int>(extra.size());
    }
    st->time_base = AVRational{1, 1000000};
    bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    for (const packet& p : packets) {
        if (!ok) break;
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(p.data.size()));
        memcpy(pkt->data, p.data.data(), p.data.size());
        // Writing the header may replace the time base asked for (Matroska counts in
        // milliseconds), so the times are converted to whatever the stream has now.
        pkt->pts = pkt->dts = av_rescale_q(static_cast<int64_t>(p.ts), AVRational{1, 1000000}, st->time_base);
        pkt->duration = av_rescale_q(si.frame_samples, AVRational{1, 48000}, st->time_base);
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
        av_packet_free(&pkt);
    }
    if (ok) ok = av_write_trailer(oc) >= 0;
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

struct tone_measure {
    double freq[2];
    double rms[2];
};

// Frequency from the first and last rising zero crossing, RMS level, per
// channel, away from the start and the end of the decoded stream.
tone_measure measure(const std::vector<int16_t>& interleaved) {
    tone_measure m{};
    const size_t frames = interleaved.size() / 2;
    const size_t from = 9600, to = frames > 4800 ? frames - 4800 : 0;
    for (int ch = 0; ch < 2; ++ch) {
        double first = -1, last = -1, sum = 0;
        int crossings = 0;
        for (size_t i = from; i + 1 < to; ++i) {
            double a = interleaved[2 * i + ch], b = interleaved[2 * i + 2 + ch];
            sum += a * a;
            if (a < 0 && b >= 0) {
                // Linear interpolation places the crossing between two samples: a = -300 and b =
                // 100 give i + 0.75. The divisor cannot be zero, because a is negative and b is
                // not.
                double t = i + a / (a - b);
                if (first < 0) first = t;
                last = t;
                ++crossings;
            }
        }
        // n crossings span n - 1 whole periods, hence the minus one.
        m.freq[ch] = crossings > 1 ? (crossings - 1) * 48000.0 / (last - first) : 0;
        m.rms[ch] = to > from ? std::sqrt(sum / (to - from)) : 0;
    }
    return m;
}

TEST_F(AudioEncodeManagerTest, TonesSurviveTheChainAsDecodableStreams) {
    struct group_case {
        unsigned codec;
        const char* kind;
        const char* probe_name;
        unsigned bit_rate;
        double left_hz, right_hz;
        int vol_db;
    };
    // No tone is used twice, so swapped channels or frames that land in the wrong group show up as
    // a wrong frequency. At +6 dB the amplitude reaches about 15960, which is still clear of
    // clipping.
    const group_case cases[4] = {
        {0, k_aac, "aac", 128000, 440, 550, -6},
        {4, k_mp3, "mp3", 128000, 660, 825, 0},
        {6, k_mp2, "mp2", 192000, 880, 1100, 0},
        {7, k_ac3, "ac3", 192000, 1000, 1250, 6},
    };
    const group_case opus = {10, k_opus, "opus", 96000, 523, 659, 0};
    const double amplitude = 8000;
    const std::string dir = make_temp_dir("achain");
    // Strategy 1 gives evenly spaced timestamps, which the spacing check below relies on.
    g_sys.av_sync_strategy = 1;

    // Every capture of one pass has 1024 samples, or 960 when a group runs Opus.
    auto run = [&](const group_case* groups, int count, unsigned frame_samples) {
        for (int g = 0; g < count; ++g) {
            g_group[g].aenc_codec = groups[g].codec;
            g_group[g].aenc_bitrate = groups[g].bit_rate;
            g_group[g].digital_vol_db = groups[g].vol_db;
        }
        // An ASSERT inside a lambda leaves only the lambda, so the checks that follow still run
        // after a failed init.
        ASSERT_EQ(init_audio_encoder(), 0);
        // 96000 / 1024 is 93, plus one makes 94 captures, or 96256 samples per channel.
        const unsigned captures = 2 * 48000 / frame_samples + 1;  // two seconds
        for (unsigned k = 0; k < captures; ++k)
            for (int g = 0; g < count; ++g)
                for (int side = 0; side < 2; ++side) {
                    double hz = side ? groups[g].right_hz : groups[g].left_hz;
                    axis::shared_buffer f = pcm_frame(2 * g + side, capture_time(k, frame_samples),
                                                      sine(k * frame_samples, frame_samples, hz, amplitude));
                    // Left goes first, and the right frame with the same capture time then
                    // completes the pair.
                    push_audio(f);
                }
        uninit_audio_encoder();
    };
    auto check = [&](const group_case& c, int g) {
        std::vector<packet> packets = of_group(c.kind, g);
        ASSERT_GT(packets.size(), 20u) << c.kind;
        const unsigned s = info_of(c.kind).frame_samples;
        // base + n x frame duration, in whole microseconds (an encoder's own
        // delay shifts which n the first packet carries).
        for (size_t n = 1; n < packets.size(); ++n) {
            // Computed from the first packet, so rounding does not add up: AAC frame 3 is due at
            // 64000 microseconds, whereas three rounded steps of 21333 would give 63999.
            const double want = n * s * 1e6 / 48000;
            ASSERT_NEAR(static_cast<double>(packets[n].ts - packets[0].ts), want, 1.0) << c.kind << " frame " << n;
        }

        const std::string mkv = dir + "/g" + std::to_string(g) + "_" + c.kind + ".mkv";
        const std::string raw = mkv + ".raw";
        ASSERT_TRUE(write_matroska(mkv, c.kind, packets)) << c.kind;
        std::string probe;
        ASSERT_EQ(run_client("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                 mkv,
                             &probe),
                  0)
            << probe;
        EXPECT_EQ(probe, std::string(c.probe_name) + ",48000,2\n");
        std::string err;
        ASSERT_EQ(run_client("ffmpeg -v error -y -i " + mkv + " -f s16le -acodec pcm_s16le -ar 48000 -ac 2 " + raw,
                             &err),
                  0)
            << err;
        std::ifstream in(raw, std::ios::binary);
        std::vector<int16_t> pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.seekg(0);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pcm.assign(bytes.size() / 2, 0);
        memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
        // The size counts both channels, so this asks for more than one second of the two that
        // were sent.
        ASSERT_GT(pcm.size(), 2u * 48000) << c.kind;
        tone_measure m = measure(pcm);
        // The RMS of a sine is its amplitude over the square root of two: 8000 at -6 dB is 4009,
        // which gives about 2835.
        const double want_rms = amplitude * std::pow(10.0, c.vol_db / 20.0) / std::sqrt(2.0);
        EXPECT_NEAR(m.freq[0], c.left_hz, c.left_hz * 0.005) << c.kind << " left";
        EXPECT_NEAR(m.freq[1], c.right_hz, c.right_hz * 0.005) << c.kind << " right";
        // shine's MP3 decodes about 1 dB hot; the other codecs hold the level.
        const double tolerance_db = c.kind == k_mp3 ? 1.5 : 0.5;
        EXPECT_NEAR(20 * std::log10(m.rms[0] / want_rms), 0.0, tolerance_db) << c.kind << " left level";
        EXPECT_NEAR(20 * std::log10(m.rms[1] / want_rms), 0.0, tolerance_db) << c.kind << " right level";
    };

    run(cases, 4, 1024);
    for (int g = 0; g < 4; ++g) check(cases[g], g);
    // The packets of the first pass have been checked; clearing them leaves only what the Opus
    // pass records.
    g_out.clear();
    // Only group 0 is set up anew and fed. The other groups keep their earlier settings and are
    // opened as well, but get no captures.
    run(&opus, 1, 960);
    check(opus, 0);
    std::filesystem::remove_all(dir);
}

} // namespace
