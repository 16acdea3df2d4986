// FLV, fragmented-MP4 and HLS-fMP4 outputs of the muxer library, through the
// synchronising muxer and the splitters, read back by ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "board/libav_log.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "ffmpeg_muxer.h"
#include "flv_splitter.h"
#include "fmp4_splitter.h"
#include "log.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "muxer_sinks.h"
#include "sync_muxer.h"

namespace {

// One call of a sink: the bytes handed over and the kind number that came with them. The tests
// read kind 3 as the head, 1 as a key picture or fragment, 0 as another picture and 2 as sound.
struct unit {
    std::vector<uint8_t> bytes;
    int kind;
};
// These sit at file scope because the sink lambdas capture nothing. SetUp empties them, and a test
// that runs several rounds has to clear them again itself, together with the splitter reset, or
// the second round would count the first one's units.
std::vector<unit> flv_units, fmp4_units;

std::vector<uint8_t> join(const std::vector<unit>& units) {
    std::vector<uint8_t> all;
    for (auto& u : units) all.insert(all.end(), u.bytes.begin(), u.bytes.end());
    return all;
}

class ContainerOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        flv_units.clear();
        fmp4_units.clear();
        // The sinks are shared by the whole process, so the old set is copied before the next two
        // lines overwrite it, and TearDown puts it back.
        saved = muxer_sinks_get();
        // The range d to d + n is copied into the vector, so a unit stays valid after the callback
        // returns. The first argument is ignored because a test runs one muxer at a time.
        muxer_sinks_get().flv = [](int, unsigned char* d, int n, int k) { flv_units.push_back({{d, d + n}, k}); };
        muxer_sinks_get().fmp4 = [](int, unsigned char* d, int n, int k) { fmp4_units.push_back({{d, d + n}, k}); };
        g_sys.audio_only = 0;
        g_sys.video_only = 0;
        g_group[0].ai_samplerate = 48000;
        g_sys.file_record_type = 0;
        flv_splitter_reset();
        fmp4_splitter_reset();
        dir = make_temp_dir("contmux");
    }
    void TearDown() override {
        muxer_sinks_get() = saved;
        remove_tree(dir);
    }

    // Describes a 160x96, 25 fps picture with one stereo 48 kHz track. The rtmp_mode of 1 matters
    // for FLV, where it selects library version 5; a test that wants the other library changes it
    // afterwards.
    static muxer_par par(int type, int video, int audio_codec) {
        muxer_par p;
        p.enable = 1;
        p.channel = 1;
        p.type = type;
        p.rtmp_mode = 1;
        p.video_codec = video;
        p.audio_codec = audio_codec;
        p.width = 160;
        p.height = 96;
        p.frame_rate = 25;
        p.audio_tracks = 1;
        p.audio_sample_rate = 48000;
        p.audio_channels = 2;
        p.audio_bitrate = 128000;
        return p;
    }

    // Merges the two lists by time: sound stamped at or before a picture goes in ahead of that
    // picture. Both lists must be in rising order, as the audio index moves forward and is not
    // rewound. Sound later than the last picture is left unwritten.
    static int feed(sync_muxer& m, const std::vector<video_frame>& video, const std::vector<audio_frame>& audio) {
        size_t a = 0;
        int pictures = 0;
        for (auto& v : video) {
            while (a < audio.size() && audio[a].pts <= v.pts) {
                m.write_audio(0, const_cast<uint8_t*>(audio[a].data.data()), audio[a].data.size(), audio[a].pts);
                ++a;
            }
            EXPECT_EQ(m.write_video(const_cast<uint8_t*>(v.data.data()), v.data.size(), v.frame_type, v.pts), 0);
            // Frames of type 2 are written but not counted, so the result can be compared with
            // picture tags and with the frames ffprobe decodes.
            pictures += v.frame_type != 2;
        }
        return pictures;
    }

    // The flat format prints lines of the form key="value", which is why callers search with the
    // quotes included. The exit status is dropped here; a failed run shows up as missing text in
    // the caller's check.
    std::string probe(const std::vector<uint8_t>& bytes, const std::string& name, const std::string& args) {
        std::string path = write_temp_file(dir, name, bytes);
        std::string out;
        run_client("ffprobe -v error " + args + " -of flat " + path, &out);
        return out;
    }

    muxer_sinks saved{};
    std::string dir;
};

TEST(MuxerLibraryChoice, FlvAndRtmpFollowRtmpMode) {
    struct row {
        int type, rtmp_mode, version;
    };
    // For FLV and RTMP, mode 1 gives version 5 while 0 gives 7, and FLV shows that 2 gives 7 as
    // well. The RTSP and TS rows have modes other than 1 and still expect 5, so the mode must not
    // affect them.
    const row rows[] = {{MUXER_FLV, 1, 5}, {MUXER_FLV, 0, 7}, {MUXER_FLV, 2, 7}, {MUXER_RTMP, 1, 5},
                        {MUXER_RTMP, 0, 7}, {MUXER_RTSP, 0, 5}, {MUXER_RTSP, 2, 5}, {MUXER_TS, 0, 5}};
    for (const row& r : rows) {
        muxer_par p;
        p.type = r.type;
        p.rtmp_mode = r.rtmp_mode;
        EXPECT_EQ(ffmpeg_so_version(p), r.version) << r.type << "/" << r.rtmp_mode;
        std::unique_ptr<i_muxer> m(create_ffmpeg_so_muxer(p));
        // Compares two booleans, so it checks both directions: version 5 must create a so5_muxer
        // and version 7 must create something else.
        EXPECT_EQ(r.version == 5, dynamic_cast<so5_muxer*>(m.get()) != nullptr);
    }
    // An adapter whose open failed closes nothing when destroyed.
    muxer_par bad;
    bad.type = MUXER_ICECAST;
    std::unique_ptr<i_muxer> m(create_ffmpeg_so_muxer(bad));
    EXPECT_EQ(m->open(bad), -1);
}

TEST_F(ContainerOutputTest, FlvWithAvcAndAacPlaysAndIsCutIntoUnits) {
    for (int mode : {0, 1}) {  // both library prefixes
        SCOPED_TRACE(mode);
        flv_units.clear();
        flv_splitter_reset();
        video_options o;
        o.frames = 12;
        auto video = make_video_frames(o);
        auto audio = make_audio_frames("aac", 48000, 2, 25);
        sync_muxer m;
        muxer_par p = par(MUXER_FLV, PT_H264, ACODEC_AAC_LC);
        // Replaces the 1 set by par: round 0 goes through library version 7, round 1 through
        // version 5. The expectations below are the same for both.
        p.rtmp_mode = mode;
        m.set_config(p);
        int pictures = feed(m, video, audio);
        m.close();
        ASSERT_GT(flv_units.size(), 3u);
        EXPECT_EQ(flv_units[0].kind, 3);
        EXPECT_EQ(std::string(flv_units[0].bytes.begin(), flv_units[0].bytes.begin() + 3), "FLV");
        int keys = 0, others = 0, audio_tags = 0;
        for (size_t i = 1; i < flv_units.size(); ++i) {
            auto& u = flv_units[i];
            // An FLV tag has an 11-byte header and a 4-byte trailer repeating its size, so 15
            // bytes is the least a unit can hold. The assertion also guards the indexing that
            // follows.
            ASSERT_GE(u.bytes.size(), 15u);
            // The payload size is a 24-bit big-endian number in bytes 1 to 3. For example 00 01 2C
            // is 300, and the unit must then be 300 + 15 = 315 bytes long, which means it holds
            // exactly one tag.
            size_t size = (u.bytes[1] << 16) | (u.bytes[2] << 8) | u.bytes[3];
            EXPECT_EQ(u.bytes.size(), size + 15);
            keys += u.kind == 1;
            others += u.kind == 0;
            audio_tags += u.kind == 2;
        }
        // Twelve pictures with a key at every fifth, that is at 0, 5 and 10, give three. The same
        // interval is behind the fragment count in the fragmented MP4 test.
        EXPECT_EQ(keys, 3);
        // One tag per picture written. The type 2 frames fed in must not turn up as picture units
        // of their own.
        EXPECT_EQ(keys + others, pictures);
        EXPECT_GT(audio_tags, 0);
        std::string out = probe(join(flv_units), "out.flv", "-count_frames -show_entries stream=codec_name,nb_read_frames");
        EXPECT_NE(out.find("codec_name=\"h264\""), std::string::npos) << out;
        EXPECT_NE(out.find("codec_name=\"aac\""), std::string::npos) << out;
        // With -count_frames ffprobe decodes the streams, so this number tells that the pictures
        // are usable and not just that the tags are present.
        EXPECT_NE(out.find("nb_read_frames=\"" + std::to_string(pictures) + "\""), std::string::npos) << out;
    }
}

TEST_F(ContainerOutputTest, FlvCarriesHevcWithItsConfigurationRecord) {
    video_options o;
    o.payload_type = PT_H265;
    o.frames = 6;
    auto video = make_video_frames(o);
    sync_muxer m;
    muxer_par p = par(MUXER_FLV, PT_H265, ACODEC_AAC_LC);
    m.set_config(p);
    feed(m, video, make_audio_frames("aac", 48000, 2, 10));
    ASSERT_FALSE(flv_units.empty());
    const auto& head = flv_units[0].bytes;
    // File header, metadata, then the HEVC sequence header (codec id 12).
    size_t off = 13;
    // Offset 13 is past the 9-byte file header and the 4-byte zero trailer size. Adding the
    // metadata tag's payload size and its 15 bytes of framing lands on the next tag: a 300-byte
    // payload gives 13 + 315 = 328.
    off += ((head[off + 1] << 16) | (head[off + 2] << 8) | head[off + 3]) + 15;
    // off + 16 is the highest index read below, so this must hold before those reads.
    ASSERT_LT(off + 16, head.size());
    EXPECT_EQ(head[off], 9);
    // The high four bits are the frame type, 1 for a key frame, and the low four the codec, 0xc
    // for 12. The 0 in the next byte marks a sequence header, and three bytes of composition time
    // follow it, which puts the record itself at off + 16.
    EXPECT_EQ(head[off + 11], 0x1c);
    EXPECT_EQ(head[off + 12], 0);
    EXPECT_EQ(head[off + 16], 1);  // configurationVersion of the hvcC record
    bool key_seen = false;
    for (auto& u : flv_units) key_seen = key_seen || (u.kind == 1 && u.bytes[11] == 0x1c);
    EXPECT_TRUE(key_seen);
}

// Top-level box types of a byte range.
std::vector<std::string> boxes(const std::vector<uint8_t>& b) {
    std::vector<std::string> out;
    size_t off = 0;
    // A box starts with a 4-byte size and a 4-byte type, so a tail shorter than 8 bytes is
    // ignored. A box whose size runs past the end is still listed, and then the walk ends.
    while (off + 8 <= b.size()) {
        uint32_t n = (uint32_t(b[off]) << 24) | (b[off + 1] << 16) | (b[off + 2] << 8) | b[off + 3];
        out.emplace_back(b.begin() + off + 4, b.begin() + off + 8);
        // The size counts the 8-byte header, so a smaller value cannot lead to the next box, and 0
        // would repeat this one for ever. The type has been recorded by then.
        if (n < 8) break;
        off += n;
    }
    return out;
}

TEST_F(ContainerOutputTest, FragmentedMp4StartsWithItsInitialisationSegment) {
    struct row {
        int video;
        int audio_codec;
        std::string encoder, vname, aname;
    };
    const row rows[] = {{PT_H264, ACODEC_AAC_LC, "aac", "h264", "aac"}, {PT_H265, ACODEC_OPUS, "libopus", "hevc", "opus"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.vname);
        fmp4_units.clear();
        fmp4_splitter_reset();
        video_options o;
        o.payload_type = r.video;
        o.frames = 15;
        auto video = make_video_frames(o);
        sync_muxer m;
        muxer_par p = par(MUXER_FMP4, r.video, r.audio_codec);
        m.set_config(p);
        int pictures = feed(m, video, make_audio_frames(r.encoder, 48000, 2, 30));
        m.close();
        ASSERT_GE(fmp4_units.size(), 3u);
        EXPECT_EQ(fmp4_units[0].kind, 3);
        EXPECT_EQ(boxes(fmp4_units[0].bytes), (std::vector<std::string>{"ftyp", "moov"}));
        for (size_t i = 1; i < fmp4_units.size(); ++i) {
            EXPECT_EQ(fmp4_units[i].kind, 1);
            EXPECT_EQ(boxes(fmp4_units[i].bytes), (std::vector<std::string>{"moof", "mdat"}));
        }
        // One fragment per key frame; the last one stays open at close.
        EXPECT_EQ(fmp4_units.size() - 1, 2u);
        std::string out = probe(join(fmp4_units), "out.mp4",
                                "-count_frames -show_entries stream=codec_name,nb_read_frames");
        EXPECT_NE(out.find("codec_name=\"" + r.vname + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("codec_name=\"" + r.aname + "\""), std::string::npos) << out;
        // Fifteen pictures make three groups of five. The last group's fragment is not delivered,
        // so 15 - 5 = 10 pictures can be read back.
        EXPECT_NE(out.find("nb_read_frames=\"" + std::to_string(pictures - 5) + "\""), std::string::npos) << out;
    }
}

TEST_F(ContainerOutputTest, HlsWithFmp4SegmentsWritesFilesUnderTheFmp4Directory) {
    video_options o;
    // At 25 fps, 150 pictures last 6 s with a key each second, so 2 s segments can start on a key.
    // The 280 AAC frames of 1024 samples last about 5.97 s, close to the same length.
    o.frames = 150;
    o.gop = 25;
    o.width = 64;
    o.height = 48;
    auto video = make_video_frames(o);
    sync_muxer m;
    g_sys.hls_splitter_time = 2;
    g_sys.hls_buffer_number = 5;
    muxer_par p = par(MUXER_HLS_FMP4, PT_H264, ACODEC_AAC_LC);
    p.url = fmp4_dir() + "live/chn1.m3u8";
    m.set_config(p);
    feed(m, video, make_audio_frames("aac", 48000, 2, 280));
    // The playlist is read, and probed below, while the muxer is still open, so the checks cover
    // what a player meets during a running output.
    std::string playlist = read_text_file(p.url);
    EXPECT_NE(playlist.find("#EXT-X-MAP:URI=\"chn1_init.mp4\""), std::string::npos) << playlist;
    EXPECT_NE(playlist.find("chn1_1.m4s"), std::string::npos) << playlist;
    EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:2"), std::string::npos) << playlist;
    std::string out;
    run_client("ffprobe -v error -show_entries stream=codec_name -of flat " + p.url, &out);
    EXPECT_NE(out.find("\"h264\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"aac\""), std::string::npos) << out;
    m.close();

    // Paths outside the fMP4 directory are refused.
    for (std::string bad : {dir + "/x.m3u8", fmp4_dir() + "../x.m3u8"}) {
        // The second path begins with the permitted directory and leaves it through "..", so
        // comparing the prefix alone would let it pass. The refusal is seen as -1 from the first
        // write, not at set_config.
        sync_muxer b;
        muxer_par q = p;
        q.url = bad;
        b.set_config(q);
        EXPECT_EQ(b.write_video(video[0].data.data(), video[0].data.size(), 2, video[0].pts), -1) << bad;
    }
}

// Sound that reaches the output late (its times before the first picture)
// and times in whole microseconds (steps of 33333/33334 us at 30 fps, 21333/
// 21334 us per AAC frame): the MP4 muxers warn about nothing, and every
// track's decode times start at 0 or later and rise strictly.
TEST_F(ContainerOutputTest, Mp4OutputsTakeLateSoundAndMicrosecondTimesWithoutWarnings) {
    const int types[] = {MUXER_FMP4, MUXER_HLS_FMP4};
    for (int type : types) {
        SCOPED_TRACE(type);
        fmp4_units.clear();
        fmp4_splitter_reset();
        sim_route_libav_log(); // the muxers' own warnings as log lines, as in box
        capture_log();
        video_options o;
        o.frames = 120;
        o.gop = 30;
        o.fps = 30;
        o.width = 64;
        o.height = 48;
        // Pictures start at 10.2 s and sound at 10.0 s, so 200 ms of sound lies before the first
        // picture. With the 300 ms delay below, the sound stamped 10.0 s is written only once the
        // pictures have reached 10.3 s.
        o.first_pts = 10200000;
        auto video = make_video_frames(o);
        auto audio = make_audio_frames("aac", 48000, 2, 200, 10000000);
        g_sys.hls_splitter_time = 1;
        g_sys.hls_buffer_number = 5;
        sync_muxer m;
        muxer_par p = par(type, PT_H264, ACODEC_AAC_LC);
        p.frame_rate = 30;
        p.url = fmp4_dir() + "late/chn1.m3u8";
        m.set_config(p);
        size_t a = 0;
        for (auto& v : video) {
            // The audio encoder's frames come 300 ms after their time.
            while (a < audio.size() && audio[a].pts + 300000 <= v.pts) {
                m.write_audio(0, const_cast<uint8_t*>(audio[a].data.data()), audio[a].data.size(), audio[a].pts);
                ++a;
            }
            EXPECT_EQ(m.write_video(const_cast<uint8_t*>(v.data.data()), v.data.size(), v.frame_type, v.pts), 0);
        }
        m.close();
        // The sink and the libav callback are process-wide, so both are put back before the next
        // round or test. The captured lines stay readable for the check that follows.
        set_log_sink(nullptr);
        av_log_set_callback(av_log_default_callback);
        for (const std::string& line : captured_lines()) EXPECT_EQ(line.find("libav"), std::string::npos) << line;
        const std::string input = type == MUXER_FMP4 ? write_temp_file(dir, "late.mp4", join(fmp4_units)) : p.url;
        std::string out;
        ASSERT_EQ(run_client("ffprobe -v error -show_entries packet=stream_index,dts -of csv=p=0 " + input, &out), 0);
        std::map<int, long> last;
        size_t packets = 0;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            int stream = 0;
            long dts = 0;
            // A line without two numbers, such as one whose dts is N/A, is skipped. The stream and
            // packet counts after the loop keep a run that skipped nearly everything from passing.
            if (sscanf(line.c_str(), "%d,%ld", &stream, &dts) != 2) continue;
            ++packets;
            EXPECT_GE(dts, 0) << line;
            // Without this test, last[stream] would create an entry of 0 for a new stream, and a
            // first dts of 0, which is allowed, would fail the strict comparison.
            if (last.count(stream)) {
                EXPECT_GT(dts, last[stream]) << "stream " << stream;
            }
            last[stream] = dts;
        }
        EXPECT_EQ(last.size(), 2u) << out;
        EXPECT_GT(packets, 100u) << out;
    }
}

} // namespace
