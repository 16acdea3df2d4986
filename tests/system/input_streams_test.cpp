// What each input of the real program on the simulated board gives its own
// streams, read from outside with ffmpeg, ffprobe and curl: the sound of
// input g on stream 4g over HTTP-TS and RTSP (an absent input and one with
// its audio off silence only their own streams), the picture, "video_ok"
// and the front-panel LED back within 3 s of a 15 s signal loss (and of the
// end of a 15 s stall), an overlay
// across two scan-type changes, and the bit rate the encoders hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "sandbox_net.h"

namespace {

using steady = std::chrono::steady_clock;

std::map<std::string, std::string> ports_ini(int http, int rtsp) {
    return {{"http_port1", std::to_string(http)},
            {"http_port2_enable", "0"},
            {"https_enable", "0"},
            {"rtsp_port1", std::to_string(rtsp)},
            {"rtsp_port2_enable", "0"},
            {"rtmp_port", std::to_string(free_tcp_port())},
            {"sadp_enable", "0"},
            {"html_username", "admin"},
            {"html_password", "pw"}};
}

void input_conf(const std::string& root, int n, const std::string& text) {
    mkdir((root + "/sim").c_str(), 0755);
    const std::string path = root + "/sim/input" + std::to_string(n) + ".conf";
    write_text_file(path + ".new", text);
    rename((path + ".new").c_str(), path.c_str()); // read whole or not at all
}

// Pitch of each side of decoded stereo (0 where it is silent).
struct tone {
    bool audio = false;
    double left = 0, right = 0;
};

double pitch_hz(const std::vector<int16_t>& s) {
    int peak = 0, crossings = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        peak = std::max(peak, std::abs(int(s[i])));
        if (i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    }
    return peak < 300 ? 0.0 : crossings / 2.0 / (double(s.size()) / 48000.0);
}

tone tone_of(const std::string& pcm_file) {
    tone t;
    const std::string pcm = read_text_file(pcm_file);
    if (pcm.size() < 48000 * 2) return t; // less than half a second of sound
    std::vector<int16_t> left, right;
    for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
        left.push_back(int16_t(uint8_t(pcm[i]) | uint8_t(pcm[i + 1]) << 8));
        right.push_back(int16_t(uint8_t(pcm[i + 2]) | uint8_t(pcm[i + 3]) << 8));
    }
    t.audio = true;
    t.left = pitch_hz(left);
    t.right = pitch_hz(right);
    return t;
}

// "video_ok" of input g on the status page (-1 when unreadable).
int video_ok(int port, int g) {
    std::string page;
    run_client("curl -s -m 5 'http://127.0.0.1:" + std::to_string(port) + "/get_status?user=admin&pass=pw'", &page, 10);
    const size_t vi = page.find("<vi id='" + std::to_string(g) + "'>");
    const size_t at = vi == std::string::npos ? vi : page.find("<video_ok>", vi);
    return at == std::string::npos ? -1 : atoi(page.c_str() + at + 10);
}

// The video LED word of group 0 on the board's register file: 0 lit, 2 dark.
uint32_t led_word_group0(const std::string& root) {
    uint8_t b[4] = {};
    int fd = open((root + "/dev/mem").c_str(), O_RDONLY);
    if (fd < 0) return 0xFFFFFFFF;
    const bool ok = pread(fd, b, 4, off_t(0x11090008)) == 4;
    close(fd);
    return ok ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24 : 0xFFFFFFFF;
}

// One decoded picture of `url` (a fresh client: it starts at a key frame) in
// the pixel format given, or empty.
std::string grab(const std::string& url, const std::string& work, const char* pix_fmt) {
    const std::string file = work + "/frame.raw";
    unlink(file.c_str());
    if (run_client("timeout -k 2 20 ffmpeg -nostdin -v error -analyzeduration 1000000 -i " + url +
                       " -frames:v 1 -f rawvideo -pix_fmt " + pix_fmt + " -y '" + file + "'",
                   nullptr, 30) != 0)
        return "";
    return read_text_file(file);
}

double mean_luma(const std::string& gray, int width, int x, int y, int w, int h) {
    double sum = 0;
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c) sum += uint8_t(gray[size_t(r) * width + c]);
    return sum / (w * h);
}

// Input g's simulated tone: left 220 Hz * 2^(2g / 12), right a semitone up.
double left_hz(int g) { return 220.0 * std::pow(2.0, 2 * g / 12.0); }
double right_hz(int g) { return 220.0 * std::pow(2.0, (2 * g + 1) / 12.0); }

TEST(InputStreams, EachInputsSoundAndSignalReachItsOwnStreams) {
    const int http = free_tcp_port(), rtsp = free_tcp_port();
    auto ini = ports_ini(http, rtsp);
    // The no-signal picture: a blue screen, easy to tell from the test card.
    ini["no_sig_type"] = "2";
    ini["no_sig_color1"] = "255";
    ini["no_sig_color2"] = "255";
    for (int g = 0; g < 4; ++g) ini["g" + std::to_string(g) + "_s0_venc_gop"] = "15";
    box_process box(ini);
    const std::string small = "width=320\nheight=180\nfps=15\n";
    input_conf(box.root(), 0, small);
    input_conf(box.root(), 1, small);
    input_conf(box.root(), 2, small + "present=0\n");
    input_conf(box.root(), 3, small + "audio=off\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    ASSERT_TRUE(wait_until([&] { return video_ok(http, 0) == 1 && video_ok(http, 1) == 1; }, 30000)) << box.log();

    // The sound of each stream 4g over both outputs, all at once.
    const std::string work = box.root() + "/work";
    mkdir(work.c_str(), 0755);
    std::string cmd;
    for (int g = 0; g < 4; ++g) {
        const std::string ch = std::to_string(4 * g);
        for (const std::string out : {"ts", "rtsp"}) {
            const std::string url = out == "ts" ? "http://127.0.0.1:" + std::to_string(http) + "/" + ch + ".ts"
                                                : "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/" + ch;
            // 3 s of sound; a stream that declares sound but carries none
            // (RTSP announces the group's audio track) is ended after 10 s.
            cmd += "timeout -k 2 10 ffmpeg -nostdin -v error " +
                   std::string(out == "rtsp" ? "-rtsp_transport tcp " : "") + "-t 3 -i " + url +
                   " -vn -f s16le -ac 2 -ar 48000 -y '" + work + "/" + out + ch + ".pcm' >/dev/null 2>&1 & ";
        }
    }
    run_client(cmd + "wait", nullptr, 60);
    for (int g = 0; g < 4; ++g)
        for (const char* out : {"ts", "rtsp"}) {
            SCOPED_TRACE(testing::Message() << "stream " << 4 * g << " over " << out);
            tone t = tone_of(work + "/" + out + std::to_string(4 * g) + ".pcm");
            if (g < 2) {
                ASSERT_TRUE(t.audio);
                EXPECT_NEAR(t.left, left_hz(g), 4.0);
                EXPECT_NEAR(t.right, right_hz(g), 4.0);
            } else { // input 2 absent, input 3 with its audio off
                EXPECT_EQ(t.left, 0.0);
                EXPECT_EQ(t.right, 0.0);
            }
        }

    // Input 0 loses its signal for 15 s, then comes back; input 1 stalls as
    // long (a capture restart comes after 10 s), then moves again.
    const std::string ts0 = "http://127.0.0.1:" + std::to_string(http) + "/0.ts";
    input_conf(box.root(), 0, small + "present=0\n");
    input_conf(box.root(), 1, small + "stall=1\n");
    const auto lost = steady::now();
    ASSERT_TRUE(wait_until([&] { return video_ok(http, 0) == 0 && led_word_group0(box.root()) == 2; }, 10000));
    ASSERT_TRUE(wait_until([&] { return video_ok(http, 1) == 0; }, 10000));
    // The card's white bar on the left reads dark on the blue no-signal screen.
    std::string gray = grab(ts0, work, "gray");
    ASSERT_EQ(gray.size(), 320u * 180u);
    EXPECT_LT(mean_luma(gray, 320, 4, 60, 30, 60), 100.0);
    std::this_thread::sleep_until(lost + std::chrono::seconds(15));
    EXPECT_NE(box.log().find("RestartVi 1"), std::string::npos);
    input_conf(box.root(), 0, small);
    input_conf(box.root(), 1, small);
    const auto back = steady::now();
    long back_ms[2] = {-1, -1};
    ASSERT_TRUE(wait_until(
        [&] {
            for (int g = 0; g < 2; ++g)
                if (back_ms[g] < 0 && video_ok(http, g) == 1)
                    back_ms[g] =
                        long(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - back).count());
            return back_ms[0] >= 0 && back_ms[1] >= 0;
        },
        30000));
    EXPECT_LE(back_ms[0], 3000) << "signal back";
    EXPECT_LE(back_ms[1], 3000) << "stall ended";
    EXPECT_EQ(led_word_group0(box.root()), 0u);
    gray = grab(ts0, work, "gray");
    ASSERT_EQ(gray.size(), 320u * 180u);
    EXPECT_GT(mean_luma(gray, 320, 4, 60, 30, 60), 150.0);
    box.stop();
}

// Overlay 0 of stream 1 of input 1: a text on a green box at (16, 16). After
// each scan-type change the group is rebuilt; the overlay is drawn again.
TEST(InputStreams, OverlaySurvivesScanTypeChanges) {
    const int http = free_tcp_port();
    auto ini = ports_ini(http, free_tcp_port());
    for (const auto& kv : std::map<std::string, std::string>{{"g1_s1_http_ts_enable", "1"},
                                                             {"g1_s1_venc_gop", "10"},
                                                             {"g1_s1_venc_prefer_width", "640"},
                                                             {"g1_s1_venc_prefer_height", "360"},
                                                             {"g1_s1_osd0_enable", "1"},
                                                             {"g1_s1_osd0_type", "0"},
                                                             {"g1_s1_osd0_txt", "OO"},
                                                             {"g1_s1_osd0_color", "0"},
                                                             {"g1_s1_osd0_bcolor", "65280"},
                                                             {"g1_s1_osd0_alpha", "255"},
                                                             {"g1_s1_osd0_x", "16"},
                                                             {"g1_s1_osd0_y", "16"}})
        ini[kv.first] = kv.second;
    box_process box(ini);
    for (int n : {0, 2, 3}) input_conf(box.root(), n, "width=320\nheight=180\nfps=15\n");
    const std::string format = "width=640\nheight=360\nfps=25\n";
    input_conf(box.root(), 1, format);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    const std::string work = box.root() + "/work";
    mkdir(work.c_str(), 0755);
    const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/5.ts";
    const std::string created = "ss_mpi_rgn_create (36)(x:16,y:16)";
    auto count = [&] {
        const std::string log = box.log();
        size_t n = 0;
        for (size_t at = log.find(created); at != std::string::npos; at = log.find(created, at + 1)) ++n;
        return n;
    };
    auto overlay_shown = [&] {
        return wait_until(
            [&] {
                const std::string rgb = grab(url, work, "rgb24");
                if (rgb.size() != 640u * 360u * 3) return false;
                const size_t at = (size_t(24) * 640 + 24) * 3; // inside the green box
                return uint8_t(rgb[at]) < 80 && uint8_t(rgb[at + 1]) > 150 && uint8_t(rgb[at + 2]) < 80;
            },
            20000);
    };
    ASSERT_TRUE(wait_until([&] { return count() >= 1; }, 30000)) << box.log();
    EXPECT_TRUE(overlay_shown());
    for (const char* scan : {"interlaced=1\n", "interlaced=0\n"}) {
        SCOPED_TRACE(scan);
        const size_t before = count();
        input_conf(box.root(), 1, format + scan);
        // The rebuild creates the overlay's region anew (never "exists").
        ASSERT_TRUE(wait_until([&] { return count() > before; }, 30000)) << box.log();
        EXPECT_TRUE(overlay_shown());
    }
    EXPECT_EQ(box.log().find("ss_mpi_rgn_create (36)(96x44) failed"), std::string::npos);
    box.stop();
}

// ffprobe's packet list of `url`'s video over 11 s of timestamps, as the
// bit rate (kbit/s) of all but the last packet over the span they cover.
double measured_kbps(const std::string& csv) {
    std::istringstream in(csv);
    std::string line;
    std::vector<std::pair<double, double>> packets;
    while (std::getline(in, line)) {
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        try {
            packets.push_back({std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1))});
        } catch (...) {}
    }
    if (packets.size() < 2) return 0;
    double bytes = 0;
    for (size_t i = 0; i + 1 < packets.size(); ++i) bytes += packets[i].second;
    return bytes * 8 / (packets.back().first - packets.front().first) / 1000;
}

// venc_bitrate at a constant rate is what the stream carries, within 10%
// over 10 s; a limited rate (VBR) holds the stream below its limit, which
// the card's detail reaches.
TEST(InputStreams, EncodersHoldTheSetBitRate) {
    const int http = free_tcp_port();
    auto ini = ports_ini(http, free_tcp_port());
    const struct {
        int group;
        const char* rc_mode; // 0 CBR, 1 VBR
        double kbps;
    } rows[] = {{0, "0", 1000}, {1, "0", 4000}, {2, "0", 8000}, {3, "1", 300}};
    for (const auto& r : rows) {
        const std::string s = "g" + std::to_string(r.group) + "_s0_";
        ini[s + "venc_rc_mode"] = r.rc_mode;
        ini[s + "venc_bitrate"] = std::to_string(int(r.kbps));
    }
    box_process box(ini);
    for (int n = 0; n < 4; ++n) input_conf(box.root(), n, "width=640\nheight=360\nfps=30\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("group:0, stream:0, vi_framerate:30, venc_framerate:30", 30000)) << box.log();
    const std::string work = box.root() + "/work";
    mkdir(work.c_str(), 0755);
    std::string cmd;
    for (const auto& r : rows)
        cmd += "timeout -k 2 60 ffprobe -v error -select_streams v -read_intervals %+11 -show_entries "
               "packet=pts_time,size "
               "-of csv=p=0 http://127.0.0.1:" +
               std::to_string(http) + "/" + std::to_string(4 * r.group) + ".ts > '" + work + "/" +
               std::to_string(r.group) + ".csv' 2>/dev/null & ";
    run_client(cmd + "wait", nullptr, 90);
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "group " << r.group << (r.rc_mode[0] == '0' ? " CBR " : " VBR ") << r.kbps);
        const double kbps = measured_kbps(read_text_file(work + "/" + std::to_string(r.group) + ".csv"));
        if (r.rc_mode[0] == '0') {
            EXPECT_NEAR(kbps, r.kbps, r.kbps * 0.1);
        } else {
            EXPECT_GT(kbps, r.kbps * 0.5);
            EXPECT_LT(kbps, r.kbps * 1.1);
        }
    }
    box.stop();
}

} // namespace
