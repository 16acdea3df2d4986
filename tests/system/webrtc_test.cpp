// The real program's WebRTC outputs on the simulated board, with independent
// peers on loopback: a python3 WHIP endpoint (receiving webrtcbin) and
// aiortc viewers through the "/webrtc_stream" page and a websocket
// signalling server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "box_process.h"
#include "script_peer.h"

namespace {

// Runs the real program as a child process with a small generated configuration and checks its
// WebRTC outputs from both ends, through the program's log and through the output of a Python
// peer. The tests share one pattern: take free ports, add the keys of one output to the base
// configuration, lay small input files, start the program, then wait for fixed phrases in either
// output. Peers that act as servers must be listening before the program starts, while the page
// viewer starts only once the program has opened its page.
std::map<std::string, std::string> base_ini(int http_port) {
    return {{"http_port1", std::to_string(http_port)},
            {"http_port2_enable", "0"},
            {"https_port1_enable", "0"},
            {"https_port2_enable", "0"},
            {"html_password", "pw"},
            {"g0_aenc_codec", "10"},
            {"g0_s0_venc_gop", "15"}};
}

// Called before start() in each test, so the files are in place when the program comes up. At 15
// frames per second and the base configuration's GOP of 15, a key frame is due about once a
// second, which keeps a joining viewer's wait short.
void small_inputs(const box_process& box) {
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf", "width=320\nheight=180\nfps=15\n");
}

TEST(Webrtc, PublishesToWhipEndpointWithBearerToken) {
    int endpoint_port = free_tcp_port();
    script_peer endpoint(
        {system_python(), support_script("whip_endpoint.py"), std::to_string(endpoint_port), "Wh1p-B3arer-t0ken"});
    ASSERT_TRUE(endpoint.wait_for("listening", 60000)) << endpoint.output();
    auto ini = base_ini(free_tcp_port());
    ini["g0_s0_whip_publish_enable"] = "1";
    ini["g0_s0_whip_publish_server"] = "http://127.0.0.1:" + std::to_string(endpoint_port) + "/whip/cam0";
    ini["g0_s0_whip_publish_token"] = "Wh1p-B3arer-t0ken";
    box_process box(ini);
    small_inputs(box);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("WHIP[0] connected, ready to send data", 90000)) << box.log() << endpoint.output();
    // The log line above only shows a connection; decoded frames at the receiver show that usable
    // video arrived.
    EXPECT_TRUE(endpoint.wait_for("decoded 30", 60000)) << endpoint.output() << box.log();
    EXPECT_EQ(endpoint.count("auth-refused"), 0u);
    box.stop();
    // Searched after stop(), so lines written during shutdown count too. The token must stay out
    // of the log, yet the saved configuration has to keep it in full.
    EXPECT_EQ(box.log().find("Wh1p-B3arer-t0ken"), std::string::npos);
    std::string ini_text = read_text_file(box.root() + "/box/box.ini");
    EXPECT_NE(ini_text.find("g0_s0_whip_publish_token:Wh1p-B3arer-t0ken"), std::string::npos);
}

} // namespace

namespace {

// A failure is recorded here before false is returned, so the callers' plain early return still
// ends in a failed test.
bool second_loopback_address() {
    std::string why;
    bool ok = sandbox_add_loopback_address("127.0.0.2", why);
    EXPECT_TRUE(ok) << why;
    return ok;
}

TEST(Webrtc, PageViewerGetsVideoPeerToPeer) {
    if (!second_loopback_address()) return;
    int http_port = free_tcp_port();
    auto ini = base_ini(http_port);
    ini["g0_s0_webrtc_p2p_http_enable"] = "1";
    ini["g0_s0_webrtc_p2p_http_max_clients"] = "2";
    box_process box(ini);
    small_inputs(box);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http_port, 60000)) << box.log();
    // An open web port alone does not show that the peer-to-peer output is ready for an offer,
    // hence this second wait.
    ASSERT_TRUE(box.wait_for_log("P2P_HTTP[0] opened", 30000)) << box.log();
    // The login of a request with a body is decided by its headers: it
    // travels in the query, the body holds the offer only.
    std::string url =
        "http://127.0.0.1:" + std::to_string(http_port) + "/webrtc_stream?group=0&stream=0&user=admin&pass=pw";
    script_peer viewer({system_python(), support_script("aiortc_viewer.py"), "http", url, "", "30"});
    EXPECT_TRUE(viewer.wait_for("disconnected", 120000)) << viewer.output() << box.log();
    // A timeout of 0 looks only at what the viewer has already printed, since it has disconnected
    // by now.
    EXPECT_TRUE(viewer.wait_for("decoded 30", 0)) << viewer.output();
    EXPECT_TRUE(box.wait_for_log("remaining: 0", 30000)) << box.log();
    box.stop();
}

TEST(Webrtc, SignallingViewerGetsVideoPeerToPeer) {
    if (!second_loopback_address()) return;
    int ws_port = free_tcp_port();
    script_peer server(
        {system_python(), support_script("aiortc_viewer.py"), "ws", std::to_string(ws_port), "S1gnal-t0ken", "30"});
    ASSERT_TRUE(server.wait_for("listening", 60000)) << server.output();
    auto ini = base_ini(free_tcp_port());
    ini["g0_s0_webrtc_p2p_ws_enable"] = "1";
    ini["g0_s0_webrtc_p2p_ws_url"] = "ws://127.0.0.1:" + std::to_string(ws_port) + "/signal";
    ini["g0_s0_webrtc_p2p_ws_auth_token"] = "S1gnal-t0ken";
    box_process box(ini);
    small_inputs(box);
    ASSERT_TRUE(box.start());
    // Registration is awaited on both sides: first the server's view, then the program's own log.
    ASSERT_TRUE(server.wait_for("registered", 60000)) << server.output() << box.log();
    ASSERT_TRUE(box.wait_for_log("P2P_WS[0] registered with signaling server", 30000)) << box.log();
    EXPECT_TRUE(server.wait_for("left", 120000)) << server.output() << box.log();
    EXPECT_TRUE(server.wait_for("decoded 30", 0)) << server.output();
    EXPECT_TRUE(box.wait_for_log("P2P_WS[0] viewer left: v1, remaining: 0", 30000)) << box.log();
    box.stop();
    EXPECT_EQ(box.log().find("S1gnal-t0ken"), std::string::npos);
    // The device id was made and kept.
    std::string ini_text = read_text_file(box.root() + "/box/box.ini");
    // An empty value would appear as the key, a colon and directly a line feed.
    EXPECT_EQ(ini_text.find("g0_s0_webrtc_p2p_ws_uuid:\n"), std::string::npos);
}

} // namespace
