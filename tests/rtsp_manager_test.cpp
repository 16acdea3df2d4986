// The RTSP dialogue of one session, without sockets: exact replies per
// method and error, the login on DESCRIBE, the transport rules of SETUP, the
// listing of playing sessions, request assembly and the receive bound.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "http_digest.h"
#include "log.h"
#include "login_guard.h"
#include "md5.h"
#include "rtsp_manager.h"
#include "url_to_sdp.h"

namespace {

class recorder : public rtsp_link {
public:
    std::vector<std::string> sent;
    std::vector<tcp_connection_context> contexts;
    int stops = 0;
    void send(unsigned, const std::string& bytes) override { sent.push_back(bytes); }
    void set_context(unsigned, const tcp_connection_context& c) override { contexts.push_back(c); }
    void stop(unsigned) override { ++stops; }
    void set_idle_limit(unsigned, int ms) override { limit = "idle " + std::to_string(ms); }
    void set_deadline(unsigned, int ms) override { limit = "deadline " + std::to_string(ms); }
    void set_viewer(unsigned) override { limit += ", viewer"; }
    std::string limit; // the last one set
    std::string take() {
        std::string all;
        for (auto& s : sent) all += s;
        sent.clear();
        return all;
    }
};

std::vector<std::string> g_log;
void capture(int, const char*, const char* line) { g_log.push_back(line); }
bool logged(const std::string& text) {
    for (auto& l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

const char* const k_options_reply =
    "RTSP/1.0 200 OK\r\nCSeq: %s\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, "
    "SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n";

std::string fmt(const char* f, const std::string& a) {
    char b[512];
    snprintf(b, sizeof(b), f, a.c_str());
    return b;
}

class rtsp_session_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g_log.clear();
        set_log_sink(capture);
        g_sys.httpts_password_enable = 0;
        g_sys.http_no_auth = 0;
        g_sys.html_username = "admin";
        g_sys.html_password = "s3cret";
        g_sys.rtsp_default_stream = -1;
        g_sys.ts_over_rtsp = 0;
        g_sys.audio_only = 0;
        g_sys.udp_ttl = 7;
        for (auto& g : g_group)
            for (auto& s : g.stream) {
                s.rtsp_enable = 1;
                s.rtsp_uri = "";
                s.venc_codec = 96;
                s.rtsp_multicast_ip = "127.0.0.1";
                s.rtsp_multicast_port = 40000;
            }
        g_group[0].stream[1].rtsp_uri = "/live/one";
        sdp_manager_clear();
    }
    void TearDown() override {
        set_log_sink(nullptr);
        for (unsigned id : {500u, 501u, 502u}) {
            del_rtsp_user(id);
        }
        for (int ch = 0; ch < 16; ++ch)
            while (rtsp_multicast::get().started(ch)) rtsp_multicast::get().stop_multicast(ch / 4, ch % 4);
        g_sys.rtsp_default_stream = 0;
        g_sys.httpts_password_enable = 0;
    }
    std::string feed(rtsp_user& u, const std::string& bytes, const std::string& peer = "127.0.0.1") {
        u.on_recv(bytes.data(), bytes.size(), peer);
        return link.take();
    }
    std::string describe(rtsp_user& u, const std::string& path = "/live/one", const std::string& extra = "") {
        return feed(u, "DESCRIBE rtsp://127.0.0.1:8554" + path + " RTSP/1.0\r\nCSeq: 2\r\n" + extra + "\r\n");
    }
    recorder link;
};

TEST_F(rtsp_session_test, simple_methods_reply_exactly) {
    rtsp_user u(&link, 500, 20080);
    EXPECT_EQ(feed(u, "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"), fmt(k_options_reply, "1"));
    EXPECT_EQ(feed(u, "OPTIONS rtsp://h/x RTSP/1.0\r\nUser-Agent: t\r\n\r\n"), fmt(k_options_reply, "0"));
    struct row {
        const char* method;
        const char* reply;
    } rows[] = {
        {"PLAY", "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 1234;timeout=60\r\n\r\n"},
        {"SET_PARAMETER", "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 1234;timeout=60\r\n\r\n"},
        {"GET_PARAMETER", "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 1234;timeout=60\r\n\r\n"},
        {"HEARTBEAT", "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 1234;timeout=60\r\n\r\n"},
        {"TEARDOWN", "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(feed(u, std::string(r.method) + " rtsp://h/x RTSP/1.0\r\nCSeq: 9\r\nSession: 1234;timeout=60\r\n\r\n"),
                  r.reply)
            << r.method;

    // Without a Session line the server makes up a decimal number.
    std::string play = feed(u, "PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_EQ(play.compare(0, 35, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: "), 0) << play;
    std::string number = play.substr(35, play.size() - 35 - 4);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;

    EXPECT_EQ(feed(u, "FROB rtsp://h/x RTSP/1.0\r\nCSeq: 4\r\n\r\n"), "");
    EXPECT_TRUE(logged("Rtsp Unknow FROB"));
}

TEST_F(rtsp_session_test, describe_replies_and_channel_choice) {
    std::string v = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    sdp_manager_push(1, true, false, &v[0], 0);
    rtsp_user u(&link, 500, 20080);
    std::string sdp = chn_to_sdp(1);
    EXPECT_EQ(describe(u), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:8554/live/one\r\n"
                           "Content-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    EXPECT_EQ(u.channel(), 1);
    ASSERT_FALSE(link.contexts.empty());
    EXPECT_EQ(link.contexts.back().request, "rtsp-describe");
    EXPECT_EQ(link.contexts.back().stream_id, 1);

    // A switched-off stream is chosen but answered 404.
    g_group[0].stream[1].rtsp_enable = 0;
    EXPECT_EQ(describe(u), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\nContent-Base: "
                           "rtsp://127.0.0.1:8554/live/one\r\n\r\n");

    // Unknown paths use the default stream; none, or one that is no channel,
    // gets no reply and leaves the session as it was.
    rtsp_user w(&link, 501, 20080);
    EXPECT_EQ(describe(w, "/unknown"), "");
    for (int bad : {16, 9999, -2}) {
        g_sys.rtsp_default_stream = bad;
        EXPECT_EQ(describe(w, "/unknown"), "") << bad;
        EXPECT_EQ(w.channel(), -1);
    }
    g_sys.rtsp_default_stream = 14;
    EXPECT_NE(describe(w, "/unknown").find("RTSP/1.0 200 OK"), std::string::npos);
    EXPECT_EQ(w.channel(), 14);

    // A request line without a URL gets nothing.
    EXPECT_EQ(feed(w, "DESCRIBE\r\nCSeq: 1\r\n\r\n"), "");

    // Whatever a client puts into the URL, no query or password reaches the
    // log or the connection list.
    g_log.clear();
    rtsp_user x(&link, 502, 20080);
    feed(x, "DESCRIBE rtsp://127.0.0.1:8554/live/one?token=TOPSECRET RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    feed(x, "DESCRIBE rtsp://admin:hunter2@127.0.0.1:8554 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    for (auto& l : g_log) {
        EXPECT_EQ(l.find("TOPSECRET"), std::string::npos) << l;
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    }
    for (auto& c : link.contexts) {
        EXPECT_EQ(c.uri.find("TOPSECRET"), std::string::npos) << c.uri;
        EXPECT_EQ(c.uri.find("hunter2"), std::string::npos) << c.uri;
    }
}

std::string md5_hex(const std::string& s) { return md5(s); }

TEST_F(rtsp_session_test, describe_login_by_basic_or_digest) {
    g_sys.httpts_password_enable = 1;
    rtsp_user u(&link, 500, 20080);
    std::string r1 = describe(u);
    const std::string head = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"kelvane\", nonce=\"";
    ASSERT_EQ(r1.compare(0, head.size(), head), 0) << r1;
    size_t end = r1.find('"', head.size());
    std::string nonce1 = r1.substr(head.size(), end - head.size());
    EXPECT_EQ(r1.substr(end), "\"\r\nWWW-Authenticate: Basic realm=\"kelvane\"\r\n\r\n");
    std::string r2 = describe(u);
    std::string nonce2 = r2.substr(head.size(), r2.find('"', head.size()) - head.size());
    EXPECT_NE(nonce1, nonce2);
    EXPECT_GE(nonce2.size(), 16u);
    EXPECT_EQ(u.channel(), -1);

    // Refused sessions deliver nothing even when they go on.
    feed(u, "SETUP rtsp://127.0.0.1:8554/live/one/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: "
            "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    feed(u, "PLAY rtsp://127.0.0.1:8554/live/one RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(find_rtsp_user(500), -1);

    struct row {
        const char* what;
        std::string authorization;
        bool ok;
    } rows[] = {
        {"basic right", "Authorization: Basic YWRtaW46czNjcmV0\r\n", true},     // admin:s3cret
        {"basic wrong", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", false},    // admin:wrong
        {"basic garbage", "Authorization: Basic !!!!\r\n", false},
    };
    for (const row& r : rows) {
        rtsp_user b(&link, 501, 20080);
        std::string reply = describe(b, "/live/one", r.authorization);
        EXPECT_EQ(reply.compare(0, 15, "RTSP/1.0 200 OK") == 0, r.ok) << r.what << "\n" << reply;
        EXPECT_EQ(b.channel(), r.ok ? 1 : -1) << r.what;
    }

    // Digest answers count only against the nonce of this session's last 401.
    std::string uri = "rtsp://127.0.0.1:8554/live/one";
    std::string ha1 = md5_hex("admin:kelvane:s3cret");
    std::string ha2 = md5_hex("DESCRIBE:" + uri);
    auto digest = [&](const std::string& nonce, const std::string& pass_ha1) {
        std::string resp = md5_hex(pass_ha1 + ":" + nonce + ":" + ha2);
        return "Authorization: Digest username=\"admin\", realm=\"kelvane\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", response=\"" + resp + "\"\r\n";
    };
    EXPECT_EQ(describe(u, "/live/one", digest(nonce1, ha1)).compare(0, 12, "RTSP/1.0 401"), 0) << "stale nonce";
    std::string r3 = describe(u, "/live/one", digest("0000", ha1));
    std::string nonce3 = r3.substr(head.size(), r3.find('"', head.size()) - head.size());
    EXPECT_EQ(describe(u, "/live/one", digest(nonce3, md5_hex("admin:kelvane:nope"))).compare(0, 12, "RTSP/1.0 401"),
              0);
    std::string r4 = link.take();
    (void)r4;
    // The wrong answer above issued a new nonce; answer that one.
    std::string r5 = describe(u);
    std::string nonce5 = r5.substr(head.size(), r5.find('"', head.size()) - head.size());
    EXPECT_EQ(describe(u, "/live/one", digest(nonce5, ha1)).compare(0, 15, "RTSP/1.0 200 OK"), 0);
    EXPECT_EQ(u.channel(), 1);

    rtsp_user fresh(&link, 502, 20080);
    EXPECT_EQ(describe(fresh, "/live/one", digest(nonce5, ha1)).compare(0, 12, "RTSP/1.0 401"), 0)
        << "no nonce issued on this connection";

    // An answer computed for another URL does not open this one.
    rtsp_user other(&link, 502, 20080);
    const std::string elsewhere = "DESCRIBE rtsp://localhost:8554/live/one RTSP/1.0\r\nCSeq: 2\r\n";
    std::string r6 = feed(other, elsewhere + "\r\n");
    std::string nonce6 = r6.substr(head.size(), r6.find('"', head.size()) - head.size());
    EXPECT_EQ(feed(other, elsewhere + digest(nonce6, ha1) + "\r\n").compare(0, 12, "RTSP/1.0 401"), 0)
        << "answer made for " << uri;
    EXPECT_EQ(other.channel(), -1);
}

// Guesses at the stream login count against the guessing address as at the
// web server: after its free wrong logins even the right one waits, while
// another address is served at once.
TEST_F(rtsp_session_test, guessed_logins_slow_the_guessing_address) {
    g_sys.httpts_password_enable = 1;
    login_guard::get().clear();
    const std::string wrong = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n",
                      right = "Authorization: Basic YWRtaW46czNjcmV0\r\n";
    rtsp_user u(&link, 500, 20080);
    for (unsigned i = 0; i < k_free_login_failures; ++i)
        ASSERT_EQ(
            feed(u, "DESCRIBE rtsp://127.0.0.1:8554/live/one RTSP/1.0\r\nCSeq: 2\r\n" + wrong + "\r\n", "10.9.9.9")
                .compare(0, 12, "RTSP/1.0 401"),
            0);
    EXPECT_EQ(feed(u, "DESCRIBE rtsp://127.0.0.1:8554/live/one RTSP/1.0\r\nCSeq: 2\r\n" + right + "\r\n", "10.9.9.9")
                  .compare(0, 12, "RTSP/1.0 401"),
              0);
    rtsp_user other(&link, 501, 20080);
    EXPECT_EQ(
        feed(other, "DESCRIBE rtsp://127.0.0.1:8554/live/one RTSP/1.0\r\nCSeq: 2\r\n" + right + "\r\n", "10.9.9.8")
            .compare(0, 15, "RTSP/1.0 200 OK"),
        0);
    login_guard::get().clear();
}

// Until it plays, a connection has 60 s from its first request and from each
// step towards playing (a DESCRIBE or SETUP answered 200) or the end of its
// play: OPTIONS, keep-alives and refused requests do not extend them. A
// session playing over its connection is a viewer (no limit once its packets
// come); one playing over UDP has none at once.
TEST_F(rtsp_session_test, time_limits_follow_the_session) {
    g_sys.httpts_password_enable = 1;
    const std::string login = "Authorization: Basic YWRtaW46czNjcmV0\r\n"; // admin:s3cret
    const std::string url = "rtsp://h/live/one";
    struct {
        const char* request;
        const char* limit; // "": left as it was
    } steps[] = {
        {"OPTIONS", "deadline 60000"},
        {"OPTIONS", ""},
        {"DESCRIBE", ""}, // refused: no login
        {"GET_PARAMETER", ""},
        {"DESCRIBE login", "deadline 60000"},
        {"OPTIONS", ""},
        {"SETUP tcp", "deadline 60000"},
        {"PLAY", "deadline 60000, viewer"},
        {"GET_PARAMETER", ""},
        {"PLAY", ""},
        {"TEARDOWN", "deadline 60000"},
        {"TEARDOWN", ""},
        {"SETUP udp", "deadline 60000"},
        {"PLAY", "idle 0"},
        {"OPTIONS", ""},
        {"TEARDOWN", "deadline 60000"},
    };
    rtsp_user u(&link, 500, 20080);
    int cseq = 1;
    for (auto& s : steps) {
        link.limit.clear();
        std::string r = s.request, head;
        if (r == "DESCRIBE login") {
            head = "DESCRIBE " + url + " RTSP/1.0\r\n" + login;
        } else if (r.compare(0, 5, "SETUP") == 0) {
            head = "SETUP " + url + "/track0 RTSP/1.0\r\nTransport: " +
                   (r == "SETUP tcp" ? "RTP/AVP/TCP;interleaved=0-1" : "RTP/AVP;unicast;client_port=5000-5001") +
                   "\r\n";
        } else {
            head = r + " " + url + " RTSP/1.0\r\n";
        }
        feed(u, head + "CSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        EXPECT_EQ(link.limit, s.limit) << "after " << r << " (CSeq " << cseq - 1 << ")";
    }
}

TEST_F(rtsp_session_test, setup_transport_rules) {
    const std::string tcp = "RTP/AVP/TCP;unicast;interleaved=0-1";
    const std::string udp = "RTP/AVP;unicast;client_port=5000-5001";
    const std::string mc = "RTP/AVP;multicast";
    struct row {
        int mode;
        std::string transport;
        std::string track;
        std::string reply;  // empty: 461
        int kind;
    } rows[] = {
        {1, tcp, "track0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 0},
        {4, tcp, "track0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 0},
        {2, tcp, "track0", "", 0},
        {3, tcp, "track0", "", 0},
        {4, "RTP/AVP/TCP;multicast;interleaved=0-1", "track0", "", 0},
        {1, udp, "track0", "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=20080-20081\r\n", 1},
        {1, udp, "track1", "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=20082-20083\r\n", 1},
        {3, udp, "track0", "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=20080-20081\r\n", 1},
        {4, udp, "track0", "", 1},
        {2, udp, "track0", "", 1},
        {3, "RTP/AVP;multicast;client_port=5000-5001", "track0", "", 1},
        {1, mc, "track0", "Transport: RTP/AVP;multicast;destination=127.0.0.1;ttl=7;port=40000-40001\r\n", 2},
        {2, mc, "track1", "Transport: RTP/AVP;multicast;destination=127.0.0.1;ttl=7;port=40002-40003\r\n", 2},
        {3, mc, "track0", "", 2},
        {4, mc, "track0", "", 2},
        {1, "RTP/AVP;interleaved=0-1;client_port=1-2", "track0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 0},
        {2, "RTP/AVP;interleaved=0-1;client_port=1-2", "track0", "", 0},
    };
    for (const row& r : rows) {
        g_group[0].stream[1].rtsp_enable = static_cast<uint32_t>(r.mode);
        rtsp_user u(&link, 500, 20080);
        describe(u);
        std::string got = feed(u, "SETUP rtsp://127.0.0.1:8554/live/one/" + r.track +
                                      " RTSP/1.0\r\nCSeq: 5\r\nSession: 77\r\nTransport: " + r.transport + "\r\n\r\n");
        std::string want = r.reply.empty() ? "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 5\r\nSession: 77\r\n\r\n"
                                           : "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 77\r\n" + r.reply + "\r\n";
        EXPECT_EQ(got, want) << r.mode << " " << r.transport << " " << r.track;
        EXPECT_EQ(u.transport(), r.reply.empty() ? -1 : r.kind) << r.mode << " " << r.transport;
    }

    // No transport named: no reply. SETUP before any DESCRIBE: 461, nothing indexed.
    rtsp_user u(&link, 500, 20080);
    describe(u);
    EXPECT_EQ(feed(u, "SETUP rtsp://h/live/one/track0 RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP\r\n\r\n"), "");
    rtsp_user early(&link, 501, 20080);
    EXPECT_EQ(feed(early, "SETUP rtsp://h/live/one/track0 RTSP/1.0\r\nCSeq: 6\r\nSession: 1\r\nTransport: " + tcp +
                              "\r\n\r\n"),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 6\r\nSession: 1\r\n\r\n");
}

TEST_F(rtsp_session_test, play_lists_the_session_once_and_teardown_removes_it) {
    rtsp_user u(&link, 500, 20080);
    describe(u);
    feed(u, "SETUP rtsp://h/live/one/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n\r\n");
    feed(u, "SETUP rtsp://h/live/one/track1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;interleaved=4-5\r\n\r\n");
    feed(u, "PLAY rtsp://h/live/one RTSP/1.0\r\nCSeq: 5\r\n\r\n", "10.9.8.7");
    std::set<rtpid> users;
    get_rtsp_users(1, users);
    ASSERT_EQ(users.size(), 1u);
    const rtpid& r = *users.begin();
    EXPECT_EQ(r.id, 500u);
    EXPECT_EQ(r.transport, 0);
    EXPECT_EQ(r.video_rtp, 2);
    EXPECT_EQ(r.video_rtcp, 3);
    EXPECT_EQ(r.audio_rtp, 4);
    EXPECT_EQ(r.audio_rtcp, 5);
    EXPECT_EQ(r.wait_key_frame, 1);
    EXPECT_NE(r.address.find("10.9.8.7"), std::string::npos);
    EXPECT_EQ(link.contexts.back().request, "rtsp-tcp");

    feed(u, "TEARDOWN rtsp://h/live/one RTSP/1.0\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(find_rtsp_user(500), -1);

    g_sys.audio_only = 1;
    feed(u, "PLAY rtsp://h/live/one RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    users.clear();
    get_rtsp_users(1, users);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.begin()->wait_key_frame, 0);
}

TEST_F(rtsp_session_test, repeated_play_counts_one_multicast_user) {
    g_group[0].stream[1].rtsp_enable = 2;
    rtsp_user a(&link, 500, 20080), b(&link, 501, 20080);
    for (rtsp_user* u : {&a, &b}) {
        describe(*u);
        feed(*u, "SETUP rtsp://h/live/one/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;multicast\r\n\r\n");
    }
    for (int i = 0; i < 3; ++i) feed(a, "PLAY rtsp://h/live/one RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    feed(b, "PLAY rtsp://h/live/one RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(rtsp_multicast::get().users(1), 2);
    feed(a, "TEARDOWN rtsp://h/live/one RTSP/1.0\r\nCSeq: 6\r\n\r\n");
    feed(a, "TEARDOWN rtsp://h/live/one RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    EXPECT_TRUE(rtsp_multicast::get().started(1)) << "b still watches";
    feed(b, "TEARDOWN rtsp://h/live/one RTSP/1.0\r\nCSeq: 6\r\n\r\n");
    EXPECT_FALSE(rtsp_multicast::get().started(1)) << "the last viewer stops the group senders";
    feed(a, "PLAY rtsp://h/live/one RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    EXPECT_TRUE(rtsp_multicast::get().started(1));
    EXPECT_EQ(rtsp_multicast::get().users(1), 1);
}

// A session plays one channel: a PLAY after a DESCRIBE of another channel
// moves it there. The multicast user it took is given back when it stops
// (TEARDOWN, a move, the close), whatever the stream's mode is by then; one
// that took none gives none back.
TEST_F(rtsp_session_test, a_session_plays_one_channel_and_gives_back_what_it_took) {
    g_group[0].stream[2].rtsp_uri = "/live/two";
    const std::string mc = "RTP/AVP;multicast", tcp = "RTP/AVP/TCP;interleaved=0-1";
    struct {
        const char* name;
        int mode; // of channel 1 while a plays it
        const char* transport;
        int mode_after;   // then
        const char* ends; // "teardown", "close", "move": a DESCRIBE and PLAY of channel 2
        int others;       // viewers of channel 1's group besides a
    } cases[] = {
        {"multicast, mode changed, TEARDOWN", 2, "mc", 1, "teardown", 0},
        {"multicast, mode changed, closed", 2, "mc", 3, "close", 0},
        {"multicast, moved to another channel", 2, "mc", 2, "move", 0},
        {"multicast, moved, another viewer stays", 2, "mc", 2, "move", 1},
        {"unicast, mode changed to multicast, TEARDOWN", 1, "tcp", 2, "teardown", 1},
        {"unicast, moved to another channel", 1, "tcp", 1, "move", 0},
    };
    for (auto& c : cases) {
        rtsp_manager m;
        g_group[0].stream[1].rtsp_enable = static_cast<uint32_t>(c.mode);
        auto play = [&](unsigned id, const std::string& path, const std::string& transport) {
            std::string req = "DESCRIBE rtsp://127.0.0.1:8554" + path + " RTSP/1.0\r\nCSeq: 2\r\n\r\n" +
                              "SETUP rtsp://127.0.0.1:8554" + path +
                              "/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport +
                              "\r\n\r\nPLAY rtsp://127.0.0.1:8554" + path + " RTSP/1.0\r\nCSeq: 4\r\n\r\n";
            axis::shared_buffer b(reinterpret_cast<const uint8_t*>(req.data()), req.size());
            b.text1 = "127.0.0.1";
            m.on_tcp_recv(id, b);
        };
        // Another viewer of channel 1 in multicast, started under mode 2.
        if (c.others) {
            g_group[0].stream[1].rtsp_enable = 2;
            m.on_tcp_accept(501, 8554);
            play(501, "/live/one", mc);
            g_group[0].stream[1].rtsp_enable = static_cast<uint32_t>(c.mode);
        }
        m.on_tcp_accept(500, 8554);
        play(500, "/live/one", std::string(c.transport) == "mc" ? mc : tcp);
        ASSERT_EQ(find_rtsp_user(500), 1) << c.name;
        const int took = c.mode == 2 ? 1 : 0;
        EXPECT_EQ(rtsp_multicast::get().users(1), c.others + took) << c.name;
        g_group[0].stream[1].rtsp_enable = static_cast<uint32_t>(c.mode_after);
        const std::string ends = c.ends;
        if (ends == "teardown") {
            std::string t = "TEARDOWN rtsp://127.0.0.1:8554/live/one RTSP/1.0\r\nCSeq: 9\r\n\r\n";
            axis::shared_buffer b(reinterpret_cast<const uint8_t*>(t.data()), t.size());
            m.on_tcp_recv(500, b);
            EXPECT_EQ(find_rtsp_user(500), -1) << c.name;
        } else if (ends == "close") {
            m.on_tcp_close(500);
            EXPECT_EQ(find_rtsp_user(500), -1) << c.name;
        } else {
            play(500, "/live/two", tcp);
            std::set<rtpid> on1, on2;
            get_rtsp_users(1, on1);
            get_rtsp_users(2, on2);
            EXPECT_EQ(on1.count(rtpid{500}), 0u) << c.name << ": still listed on the first channel";
            EXPECT_EQ(on2.count(rtpid{500}), 1u) << c.name;
        }
        EXPECT_EQ(rtsp_multicast::get().users(1), c.others) << c.name;
        EXPECT_EQ(rtsp_multicast::get().started(1), c.others > 0) << c.name;
        m.on_tcp_close(500);
        m.on_tcp_close(501);
        EXPECT_EQ(rtsp_multicast::get().users(1), 0) << c.name;
        EXPECT_EQ(find_rtsp_user(501), -1) << c.name;
    }
}

TEST_F(rtsp_session_test, request_assembly) {
    rtsp_user u(&link, 500, 20080);
    std::string req = "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 11\r\n\r\n";
    // Every prefix waits; the last byte completes it.
    for (size_t i = 0; i + 1 < req.size(); ++i) EXPECT_EQ(feed(u, req.substr(i, 1)), "") << i;
    EXPECT_EQ(feed(u, req.substr(req.size() - 1)), fmt(k_options_reply, "11"));

    // Two requests in one read, in order.
    std::string two = feed(u, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(two, fmt(k_options_reply, "1") + fmt(k_options_reply, "2"));

    // A client's interleaved frame is skipped, also when split.
    std::string frame = std::string("$\x01\x00\x10", 4) + std::string(16, 'r');
    EXPECT_EQ(feed(u, frame.substr(0, 10)), "");
    EXPECT_EQ(feed(u, frame.substr(10)), "");
    EXPECT_EQ(u.buffered(), 0u);
    EXPECT_EQ(feed(u, "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"), fmt(k_options_reply, "3"));
}

TEST_F(rtsp_session_test, keep_alive_behind_a_receiver_report_is_answered) {
    rtsp_user u(&link, 500, 20080);
    // A receiver report and a keep-alive in one read: both taken apart, the
    // keep-alive answered; then a request whose body is not the next request.
    std::string report = std::string("$\x01\x00\x08\x81\xc9\x00\x01", 8) + std::string(4, '\0');
    EXPECT_EQ(feed(u, report + "GET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 7\r\nSession: 42\r\n\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 42\r\n\r\n");
    EXPECT_EQ(feed(u, "SET_PARAMETER rtsp://h/x RTSP/1.0\r\ncseq: 8\r\nsession: 42\r\nContent-Length: 17\r\n\r\n"
                      "FROB x RTSP/1.0\r\n" +
                          report + "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: 42\r\n\r\n" + fmt(k_options_reply, "9"));
    EXPECT_FALSE(logged("Rtsp Unknow"));
    EXPECT_EQ(u.buffered(), 0u);

    // A body whose length cannot be read leaves no way to find the next
    // request: the connection is closed.
    feed(u, "SET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 10\r\nContent-Length: ten\r\n\r\n");
    EXPECT_EQ(link.stops, 1);
    EXPECT_EQ(feed(u, "OPTIONS * RTSP/1.0\r\nCSeq: 11\r\n\r\n"), "");
}

TEST_F(rtsp_session_test, every_request_ends_in_a_reply_or_a_named_ignore) {
    std::string v = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
    sdp_manager_push(1, true, false, &v[0], 0);
    struct row {
        std::string request;
        int status; // 0: not answered
    } rows[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 200},
        {"DESCRIBE\r\nCSeq: 2\r\n\r\n", 0},
        {"DESCRIBE rtsp://h/unknown RTSP/1.0\r\nCSeq: 3\r\n\r\n", 0},
        {"DESCRIBE rtsp://h/live/one RTSP/1.0\r\nCSeq: 4\r\n\r\n", 200},
        {"SETUP rtsp://h/live/one/track0 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP\r\n\r\n", 0},
        {"SETUP rtsp://h/live/one/track0 RTSP/1.0\r\nCSeq: 6\r\ntransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n", 200},
        {"PLAY rtsp://h/live/one RTSP/1.0\r\nCSeq: 7\r\n\r\n", 200},
        {"GET_PARAMETER rtsp://h/live/one RTSP/1.0\r\nCSeq: 8\r\n\r\n", 200},
        {"SET_PARAMETER rtsp://h/live/one RTSP/1.0\r\nCSeq: 9\r\n\r\n", 200},
        {"HEARTBEAT rtsp://h/live/one RTSP/1.0\r\nCSeq: 10\r\n\r\n", 200},
        {"TEARDOWN rtsp://h/live/one RTSP/1.0\r\nCSeq: 11\r\n\r\n", 200},
        {"PAUSE rtsp://h/live/one RTSP/1.0\r\nCSeq: 12\r\n\r\n", 0},
    };
    rtsp_user u(&link, 500, 20080);
    for (const row& r : rows) {
        rtsp_item it;
        size_t used = 0;
        ASSERT_EQ(rtsp_parse(r.request.data(), r.request.size(), it, used), rtsp_item_kind::request) << r.request;
        g_log.clear();
        int level = get_log_level();
        set_log_level(LOG_DEBUG);
        rtsp_outcome o = u.handle(it.request, "127.0.0.1");
        set_log_level(level);
        std::string sent = link.take();
        EXPECT_EQ(o.status, r.status) << r.request;
        if (r.status == 0) {
            EXPECT_EQ(sent, "") << r.request;
            ASSERT_NE(o.ignored, nullptr) << r.request;
            EXPECT_TRUE(logged(std::string("not answered: ") + o.ignored)) << r.request;
        } else {
            EXPECT_EQ(o.ignored, nullptr);
            EXPECT_EQ(sent.compare(0, 12, "RTSP/1.0 " + std::to_string(r.status)), 0) << sent;
        }
    }
    EXPECT_EQ(u.transport(), 0) << "a Transport header in any case";
}

TEST(rtsp_udp_ports, the_search_reports_when_no_group_of_four_binds) {
    // Eight consecutive free ports: two groups of four.
    int base = 0;
    for (int p = 47000; p < 49000 && base == 0; p += 8) {
        base = p;
        for (int i = 0; i < 8 && base; ++i) {
            udp_sender_v5 probe;
            if (!probe.bind("::", p + i)) base = 0;
        }
    }
    ASSERT_NE(base, 0);
    udp_sender_v5 senders[4];
    EXPECT_EQ(rtsp_bind_udp_ports(senders, base, base + 7), base);
    for (auto& s : senders) s.clear();
    udp_sender_v5 taken1, taken2;
    ASSERT_TRUE(taken1.bind("::", base + 1));
    EXPECT_EQ(rtsp_bind_udp_ports(senders, base, base + 7), base + 4) << "the next group";
    for (auto& s : senders) s.clear();
    ASSERT_TRUE(taken2.bind("::", base + 6));
    EXPECT_EQ(rtsp_bind_udp_ports(senders, base, base + 7), -1) << "no group binds whole";
    EXPECT_EQ(rtsp_bind_udp_ports(senders, base + 4, base + 6), -1) << "no group within the range";
}

TEST_F(rtsp_session_test, unconsumed_input_is_bounded) {
    rtsp_user u(&link, 500, 20080);
    std::string junk(4096, 'x');
    for (int i = 0; i < 16; ++i) feed(u, junk);
    EXPECT_EQ(link.stops, 0) << "exactly 64 KiB is still kept";
    EXPECT_EQ(u.buffered(), 65536u);
    feed(u, "x");
    EXPECT_EQ(link.stops, 1);
    EXPECT_EQ(u.buffered(), 0u);
    EXPECT_EQ(feed(u, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "") << "a stopped session answers nothing";
}

} // namespace
