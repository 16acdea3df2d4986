/*
 * Drives the TRTC muxer against a simulated kit whose rooms are directories under /sim/trtc/ in
 * the test root, so what was sent can be compared with files on disk. The usual path is to open a
 * muxer on a channel number, wait for the room's audio and video channels, send frames, close, and
 * then read the room's files, the captured log or the status text. Room events and errors go in
 * through a control file, and their effect has to be waited for. The sent counters and g_group
 * outlive a test, so counters are compared as differences and the stream settings are switched off
 * again.
 */
#include "trtc_muxer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "muxer_manager.h"
#include "support/box_process.h"
#include "support/group_settings.h"
#include "support/log_capture.h"
#include "support/media_fixture.h"
#include "support/python_reader.h"
#include "support/sandbox_net.h"

namespace {

// Takes the directory name, not the room id. The two differ when the id holds characters that are
// percent-encoded on disk, and the caller then passes the encoded form.
std::string room_dir(const std::string& room) { return box_path("/sim/trtc/" + room + "/"); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    get_lines(text.data(), static_cast<unsigned>(text.size()), out);
    return out;
}

// The injector reads the control file once a second and removes it.
void inject(const std::string& lines) { string2file(box_path("/sim/trtc/inject"), lines); }

// A vanished file shows that the injector took it, not that its reports have had their effect, so
// tests wait for the effect separately. The ten seconds leave room for several of the injector's
// one-second rounds.
bool injected() {
    return wait_until([] { return access(box_path("/sim/trtc/inject").c_str(), F_OK) != 0; }, 10000);
}

class trtc_muxer_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        // The directory has to exist before inject() can put the control file into it.
        make_dirs(box_path("/sim/trtc/"));
        capture_log();
    }

    // Room type 1 takes the id as text, so names such as decode_room are used unchanged. The room
    // password and the signature both contain the word "secret", which lets one search find either
    // of them in a file or a log line.
    trtc_settings settings(const std::string& room) {
        trtc_settings t;
        t.app_id = 1400000001;
        t.room_id = room;
        t.room_id_type = 1;
        t.room_password = "ticket-secret";
        t.user_id = "encoder1";
        t.user_sig = "sig-secret-value";
        t.audio_sample_rate = 48000;
        return t;
    }

    // Opens and waits until both local channels exist.
    void open_in_room(trtc_muxer& m, int channel, const std::string& room) {
        ASSERT_EQ(m.open(channel, settings(room)), 0);
        // open() can return before the channels exist, and frames sent in that gap are dropped, so
        // a test that counts frames has to wait here first.
        ASSERT_TRUE(wait_until(
            [&] { return m.sender()->audio_channel_created && m.sender()->video_channel_created; }, 10000));
    }
};

// Type 0 reads the text as a 32-bit number, and an empty or all-zero text becomes room 8000. Text
// that is not a number, or is too large, stays a text room with numeric 0: 4294967295 still fits,
// 4294967296 does not. With the other types tested, 1 and 7, the text is kept as it is, even
// "1234" or an empty one.
TEST(trtc_room_rule, numeric_and_text_rooms) {
    struct row {
        const char* text;
        unsigned type;
        uint32_t numeric;
        const char* room;
    } rows[] = {
        {"1234", 0, 1234, ""},       {"12a4", 0, 0, "12a4"},  {"1234", 1, 0, "1234"},
        {"", 0, 8000, ""},           {"0", 0, 8000, ""},      {"000", 0, 8000, ""},
        {"lobby", 7, 0, "lobby"},    {"", 1, 0, ""},          {"4294967295", 0, 4294967295u, ""},
        {"4294967296", 0, 0, "4294967296"},
    };
    for (const row& r : rows) {
        // Start values that no row expects, so a row passes only if the rule writes both results,
        // including the one that ends up zero or empty.
        uint32_t numeric = 99;
        std::string text = "x";
        trtc_room_of(r.text, r.type, numeric, text);
        EXPECT_EQ(numeric, r.numeric) << r.text << " type " << r.type;
        EXPECT_EQ(text, r.room) << r.text << " type " << r.type;
    }
}

// The room the stand-in shows is the one the rule chose; what entered
// carries the app and user, never the signature or the room ticket.
TEST_F(trtc_muxer_test, enters_the_chosen_room_without_secrets) {
    // dir is the directory the room appears under and line is how its record must begin. In the
    // third row the space, slashes and dots are encoded, so the id stays one path component and
    // cannot climb out of /sim/trtc/, while the record keeps the id as given.
    struct row {
        const char* room;
        unsigned type;
        const char* dir;
        const char* line;
    } rows[] = {{"1234", 0, "1234", "room_id:1234\nstr_room_id:\n"},
                {"0", 0, "8000", "room_id:8000\nstr_room_id:\n"},
                {"stage 1/../x", 0, "stage%201%2F%2E%2E%2Fx", "room_id:0\nstr_room_id:stage 1/../x\n"}};
    for (const row& r : rows) {
        trtc_muxer m;
        trtc_settings t = settings(r.room);
        t.room_id_type = r.type;
        ASSERT_EQ(m.open(3, t), 0);
        ASSERT_TRUE(wait_until([&] { return m.sender()->video_channel_created.load(); }, 10000)) << r.room;
        std::string entered = read_text_file(room_dir(r.dir) + "room");
        // Position 0 rather than mere presence: the room lines must open the record, which also
        // rules out a numeric and a text room being filled in together.
        EXPECT_EQ(entered.find(r.line), 0u) << entered;
        EXPECT_NE(entered.find("app_id:1400000001\nuser_id:encoder1\n"), std::string::npos) << entered;
        EXPECT_EQ(entered.find("secret"), std::string::npos) << entered;
        m.close();
    }
    // The log is searched after all three rooms were entered and left, so the messages of opening
    // and closing are covered too.
    for (const std::string& line : captured_lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_GE(count_captured("EnterRoom Room:1234 User:encoder1 inRoom:0"), 1u);
}

// Parameter sets alone are never sent; the key frame that carries them goes
// with the key flag; only H.264 is handed over; the room's files decode.
TEST_F(trtc_muxer_test, sends_h264_and_pcm_that_decode) {
    trtc_muxer m;
    open_in_room(m, 5, "decode_room");
    video_options vo;
    // Twenty pictures with a group length of ten put more than one key frame into the run, so the
    // key flag is also checked after the start.
    vo.frames = 20;
    vo.gop = 10;
    auto frames = make_video_frames(vo);
    // The counter belongs to the process and earlier tests have moved it, so only the difference
    // from here on means anything.
    uint64_t video_before = get_trtc_video_sent();
    int sent = 0, keys = 0;
    for (auto& f : frames) {
        // The result is 0 for a parameter-set frame as well, although it is not sent. A return of
        // 0 therefore does not prove that a frame left; the counter does.
        int r = m.send_h26x_video(96, f.data.data(), f.data.size(), f.frame_type, f.pts);
        EXPECT_EQ(r, 0);
        // Frame type 2 is a parameter-set frame and 1 a key frame. Only type 2 is left out of the
        // expected total.
        if (f.frame_type != 2) ++sent;
        if (f.frame_type == 1) ++keys;
    }
    EXPECT_EQ(get_trtc_video_sent() - video_before, static_cast<uint64_t>(sent));
    // H.265 and MJPEG never reach the kit.
    for (int pt : {265, 1002}) EXPECT_EQ(m.send_h26x_video(pt, frames[1].data.data(), frames[1].data.size(), 1, 0), 0);
    EXPECT_EQ(get_trtc_video_sent() - video_before, static_cast<uint64_t>(sent));

    // 960 mono samples of two bytes are 20 ms at 48000 Hz, and the 50 blocks sent below make
    // exactly one second.
    std::vector<uint8_t> pcm(960 * 2);
    // Sets only the high byte of each little-endian sample, giving a ramp from 0 to 63 * 256 =
    // 16128 that repeats every 64 samples, so the block is not silence.
    for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = static_cast<uint8_t>((i / 2) % 64);
    uint64_t audio_before = get_trtc_audio_sent();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(m.send_pcm_audio(pcm.data(), pcm.size(), 20000ULL * i, 48000), 0);
    EXPECT_EQ(get_trtc_audio_sent() - audio_before, 50u);
    m.close();

    std::vector<std::string> index = lines_of(read_text_file(room_dir("decode_room") + "video.frames"));
    ASSERT_EQ(index.size(), static_cast<size_t>(sent));
    // Milliseconds of the pts; the first frame is a key frame.
    EXPECT_EQ(index[0], std::to_string(frames[1].pts / 1000) + " 1 " + std::to_string(frames[1].data.size()));
    int flagged = 0;
    // The flag is the middle field. The pts has no space before it and the size none after it, so
    // a pts or size of 1 cannot match.
    for (auto& l : index) flagged += l.find(" 1 ") != std::string::npos;
    EXPECT_EQ(flagged, keys);

    std::string out;
    // Counting frames makes ffprobe decode the stream, so the number read back proves that each
    // sent frame is decodable, not just that bytes were stored.
    EXPECT_EQ(run_client("ffprobe -v error -f h264 -count_frames -show_entries stream=codec_name,nb_read_frames "
                         "-of csv=p=0 '" + room_dir("decode_room") + "video.h264'",
                         &out),
              0);
    EXPECT_EQ(out, "h264," + std::to_string(sent) + "\n");
    out.clear();
    // Raw PCM has no header, so format, rate and channel count must be given. The duration then
    // follows from the file size: 96000 bytes at 96000 bytes per second is 1.000000.
    EXPECT_EQ(run_client("ffprobe -v error -f s16le -ar 48000 -ac 1 -show_entries stream=codec_name,sample_rate,"
                         "channels,duration -of csv=p=0 '" + room_dir("decode_room") + "audio.pcm'",
                         &out),
              0);
    EXPECT_EQ(out, "pcm_s16le,48000,1,1.000000\n");
}

// Frames before the room's channels exist are dropped, and so is all after close.
TEST_F(trtc_muxer_test, sends_nothing_before_the_channels_or_after_close) {
    trtc_muxer m;
    auto frames = make_video_frames(video_options());
    // Not opened yet: the call still returns 0, so a caller feeding frames early sees no error.
    EXPECT_EQ(m.send_h26x_video(96, frames[1].data.data(), frames[1].data.size(), 1, 0), 0);
    ASSERT_EQ(m.open(6, settings("early_room")), 0);
    uint64_t before = get_trtc_video_sent();
    // Sent straight after open(), without the wait of open_in_room(), to hit the time before the
    // video channel exists.
    EXPECT_EQ(m.send_h26x_video(96, frames[1].data.data(), frames[1].data.size(), 1, 0), 0);
    EXPECT_EQ(get_trtc_video_sent(), before);
    m.close();
    EXPECT_FALSE(m.is_open());
    std::vector<uint8_t> pcm(1920);
    // After close() sending is again a quiet no-op that returns 0.
    EXPECT_EQ(m.send_pcm_audio(pcm.data(), pcm.size(), 0, 48000), 0);
    EXPECT_EQ(read_text_file(room_dir("early_room") + "video.h264"), "");
}

// The status text: fixed element order; the room's reports show in it;
// closing waits for the room to be left and clears it.
TEST_F(trtc_muxer_test, status_xml_follows_the_room) {
    // A channel without an open room has no status text, and number 16 gives the same empty
    // answer.
    EXPECT_EQ(trtc_xml(7), "");
    EXPECT_EQ(trtc_xml(16), "");
    trtc_muxer m;
    open_in_room(m, 7, "status_room");
    inject("connection 2 3\nquality encoder1 2\nbitrate 2 800000\nbogus line\nquality encoder1 9\n");
    ASSERT_TRUE(injected());
    // 800000 comes from the last valid line, so once it shows, the connection and quality reports
    // before it have been taken as well.
    ASSERT_TRUE(wait_until([] { return trtc_xml(7).find("800000") != std::string::npos; }, 5000)) << trtc_xml(7);
    EXPECT_EQ(trtc_xml(7),
              "<audio_channel_created>1</audio_channel_created>\r\n"
              "<video_channel_created>1</video_channel_created>\r\n"
              "<in_room>1</in_room>\r\n"
              "<room_id>status_room</room_id>\r\n"
              "<error>0</error>\r\n"
              "<connection_old_state>2</connection_old_state>\r\n"
              "<connection_state>3</connection_state>\r\n"
              "<network_quality_user_id>encoder1</network_quality_user_id>\r\n"
              "<network_quality>2</network_quality>\r\n"
              "<request_change_video_encode_bitrate_type>2</request_change_video_encode_bitrate_type>\r\n"
              "<request_change_video_encode_bitrate_bps>800000</request_change_video_encode_bitrate_bps>\r\n");
    // Bad lines are reported and skipped.
    EXPECT_EQ(count_captured("trtc inject line 4: unknown word"), 1u);
    EXPECT_EQ(count_captured("trtc inject line 5: bad number"), 1u);
    m.close();
    // Checked without waiting: close() itself must not return before the exit report has come, and
    // the status text must be gone by then too.
    EXPECT_EQ(count_captured("OnExitRoom"), 1u);
    EXPECT_EQ(trtc_xml(7), "");
}

// Remote members are unsubscribed from: all three streams on entering, the
// stream whose frame arrived otherwise.
TEST_F(trtc_muxer_test, unsubscribes_remote_members) {
    trtc_muxer m;
    open_in_room(m, 8, "remote_room");
    inject("remote_enter viewer7\nremote_video viewer8 3\nremote_pixels viewer8 2\nremote_audio viewer9\n");
    ASSERT_TRUE(injected());
    std::string path = room_dir("remote_room") + "unsubscribed";
    // Six lines are the full result, three for the entry and one for each of the three frames. The
    // exact comparison below also fixes their order.
    ASSERT_TRUE(wait_until([&] { return lines_of(read_text_file(path)).size() >= 6; }, 5000)) << read_text_file(path);
    EXPECT_EQ(lines_of(read_text_file(path)),
              (std::vector<std::string>{"viewer7 1", "viewer7 2", "viewer7 3", "viewer8 3", "viewer8 2", "viewer9 1"}));
    EXPECT_EQ(count_captured("OnRemoteUserEnterRoom User: viewer7"), 1u);
}

// With an error pending, the 16th parameter-set frame since the last good
// send enters the room anew; a good send starts the count again.
TEST_F(trtc_muxer_test, reopens_after_sixteen_parameter_set_frames_with_an_error) {
    trtc_muxer m;
    open_in_room(m, 9, "error_room");
    auto frames = make_video_frames(video_options());
    const video_frame& ps = frames[0];
    const video_frame& key = frames[1];
    ASSERT_EQ(ps.frame_type, 2);
    // Without an error nothing is counted.
    for (int i = 0; i < 20; ++i) m.send_h26x_video(96, ps.data.data(), ps.data.size(), 2, 0);
    EXPECT_EQ(m.sender()->trtc_error_count, 0);

    inject("error -1308\n");
    ASSERT_TRUE(injected());
    // The error is stored before it is logged and published: wait for all three.
    ASSERT_TRUE(wait_until([&] { return trtc_xml(9).find("<error>-1308</error>") != std::string::npos; }, 5000));
    EXPECT_EQ(m.sender()->m_trtc_error, -1308);
    EXPECT_EQ(count_captured("TRTCCloud Error: -1308 occured!!!"), 1u);
    // Holding the old sender keeps its counter readable and its address in use, so the later
    // comparison cannot mistake a new sender for it.
    std::shared_ptr<TRTCSender> first = m.sender();
    for (int i = 0; i < 15; ++i) m.send_h26x_video(96, ps.data.data(), ps.data.size(), 2, 0);
    EXPECT_EQ(first->trtc_error_count, 15);
    EXPECT_EQ(count_captured("SendVideo m_trtc_error -1308 count 15"), 1u);
    EXPECT_EQ(m.send_h26x_video(96, key.data.data(), key.data.size(), 1, 0), 0);
    EXPECT_EQ(first->trtc_error_count, 0);
    // No new error is injected: the good send cleared the count but left the error pending, so
    // counting starts again from 0 and fifteen frames are still one short.
    for (int i = 0; i < 15; ++i) m.send_h26x_video(96, ps.data.data(), ps.data.size(), 2, 0);
    EXPECT_EQ(m.sender(), first);
    EXPECT_EQ(count_captured("trtc_muxer reopen 9"), 0u);
    // The sixteenth frame since the key frame. The reopen happens inside this call, so its log
    // line and the new sender can be checked at once.
    m.send_h26x_video(96, ps.data.data(), ps.data.size(), 2, 0);
    EXPECT_EQ(count_captured("trtc_muxer reopen 9"), 1u);
    ASSERT_TRUE(m.is_open());
    EXPECT_NE(m.sender(), first);
    // The new sender starts without an error; otherwise further parameter-set frames would go on
    // counting towards another reopen.
    EXPECT_EQ(m.sender()->m_trtc_error, 0);
    EXPECT_TRUE(wait_until([&] { return m.sender()->video_channel_created.load(); }, 10000));
    m.close();
}

// Through the stream's queue and "trtc" thread: the thread enters the room
// at the first frame and the frames reach it.
TEST_F(trtc_muxer_test, the_trtc_thread_publishes_the_stream) {
    reset_capture_group(1);
    // Stream 2 of group 1 is channel 6 in the video push and the status text, while audio is
    // pushed by group number.
    stream_par& st = g_group[1].stream[2];
    disable_stream_outputs(st);
    st.trtc_publish_enable = 1;
    st.trtc_publish_app_id = 1400000002;
    st.trtc_publish_room_id = "4321";
    // Type 0 with "4321" gives a numeric room, so both the directory and the room_id element read
    // 4321.
    st.trtc_publish_room_id_type = 0;
    st.trtc_publish_user_id = "box6";
    st.trtc_publish_user_sig = "sig";
    muxer_manager::get().init(1, 2);
    auto frames = make_video_frames(video_options());
    std::vector<uint8_t> pcm(1920);
    std::string index = room_dir("4321") + "video.frames";
    bool arrived = wait_until(
        [&] {
            // The whole set is pushed in each round because frames that arrive before the room's
            // channels exist are dropped. A single push could be lost entirely.
            for (auto& f : frames) push_h26x_to_muxer(6, 96, f.data.data(), f.data.size(), f.frame_type, f.pts);
            push_pcm_48k_to_muxer(1, pcm.data(), pcm.size(), 0, 48000);
            usleep(20000);
            return !read_text_file(index).empty() && !read_text_file(room_dir("4321") + "audio.pcm").empty();
        },
        10000);
    EXPECT_TRUE(arrived);
    EXPECT_NE(trtc_xml(6).find("<room_id>4321</room_id>"), std::string::npos);
    muxer_manager::get().uninit(1, 2);
    EXPECT_EQ(trtc_xml(6), "");
    // The stream settings are global, so publishing is switched off for whatever runs next.
    st.trtc_publish_enable = 0;
}

}  // namespace
