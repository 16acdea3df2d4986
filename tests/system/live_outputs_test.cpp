// The live outputs of the real program on the simulated board, read by real
// players: late joiners decode from their first picture and never fall
// behind, HLS lists each segment's real duration, fMP4 decode times rise
// with no warning from the muxers, and after a codec change saved without a
// restart every output keeps the codec that runs (the new one after the
// restart); a live HLS playlist through a change of the cut time; RTSP/UDP
// sender reports and the audio a player aligns by them; silent late FLV
// joiners and the memory they cost.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"
#include "udp_receiver.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr double frame_s = 1.0 / 30;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool parse_double(const std::string& text, double& v) {
    char* end = nullptr;
    v = strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
}

// One decoded picture: its presentation time and when the player printed
// it (wall clock, seconds).
struct picture {
    double pts;
    double at;
};

// The first 90 pictures a player decodes (3 s), each stamped with the
// wall-clock time it came out, and the type of the very first (an RTSP
// player knows no time for it yet). The player writes line by line, probes
// no more than a packet and decodes on one thread, so a picture comes out
// as soon as it arrives.
std::vector<picture> watch(const std::string& url, const std::string& options, char& first_type) {
    const std::string cmd =
        "timeout 30 stdbuf -oL ffprobe -v error -rw_timeout 15000000 -analyzeduration 0 -probesize 32 -threads 1 " +
        options +
        " -select_streams v -read_intervals %+#90 -show_entries frame=pts_time,pict_type "
        "-of csv=p=0 '" +
        url + "' 2>/dev/null";
    std::vector<picture> out;
    first_type = 0;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    const steady::time_point start = steady::now();
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
        const double at = std::chrono::duration<double>(steady::now() - start).count();
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const size_t comma = line.find(',');
        if (comma == std::string::npos || comma + 1 >= line.size()) continue;
        if (first_type == 0) first_type = line[comma + 1];
        double pts;
        if (parse_double(line.substr(0, comma), pts)) out.push_back({pts, at});
    }
    pclose(p);
    return out;
}

// The video codec a player finds once packets come: its name when the
// player decodes it (pictures come), else the container's codec tag. FLV
// carries H.265 under an id Debian's player reads but does not decode, and
// waits on for ever live: FLV and RTMP are first saved for 3 s (curl,
// rtmpdump), then read from the file.
std::string codec_of(const std::string& dir, const std::string& url, const std::string& options = "") {
    std::string target = url, out;
    const bool flv =
        url.compare(0, 7, "rtmp://") == 0 || (url.size() > 4 && url.compare(url.size() - 4, 4, ".flv") == 0);
    if (flv) {
        target = dir + "/dump.flv";
        unlink(target.c_str());
        run_client(url[0] == 'r' ? "timeout 3 rtmpdump -q -v -r '" + url + "' -o '" + target + "'"
                                 : "curl -s -m 3 -o '" + target + "' '" + url + "'",
                   nullptr, 10);
    }
    run_client("timeout 20 ffprobe -v quiet -rw_timeout 10000000 " + options +
                   " -select_streams v -read_intervals %+1 -count_frames -count_packets "
                   "-show_entries stream=codec_name,codec_tag_string,nb_read_frames,nb_read_packets -of csv=p=0 '" +
                   target + "'",
               &out, 30);
    for (const std::string& l : lines_of(out)) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string v; std::getline(in, v, ',');) f.push_back(v);
        if (f.size() != 4 || atoi(f[3].c_str()) == 0) continue;
        if (atoi(f[2].c_str()) > 0) return f[0];
        if (f[0] == "unknown") return "tag " + f[1];
    }
    return "none: " + out;
}

// Tries `done` until it holds or `ms` of wall-clock time pass (one try may
// itself take seconds).
template <typename done_test>
bool wait_until(done_test done, int ms) {
    const steady::time_point end = steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (done()) return true;
        if (steady::now() >= end) return false;
        usleep(200000);
    }
}

TEST(LiveOutputs, LateJoinersHlsFmp4AndASavedCodecChange) {
    const int http = free_tcp_port(), rtsp = free_tcp_port(), rtmp = free_tcp_port();
    // Groups 0 to 2 cut HLS every 3 s at GOP 30, 60 and 90 (1, 2 and 3 s).
    box_process box({{"http_port1", std::to_string(http)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(rtsp)},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port", std::to_string(rtmp)},
                     {"hls_splitter_time", "3"},
                     {"g0_s0_venc_gop", "30"},
                     {"g0_s0_http_flv_enable", "1"},
                     {"g0_s0_rtmp_enable", "1"},
                     {"g0_s0_http_hls_enable", "1"},
                     {"g0_s0_http_fmp4_enable", "1"},
                     {"g1_s0_venc_gop", "60"},
                     {"g1_s0_http_hls_enable", "1"},
                     {"g2_s0_venc_gop", "90"},
                     {"g2_s0_http_hls_enable", "1"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf", "width=320\nheight=240\nfps=30\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(rtmp, 60000)) << box.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(http);
    const std::string rtmp_url = "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/0";
    const std::string rtsp_url = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/0";
    ASSERT_TRUE(wait_until([&] { return codec_of(box.root(), base + "/0.flv") == "h264"; }, 60000)) << box.log();

    // Late joiners at different points of the GOP: the first picture is a
    // key frame, every picture after it comes (no gap in the media), and
    // none comes later than its place on the timeline the player started
    // with its first picture (no freeze on the viewer's clock).
    struct joiner {
        std::string url, options;
    };
    const std::vector<joiner> joiners = {{base + "/0.flv", ""}, {rtmp_url, ""},
                                         {base + "/0.flv", ""}, {rtmp_url, ""},
                                         {base + "/0.ts", ""},  {rtsp_url, "-rtsp_transport tcp"}};
    for (const joiner& j : joiners) {
        SCOPED_TRACE(j.url + " " + j.options);
        usleep(400000);
        char first = 0;
        const std::vector<picture> pics = watch(j.url, j.options, first);
        ASSERT_GE(pics.size(), 85u);
        EXPECT_EQ(first, 'I');
        double gap = 0, behind = 0;
        for (size_t i = 1; i < pics.size(); ++i) {
            gap = std::max(gap, pics[i].pts - pics[i - 1].pts);
            behind = std::max(behind, (pics[i].at - pics[0].at) - (pics[i].pts - pics[0].pts));
        }
        EXPECT_LE(gap, 2 * frame_s + 0.005) << "the media skips " << gap << " s";
        // Half a GOP: a loaded machine delays a write now and then, a freeze
        // until the next key frame lasts the whole GOP.
        EXPECT_LE(behind, 0.5) << "a picture came " << behind << " s late";
    }

    // fMP4: decode times rise strictly per track, and neither the player
    // nor the muxers warn about anything.
    std::string packets;
    run_client("timeout 20 ffprobe -v warning -rw_timeout 10000000 -read_intervals %+3 "
               "-show_entries packet=stream_index,dts -of csv=p=0 '" +
                   base + "/0.mp4'",
               &packets, 30);
    std::map<int, long long> last_dts;
    size_t counted = 0;
    for (const std::string& l : lines_of(packets)) {
        const size_t comma = l.find(',');
        char* end = nullptr;
        const long long dts = comma == std::string::npos ? 0 : strtoll(l.c_str() + comma + 1, &end, 10);
        if (comma == std::string::npos || end == l.c_str() + comma + 1 || *end != 0) {
            ADD_FAILURE() << "the player says: " << l;
            continue;
        }
        const int track = atoi(l.c_str());
        auto last = last_dts.find(track);
        if (last != last_dts.end()) {
            EXPECT_GT(dts, last->second) << "track " << track;
        }
        last_dts[track] = dts;
        ++counted;
    }
    EXPECT_EQ(last_dts.size(), 2u) << packets;
    EXPECT_GE(counted, 90u) << packets;

    // HLS: each EXTINF is its segment's duration, the span of its pictures'
    // times and one picture more (a picture lost under load does not change
    // it), and the cut time rounded up to whole GOPs; the target duration
    // covers every EXTINF rounded.
    const struct {
        int channel;
        double lasts;
    } hls[] = {{0, 3}, {4, 4}, {8, 3}};
    for (const auto& h : hls) {
        SCOPED_TRACE("channel " + std::to_string(h.channel));
        const std::string list_url = base + "/" + std::to_string(h.channel) + ".m3u8";
        std::string list;
        ASSERT_TRUE(wait_until(
            [&] {
                list.clear();
                run_client("curl -s -m 10 '" + list_url + "'", &list, 15);
                size_t n = 0;
                for (const std::string& l : lines_of(list)) n += l.compare(0, 8, "#EXTINF:") == 0;
                return n >= 3;
            },
            60000))
            << list;
        double target = 0, extinf = -1;
        for (const std::string& l : lines_of(list)) {
            if (l.compare(0, 22, "#EXT-X-TARGETDURATION:") == 0) target = atof(l.c_str() + 22);
            if (l.compare(0, 8, "#EXTINF:") == 0) extinf = atof(l.c_str() + 8);
            if (l.empty() || l[0] == '#' || extinf < 0) continue;
            const std::string file = box.root() + "/segment.ts";
            ASSERT_EQ(run_client("curl -s -f -m 10 -o '" + file + "' '" + base + "/" + l + "'", nullptr, 15), 0) << l;
            std::string times;
            run_client("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + file + "'",
                       &times);
            double first = 1e18, end = -1e18, t;
            for (const std::string& x : lines_of(times)) {
                if (!parse_double(x.substr(0, x.find(',')), t)) continue;
                first = std::min(first, t);
                end = std::max(end, t + frame_s);
            }
            EXPECT_NEAR(extinf, end - first, frame_s + 0.002) << l << "\n" << list;
            EXPECT_NEAR(extinf, h.lasts, frame_s + 0.002) << l << "\n" << list;
            EXPECT_LE(std::lround(extinf), std::lround(target)) << list;
            extinf = -1;
        }
    }
    for (const std::string& l : lines_of(box.log()))
        if (l.find(" libav:") != std::string::npos && l.find("[info") == std::string::npos &&
            l.find("[debug") == std::string::npos)
            ADD_FAILURE() << l;

    // A codec saved without a restart: every output keeps the running one.
    std::string reply;
    run_client("curl -s -m 10 '" + base +
                   "/set_output?user=admin&pass=cujeg&input=0&output=0&venc_codec=265&"
                   "save_config_only=1'",
               &reply, 15);
    ASSERT_EQ(reply, "succeed");
    struct output {
        std::string url, options, after_restart;
    };
    const std::vector<output> outputs = {{base + "/0.ts", "", "hevc"},
                                         {base + "/0.flv", "", "tag [12][0][0][0]"},
                                         {rtmp_url, "", "tag [12][0][0][0]"},
                                         {rtsp_url, "-rtsp_transport tcp", "hevc"},
                                         {rtsp_url, "-rtsp_transport udp", "hevc"},
                                         {base + "/0.m3u8", "", "hevc"},
                                         {base + "/0.mp4", "", "hevc"}};
    for (const output& o : outputs)
        EXPECT_EQ(codec_of(box.root(), o.url, o.options), "h264") << o.url << " " << o.options;
    // After the restart: the new codec everywhere.
    reply.clear();
    run_client("curl -s -m 10 '" + base + "/set_output?user=admin&pass=cujeg&force_restart=1'", &reply, 15);
    ASSERT_EQ(reply, "succeed");
    for (const output& o : outputs) {
        std::string codec;
        EXPECT_TRUE(
            wait_until([&] { return (codec = codec_of(box.root(), o.url, o.options)) == o.after_restart; }, 60000))
            << o.url << " " << o.options << ": " << codec;
    }
    box.stop();
}

// Resident KiB of a process, 0 once it is gone.
long resident_kib(pid_t pid) {
    std::istringstream in(read_text_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}

// Resident KiB once it holds still (within 1 MiB over 3 s): a program that
// has just started still fills its caches.
long settled_resident_kib(pid_t pid) {
    std::vector<long> last;
    for (int i = 0; i < 600; ++i) {
        last.push_back(resident_kib(pid));
        if (last.size() > 15) last.erase(last.begin());
        if (last.size() == 15 &&
            *std::max_element(last.begin(), last.end()) - *std::min_element(last.begin(), last.end()) < 1024)
            break;
        usleep(200000);
    }
    return last.back();
}

// A viewer of the FLV page that never reads, from 127.0.0.<from>, with a
// small receive buffer: what it is sent stays in box.
int silent_flv_viewer(int port, int from) {
    int fd = loopback_connect(port, from, 4096);
    const std::string get = "GET /0.flv HTTP/1.1\r\nHost: box\r\n\r\n";
    if (fd >= 0 && send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A box serving on the web port `http` with `extra` settings, its other
// servers off unless `extra` sets them, every input as `input` says.
struct live_box : box_process {
    live_box(int http, const std::map<std::string, std::string>& extra, const std::string& input)
        : box_process(settings(http, extra)) {
        mkdir((root() + "/sim").c_str(), 0755);
        for (int n = 0; n < 4; ++n) write_text_file(root() + "/sim/input" + std::to_string(n) + ".conf", input);
    }
    static std::map<std::string, std::string> settings(int http, const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> ini = web_box_ini(http, {{"https_port1_enable", "0"},
                                                                    {"https_port2_enable", "0"},
                                                                    {"rtsp_port1_enable", "0"},
                                                                    {"rtsp_port2_enable", "0"},
                                                                    {"rtmp_port_enable", "0"}});
        for (const auto& kv : extra) ini[kv.first] = kv.second;
        return ini;
    }
};

// One version of a live playlist as a player reads it.
struct playlist {
    long sequence = -1, discontinuities = 0;
    double target = 0;
    std::vector<std::pair<std::string, double>> segments; // name, EXTINF
    double duration() const {
        double d = 0;
        for (const auto& s : segments) d += s.second;
        return d;
    }
};

playlist parse_playlist(const std::string& text) {
    playlist p;
    double extinf = -1;
    for (const std::string& l : lines_of(text)) {
        if (l.compare(0, 22, "#EXT-X-MEDIA-SEQUENCE:") == 0) p.sequence = atol(l.c_str() + 22);
        if (l.compare(0, 30, "#EXT-X-DISCONTINUITY-SEQUENCE:") == 0) p.discontinuities = atol(l.c_str() + 30);
        if (l.compare(0, 22, "#EXT-X-TARGETDURATION:") == 0) p.target = atof(l.c_str() + 22);
        if (l.compare(0, 8, "#EXTINF:") == 0) extinf = atof(l.c_str() + 8);
        if (!l.empty() && l[0] != '#') p.segments.push_back({l, extinf});
    }
    return p;
}

// Watched through a change of the cut time (3 s to 1 s, at 30 fps with a key
// frame a second), the playlist is what RFC 8216 asks of a live playlist:
// every segment keeps its number, the target covers every segment listed and
// changes only with a new playlist, which follows the setting; a segment
// that left the playlist is still served for the playlist's duration; and
// segments last the cut time within a frame.
TEST(LiveOutputs, HlsPlaylistThroughACutTimeChange) {
    const int http = free_tcp_port();
    live_box box(http, {{"hls_splitter_time", "3"}, {"g0_s0_http_hls_enable", "1"}}, "replay=clip.h264\naudio=off\n");
    ASSERT_EQ(run_client("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 4 -c:v libx264 "
                         "-preset ultrafast -x264-params repeat-headers=1 -g 30 -bf 0 -pix_fmt yuv420p -f h264 '" +
                             box.root() + "/sim/clip.h264'",
                         nullptr, 60),
              0);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(http);

    std::map<std::string, long> number; // segment name: its media sequence number
    long newest = -1;
    std::map<std::string, double> longest; // segment name: the longest playlist that listed it
    // Departed segments: when each is fetched (wall clock, seconds) and must be served.
    std::vector<std::pair<double, std::string>> due;
    playlist last;
    bool changed = false;
    double changed_at = 0;
    int fetched = 0, served = 0;
    std::vector<double> before, after; // EXTINF of segments cut wholly under 3 s, then under 1 s
    const steady::time_point t0 = steady::now();
    auto now = [&] { return std::chrono::duration<double>(steady::now() - t0).count(); };
    while (now() < 90) {
        std::string text;
        run_client("curl -s -m 5 '" + base + "/0.m3u8'", &text, 10);
        const playlist p = parse_playlist(text);
        if (!p.segments.empty()) {
            for (size_t i = 0; i < p.segments.size(); ++i) {
                const std::string& name = p.segments[i].first;
                const long n = p.sequence + static_cast<long>(i);
                EXPECT_LE(std::lround(p.segments[i].second), std::lround(p.target)) << name << "\n" << text;
                auto known = number.find(name);
                if (known == number.end()) {
                    EXPECT_GT(n, newest) << name << " comes with an old number\n" << text;
                    number[name] = n;
                    newest = std::max(newest, n);
                    if (p.target == 4 && !changed) before.push_back(p.segments[i].second);
                    if (p.target == 2) after.push_back(p.segments[i].second);
                } else {
                    EXPECT_EQ(n, known->second) << name << " changed its number\n" << text;
                }
                longest[name] = std::max(longest[name], p.duration());
            }
            // Enough seen after the change: only the departures noted so far
            // are still fetched.
            const bool noting = !(changed && after.size() >= 4);
            for (const auto& s : noting ? last.segments : std::vector<std::pair<std::string, double>>()) {
                bool still = false;
                for (const auto& x : p.segments) still = still || x.first == s.first;
                if (!still) due.push_back({now() + longest[s.first] - 0.5, s.first});
            }
            last = p;
        }
        for (auto it = due.begin(); it != due.end();) {
            if (it->first > now()) {
                ++it;
                continue;
            }
            ++fetched;
            served += run_client("curl -s -f -m 5 -o /dev/null '" + base + "/" + it->second + "'", nullptr, 10) == 0;
            EXPECT_EQ(fetched, served) << it->second << " is gone too soon";
            it = due.erase(it);
        }
        if (!changed && before.size() >= 3) {
            std::string reply;
            run_client("curl -s -m 10 '" + base + "/set_adv?user=admin&pass=pw&hls_splitter_time=1'", &reply, 15);
            ASSERT_EQ(reply, "succeed");
            changed = true;
            changed_at = now();
        }
        if (changed && after.size() >= 4 && due.empty()) break;
        usleep(250000);
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(last.target, 2) << "the target follows the cut time";
    EXPECT_GE(after.size(), 4u) << "no playlist followed the new cut time " << now() - changed_at << " s after it";
    EXPECT_GE(fetched, 4);
    for (double d : before) EXPECT_NEAR(d, 3, frame_s + 0.002);
    for (double d : after) EXPECT_NEAR(d, 1, frame_s + 0.002);
    box.stop();
}

// Wall-clock microseconds, the clock box's sender reports name.
int64_t wall_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

uint32_t be32(const std::string& b, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// One track as an RTSP/UDP player receives it for a while: its RTP packets'
// times with their arrival, and its sender reports (NTP time as wall-clock
// microseconds, RTP time).
struct received_track {
    std::vector<std::pair<uint32_t, int64_t>> packets;
    std::vector<std::pair<int64_t, uint32_t>> reports;
    // How long after the capture its reports give each packet it arrived,
    // the least of all (microseconds): by the first report, packets from
    // the second second on.
    int64_t least_lateness(int rate) const {
        int64_t least = INT64_MAX;
        if (reports.empty()) return least;
        const auto& r = reports.front();
        for (const auto& p : packets) {
            if (p.second < r.first - 1000000) continue;
            const int32_t ticks = static_cast<int32_t>(p.first - r.second);
            least = std::min(least, p.second - (r.first + int64_t(ticks) * 1000000 / rate));
        }
        return least;
    }
};

// Plays the URL over RTSP with UDP (DESCRIBE, SETUP of both tracks, PLAY)
// and records both tracks for `ms`.
bool play_udp(int port, const std::string& url, int ms, received_track& video, received_track& audio) {
    udp_receiver ports[4]; // video RTP, RTCP, audio RTP, RTCP
    const int fd = loopback_connect(port);
    if (fd < 0) return false;
    const std::string requests[] = {
        "DESCRIBE " + url + " RTSP/1.0\r\n",
        "SETUP " + url + "/track0 RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(ports[0].port) +
            "-" + std::to_string(ports[1].port) + "\r\n",
        "SETUP " + url + "/track1 RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(ports[2].port) +
            "-" + std::to_string(ports[3].port) + "\r\n",
        "PLAY " + url + " RTSP/1.0\r\n"};
    int cseq = 1;
    for (const std::string& request : requests) {
        const std::string r = request + "CSeq: " + std::to_string(cseq++) + "\r\n\r\n";
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()) || poll(&p, 1, 5000) <= 0 ||
            recv(fd, buf, sizeof buf, 0) <= 0) {
            close(fd);
            return false;
        }
    }
    const int64_t end = wall_us() + int64_t(ms) * 1000;
    std::vector<char> buf(70000);
    while (wall_us() < end) {
        pollfd p[4];
        for (int i = 0; i < 4; ++i) p[i] = {ports[i].fd, POLLIN, 0};
        if (poll(p, 4, 200) <= 0) continue;
        const int64_t now = wall_us();
        for (int i = 0; i < 4; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            const ssize_t n = recv(ports[i].fd, buf.data(), buf.size(), 0);
            if (n < 28 && !(n >= 12 && i % 2 == 0)) continue;
            const std::string d(buf.data(), static_cast<size_t>(n));
            received_track& t = i < 2 ? video : audio;
            if (i % 2 == 0) {
                t.packets.push_back({be32(d, 4), now});
            } else if (static_cast<unsigned char>(d[1]) == 200) {
                const uint64_t frac = be32(d, 12);
                t.reports.push_back(
                    {(int64_t(be32(d, 8)) - 2208988800LL) * 1000000 + int64_t((frac * 1000000) >> 32), be32(d, 16)});
            }
        }
    }
    close(fd);
    return true;
}

// Over RTSP with UDP the player receives the sender reports: both tracks'
// reports date their packets by the capture, so no packet arrives before
// the time its report gives it nor long after; and a player that aligns
// the tracks by them sees the audio timestamps never step back by more
// than one audio frame (1024 samples at 48 kHz).
TEST(LiveOutputs, RtspUdpReportsFollowTheCaptureClock) {
    const int http = free_tcp_port(), rtsp = free_tcp_port();
    live_box box(http, {{"rtsp_port1", std::to_string(rtsp)}, {"rtsp_port1_enable", "1"}},
                 "width=320\nheight=240\nfps=30\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(rtsp, 60000)) << box.log();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/0";
    ASSERT_TRUE(wait_until([&] { return codec_of(box.root(), url, "-rtsp_transport udp") == "h264"; }, 60000))
        << box.log();

    // Every track's first report comes within 5 s.
    received_track video, audio;
    ASSERT_TRUE(play_udp(rtsp, url, 7000, video, audio));
    ASSERT_FALSE(video.reports.empty());
    ASSERT_FALSE(audio.reports.empty());
    // An audio packet leaves once its frame (21 ms) is whole and encoded,
    // with the next frame: later than a picture's, by the reports too.
    const int64_t v = video.least_lateness(90000), a = audio.least_lateness(48000);
    EXPECT_GE(v, -2000) << "video packets arrive before their reports' capture times";
    EXPECT_GE(a, -2000) << "audio packets arrive before their reports' capture times";
    EXPECT_LE(v, 100000) << "the video reports date packets " << v << " us before they arrive";
    EXPECT_LE(a, 150000) << "the audio reports date packets " << a << " us before they arrive";

    const double audio_frame = 1024.0 / 48000;
    std::string out;
    run_client("timeout 30 ffprobe -v error -rtsp_transport udp -read_intervals %+8 "
               "-show_entries packet=stream_index,pts_time -of csv=p=0 '" +
                   url + "'",
               &out, 40);
    double last = -1e9, back = 0;
    size_t frames = 0;
    for (const std::string& l : lines_of(out)) {
        double t;
        if (l.compare(0, 2, "1,") != 0 || !parse_double(l.substr(2, l.find(',', 2) - 2), t)) continue;
        ++frames;
        back = std::max(back, last - t);
        last = std::max(last, t);
    }
    EXPECT_GE(frames, 300u) << out;
    EXPECT_LE(back, audio_frame + 0.001) << "the audio stepped back " << back << " s";
    box.stop();
}

// Late FLV joiners share the start the channel keeps (the key frame and
// every tag since, 2 MiB and more at 8 Mbit/s half way into a 4 s group):
// silent joiners in two rounds 2 s apart, so that one round joins at least
// half way into a group, add far less than a copy of their start each, and
// leave nothing behind.
TEST(LiveOutputs, SilentFlvJoinersShareTheKeptStart) {
    const int http = free_tcp_port();
    live_box box(http, {{"g0_s0_http_flv_enable", "1"}}, "replay=clip.h264\naudio=off\n");
    const std::string clip = box.root() + "/sim/clip.h264";
    ASSERT_EQ(run_client("ffmpeg -v error -nostdin -y -f lavfi -i 'testsrc2=size=640x360:rate=30,noise=alls=60:allf=t' "
                         "-t 4 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 8M -maxrate 8M -bufsize 8M "
                         "-x264-params nal-hrd=cbr:repeat-headers=1 -g 120 -bf 0 -pix_fmt yuv420p -f h264 '" +
                             clip + "'",
                         nullptr, 60),
              0);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/0.flv";
    ASSERT_TRUE(wait_until([&] { return codec_of(box.root(), url) == "h264"; }, 60000)) << box.log();

    // One round per 2 s: each joiner's start is what the group holds by then.
    constexpr int rounds = 2, per_round = 24;
    const long before = settled_resident_kib(box.pid());
    long held = 0;
    std::vector<int> fds;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < per_round; ++i) {
            int fd = silent_flv_viewer(http, 2 + i % 8);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        const steady::time_point end = steady::now() + std::chrono::seconds(2);
        while (steady::now() < end) {
            held = std::max(held, resident_kib(box.pid()));
            usleep(100000);
        }
    }
    for (int fd : fds) close(fd);
    // A per-joiner copy of 2 MiB and more for one round alone is 48 MiB.
    EXPECT_LT(held - before, 16 * 1024) << "resident KiB before " << before << ", with the joiners " << held;

    long after = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            after = resident_kib(box.pid());
            return after - before < 8 * 1024;
        },
        20000))
        << "resident KiB before " << before << ", after the joiners left " << after;
    box.stop();
}

} // namespace
