// HLS upload, SHOUTcast and Icecast against real peers inside the sandbox:
// nginx with PUT over TLS, a scripted TLS server in python3, microsocks,
// icecast2 (started under a user namespace of its own: it refuses uid 0), a
// recording SHOUTcast server and a server that accepts and never answers. In
// process for the publisher and the output thread; with the real box for the
// rest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "group_settings.h"
#include "hls_publish.h"
#include "http_viewer.h"
#include "log_capture.h"
#include "loopback_listener.h"
#include "muxer_manager.h"
#include "nginx_peer.h"
#include "sandbox_net.h"
#include "test_pki.h"
#include "tls_wrapper.h"

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A scripted HTTPS server: answers the n-th request with the n-th reply of
// the script (then 201 Created), closing after it when the step says so. One
// line per request in the log: connection number, milliseconds since the
// epoch, the request line, the body length; a playlist's lines follow, each
// indented by two blanks.
const char* const k_scripted_server = R"PY(
import json, socket, ssl, sys, threading, time
port, cert, key, script, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
steps = json.load(open(script))
lock = threading.Lock()
state = {'next': 0}
def log(text):
    with lock:
        with open(out, 'a') as f: f.write(text)
def serve(c, n):
    buf = b''
    try:
        while True:
            while b'\r\n\r\n' not in buf:
                d = c.recv(65536)
                if not d: return
                buf += d
            head, buf = buf.split(b'\r\n\r\n', 1)
            lines = head.decode('latin1').split('\r\n')
            length = 0
            for l in lines[1:]:
                k, _, v = l.partition(':')
                if k.strip().lower() == 'content-length': length = int(v)
            while len(buf) < length:
                d = c.recv(65536)
                if not d: return
                buf += d
            body, buf = buf[:length], buf[length:]
            with lock:
                i = state['next']; state['next'] += 1
            step = steps[i] if i < len(steps) else {'reply': 'HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n'}
            text = '%d %d %s %d\n' % (n, int(time.time() * 1000), lines[0], length)
            if '.m3u8' in lines[0]:
                text += ''.join('  ' + l + '\n' for l in body.decode('latin1').split('\n') if l)
            log(text)
            c.sendall(step['reply'].encode('latin1'))
            if step.get('close'): return
    except Exception as e:
        log('%d error %s\n' % (n, e))
    finally:
        c.close()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(16)
conn = 0
while True:
    raw, _ = s.accept()
    try:
        c = ctx.wrap_socket(raw, server_side=True)
    except Exception:
        raw.close(); continue  # a port probe, or a client that refused us
    conn += 1
    threading.Thread(target=serve, args=(c, conn), daemon=True).start()
)PY";

// A SHOUTcast server's source port: reads the password line, answers "OK2"
// and records every byte of each source connection, one after the other.
const char* const k_shoutcast_server = R"PY(
import socket, sys
port, out = int(sys.argv[1]), sys.argv[2]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(4)
while True:
    c, _ = s.accept()
    buf = b''
    while b'\n' not in buf:
        d = c.recv(4096)
        if not d: break
        buf += d
    if b'\n' not in buf:
        c.close(); continue  # a port probe
    f = open(out, 'ab')
    f.write(buf); f.flush()
    c.sendall(b'OK2\r\nicy-caps:11\r\n\r\n')
    while True:
        d = c.recv(65536)
        if not d: break
        f.write(d); f.flush()
    c.close()
)PY";

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

struct step {
    std::string reply;
    bool close = false;
};

class scripted_server {
public:
    scripted_server(const std::string& dir, const test_pki& pki, const std::vector<step>& steps)
        : port_(free_tcp_port()), log_(dir + "/requests.log") {
        std::string script = "[";
        for (size_t i = 0; i < steps.size(); ++i)
            script += (i ? "," : "") + std::string("{\"reply\":") + json_text(steps[i].reply) +
                      ",\"close\":" + (steps[i].close ? "true" : "false") + "}";
        write_text_file(dir + "/script.json", script + "]");
        write_text_file(dir + "/server.py", k_scripted_server);
        program_.reset(new child_program({"python3", dir + "/server.py", std::to_string(port_), pki.server_cert,
                                          pki.server_key, dir + "/script.json", log_},
                                         dir + "/server.out"));
        ready_ = wait_for_tcp_port(port_, 60000);
    }
    // Listening (python3 with TLS starts slowly on a busy machine).
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const { return read_text_file(log_); }

private:
    int port_;
    bool ready_ = false;
    std::string log_;
    std::unique_ptr<child_program> program_;
};

// Frames ffprobe decodes from a live playlist (a copy that ends, so the
// reader does not wait for more), as "codec,count".
std::string playlist_frames(const std::string& playlist) {
    std::string copy = playlist.substr(0, playlist.rfind('/') + 1) + "probe.m3u8";
    write_text_file(copy, read_text_file(playlist) + "#EXT-X-ENDLIST\n");
    std::string out;
    run_client("timeout 20 ffprobe -v error -count_frames -select_streams v -show_entries "
               "stream=codec_name,nb_read_frames -of csv=p=0 '" +
                   copy + "'",
               &out, 30);
    // The stream is listed under its program too: one line is enough.
    return out.substr(0, out.find('\n') + 1);
}

// MPEG-TS segments of one second each, made by ffmpeg.
std::vector<axis::shared_buffer> ts_segments(const std::string& dir, int count) {
    std::string out;
    run_client("cd '" + dir + "' && ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x96:rate=10 -t " +
                   std::to_string(count) +
                   " -c:v libx264 -g 10 -f segment -segment_time 1 -segment_format mpegts seg%d.ts",
               &out);
    std::vector<axis::shared_buffer> segs;
    for (int i = 0; i < count; ++i) {
        std::string bytes = read_text_file(dir + "/seg" + std::to_string(i) + ".ts");
        if (bytes.empty()) break;
        axis::shared_buffer b;
        b.assign(bytes.data(), bytes.size());
        b.meta[3] = 1000000;
        segs.push_back(b);
    }
    return segs;
}

class upload_in_process : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nginx_available()) GTEST_SKIP() << "nginx is not installed";
        test_box_root();
        dir_ = make_temp_dir("upload");
        pki_ = make_test_pki(dir_);
        ASSERT_TRUE(pki_.ok);
        tls_set_trust_store(pki_.ca_cert.c_str());
        capture_log();
        g_sys.socks5_proxy_enable = 0;
        g_sys.hls_buffer_number = 3;
        g_sys.hls_splitter_time = 1;
        g_sys.video_only = 1;
        for (auto& g : g_group)
            for (auto& s : g.stream) disable_stream_outputs(s);
        segments_ = ts_segments(dir_, 5);
        ASSERT_EQ(segments_.size(), 5u);
    }
    void TearDown() override {
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s) muxer_manager::get().uninit(g, s);
        set_log_sink(nullptr);
        tls_set_trust_store(nullptr);
        g_sys.socks5_proxy_enable = 0;
        remove_tree(dir_);
    }
    std::string dir_;
    test_pki pki_;
    std::vector<axis::shared_buffer> segments_;
};

// Five segments to nginx: every segment stored byte for byte, the playlist
// names the last three and plays.
TEST_F(upload_in_process, SegmentsAndPlaylistOnNginx) {
    nginx_peer nginx(dir_ + "/nginx", pki_.server_cert, pki_.server_key, nginx_role::dav);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    https_publisher p;
    std::string url = "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/live/stream.m3u8?key=up-key-1";
    ASSERT_EQ(p.open(0, url.c_str()), 0) << nginx.error_log();
    EXPECT_EQ(p.open(0, url.c_str()), 1);
    for (auto& s : segments_) ASSERT_EQ(p.send_hls_segment(s), 0) << p.get_status() << nginx.error_log();
    EXPECT_EQ(p.get_status().compare(0, 1, "2"), 0) << p.get_status();
    std::string root = nginx.dav_root() + "/live/";
    for (int i = 0; i < 5; ++i) {
        std::string stored = read_text_file(root + "stream" + std::to_string(i) + ".ts");
        EXPECT_EQ(stored.size(), segments_[i].size()) << i;
        EXPECT_EQ(memcmp(stored.data(), segments_[i].data(), std::min(stored.size(), segments_[i].size())), 0);
    }
    EXPECT_EQ(read_text_file(root + "stream.m3u8"),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.000,\n"
              "stream2.ts\n#EXTINF:1.000,\nstream3.ts\n#EXTINF:1.000,\nstream4.ts\n");
    EXPECT_EQ(playlist_frames(root + "stream.m3u8"), "h264,30\n");

    // The target never changes within a playlist: a segment longer than it
    // begins a new one, numbered on, and so does the last segment that
    // needs no more than the cut time once the long one is gone. A segment
    // of a new muxer follows a discontinuity, counted once it leaves.
    struct step {
        int32_t us;
        int new_muxer;
        const char* playlist;
    } steps[] = {
        {2600000, 0, "#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.600,\nstream5.ts\n"},
        {1000000, 1,
         "#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.600,\nstream5.ts\n#EXT-X-DISCONTINUITY\n"
         "#EXTINF:1.000,\nstream6.ts\n"},
        {1000000, 0,
         "#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.600,\nstream5.ts\n#EXT-X-DISCONTINUITY\n"
         "#EXTINF:1.000,\nstream6.ts\n#EXTINF:1.000,\nstream7.ts\n"},
        {1000000, 0,
         "#EXT-X-MEDIA-SEQUENCE:8\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.000,\n"
         "stream8.ts\n"},
    };
    for (const step& k : steps) {
        axis::shared_buffer seg = segments_[0];
        seg.meta[3] = k.us;
        seg.meta[4] = k.new_muxer;
        ASSERT_EQ(p.send_hls_segment(seg), 0) << p.get_status();
        EXPECT_EQ(read_text_file(root + "stream.m3u8"), std::string("#EXTM3U\n#EXT-X-VERSION:3\n") + k.playlist);
    }
    p.close();
    EXPECT_EQ(p.get_status(), "disconnected");
    EXPECT_EQ(count_captured("up-key-1"), 0u);
}

// The server's certificate names another host: the TLS handshake fails and
// nothing is sent.
TEST_F(upload_in_process, CertificateNotNamingTheAddressGetsNothing) {
    nginx_peer nginx(dir_ + "/nginx", pki_.other_cert, pki_.other_key, nginx_role::dav);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    https_publisher p;
    std::string url = "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/live/";
    EXPECT_EQ(p.open(0, url.c_str()), -4);
    EXPECT_EQ(p.get_status(), "tls_error");
    EXPECT_FALSE(p.is_opened());
    EXPECT_EQ(count_captured("tls_handshake failed! (result=5) server=127.0.0.1 tls_err="), 1u);
    EXPECT_EQ(count_captured("tls_init error!"), 1u);
    EXPECT_EQ(run_client("find '" + nginx.dav_root() + "' -type f | grep -q ."), 1);
    EXPECT_EQ(nginx.error_log().find("PUT"), std::string::npos);
}

// Interim and chunked replies, a playlist answer that closes the
// connection (reconnect at the next segment, sequence kept), a segment
// answer that closes (reconnect at once), a close-delimited body and a 403.
TEST_F(upload_in_process, ScriptedRepliesAndReconnects) {
    const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    scripted_server server(dir_, pki_,
                           {{"HTTP/1.1 100 Continue\r\nServer: s\r\n\r\n" + created},
                            {created},
                            {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmade\r\n0\r\n\r\n"},
                            {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
                            {"HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
                            {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbye", true},
                            {"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForbidden"}});
    ASSERT_TRUE(server.ready()) << server.log();
    https_publisher p;
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/upload?cid=7&file=";
    ASSERT_EQ(p.open(0, url.c_str()), 0);
    EXPECT_EQ(p.send_hls_segment(segments_[0]), 0);
    EXPECT_EQ(p.get_status(), "201 Created");
    EXPECT_EQ(p.send_hls_segment(segments_[1]), 0);
    EXPECT_EQ(p.get_status(), "204 No Content");
    EXPECT_FALSE(p.is_opened()); // the playlist answer closed the connection
    ASSERT_EQ(p.open(0, url.c_str()), 0);
    EXPECT_EQ(p.send_hls_segment(segments_[2]), 0);
    EXPECT_EQ(count_captured("hls_publish(0) reconnect after segment response requested connection close"), 1u);
    EXPECT_EQ(count_captured("hls_publish(0) list response requested connection close"), 2u);
    ASSERT_EQ(p.open(0, url.c_str()), 0);
    EXPECT_EQ(p.send_hls_segment(segments_[3]), -1);
    EXPECT_EQ(p.get_status(), "403 Forbidden");
    EXPECT_EQ(count_captured("segment response(0) unexpected status: 403 Forbidden"), 1u);
    p.close();
    EXPECT_EQ(p.get_status(), "403 Forbidden");

    std::string seen = "\n" + server.log();
    const std::string seg = "PUT /upload?cid=7&file=index";
    const std::string list = "PUT /upload?cid=7&file=index.m3u8 HTTP/1.1 ";
    std::vector<std::string> order = {"1 ", seg + "0.ts", "1 ",         list, "1 ", seg + "1.ts", "1 ",
                                      list, "2 ",         seg + "2.ts", "3 ", list, "4 ",         seg + "3.ts"};
    size_t at = 0;
    for (size_t i = 0; i < order.size(); i += 2) {
        at = seen.find("\n" + order[i], at);
        ASSERT_NE(at, std::string::npos) << i << "\n" << seen;
        size_t end = seen.find('\n', at + 1);
        EXPECT_NE(seen.substr(at, end - at).find(order[i + 1]), std::string::npos) << seen.substr(at, end - at);
        at = end;
    }
    // The third playlist lists segments 0 to 2 (window 3) with their numbers.
    EXPECT_NE(seen.find("  #EXT-X-MEDIA-SEQUENCE:0\n  #EXT-X-TARGETDURATION:1\n  #EXTINF:1.000,\n  index0.ts\n  "
                        "#EXTINF:1.000,\n  index1.ts\n  #EXTINF:1.000,\n  index2.ts\n"),
              std::string::npos)
        << seen;
}

// Through the output thread: a 403 keeps its status, the queue is emptied,
// the next segment comes at least 2 s later, as index0 of a new playlist.
TEST_F(upload_in_process, ForbiddenPausesAndRestartsAtSequenceZero) {
    scripted_server server(dir_, pki_,
                           {{"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
                            {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
                            {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}});
    ASSERT_TRUE(server.ready()) << server.log();
    stream_par& st = g_group[0].stream[0];
    st.hls_publish_enable = 1;
    st.hls_publish_uri = "https://127.0.0.1:" + std::to_string(server.port()) + "/cam/";
    muxer_manager::get().init(0, 0);
    push_hls_to_muxer(0, segments_[0]);
    ASSERT_TRUE(wait_until([] { return get_hls_publish_status(0) == "201 Created"; }, 30000))
        << get_hls_publish_status(0);
    push_hls_to_muxer(0, segments_[1]);
    ASSERT_TRUE(wait_until([] { return count_captured("https_publisher close(0)") > 0; }, 30000));
    EXPECT_EQ(get_hls_publish_status(0), "403 Forbidden");
    // Within the pause, after the queue was emptied.
    usleep(300000);
    push_hls_to_muxer(0, segments_[2]);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(server.log(), "/cam/index.m3u8") >= 2 && get_hls_publish_status(0) == "201 Created"; },
        30000))
        << server.log() << get_hls_publish_status(0);
    std::string seen = server.log();
    // Requests: index0, playlist, index1 (403), then after the pause index0 again.
    std::vector<long> times;
    std::vector<std::string> targets;
    for (size_t at = 0; at < seen.size();) {
        size_t end = seen.find('\n', at);
        std::string line = seen.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 2, "  ") == 0) continue;
        size_t a = line.find(' '), b = line.find(' ', a + 1);
        times.push_back(std::atol(line.substr(a + 1, b - a - 1).c_str()));
        targets.push_back(line.substr(b + 1, line.find(" HTTP/") - b - 1));
    }
    ASSERT_GE(targets.size(), 5u) << seen;
    EXPECT_EQ(targets[0], "PUT /cam/index0.ts");
    EXPECT_EQ(targets[1], "PUT /cam/index.m3u8");
    EXPECT_EQ(targets[2], "PUT /cam/index1.ts");
    EXPECT_EQ(targets[3], "PUT /cam/index0.ts");
    EXPECT_GE(times[3] - times[2], 1900);
    EXPECT_NE(seen.rfind("  #EXT-X-MEDIA-SEQUENCE:0\n  #EXT-X-TARGETDURATION:1\n  #EXTINF:1.000,\n  index0.ts\n"),
              std::string::npos);
    EXPECT_EQ(count_captured("https_publisher close(0)"), 1u);
}

// Through microsocks with credentials; and a stop while the server never
// answers the handshake ends at once.
TEST_F(upload_in_process, ThroughTheProxyAndStopWhileStalled) {
    if (run_client("command -v microsocks") != 0) GTEST_SKIP() << "microsocks is not installed";
    nginx_peer nginx(dir_ + "/nginx", pki_.server_cert, pki_.server_key, nginx_role::dav);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    int port = free_tcp_port();
    child_program proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "cam", "-P", "proxy-pw-4"},
                        dir_ + "/microsocks.out");
    ASSERT_TRUE(wait_for_tcp_port(port, 60000));
    g_sys.socks5_proxy_enable = 1;
    g_sys.socks5_proxy_host = "127.0.0.1";
    g_sys.socks5_proxy_port = static_cast<uint32_t>(port);
    g_sys.socks5_proxy_user = "cam";
    g_sys.socks5_proxy_pass = "proxy-pw-4";
    https_publisher p;
    std::string url = "https://localhost:" + std::to_string(nginx.tls_port()) + "/via/proxy/";
    ASSERT_EQ(p.open(0, url.c_str()), 0);
    EXPECT_EQ(p.send_hls_segment(segments_[0]), 0) << p.get_status();
    EXPECT_EQ(read_text_file(nginx.dav_root() + "/via/proxy/index0.ts").size(), segments_[0].size());
    EXPECT_EQ(count_captured("hls_publish(0) connect via socks5 127.0.0.1:" + std::to_string(port)), 1u);
    p.close();
    g_sys.socks5_proxy_enable = 0;

    loopback_listener silent;
    stream_par& st = g_group[1].stream[0];
    st.hls_publish_enable = 1;
    st.hls_publish_uri = "https://127.0.0.1:" + std::to_string(silent.port) + "/x/";
    muxer_manager::get().init(1, 0);
    push_hls_to_muxer(4, segments_[0]);
    EXPECT_TRUE(wait_until([] { return get_hls_publish_status(4) == "connecting"; }, 30000))
        << get_hls_publish_status(4);
    usleep(500000);
    EXPECT_EQ(get_hls_publish_status(4), "connecting");
    // Far within the 12-s handshake limit, even on a busy machine.
    auto t0 = clock_type::now();
    muxer_manager::get().uninit(1, 0);
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_EQ(count_captured("is running, detaching"), 0u);
    EXPECT_EQ(count_captured("proxy-pw-4"), 0u);
}

// --- the real program ---

std::string icecast_config(const std::string& dir, int port) {
    return "<icecast>\n"
           "  <limits><clients>10</clients><sources>4</sources><source-timeout>10</source-timeout>"
           "<burst-size>65535</burst-size></limits>\n"
           "  <authentication><source-password>ice-pw-5</source-password><admin-user>admin</admin-user>"
           "<admin-password>admin-pw-5</admin-password></authentication>\n"
           "  <hostname>127.0.0.1</hostname>\n"
           "  <listen-socket><port>" +
           std::to_string(port) +
           "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
           "  <fileserve>0</fileserve>\n"
           "  <paths><basedir>" +
           dir + "</basedir><logdir>" + dir +
           "</logdir><webroot>/usr/share/icecast2/web</webroot>"
           "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
           "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
           "</logging>\n"
           "  <security><chroot>0</chroot></security>\n"
           "</icecast>\n";
}

TEST(UploadAndRadioBox, HlsUploadIcecastShoutcastAndAStalledServer) {
    if (!nginx_available() || run_client("command -v icecast2") != 0) GTEST_SKIP() << "peers not installed";
    std::string dir = make_temp_dir("radio_box");
    test_pki pki = make_test_pki(dir);
    ASSERT_TRUE(pki.ok);
    // The upload server wants a login, given as the URL's user information.
    nginx_peer nginx(dir + "/nginx", pki.server_cert, pki.server_key, nginx_role::dav, "up:up-pass-8");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    nginx_peer wrong_name(dir + "/wrong", pki.other_cert, pki.other_key, nginx_role::dav);
    ASSERT_TRUE(wrong_name.start()) << wrong_name.error_log();
    int ice_port = free_tcp_port();
    mkdir((dir + "/ice").c_str(), 0755);
    write_text_file(dir + "/ice/icecast.xml", icecast_config(dir + "/ice", ice_port));
    // icecast2 refuses to run as uid 0: it runs as 1000 in a user namespace of its own.
    child_program icecast(
        {"unshare", "--user", "--map-user=1000", "--map-group=1000", "icecast2", "-c", dir + "/ice/icecast.xml"},
        dir + "/ice/icecast.out");
    ASSERT_TRUE(wait_for_tcp_port(ice_port, 60000)) << icecast.output();
    int shout_port = free_tcp_port();
    write_text_file(dir + "/shoutcast.py", k_shoutcast_server);
    std::string shout_file = dir + "/shoutcast.bytes";
    child_program shoutcast({"python3", dir + "/shoutcast.py", std::to_string(shout_port), shout_file},
                            dir + "/shoutcast.out");
    ASSERT_TRUE(wait_for_tcp_port(shout_port, 60000));
    loopback_listener silent;

    int http_port = free_tcp_port();
    const std::string up = "https://up:up-pass-8@127.0.0.1:" + std::to_string(nginx.tls_port());
    box_process box(
        {{"http_port1", std::to_string(http_port)},
         {"http_port2_enable", "0"},
         {"https_port1_enable", "0"},
         {"https_port2_enable", "0"},
         {"hls_splitter_time", "1"},
         {"hls_buffer_number", "3"},
         {"g0_s0_venc_gop", "10"},
         {"g0_s0_http_ts_enable", "1"},
         {"g0_s0_hls_publish_enable", "1"},
         {"g0_s0_hls_publish_uri", up + "/live/cam0/?token=up-key-9"},
         {"g1_s0_venc_gop", "10"},
         {"g1_s0_hls_publish_enable", "1"},
         {"g1_s0_hls_publish_uri", "https://127.0.0.1:" + std::to_string(wrong_name.tls_port()) + "/live/cam1/"},
         {"g2_aenc_codec", "4"},
         {"g2_s0_venc_gop", "10"},
         {"g2_s0_icecast_publish_enable", "1"},
         {"g2_s0_icecast_publish_uri", "icecast://source:ice-pw-5@127.0.0.1:" + std::to_string(ice_port) + "/box.mp3"},
         {"g2_s0_shoutcast_publish_enable", "1"},
         {"g2_s0_shoutcast_publish_uri",
          "shoutcast://shout-pw-6@127.0.0.1:" + std::to_string(shout_port - 1) + "/?icy-name=Box%20Radio"},
         {"g3_aenc_codec", "4"},
         {"g3_s0_venc_gop", "5"},
         {"g3_s0_icecast_publish_enable", "1"},
         {"g3_s0_icecast_publish_uri",
          "icecast://source:ice-pw-5@127.0.0.1:" + std::to_string(silent.port) + "/stalled.mp3"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int i = 0; i < 4; ++i)
        write_text_file(box.root() + "/sim/input" + std::to_string(i) + ".conf", "width=320\nheight=240\nfps=15\n");
    ASSERT_EQ(run_client("mkdir -p '" + box.root() + "/etc/ssl/certs' && cp '" + pki.ca_cert + "' '" + box.root() +
                         "/etc/ssl/certs/ca-certificates.crt'"),
              0);
    ASSERT_TRUE(box.start());

    // HLS upload: segments and playlist on nginx decode.
    std::string cam0 = nginx.dav_root() + "/live/cam0/";
    ASSERT_TRUE(wait_until([&] { return count_of(read_text_file(cam0 + "index.m3u8"), ".ts\n") >= 3; }, 30000))
        << nginx.error_log() << box.log();
    std::string frames = playlist_frames(cam0 + "index.m3u8");
    EXPECT_EQ(frames.compare(0, 5, "h264,"), 0) << frames;
    EXPECT_GE(std::atoi(frames.c_str() + 5), 30) << frames;

    // Icecast: the mount plays as MP3.
    std::string probe;
    EXPECT_EQ(run_client("timeout 20 ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 "
                         "http://127.0.0.1:" +
                             std::to_string(ice_port) + "/box.mp3",
                         &probe, 30),
              0)
        << probe << read_text_file(dir + "/ice/error.log") << box.log();
    EXPECT_EQ(probe.compare(0, 4, "mp3,"), 0) << probe;

    // SHOUTcast: password line, announcement, then MP3 frames.
    const std::string head = "shout-pw-6\r\nicy-name:Box Radio\r\nicy-br:128\r\nContent-Type:audio/mpeg\r\n\r\n";
    ASSERT_TRUE(wait_until([&] { return read_text_file(shout_file).size() > head.size() + 20000; }, 15000))
        << read_text_file(shout_file).size() << box.log();
    std::string got = read_text_file(shout_file);
    EXPECT_EQ(got.compare(0, head.size(), head), 0) << got.substr(0, 120);
    write_text_file(dir + "/shoutcast.mp3", got.substr(head.size()));
    probe.clear();
    EXPECT_EQ(
        run_client("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir + "/shoutcast.mp3'", &probe),
        0);
    EXPECT_EQ(probe, "mp3\n");

    // Stream 12's Icecast server accepts and never answers (each attempt to
    // open waits 3 s for it, one every 21 parameter sets: 7 s): stream 0's
    // viewer never waits.
    size_t total = 0;
    long pause = longest_pause_ms(http_port, "/0.ts", 9000, &total);
    EXPECT_GT(total, 20000u);
    EXPECT_GE(pause, 0);
    EXPECT_LT(pause, 1000);
    EXPECT_TRUE(box.wait_for_log("muxer 12,type:12,url:icecast://***@127.0.0.1:" + std::to_string(silent.port) +
                                     "/stalled.mp3 open failed.",
                                 30000))
        << box.log();

    // A certificate that does not name 127.0.0.1 gets nothing.
    EXPECT_TRUE(box.wait_for_log("tls_handshake failed! (result=5) server=127.0.0.1", 30000)) << box.log();
    EXPECT_EQ(run_client("find '" + wrong_name.dav_root() + "' -type f | grep -q ."), 1);

    std::string log = box.log();
    for (const char* secret : {"up-key-9", "up-pass-8", "ice-pw-5", "shout-pw-6"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    box.stop();
    remove_tree(dir);
}

} // namespace
