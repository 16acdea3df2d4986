// Publish targets against real servers inside the sandbox: nginx with the
// RTMP module (and a TLS front for rtmps), an ffmpeg RTSP listener, SOCKS5
// proxies (microsocks and a recording fake), a server that accepts and never
// answers. In process for what only the program's own calls reach (status,
// counters, restart requests, stop limits); with the real box for the rest.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "group_settings.h"
#include "http_viewer.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "nginx_peer.h"
#include "output_links.h"
#include "push_speeds.h"
#include "rtmp_url_check.h"
#include "test_pki.h"
#include "thread_registry.h"

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

// Frames of `url` that ffprobe decodes (its pict_type lines), or -1; asked
// again while fewer than `frames` come, for up to `ms` (a busy machine may
// keep a publisher or the server late).
int decoded_frames(const std::string& url, int frames = 10, std::string* out_text = nullptr, long ms = 60000) {
    const auto t0 = clock_type::now();
    for (bool first = true;; first = false) {
        if (!first) usleep(500000);
        std::string out;
        int rc = run_client("ffprobe -v error -rw_timeout 15000000 -select_streams v -read_intervals %+#" +
                                std::to_string(frames) + " -show_entries frame=pict_type -of csv=p=0 '" + url + "'",
                            &out, 40);
        if (out_text) *out_text = out;
        int n = -1;
        if (rc == 0) {
            n = 0;
            for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) ++n;
        }
        if (n >= frames || ms_since(t0) >= ms) return n;
    }
}

// Whether something listens on 127.0.0.1:port, read from the socket table
// without connecting.
bool wait_for_listener(int port, int ms) {
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X 00000000:0000 0A", port);
    auto t0 = clock_type::now();
    while (ms_since(t0) < ms) {
        if (read_text_file("/proc/net/tcp").find(local) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

// Whether our child has ended (it waits, unreaped, for its owner).
bool has_ended(int pid) {
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// A TCP server that accepts connections and never reads or answers.
class black_hole {
public:
    explicit black_hole(const std::string& dir)
        : port_(free_tcp_port()),
          program_({"python3", "-c",
                    "import socket,sys,time\n"
                    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1'," +
                        std::to_string(port_) +
                        ")); s.listen(64)\n"
                        "kept=[]\n"
                        "while True:\n"
                        "  c,_=s.accept(); kept.append(c)\n"},
                   dir + "/black_hole.out") {
        wait_for_tcp_port(port_, 60000);
    }
    int port() const { return port_; }

private:
    int port_;
    child_program program_;
};

// --- in process: the muxer manager's publish threads ---

void reset_stream(stream_par& s) {
    disable_stream_outputs(s);
    s.venc_codec = 96;
    s.venc_width = 320;
    s.venc_height = 240;
    s.venc_framerate = 30;
    s.venc_bitrate = 600;
    s.rtmp_mode = 0;
}

std::atomic<int> g_led_on[2];

// Frames pushed as the pump would, in real time, with the longest call
// into the fan-out recorded.
class frame_pump {
public:
    explicit frame_pump(int channel) {
        video_options vo;
        vo.width = 320;
        vo.height = 240;
        vo.frames = 90;
        vo.gop = 15;
        vo.fps = 30;
        frames_ = make_video_frames(vo);
        thread_ = std::thread([this, channel] {
            uint64_t offset = 0;
            while (!stop_) {
                for (auto& f : frames_) {
                    if (stop_) break;
                    auto t0 = clock_type::now();
                    push_h26x_to_muxer(channel, 96, f.data.data(), f.data.size(), f.frame_type, f.pts + offset);
                    long us = static_cast<long>(
                        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count());
                    if (us > longest_us_) longest_us_ = us;
                    if (f.frame_type != 2) usleep(33333);
                }
                offset += 3000000;
            }
        });
    }
    ~frame_pump() {
        stop_ = true;
        thread_.join();
    }
    long longest_us() const { return longest_us_; }

private:
    std::vector<video_frame> frames_;
    std::atomic<bool> stop_{false};
    std::atomic<long> longest_us_{0};
    std::thread thread_;
};

class publish_in_process : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nginx_rtmp_available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
        test_box_root();
        dir_ = make_temp_dir("publish");
        saved_ = output_links_get();
        output_links_get().rtmp_led = [](int ch, bool on) {
            if (ch == 0 || ch == 1) g_led_on[ch] = on ? 1 : 0;
        };
        g_led_on[0] = g_led_on[1] = -1;
        capture_log();
        g_sys.socks5_proxy_enable = 0;
        g_sys.audio_only = 0;
        g_sys.video_only = 1;
        g_sys.g4_dev_exist = 0;
        for (auto& g : g_group)
            for (auto& s : g.stream) reset_stream(s);
    }
    void TearDown() override {
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s) muxer_manager::get().uninit(g, s);
        set_log_sink(nullptr);
        output_links_get() = saved_;
        remove_tree(dir_);
    }
    bool wait_for(const std::function<bool()>& done, int ms) {
        auto t0 = clock_type::now();
        while (!done()) {
            if (ms_since(t0) > ms) return false;
            usleep(20000);
        }
        return true;
    }
    std::string dir_;
    output_links saved_;
};

// One stream, two targets: target 0 waits for its server with a URL that
// the settings then change; target 1's server accepts and never answers.
TEST_F(publish_in_process, StatusCountersRestartAndStopLimit) {
    nginx_peer nginx(dir_ + "/nginx");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    black_hole hole(dir_);
    stream_par& st = g_group[0].stream[0];
    st.rtmp_publish_enable[0] = 1;
    st.rtmp_publish_uri[0] = "rtmp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live/nowhere";
    st.rtmp_publish_enable[1] = 1;
    st.rtmp_publish_uri[1] = "rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/stalled";
    muxer_manager& m = muxer_manager::get();
    channel_outputs& o = m.outputs(0);
    m.init(0, 0);
    // The URL changes while target 0 waits: its next check takes the new one.
    const std::string key = "in-process-key";
    st.rtmp_publish_uri[0] = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/" + key;
    frame_pump pump(0);
    ASSERT_TRUE(wait_for([] { return count_captured("connect ok=0 err=Connection refused") > 0; }, 30000));
    EXPECT_EQ(o.rtmp_status[0].load(), -1);
    // Queued meanwhile, never beyond the limit.
    usleep(500000);
    EXPECT_GT(o.rtmp_queue[0].size(), 0u);
    EXPECT_LE(o.rtmp_queue[0].size(), frame_queue_limit);

    ASSERT_TRUE(wait_for([&] { return o.rtmp_status[0].load() == 0; }, 40000)) << nginx.error_log();
    EXPECT_EQ(get_rtmp_status(0, 0), 0);
    EXPECT_EQ(get_rtmp_status(0), 0);
    EXPECT_TRUE(wait_for([] { return g_led_on[0].load() == 1; }, 30000));
    std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/" + key;
    EXPECT_GE(decoded_frames(url), 10) << nginx.error_log();
    EXPECT_GT(push_speeds::get().pss[push_speeds::rtmp_base + 0].total, 0u);
    // Caught up: the queue holds at most a few frames.
    EXPECT_LT(g_rtmp_cache_stats[0][0].cached, 30u);
    // The stalled server fails its target's writes; the other target and
    // the pump never wait for it.
    EXPECT_NE(o.rtmp_status[1].load(), 0);
    EXPECT_LT(pump.longest_us(), 200000);

    // A restart request: closed, status -1, reopened at the next key frame.
    clear_captured();
    request_restart_muxer(0, 0, "rtmp_0");
    ASSERT_TRUE(wait_for([] { return count_captured("restart_muxer: id:0, rtmp_index:0") > 0; }, 30000));
    EXPECT_TRUE(wait_for([&] { return o.rtmp_status[0].load() == 0; }, 30000));
    EXPECT_TRUE(wait_for([] { return count_captured("open success") > 0; }, 30000));
    EXPECT_GE(decoded_frames(url), 10);

    // Stop while target 1 sits in a network call to the silent server.
    ASSERT_TRUE(wait_for([] { return count_captured("type 3: cannot connect") > 0; }, 40000));
    auto t0 = clock_type::now();
    m.uninit(0, 0);
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_FALSE(count_captured("is running"));
    EXPECT_EQ(get_rtmp_status(0), -1);
    for (const std::string& secret : {key, std::string("stalled")}) EXPECT_EQ(count_captured(secret), 0u) << secret;
}

// --- SOCKS5 against a real proxy ---

TEST(PublishProxy, MicrosocksWithCredentials) {
    if (!nginx_rtmp_available() || run_client("command -v microsocks") != 0) GTEST_SKIP() << "peers not installed";
    test_box_root();
    std::string dir = make_temp_dir("socks");
    nginx_peer nginx(dir + "/nginx");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    int port = free_tcp_port();
    child_program proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "cam", "-P", "proxy-pw-9"},
                        dir + "/microsocks.out");
    ASSERT_TRUE(wait_for_tcp_port(port, 60000));
    capture_log();
    g_sys.g4_dev_exist = 0;
    g_sys.socks5_proxy_enable = 1;
    g_sys.socks5_proxy_host = "127.0.0.1";
    g_sys.socks5_proxy_port = static_cast<uint32_t>(port);
    g_sys.socks5_proxy_user = "cam";
    g_sys.socks5_proxy_pass = "proxy-pw-9";
    const uint32_t up = 3600;
    std::string target = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/k";
    EXPECT_TRUE(is_rmtp_url_ok(target.c_str(), up));
    EXPECT_TRUE(is_rmtp_url_ok(("rtmp://localhost:" + std::to_string(nginx.rtmp_port()) + "/live/k").c_str(), up));
    EXPECT_FALSE(is_rmtp_url_ok(("rtsp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/x").c_str(), up));
    EXPECT_EQ(count_captured("err=proxy target connect failed"), 1u);
    g_sys.socks5_proxy_pass = "wrong";
    EXPECT_FALSE(is_rmtp_url_ok(target.c_str(), up));
    EXPECT_EQ(count_captured("err=proxy auth failed"), 1u);
    EXPECT_EQ(count_captured("Authentication failed with code: "), 1u);
    EXPECT_EQ(count_captured("proxy-pw-9"), 0u);
    set_log_sink(nullptr);
    g_sys.socks5_proxy_enable = 0;
    remove_tree(dir);
}

// --- the real program ---

// A SOCKS5 proxy that records every byte a client sends, accepts the
// credentials it is given and answers every CONNECT with success without
// connecting anywhere (so a single-shot server behind it stays untouched).
// One line per connection: the wall-clock second it came, then the bytes in
// hexadecimal.
const char* const k_fake_proxy =
    "import socket, sys, threading, time\n"
    "port, user, pw, out = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4]\n"
    "lock = threading.Lock()\n"
    "def exact(c, n, seen):\n"
    "    b = b''\n"
    "    while len(b) < n:\n"
    "        d = c.recv(n - len(b))\n"
    "        if not d: raise EOFError\n"
    "        b += d\n"
    "    seen.extend(b)\n"
    "    return b\n"
    "def serve(c, t):\n"
    "    seen = bytearray()\n"
    "    try:\n"
    "        v, n = exact(c, 2, seen)\n"
    "        methods = exact(c, n, seen)\n"
    "        if 2 in methods:\n"
    "            c.sendall(b'\\x05\\x02')\n"
    "            exact(c, 1, seen); u = exact(c, exact(c, 1, seen)[0], seen); p = exact(c, exact(c, 1, seen)[0], "
    "seen)\n"
    "            ok = u == user and p == pw\n"
    "            c.sendall(b'\\x01' + (b'\\x00' if ok else b'\\x01'))\n"
    "            if not ok: raise EOFError\n"
    "        else:\n"
    "            c.sendall(b'\\x05\\x00')\n"
    "        head = exact(c, 4, seen)\n"
    "        if head[3] == 1: exact(c, 6, seen)\n"
    "        elif head[3] == 3: exact(c, exact(c, 1, seen)[0] + 2, seen)\n"
    "        else: exact(c, 18, seen)\n"
    "        c.sendall(b'\\x05\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00')\n"
    "        while c.recv(4096): pass\n"
    "    except Exception:\n"
    "        pass\n"
    "    if seen:\n"
    "        with lock:\n"
    "            with open(out, 'a') as f: f.write('%d %s\\n' % (t, seen.hex()))\n"
    "    c.close()\n"
    "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', port)); s.listen(16)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    threading.Thread(target=serve, args=(c, int(time.time())), daemon=True).start()\n";

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

std::string port_hex(int port) { return hex(std::string{static_cast<char>(port >> 8), static_cast<char>(port & 255)}); }

TEST(PublishBox, RtmpRtmpsRtspThroughTheProxyCheck) {
    if (!nginx_rtmp_available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    std::string dir = make_temp_dir("publish_box");
    test_pki pki = make_test_pki(dir);
    ASSERT_TRUE(pki.ok);
    // A certificate no trusted authority signed, for the same names.
    ASSERT_EQ(run_client("cd '" + dir +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.crt "
                         "-days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"),
              0);
    nginx_peer nginx(dir + "/nginx", pki.server_cert, pki.server_key);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    nginx_peer untrusted(dir + "/untrusted", dir + "/self.crt", dir + "/self.key");
    ASSERT_TRUE(untrusted.start()) << untrusted.error_log();
    black_hole hole(dir);
    int rtsp_port = free_tcp_port();
    std::string rtsp_file = dir + "/rtsp.ts";
    child_program rtsp_listener({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_flags", "listen", "-i",
                                 "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/cam", "-c", "copy", "-frames:v",
                                 "40", "-y", rtsp_file},
                                dir + "/rtsp_listener.out");
    int proxy_port = free_tcp_port();
    std::string proxy_log = dir + "/proxy.log";
    write_text_file(dir + "/fake_proxy.py", k_fake_proxy);
    child_program proxy({"python3", dir + "/fake_proxy.py", std::to_string(proxy_port), "cam", "proxy-pw-9", proxy_log},
                        dir + "/proxy.out");
    ASSERT_TRUE(wait_for_tcp_port(proxy_port, 60000));
    // A connection would end the single-shot listener: watch the socket table.
    ASSERT_TRUE(wait_for_listener(rtsp_port, 60000));

    int http_port = free_tcp_port();
    const std::string n = std::to_string(nginx.rtmp_port());
    box_process box(
        {{"http_port1", std::to_string(http_port)},
         {"http_port2_enable", "0"},
         {"https_port1_enable", "0"},
         {"https_port2_enable", "0"},
         {"socks5_proxy_enable", "1"},
         {"socks5_proxy_host", "127.0.0.1"},
         {"socks5_proxy_port", std::to_string(proxy_port)},
         {"socks5_proxy_user", "cam"},
         {"socks5_proxy_pass", "proxy-pw-9"},
         {"g0_s0_venc_gop", "10"},
         {"g0_s0_rtmp_publish_enable_0", "1"},
         {"g0_s0_rtmp_publish_uri_0", "rtmp://127.0.0.1:" + n + "/live/key-plain-7"},
         {"g0_s0_rtmp_publish_enable_1", "1"},
         {"g0_s0_rtmp_publish_uri_1", "rtmps://localhost:" + std::to_string(nginx.tls_port()) + "/live/key-tls-7"},
         {"g0_s0_rtmp_publish_enable_2", "1"},
         {"g0_s0_rtmp_publish_uri_2", "RTSP://127.0.0.1:" + std::to_string(rtsp_port) + "/cam"},
         {"g1_s0_venc_gop", "15"},
         {"g1_s0_rtmp_publish_enable_0", "1"},
         {"g1_s0_rtmp_publish_uri_0",
          "rtmps://localhost:" + std::to_string(untrusted.tls_port()) + "/live/key-untrusted-7"},
         {"g2_s0_venc_gop", "15"},
         {"g2_s0_http_ts_enable", "1"},
         {"g2_s0_rtmp_publish_enable_0", "1"},
         {"g2_s0_rtmp_publish_uri_0", "rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/key-stall-7"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int i = 0; i < 3; ++i)
        write_text_file(box.root() + "/sim/input" + std::to_string(i) + ".conf", "width=320\nheight=240\nfps=30\n");
    // The program's one trust store, through its path seam: the test CA.
    ASSERT_EQ(run_client("mkdir -p '" + box.root() + "/etc/ssl/certs' && cp '" + pki.ca_cert + "' '" + box.root() +
                         "/etc/ssl/certs/ca-certificates.crt'"),
              0);
    time_t started = time(nullptr);
    ASSERT_TRUE(box.start());

    // Nothing is checked, let alone pushed, during the first 30 s.
    auto t0 = clock_type::now();
    std::string proxied;
    while (ms_since(t0) < 120000 && std::count(proxied.begin(), proxied.end(), '\n') < 5) {
        usleep(200000);
        proxied = read_text_file(proxy_log);
    }
    ASSERT_GE(std::count(proxied.begin(), proxied.end(), '\n'), 5) << proxied << box.log();
    EXPECT_GE(std::atol(proxied.c_str()), static_cast<long>(started) + 29) << proxied;

    // RFC 1928 with RFC 1929 credentials, CONNECT by address and by name.
    const std::string auth = "05020002" + hex("\x01\x03"
                                              "cam"
                                              "\x0a"
                                              "proxy-pw-9");
    EXPECT_NE(proxied.find(auth + "050100017f000001" + port_hex(nginx.rtmp_port())), std::string::npos) << proxied;
    EXPECT_NE(proxied.find(auth + "0501000309" + hex("localhost") + port_hex(nginx.tls_port())), std::string::npos)
        << proxied;
    EXPECT_NE(proxied.find(auth + "050100017f000001" + port_hex(rtsp_port)), std::string::npos) << proxied;

    // RTMP and RTMPS reach nginx and decode.
    std::string plain = "rtmp://127.0.0.1:" + n + "/live/key-plain-7";
    std::string tls = "rtmp://127.0.0.1:" + n + "/live/key-tls-7";
    EXPECT_GE(decoded_frames(plain), 10) << nginx.error_log() << box.log();
    EXPECT_GE(decoded_frames(tls), 10) << nginx.error_log() << box.log();
    // RTSP in capitals reached the listener.
    t0 = clock_type::now();
    while (ms_since(t0) < 60000 && !has_ended(rtsp_listener.pid())) usleep(100000);
    std::string frames;
    EXPECT_EQ(
        run_client("ffprobe -v error -count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames "
                   "-of csv=p=0 '" +
                       rtsp_file + "'",
                   &frames),
        0)
        << frames << rtsp_listener.output();
    EXPECT_EQ(frames.compare(0, 5, "h264,"), 0) << frames << rtsp_listener.output();
    EXPECT_GE(std::atoi(frames.c_str() + 5), 30) << frames;
    // An untrusted certificate is refused: nothing is published there.
    EXPECT_TRUE(box.wait_for_log("muxer 4,type:3,url:rtmps://localhost:" + std::to_string(untrusted.tls_port()) +
                                     "/live/*** open failed.",
                                 30000))
        << box.log();
    EXPECT_EQ(untrusted.error_log().find("publish: name='key-untrusted-7'"), std::string::npos);
    EXPECT_NE(nginx.error_log().find("publish: name='key-tls-7'"), std::string::npos);

    // The HTTP-TS viewer of the stream whose server never answers keeps flowing.
    size_t total = 0;
    long pause = longest_pause_ms(http_port, "/8.ts", 6000, &total);
    EXPECT_GT(total, 50000u);
    EXPECT_GE(pause, 0);
    EXPECT_LT(pause, 1000);
    EXPECT_TRUE(box.wait_for_log(
        "muxer 8,type:3,url:rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/*** open failed.", 30000));

    // nginx restarts: the targets reopen at a later key frame and decode again.
    nginx.stop();
    usleep(500000);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    EXPECT_GE(decoded_frames(plain), 10) << nginx.error_log() << box.log();
    EXPECT_GE(decoded_frames(tls), 10) << nginx.error_log();

    std::string log = box.log();
    for (const char* secret : {"proxy-pw-9", "key-plain-7", "key-tls-7", "key-untrusted-7", "key-stall-7"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    box.stop();
    remove_tree(dir);
}

} // namespace
