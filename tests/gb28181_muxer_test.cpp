/*
 * Runs the GB28181 output of group 0 against a simulated library, partly with no platform
 * listening and partly with a python3 registrar. Settings go into g_group before open() reads
 * them; frames and audio then enter through the general push functions, and the simulator's record
 * shows what was passed on and with which timestamps. The muxer belongs to muxer_manager and not
 * to the fixture, so it has to be stopped after each test.
 */
#include "gb28181_muxer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "gb28181/gb28181.h"
#include "gb28181/gb28181_sim.h"
#include "muxer_manager.h"
#include "shell.h"
#include "support/box_process.h"
#include "support/group_settings.h"
#include "support/log_capture.h"
#include "support/media_fixture.h"
#include "support/script_peer.h"

namespace {

class gb28181_muxer_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        reset_capture_group(0);
        group_par& g = g_group[0];
        for (auto& s : g.stream) {
            // With the other outputs off, pushed frames concern the GB28181 output alone.
            disable_stream_outputs(s);
            s.venc_codec = 96;
        }
        g.gb28181_enable = 1;
        g.gb28181_local_port = free_udp_port();
        // Nothing answers there: the registration simply goes unanswered.
        g.gb28181_server_addr = "127.0.0.1";
        g.gb28181_server_port = free_udp_port();
        g.gb28181_server_id = "34020000002000000001";
        g.gb28181_user_id = "34020000001320000001";
        g.gb28181_user_pwd = "gb-password";
        g.gb28181_video_session = "52000000441320000001";
        g.gb28181_alive_time = 100;
        g.gb28181_heartbeat_time = 60;
        g.gb28181_stream_id = 0;
        // Audio is passed on only with this set and video_only at 0; the timestamp test turns each
        // of them round in turn.
        g.rtsp_g711_8k = 1;
        g_sys.video_only = 0;
    }
    void TearDown() override {
        gb().stop();
        g_group[0].gb28181_enable = 0;
    }
    gb28181_muxer& gb() { return muxer_manager::get().gb28181(0); }

    // Pushes the frames on all four streams of group 0.
    void push_all(const std::vector<video_frame>& frames, uint64_t shift = 0) {
        for (auto& f : frames)
            for (int ch = 0; ch < 4; ++ch) {
                // The push functions take writable data, so each stream gets a fresh copy and the
                // frames stay intact for later comparison.
                std::vector<uint8_t> copy = f.data;
                push_h26x_to_muxer(ch, ch == 2 ? 265 : 96, copy.data(), copy.size(), f.frame_type, f.pts + shift);
            }
    }
};

TEST_F(gb28181_muxer_test, opens_with_the_group_settings) {
    EXPECT_EQ(gb().open(4), -1);
    // The stream and its codec must be chosen before open(), which hands them to the library at
    // the start.
    g_group[0].gb28181_stream_id = 2;
    g_group[0].stream[2].venc_codec = 265;
    ASSERT_EQ(gb().open(0), 0);
    EXPECT_EQ(gb().started, 1);
    gb28181_sim_start s;
    ASSERT_TRUE(gb28181_sim_started(gb().handle, s));
    EXPECT_EQ(s.video_codec, 265);
    EXPECT_EQ(s.channel_id, "52000000441320000001");
    EXPECT_EQ(s.user_id, "34020000001320000001");
    EXPECT_EQ(s.server_id, "34020000002000000001");
    EXPECT_EQ(s.server_port, std::to_string(g_group[0].gb28181_server_port));
    EXPECT_EQ(s.bind_port, g_group[0].gb28181_local_port);
    // All addresses only inside a sandbox's own network.
    EXPECT_EQ(s.bind_addr, lan_traffic_allowed() ? "0.0.0.0" : "127.0.0.1");

    // A failed status call must leave the caller's text alone.
    std::string version = "keep";
    EXPECT_EQ(get_gb_status(4, version), -1);
    EXPECT_EQ(version, "keep");
    // Started but unanswered counts as unregistered; -1 is kept for a group with no running
    // handle, as after stop() below.
    EXPECT_EQ(get_gb_status(0, version), GB28181_STATE_UNREGISTERED);
    EXPECT_EQ(version, "gb28181-sim 1.0");

    gb().stop();
    EXPECT_EQ(gb().handle, -1);
    EXPECT_EQ(get_gb_status(0, version), -1);
    // A stream id out of range takes stream 0's codec.
    g_group[0].gb28181_stream_id = 9;
    ASSERT_EQ(gb().open(0), 0);
    ASSERT_TRUE(gb28181_sim_started(gb().handle, s));
    EXPECT_EQ(s.video_codec, 96);
}

// A start the library refuses leaves the handle for stop, and nothing is pushed.
TEST_F(gb28181_muxer_test, failed_start_pushes_nothing) {
    // The start is made to fail by a host name where the other tests give a numeric address.
    g_group[0].gb28181_server_addr = "platform.example";
    ASSERT_EQ(gb().open(0), -1);
    EXPECT_NE(gb().handle, -1);
    EXPECT_EQ(gb().started, 0);
    // The number is saved because uninit_muxer sets the member to -1, and the last check still
    // needs it.
    int handle = gb().handle;
    push_all(make_video_frames(video_options()));
    EXPECT_TRUE(gb28181_sim_pushes(handle).empty());
    uninit_muxer(0);
    EXPECT_EQ(gb().handle, -1);
    // Asking the library with the old number shows that the handle itself was released, not merely
    // forgotten.
    EXPECT_EQ(GB28181_getstate(handle), -1);
}

// Video of the chosen stream only, never parameter sets alone, 90 kHz from
// 0; G.711 at 8 kHz only with rtsp_g711_8k and not video only; the first
// timestamps hold across a restart.
TEST_F(gb28181_muxer_test, pushes_with_gb_timestamps) {
    g_group[0].gb28181_stream_id = 2;
    g_group[0].stream[2].venc_codec = 265;
    ASSERT_EQ(gb().open(0), 0);
    video_options vo;
    vo.frames = 10;
    vo.fps = 25;
    vo.gop = 5;
    auto frames = make_video_frames(vo);
    push_all(frames);
    // 160 bytes are 20 ms at 8000 samples a second, matching the step of 20000 µs between pushes.
    // The timestamps therefore go 0, 160, 320, and the start at 50 s drops out because audio also
    // counts from its own first push.
    std::vector<uint8_t> alaw(160, 0xd5);
    for (int i = 0; i < 3; ++i) push_g711_to_muxer(0, alaw.data(), alaw.size(), 50000000ULL + 20000ULL * i);

    std::vector<uint64_t> video, audio;
    for (auto& p : gb28181_sim_pushes(gb().handle)) {
        (p.video ? video : audio).push_back(p.timestamp);
        EXPECT_EQ(p.timestamp32, static_cast<uint32_t>(p.timestamp));
    }
    std::vector<uint64_t> want_video;
    uint64_t first = 0;
    bool have = false;
    for (auto& f : frames) {
        // Frames of type 2 are neither sent nor used as the origin, so the first timestamp belongs
        // to the first frame that is really pushed.
        if (f.frame_type == 2) continue;
        if (!have) first = f.pts, have = true;
        // The division comes first and cuts to whole milliseconds, each worth 90 ticks: 40000 µs
        // give 40 and then 3600. Multiplying first could give other values for times between two
        // milliseconds.
        want_video.push_back((f.pts - first) / 1000 * 90);
    }
    EXPECT_EQ(video, want_video);
    EXPECT_EQ(video[1], 3600u);  // 40 ms
    EXPECT_EQ(audio, (std::vector<uint64_t>{0, 160, 320}));

    // No audio without the 8 kHz G.711 setting, or when only video is sent.
    size_t before = gb28181_sim_pushes(gb().handle).size();
    g_group[0].rtsp_g711_8k = 0;
    push_g711_to_muxer(0, alaw.data(), alaw.size(), 50100000ULL);
    g_group[0].rtsp_g711_8k = 1;
    g_sys.video_only = 1;
    push_g711_to_muxer(0, alaw.data(), alaw.size(), 50100000ULL);
    g_sys.video_only = 0;
    EXPECT_EQ(gb28181_sim_pushes(gb().handle).size(), before);

    // After a pipeline restart the timestamps go on from the same origin.
    uninit_muxer(0);
    ASSERT_EQ(init_muxer(0), 0);
    // The shift of 1000000 µs puts the frame one second later, which adds 90000 ticks. An origin
    // taken anew after the restart would give 0.
    push_all({frames[1]}, 1000000);
    auto after = gb28181_sim_pushes(gb().handle);
    // The frame went in on four streams but only the chosen one is sent, and the record of the new
    // handle starts empty.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].timestamp, (frames[1].pts + 1000000 - first) / 1000 * 90);
}

// The registration against a python3 registrar: the Digest answer with and
// without qop, and a wrong password that never registers.
TEST_F(gb28181_muxer_test, registers_by_digest) {
    struct row {
        const char* qop;
        const char* platform_password;
        bool registers;
    } rows[] = {{"auth", "gb-password", true}, {"none", "gb-password", true}, {"auth", "other", false}};
    for (const row& r : rows) {
        int port = free_udp_port();
        g_group[0].gb28181_server_port = port;
        script_peer platform({system_python(), support_script("gb28181_platform.py"), "--port", std::to_string(port),
                              "--password", r.platform_password, "--qop", r.qop, "--expires", "60"});
        // The registrar must be listening before open(), or the first registration could be lost.
        ASSERT_TRUE(platform.wait_for("READY", 10000)) << platform.output();
        ASSERT_EQ(gb().open(0), 0);
        // A keepalive follows a completed registration, so waiting for it keeps the status check
        // below from coming too early. With the wrong password the platform's refusal is the event
        // to wait for.
        ASSERT_TRUE(platform.wait_for(r.registers ? "KEEPALIVE sn=1" : "BADAUTH", 10000)) << r.qop << platform.output();
        std::string version;
        EXPECT_EQ(get_gb_status(0, version), r.registers ? GB28181_STATE_REGISTERED : GB28181_STATE_UNREGISTERED)
            << r.qop << platform.output();
        // The challenge line names the address the request came from, which proves that the
        // configured local port is used, and whether qop was offered.
        EXPECT_NE(platform.output().find("CHALLENGE from=127.0.0.1:" + std::to_string(g_group[0].gb28181_local_port) +
                                         " qop=" + (std::string(r.qop) == "auth" ? "1" : "0")),
                  std::string::npos)
            << platform.output();
        // The next row opens the same muxer on the same local port, so this one must be closed
        // first.
        gb().stop();
    }
}

// Junk on the SIP port is refused with its reason, rate-limited, and the
// registration goes on.
TEST_F(gb28181_muxer_test, junk_datagrams_are_refused) {
    capture_log("gb28181_device");
    int port = free_udp_port();
    g_group[0].gb28181_server_port = port;
    script_peer platform({system_python(), support_script("gb28181_platform.py"), "--port", std::to_string(port),
                          "--password", "gb-password", "--expires", "60"});
    ASSERT_TRUE(platform.wait_for("READY", 10000)) << platform.output();
    ASSERT_EQ(gb().open(0), 0);
    // The junk is sent only once the device is registered, so the last check can show that the
    // registration survived.
    ASSERT_TRUE(platform.wait_for("KEEPALIVE sn=1", 10000)) << platform.output();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(gb28181_sim_sip_port(gb().handle)));
    // A request without a CSeq line, a datagram of 20000 bytes that is no SIP message, and a reply
    // that announces 99 bytes of body but carries none.
    std::string junk[] = {"INVITE sip:x SIP/2.0\r\nCall-ID: 1\r\n\r\n", std::string(20000, 'a'),
                          "SIP/2.0 200 OK\r\nContent-Length: 99\r\n\r\n"};
    for (const std::string& j : junk)
        sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
    // Three bad datagrams give a single log line. The test waits for it because the datagrams are
    // handled outside this thread.
    EXPECT_TRUE(wait_until([] { return count_captured("GB28181 bad SIP message from 127.0.0.1:") == 1; }, 5000));
    for (const std::string& line : captured_lines()) {
        if (line.find("bad SIP message") != std::string::npos) {
            // The line carries the reason of the first datagram and a count of 1, as it is written
            // before the other two are counted.
            EXPECT_NE(line.find(": no CSeq (1 since the last report)"), std::string::npos) << line;
        }
    }
    std::string version;
    EXPECT_EQ(get_gb_status(0, version), GB28181_STATE_REGISTERED);
}

}  // namespace
