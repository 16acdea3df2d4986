// The real program registers group 0 with a GB28181 platform (a python3
// registrar inside the sandbox): Digest answer from the configured local
// port, refreshes within the granted lifetime, keep-alives, a call placed
// from another port refused, the platform's INVITE answered, the program
// stream over RTP decoded by ffprobe with a 90 kHz clock, and BYE stopping
// the media. The status page shows the state and the library's version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "box_process.h"
#include "script_peer.h"

namespace {

long field(const std::string& line, const std::string& name) {
    size_t at = line.find(name + "=");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 1);
}

}  // namespace

TEST(Gb28181, RegistersStreamsAndHangsUp) {
    const int platform_port = free_udp_port(), local_port = free_udp_port(), rtp_port = free_udp_port();
    const int web_port = free_tcp_port();
    const std::string channel = "52000000441320000001";
    box_process box({{"http_port1", std::to_string(web_port)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1_enable", "0"},
                     {"rtsp_port2_enable", "0"},
                     {"html_password", "pw"},
                     {"g0_s0_venc_gop", "15"},
                     {"g0_gb28181_enable", "1"},
                     {"g0_gb28181_server_addr", "127.0.0.1"},
                     {"g0_gb28181_server_port", std::to_string(platform_port)},
                     {"g0_gb28181_local_port", std::to_string(local_port)},
                     {"g0_gb28181_user_pwd", "platform-pw"},
                     {"g0_gb28181_video_session", channel},
                     {"g0_gb28181_heartbeat_time", "5"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf",
                        n == 0 ? "width=320\nheight=240\nfps=30\n" : "present=0\n");
    const std::string media = box.root() + "/platform.ps";
    script_peer platform({system_python(), support_script("gb28181_platform.py"), "--port",
                          std::to_string(platform_port), "--password", "platform-pw", "--invite", channel,
                          "--rtp-port", std::to_string(rtp_port), "--out", media, "--expires", "4", "--media-seconds", "4"});
    ASSERT_TRUE(platform.wait_for("READY", 10000)) << platform.output();
    ASSERT_TRUE(box.start());

    // Registered by Digest from the configured port, refreshed before the
    // 4 s the platform granted ran out.
    ASSERT_TRUE(platform.wait_for("REGISTERED", 20000)) << platform.output() << box.log();
    EXPECT_NE(platform.last("REGISTERED").find("from=127.0.0.1:" + std::to_string(local_port)), std::string::npos)
        << platform.output();
    EXPECT_EQ(platform.last("REGISTERED").find("expires=100 "), 11u) << platform.output();
    EXPECT_TRUE(platform.wait_for("KEEPALIVE sn=1 device=34020000001320000001", 10000)) << platform.output();

    // The call: refused from a stranger's port, answered to the platform.
    ASSERT_TRUE(platform.wait_for("ROGUE", 10000)) << platform.output();
    EXPECT_EQ(platform.last("ROGUE"), "ROGUE 403");
    ASSERT_TRUE(platform.wait_for("ANSWERED", 10000)) << platform.output() << box.log();
    EXPECT_EQ(platform.last("ANSWERED").find("ANSWERED media=127.0.0.1:"), 0u);
    EXPECT_NE(platform.last("ANSWERED").find("ssrc=0100000001"), std::string::npos);
    std::string out;
    EXPECT_TRUE(wait_until(
        [&] {
            out.clear();
            run_client("curl -s 'http://127.0.0.1:" + std::to_string(web_port) + "/get_status?user=admin&pass=pw'",
                       &out);
            return out.find("<gb28181_publish_status>2</gb28181_publish_status>") != std::string::npos;
        },
        10000))
        << out << platform.output() << box.log();
    EXPECT_NE(out.find("<gb28181_version>gb28181-sim 1.0</gb28181_version>"), std::string::npos);

    // Media: PS over RTP on a 90 kHz clock that keeps pace with the wall clock.
    ASSERT_TRUE(platform.wait_for("MEDIA", 45000)) << platform.output();
    std::string m = platform.last("MEDIA");
    EXPECT_GT(field(m, "packets"), 30) << m << box.log();
    EXPECT_EQ(field(m, "payload_type"), 96) << m;
    EXPECT_EQ(field(m, "ssrc"), 100000001) << m;
    double ticks = static_cast<double>(field(m, "rtp_ticks")), wall = static_cast<double>(field(m, "wall_ms"));
    ASSERT_GT(wall, 1000) << m;
    // Loose: a loaded machine delivers frames unevenly, but another clock
    // (8 kHz, milliseconds) would be off many times over.
    EXPECT_NEAR(ticks / (wall * 90.0), 1.0, 0.5) << m;
    std::string probed;
    run_client("ffprobe -v quiet -f mpeg -select_streams v -count_frames -show_entries stream=codec_name,nb_read_frames "
               "-of csv=p=0 '" + media + "'",
               &probed);
    EXPECT_EQ(probed.compare(0, 5, "h264,"), 0) << probed;
    EXPECT_GE(std::atoi(probed.c_str() + 5), 30) << probed;

    // BYE ends the media; the device stays registered.
    ASSERT_TRUE(platform.wait_for("BYE", 10000)) << platform.output();
    // 481: the group restarted (its input settled late on a busy machine)
    // and ended the call before the platform hung up; either way no media
    // may follow.
    const std::string bye = platform.last("BYE");
    EXPECT_TRUE(bye == "BYE 200" || bye == "BYE 481") << bye;
    ASSERT_TRUE(platform.wait_for("LATE", 10000)) << platform.output();
    EXPECT_EQ(platform.last("LATE"), "LATE packets=0");
    EXPECT_GE(platform.count("REGISTERED"), 2u) << platform.output();
    EXPECT_GE(platform.count("KEEPALIVE"), 2u) << platform.output();
    EXPECT_EQ(platform.count("BADAUTH"), 0u);
    out.clear();
    run_client("curl -s 'http://127.0.0.1:" + std::to_string(web_port) + "/get_status?user=admin&pass=pw'", &out);
    EXPECT_NE(out.find("<gb28181_publish_status>1</gb28181_publish_status>"), std::string::npos) << out;
    EXPECT_EQ(box.log().find("platform-pw"), std::string::npos);
}
