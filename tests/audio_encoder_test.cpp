/*
 * Runs each encoder that CreateAudioEncoder makes on its own: open with a group, codec, bit rate
 * and sample rate, encode one frame of separate left and right samples per call, and collect the
 * packets through a callback in g_packets. The main test walks a codec table, checks packet sizes
 * and bit rate, writes the packets to a file and has ffprobe decode it. The other tests cover
 * refused frame lengths, rates that cannot be opened, encoders used before open or after close,
 * and a second open. The fixture clears the packets and the log before each test and provides a
 * temporary directory.
 */
#include "audio_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"
#include "log.h"

namespace {

struct packet {
    int group, stream, track;
    std::vector<unsigned char> data;
    unsigned long long ts;
};
// The file writers and the bit rate calculation take all of these packets as one stream, so the
// list must be cleared before another encoder is run.
std::vector<packet> g_packets;
std::vector<std::string> g_log;

void collect(int group, int stream, int track, unsigned char* data, unsigned long len, unsigned long long ts) {
    g_packets.push_back({group, stream, track, std::vector<unsigned char>(data, data + len), ts});
}

void record_log(int, const char*, const char* line) { g_log.push_back(line); }

bool logged(const std::string& text) {
    for (auto& l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Tone plus noise on each side (different per side), so that variable-rate
// encoders spend their bit budget.
struct stereo_source {
    // A fixed seed gives each run the same input, so sizes and bit rates can be compared with
    // fixed numbers.
    uint32_t seed = 12345;
    unsigned n = 0;
    unsigned rate;
    explicit stereo_source(unsigned r) : rate(r) {}
    int16_t noise() {
        seed = seed * 1103515245u + 12345u;
        // The 15-bit value is centred and divided by 4, giving -4096 to 4095. Added to a tone of
        // 8000 it stays near 12100 at most, so the sum cannot overflow 16 bits.
        return static_cast<int16_t>(static_cast<int>((seed >> 16) & 0x7fff) - 16384) / 4;
    }
    void frame(unsigned samples, std::vector<int16_t>& l, std::vector<int16_t>& r) {
        l.resize(samples);
        r.resize(samples);
        // n runs on from call to call, which keeps the tones continuous across frames. The noise
        // is drawn for the left side first and then for the right, so the sides never share a
        // value.
        for (unsigned i = 0; i < samples; ++i, ++n) {
            double t = static_cast<double>(n) / rate;
            l[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t) + noise());
            r[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 660 * t) + noise());
        }
    }
};

// The position in this list is the frequency index of the MPEG-4 audio header, so the order must
// not change: 48000 is 3 and 24000 is 6. A rate that is not listed gives 0, the index of 96000.
int sr_index(unsigned rate) {
    static const unsigned rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == rate) return i;
    return 0;
}

// The AudioSpecificConfig the muxers announce for AAC codec numbers.
std::vector<uint8_t> aac_config(unsigned codec, unsigned rate) {
    // Codecs 1 and 2 are announced by their core, which runs at half the rate, so 48000 is written
    // as 24000 (index 6).
    int index = sr_index(codec == 1 || codec == 2 ? rate / 2 : rate);
    int channels = codec == 2 ? 1 : 2;
    // Packs five bits of object type (2, AAC-LC), four of frequency index and four of channel
    // count. The index straddles the two bytes: codec 0 at 48000 has index 3 and two channels,
    // which gives 0x11 0x90.
    return {static_cast<uint8_t>(0x10 | (index >> 1)),
            static_cast<uint8_t>(((index & 1) << 7) | ((channels & 0x1f) << 3))};
}

std::vector<uint8_t> opus_head(unsigned rate) {
    std::vector<uint8_t> h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01};
    // The header stores numbers low byte first: 48000 (0xBB80) becomes 80 BB 00 00.
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(rate >> (8 * i)));
    h.insert(h.end(), {0, 0, 0});
    return h;
}

// Writes the packets into a Matroska file, the way FLV/MP4 carry them: raw
// frames plus the codec's configuration record.
bool write_matroska(const std::string& path, AVCodecID id, unsigned rate, int channels,
                    const std::vector<uint8_t>& extradata, unsigned frame_samples) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) < 0) return false;
    AVStream* st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = id;
    st->codecpar->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&st->codecpar->ch_layout, channels);
    // Freed together with the context, so it has to come from FFmpeg's allocator; the zeroed
    // padding is there for parsers that read past the end.
    st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(st->codecpar->extradata, extradata.data(), extradata.size());
    st->codecpar->extradata_size = static_cast<int>(extradata.size());
    st->time_base = AVRational{1, static_cast<int>(rate)};
    bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    // Times are counted in samples from zero. The ts of the packets is not used, because the tests
    // fill it with markers rather than real times.
    int64_t pts = 0;
    for (auto& p : g_packets) {
        if (!ok) break;
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(p.data.size()));
        memcpy(pkt->data, p.data.data(), p.data.size());
        // avformat_write_header may have changed the stream's time base, so the sample count is
        // converted to the one now in force.
        pkt->pts = pkt->dts = av_rescale_q(pts, AVRational{1, static_cast<int>(rate)}, st->time_base);
        pkt->duration = av_rescale_q(frame_samples, AVRational{1, static_cast<int>(rate)}, st->time_base);
        pkt->stream_index = 0;
        pts += frame_samples;
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
        av_packet_free(&pkt);
    }
    if (ok) ok = av_write_trailer(oc) >= 0;
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

// Simply joins the frames, which works for MP3, MP2 and AC-3 because each of their frames starts
// with its own header.
bool write_raw(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    for (auto& p : g_packets) fwrite(p.data.data(), 1, p.data.size(), f);
    // Buffered data may only reach the disk on closing, so the result of fclose counts as well.
    return fclose(f) == 0;
}

// ffprobe's view of the first audio stream after decoding every frame; an
// entry "error" holds anything else it printed (decode errors).
std::map<std::string, std::string> probe(const std::string& path) {
    std::string out;
    int rc = run_client("ffprobe -v error -count_frames -select_streams a:0 -show_entries "
                        "stream=codec_name,sample_rate,channels,bit_rate,nb_read_frames -of default=nw=1 '" +
                            path + "'",
                        &out);
    std::map<std::string, std::string> kv;
    if (rc != 0) kv["error"] = "exit " + std::to_string(rc);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Lines of the form key=value become entries, for example channels=2; a line without "="
        // is added to "error", after the exit code if there is one.
        auto eq = line.find('=');
        if (eq == std::string::npos)
            kv["error"] += line + "\n";
        else
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

class AudioEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_packets.clear();
        g_log.clear();
        set_log_sink(record_log);
        // The level applies to the whole process; it keeps FFmpeg's notes below error level out of
        // the test output.
        av_log_set_level(AV_LOG_ERROR);
        dir_ = make_temp_dir("aenc");
    }
    void TearDown() override {
        set_log_sink(nullptr);
        remove_tree(dir_);
    }
    std::string dir_;
};

struct codec_case {
    unsigned codec, rate, bit_rate;
    // Samples per channel that one encode call takes, at the input rate. The half-rate AAC forms
    // take 2048, which their core codes as 1024.
    unsigned frame_samples;
    const char* name;             // ffprobe codec name
    unsigned decoded_rate;        // sample rate of the decoded stream
    int decoded_channels;
    // Bytes per frame are bit rate / 8 x duration: 1152 samples at 48 kHz last 24 ms, so 128
    // kbit/s gives 384. At 44.1 kHz the same sum gives 417.96, so frame sizes alternate and the
    // entry is 0.
    unsigned frame_bytes;         // constant frame size (0: variable)
    // Can differ from the requested bit_rate: MP3 at 48 kHz turns 100000 into 112 and 500000 into
    // 128.
    unsigned kbps;                // bit rate the stream carries
};

// codec x rate x bit rate -> frame size and bit rate, decoded back by ffprobe.
const codec_case k_cases[] = {
    // MP3: bit rates rounded up within the sample rate's MPEG version.
    {4, 48000, 128000, 1152, "mp3", 48000, 2, 384, 128},
    {4, 48000, 100000, 1152, "mp3", 48000, 2, 336, 112},
    {4, 48000, 500000, 1152, "mp3", 48000, 2, 384, 128},
    {4, 44100, 128000, 1152, "mp3", 44100, 2, 0, 128},
    {4, 32000, 33000, 1152, "mp3", 32000, 2, 180, 40},
    {4, 22050, 100000, 576, "mp3", 22050, 2, 0, 112},
    {4, 24000, 64000, 576, "mp3", 24000, 2, 192, 64},
    {4, 16000, 200000, 576, "mp3", 16000, 2, 288, 64},
    {4, 8000, 32000, 576, "mp3", 8000, 2, 288, 32},
    {4, 12000, 100000, 576, "mp3", 12000, 2, 384, 64},
    // MP2 and AC-3 through the muxer library.
    {6, 48000, 128000, 1152, "mp2", 48000, 2, 384, 128},
    {6, 48000, 40000, 1152, "mp2", 48000, 2, 144, 48},
    {6, 24000, 64000, 1152, "mp2", 24000, 2, 384, 64},
    {7, 48000, 192000, 1536, "ac3", 48000, 2, 768, 192},
    {7, 48000, 100000, 1536, "ac3", 48000, 2, 384, 96},
    {7, 32000, 96000, 1536, "ac3", 32000, 2, 576, 96},
    // Opus: 20 ms frames.
    {10, 48000, 64000, 960, "opus", 48000, 2, 0, 64},
    // AAC: LC at the rate, HE-AAC forms as a half-rate core, bit rates
    // corrected by the configuration check; other codec numbers run AAC-LC.
    {0, 48000, 128000, 1024, "aac", 48000, 2, 0, 128},
    {0, 44100, 96000, 1024, "aac", 44100, 2, 0, 96},
    {0, 48000, 20000, 1024, "aac", 48000, 2, 0, 128},
    {1, 48000, 320000, 2048, "aac", 24000, 2, 0, 64},
    {1, 44100, 64000, 2048, "aac", 22050, 2, 0, 64},
    {2, 48000, 48000, 2048, "aac", 24000, 1, 0, 48},
    {8, 48000, 128000, 1024, "aac", 48000, 2, 0, 128},
    {13, 48000, 96000, 1024, "aac", 48000, 2, 0, 96},
};

TEST_F(AudioEncoderTest, CodecTableDecodesWithFrameSizeAndBitRate) {
    for (const auto& c : k_cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec) + " rate " + std::to_string(c.rate) + " bps " +
                     std::to_string(c.bit_rate));
        g_packets.clear();
        std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(c.codec));
        ASSERT_TRUE(enc);
        ASSERT_EQ(enc->open({2, c.codec, c.bit_rate, c.rate}), 0);
        // Read after open, since the frame length can depend on the rate and on the format that
        // open settled on.
        const unsigned n = enc->samples_per_frame();
        ASSERT_EQ(n, c.frame_samples);

        // About 1.5 s of audio.
        const unsigned frames = c.rate * 3 / 2 / n + 1;
        stereo_source src(c.rate);
        std::vector<int16_t> l, r;
        unsigned long long last_ts = 0;
        for (unsigned i = 0; i < frames; ++i) {
            src.frame(n, l, r);
            // Steps of 7 are no real frame duration, so a timestamp that the encoder worked out
            // itself instead of passing it through would be noticed.
            last_ts = 1000000ull + i * 7;
            const size_t before = g_packets.size();
            // The length is in bytes for one side, two per sample, not the total of both sides.
            ASSERT_EQ(enc->encode(2, -1, 0, collect, last_ts, reinterpret_cast<unsigned char*>(l.data()),
                                  reinterpret_cast<unsigned char*>(r.data()), 2ul * n),
                      0);
            // A call may yield no packet while the encoder fills its delay, but never more than
            // one.
            ASSERT_LE(g_packets.size(), before + 1);
            if (g_packets.size() > before) {
                EXPECT_EQ(g_packets.back().ts, last_ts);
                EXPECT_EQ(g_packets.back().group, 2);
                EXPECT_EQ(g_packets.back().stream, -1);
                EXPECT_EQ(g_packets.back().track, 0);
            }
        }
        enc.reset();
        // Up to two frames may be held back by the encoder's delay and never come out.
        ASSERT_GE(g_packets.size(), frames - 2);

        size_t total = 0;
        for (auto& p : g_packets) {
            total += p.data.size();
            if (c.frame_bytes) {
                EXPECT_EQ(p.data.size(), c.frame_bytes);
            }
        }
        // Bit rate over the frames the encoder delivered.
        const double seconds = static_cast<double>(g_packets.size()) * n / c.rate;
        const double kbps = total * 8 / seconds / 1000;
        // Constant-size streams and MP3 must hit the rate within 1 %; AAC and Opus vary from frame
        // to frame and get 10 %.
        if (c.frame_bytes || c.codec == 4)
            EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.01);
        else
            EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.1);

        std::string path = dir_ + "/out";
        bool written;
        if (c.codec == 4 || c.codec == 6 || c.codec == 7) {
            path += std::string(".") + c.name;
            written = write_raw(path);
        } else if (c.codec == 10) {
            path += ".mka";
            written = write_matroska(path, AV_CODEC_ID_OPUS, c.rate, 2, opus_head(c.rate), n);
        } else {
            path += ".mka";
            // Halving both the rate and the frame length leaves the duration as it was: 2048
            // samples at 48000 last as long as 1024 at 24000.
            const unsigned core = c.codec == 1 || c.codec == 2 ? 2 : 1;
            written = write_matroska(path, AV_CODEC_ID_AAC, c.rate / core, c.codec == 2 ? 1 : 2,
                                     aac_config(c.codec, c.rate), n / core);
        }
        ASSERT_TRUE(written);
        auto kv = probe(path);
        // shine's joint stereo at the 44.1 kHz family starts with one frame
        // whose reservoir pointer the decoder reports; every frame still decodes.
        std::string errors = kv["error"];
        const std::string backstep = "invalid new backstep -1\n";
        // Accepts exactly one line: the text has to end with the known message, and its first line
        // break has to be its last character. A second message of any kind makes the check below
        // fail.
        if (c.codec == 4 && c.rate % 11025 == 0 && errors.size() >= backstep.size() &&
            errors.compare(errors.size() - backstep.size(), backstep.size(), backstep) == 0 &&
            errors.find('\n') == errors.size() - 1)
            errors.clear();
        EXPECT_EQ(errors, "");
        EXPECT_EQ(kv["codec_name"], c.name);
        EXPECT_EQ(kv["sample_rate"], std::to_string(c.decoded_rate));
        EXPECT_EQ(kv["channels"], std::to_string(c.decoded_channels));
        // As many frames decoded as packets written, so no packet was dropped or joined with
        // another.
        EXPECT_EQ(kv["nb_read_frames"], std::to_string(g_packets.size()));
        if (c.frame_bytes || c.codec == 4) {
            EXPECT_EQ(kv["bit_rate"], std::to_string(c.kbps * 1000));
        }
    }
}

TEST_F(AudioEncoderTest, Mp3RefusesWrongFrameLengthSilently) {
    std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(4));
    std::vector<int16_t> l(1152), r(1152);
    auto* lp = reinterpret_cast<unsigned char*>(l.data());
    auto* rp = reinterpret_cast<unsigned char*>(r.data());
    EXPECT_EQ(enc->samples_per_frame(), 1152u);
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 2304), -1);  // not open

    ASSERT_EQ(enc->open({0, 4, 128000, 48000}), 0);
    g_log.clear();
    // One sample short, then half a frame, as when a sample count is passed where bytes are
    // expected. Both must be refused without a packet or a log line.
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 2302), -1);
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 1152), -1);
    EXPECT_TRUE(g_packets.empty());
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 2304), 0);
    EXPECT_EQ(g_packets.size(), 1u);

    // After close the encoder is back to its first state: the frame length is the default again
    // and encode refuses.
    enc->close();
    EXPECT_EQ(enc->samples_per_frame(), 1152u);
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 2304), -1);
}

TEST_F(AudioEncoderTest, Mp3AtMpeg2RatesCutsTheEncodersFrames) {
    std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(4));
    ASSERT_EQ(enc->open({0, 4, 64000, 22050}), 0);
    ASSERT_EQ(enc->samples_per_frame(), 576u);
    std::vector<int16_t> l(1152), r(1152);
    auto* lp = reinterpret_cast<unsigned char*>(l.data());
    auto* rp = reinterpret_cast<unsigned char*>(r.data());
    // At 22050 Hz a frame is 576 samples, or 1152 bytes per side, so the length that fits at 48
    // kHz is now refused.
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 2304), -1);
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 1152), 0);
    EXPECT_EQ(g_packets.size(), 1u);
}

TEST_F(AudioEncoderTest, Mp3OpenFailsWhenShineRefusesTheRate) {
    std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(4));
    EXPECT_EQ(enc->open({0, 4, 128000, 96000}), -1);
    EXPECT_TRUE(logged("shine_find_samplerate_index error freq = 96000"));
    // The message gives the bit rate in kbit/s, so the requested 128000 appears as 128.
    EXPECT_TRUE(logged("Unsupported samplerate 96000/bitrate 128 configuration."));
    std::vector<int16_t> l(1152), r(1152);
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, reinterpret_cast<unsigned char*>(l.data()),
                          reinterpret_cast<unsigned char*>(r.data()), 2304),
              -1);
    EXPECT_TRUE(g_packets.empty());
}

TEST_F(AudioEncoderTest, OpusFrameSizeFollowsTheRate) {
    std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(10));
    ASSERT_EQ(enc->open({0, 10, 64000, 24000}), 0);
    EXPECT_TRUE(logged("open opus frame_size=480 sample_rate=24000"));
    std::vector<int16_t> l(960), r(960);
    auto* lp = reinterpret_cast<unsigned char*>(l.data());
    auto* rp = reinterpret_cast<unsigned char*>(r.data());
    // Stays at 960 although open settled on 480 (20 ms at 24 kHz). encode checks against the
    // latter, so 1920 bytes are refused and 960 bytes are accepted.
    EXPECT_EQ(enc->samples_per_frame(), 960u);
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 1920), -1);
    EXPECT_TRUE(logged("opus enc: frame_size(480) != nb_samples(960)"));
    EXPECT_TRUE(g_packets.empty());

    // A second open of an open encoder changes nothing.
    EXPECT_EQ(enc->open({0, 10, 64000, 48000}), 0);
    // 960 bytes are 480 samples, so the frame size of the first open still holds after the open
    // call with 48000.
    EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 960), 0);
    EXPECT_EQ(g_packets.size(), 1u);
}

TEST_F(AudioEncoderTest, OpenFailures) {
    struct {
        unsigned codec, rate, bit_rate;
        const char* message;
    } cases[] = {
        {10, 44100, 64000, "opus_encoder_create failed: -1"},
        {7, 22050, 128000, nullptr},  // AC-3 has no 22.05 kHz
        {6, 8000, 64000, nullptr},
        {3, 48000, 128000, nullptr},  // AAC-LD: not on the simulated board
    };
    for (auto& c : cases) {
        g_log.clear();
        std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(c.codec));
        // Only a non-zero result is asked for, since the codecs need not fail with the same code;
        // a null message means that the log is not checked.
        EXPECT_NE(enc->open({0, c.codec, c.bit_rate, c.rate}), 0) << c.codec;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
    }
}

TEST_F(AudioEncoderTest, UnopenedEncodersProduceNothing) {
    std::vector<int16_t> l(2048), r(2048);
    auto* lp = reinterpret_cast<unsigned char*>(l.data());
    auto* rp = reinterpret_cast<unsigned char*>(r.data());
    // Without an open, AAC, MP2 and AC-3 swallow the frame and return 0, while Opus reports -1. A
    // caller therefore cannot take 0 as proof that something was encoded.
    for (unsigned codec : {0u, 6u, 7u}) {
        std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(codec));
        EXPECT_EQ(enc->encode(0, -1, 0, collect, 1, lp, rp, 2 * enc->samples_per_frame()), 0) << codec;
    }
    std::unique_ptr<audio_encoder> opus(CreateAudioEncoder(10));
    EXPECT_EQ(opus->encode(0, -1, 0, collect, 1, lp, rp, 1920), -1);
    EXPECT_TRUE(g_packets.empty());
}

TEST_F(AudioEncoderTest, AacFrameLengthFollowsTheCheckedFormat) {
    struct {
        unsigned codec;
        unsigned frame_samples;
        const char* message;
    } cases[] = {
        {0, 1024, nullptr},
        {1, 2048, nullptr},
        {2, 2048, nullptr},
        {8, 1024, "aacenc coder_format(8) invalid"},
        {9, 1024, "aacenc coder_format(9) invalid"},
        {13, 1024, "aacenc coder_format(13) invalid"},
        {14, 1024, "aacenc coder_format(14) invalid"},
    };
    for (auto& c : cases) {
        g_log.clear();
        std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(c.codec));
        EXPECT_EQ(enc->samples_per_frame(), 1024u);
        // Codec numbers 8, 9, 13 and 14 are logged as invalid, yet open succeeds and leaves a
        // frame length of 1024. Before open the length is 1024 for each of them, so it has to be
        // read again afterwards.
        ASSERT_EQ(enc->open({0, c.codec, 64000, 48000}), 0) << c.codec;
        EXPECT_EQ(enc->samples_per_frame(), c.frame_samples) << c.codec;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
    }
}

TEST_F(AudioEncoderTest, AacReopenChangesNothing) {
    std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(1));
    ASSERT_EQ(enc->open({0, 1, 320000, 48000}), 0);
    EXPECT_TRUE(logged("OT_EAAC 48000 Hz bit_rate(320000) should be 32000 ~ 128000, recommed 64000"));
    g_log.clear();
    // Other settings are passed on purpose: the call returns 0 and logs nothing, but the encoder
    // keeps its first format, as the frame length of 2048 shows. New settings need a close first
    // or a new encoder.
    EXPECT_EQ(enc->open({0, 0, 128000, 44100}), 0);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(enc->samples_per_frame(), 2048u);
}

}  // namespace
