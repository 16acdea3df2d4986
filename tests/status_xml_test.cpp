// The device status XML over a fixture configuration: exact containers and
// elements where the values are fixed, the whole read back by Python's XML
// reader; the frame-rate and signalling-URL rules; check_route_order.
#include "status_xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "python_reader.h"

namespace {

void clear_outputs(stream_par& s) {
    s.http_ts_enable = s.http_jpg_enable = s.http_mjpg_enable = s.http_hls_enable = s.http_flv_enable = 0;
    s.http_private_enable = s.rtsp_enable = s.rtmp_enable = s.multicast_enable = s.unicast_enable = 0;
    for (auto& e : s.rtmp_publish_enable) e = 0;
    s.icecast_publish_enable = s.srt_enable = s.srt_publish_enable = s.hls_publish_enable = 0;
    s.http_hls_fmp4_enable = s.http_fmp4_enable = s.nvi_enable = s.shoutcast_publish_enable = 0;
    s.whip_publish_enable = s.webrtc_p2p_ws_enable = s.webrtc_p2p_http_enable = 0;
}

// The text from `from` up to and including the first `to` after it.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    size_t a = text.find(from);
    if (a == std::string::npos) return "<" + from + " missing>";
    size_t b = text.find(to, a + from.size());
    if (b == std::string::npos) return "<" + to + " missing>";
    return text.substr(a, b + to.size() - a);
}

class StatusXml : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_box_root();
        default_config();
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s) clear_outputs(g_group[g].stream[s]);
        g_sys.lan[0].ifname = "eth0";
        g_sys.lan[0].dhcp_enable = 1;
        g_sys.lan[0].ip = "192.168.1.168";
        write_text_file(root + "/tmp/eth0_dhcp_ip", "10.1.2.3\n");
        write_text_file(root + "/tmp/eth0_dhcp_mask", "255.255.0.0\n");
        unlink((root + "/tmp/eth0_dhcp_route").c_str());
    }
    void TearDown() override {
        for (const char* f : {"/tmp/eth0_dhcp_ip", "/tmp/eth0_dhcp_mask"}) unlink((root + f).c_str());
    }
    static std::string status(const std::string& local_address = "") {
        std::stringstream out;
        status2xml(out, local_address);
        return out.str();
    }
    std::string root;
};

TEST_F(StatusXml, FixtureDeviceReadsBackWhole) {
    g_sys.storage_type = 3;
    g_sys.storage_remote_nfs_addr = "nas:/rec";
    g_sys.storage_remote_samba_addr = "\\\\nas\\r&d";
    g_sys.storage_local_device = "";
    g_sys.record[2] = 1;
    g_sys.net_packet_sent = 4000000000u;
    g_sys.udp_packet_unsent = 9;
    g_sys.enc_pps_used = 248832000;
    g_sys.onvif_virtual_address_enable = 1;
    for (auto& v : g_sys.virtual_addr) v.ip = v.mac = "";
    g_sys.virtual_addr[1].ip = "10.1.2.11";
    g_sys.virtual_addr[1].mac = "00:08:08:0a:1b:67";
    g_sys.virtual_addr[3].ip = "10.1.2.13";
    g_sys.virtual_addr[3].mac = "00:08:08:0a:1b:69";
    g_sys.g4_dev_exist = 1;
    g_sys.g4_enable = 1;
    g_sys.wifi_dev_exist = 1;
    g_sys.wifi_enable = 1;
    g_sys.wifi_mac = "00:11:22:33:44:55";
    g_sys.wifi_ap_mode = 1;
    g_sys.wifi_hostap_hw_mode = "g";
    g_sys.wifi_hostap_essid = "Box <AP>";
    g_sys.wifi_ap_mode_ip = "192.168.8.8";
    g_sys.rtmp_port_enable = 1;
    g_sys.rtmp_port = 1936;
    g_sys.rtp_multicast = 2;
    g_sys.udp_private_prefix = "pte";

    stream_par& s = g_group[1].stream[2];
    s.venc_enable = 1;
    s.venc_no_use = 0;
    s.venc_codec = 265;
    s.venc_width = 1280;
    s.venc_height = 720;
    s.venc_framerate = 30;
    s.venc_ts_muxrate = 0;
    s.venc_bitrate = 4000;
    s.http_ts_enable = 1;
    s.http_ts_uri = "/6.ts";
    s.rtsp_enable = 1;
    s.rtsp_uri = "/6";
    s.rtmp_enable = 1;
    s.rtmp_uri = "/live/6";
    s.rtmp_publish_enable[1] = 1;
    s.rtmp_publish_uri[1] = "rtmp://user:pw@a.example/live/key";
    s.icecast_publish_enable = 1;
    s.icecast_publish_uri = "icecast://source:changeme@192.168.1.169:8000/stream";
    s.multicast_enable = 1;
    s.multicast_ip = "239.1.1.1";
    s.multicast_port = 5000;
    s.srt_enable = 1;
    s.srt_listener_uri = "srt://:9000";
    s.nvi_enable = 1;
    s.nvi_alias = "a&b";
    s.whip_publish_enable = 1;
    s.whip_publish_server = "https://whip.example/ingest";
    s.webrtc_p2p_ws_enable = 1;
    s.webrtc_p2p_ws_url = "wss://sig.example/ws";
    s.webrtc_p2p_ws_uuid = "u-1";
    stream_par& quiet = g_group[3].stream[3];
    quiet.venc_enable = 0;
    quiet.venc_no_use = 1;
    quiet.venc_codec = 96;
    quiet.venc_width = 640;
    quiet.venc_height = 360;
    quiet.venc_framerate = 25;
    quiet.venc_ts_muxrate = 5000;
    quiet.venc_bitrate = 1000;

    std::string x = status();

    EXPECT_EQ(between(x, "<disk>", "<aisamplerate>"),
              "<disk>\r\n"
              "<storage_type>3</storage_type>\r\n"
              "<remote_nfs_addr>nas:/rec</remote_nfs_addr>\r\n"
              "<remote_samba_addr>\\\\nas\\r&amp;d</remote_samba_addr>\r\n"
              "<storage_local_device></storage_local_device>\r\n"
              "<exist>0</exist>\r\n<unformat>0</unformat>\r\n<disk_mount>0</disk_mount>\r\n<full>0</full>\r\n"
              "<slow>0</slow>\r\n<totalspace>0</totalspace>\r\n<freespace>0</freespace>\r\n"
              "<record>1</record>\r\n<recording>0</recording>\r\n<record_pause>0</record_pause>\r\n"
              "<samba_server>\\\\10.1.2.3\\encoder\\</samba_server>\r\n"
              "</disk>\r\n"
              "<net_status>-1</net_status>\r\n"
              "<net_packet_sent>4000000000</net_packet_sent>\r\n<net_packet_dropped>0</net_packet_dropped>\r\n"
              "<udp_packet_sent>0</udp_packet_sent>\r\n<udp_packet_dropped>0</udp_packet_dropped>\r\n"
              "<udp_packet_unsent>9</udp_packet_unsent>\r\n"
              "<enc_pps_used>248832000</enc_pps_used>\r\n"
              "<enc_pps_cap>" +
                  between(x, "<enc_pps_cap>", "</enc_pps_cap>").substr(13) +
                  "\r\n"
                  "<lan_dhcp>\r\n<enable>1</enable>\r\n<ip>10.1.2.3\n</ip>\r\n<mask>255.255.0.0\n</mask>\r\n"
                  "<route></route>\r\n</lan_dhcp>\r\n"
                  "<virtual_ip>\r\n"
                  "<lan id=\"1\">\r\n<ip>10.1.2.11</ip>\r\n<mac>00:08:08:0a:1b:67</mac>\r\n</lan>\r\n"
                  "<lan id=\"3\">\r\n<ip>10.1.2.13</ip>\r\n<mac>00:08:08:0a:1b:69</mac>\r\n</lan>\r\n"
                  "</virtual_ip>\r\n"
                  "<aisamplerate>");
    EXPECT_NE(between(x, "<enc_pps_cap>", "</enc_pps_cap>"), "<enc_pps_cap>0</enc_pps_cap>");

    // Neutral answers of the cellular module while the module manager is not
    // there; the access point's own texts.
    EXPECT_EQ(between(x, "<g4>", "</wifi>\r\n"),
              "<g4>\r\n<dev_exist>1</dev_exist>\r\n<enable>1</enable>\r\n<module>unknown</module>\r\n"
              "<imei>unkown</imei>\r\n<mode></mode>\r\n<strength>0</strength>\r\n<status>0</status>\r\n"
              "<cme_err>0</cme_err>\r\n<online_time>0</online_time>\r\n<in_kbyte>0</in_kbyte>\r\n"
              "<out_kbyte>0</out_kbyte>\r\n<gateway></gateway>\r\n<ip></ip>\r\n<provider>unkown</provider>\r\n"
              "<gps>unknown</gps>\r\n</g4>\r\n"
              "<wifi>\r\n<dev_exist>1</dev_exist>\r\n<enable>1</enable>\r\n<mac>00:11:22:33:44:55</mac>\r\n"
              "<ap_mode>1</ap_mode>\r\n<hw_mode>g</hw_mode>\r\n<ssid>Box &lt;AP&gt;</ssid>\r\n"
              "<ip>192.168.8.8</ip>\r\n</wifi>\r\n");

    EXPECT_EQ(between(x, "<vi id='1'>", "<venc id='0'>"),
              "<vi id='1'>\r\n<framerate>0</framerate>\r\n<int_cnt>0</int_cnt>\r\n<lost_int>0</lost_int>\r\n"
              "<width>0</width>\r\n<height>0</height>\r\n<interlaced>" +
                  std::to_string(g_group[1].vi_cap_interlaced.load()) +
                  "</interlaced>\r\n<record>0</record>\r\n<recording>0</recording>\r\n"
                  "<video_ok>0</video_ok>\r\n<venc id='0'>");

    const std::string encoder_idle = "<left_pics>0</left_pics>\r\n<left_stream_bytes>0</left_stream_bytes>\r\n"
                                     "<left_stream_frames>0</left_stream_frames>\r\n<packs>0</packs>\r\n";
    size_t vi1 = x.find("<vi id='1'>");
    ASSERT_NE(vi1, std::string::npos);
    EXPECT_EQ(between(x.substr(vi1), "<venc id='2'>", "</venc>\r\n"),
              "<venc id='2'>\r\n" + encoder_idle +
                  "<enable>1</enable>\r\n<no_use>0</no_use>\r\n<codec>265</codec>\r\n<width>1280</width>\r\n"
                  "<height>720</height>\r\n<framerate>30</framerate>\r\n<bitrate>4000</bitrate>\r\n"
                  "<ts_url0>http://10.1.2.3/6.ts</ts_url0>\r\n"
                  "<rtsp_url0>rtsp://10.1.2.3/6</rtsp_url0>\r\n"
                  "<rtmp_url0>rtmp://10.1.2.3:1936/live/6</rtmp_url0>\r\n"
                  "<rtmp_publish_url_1>rtmp://user:" +
                  SECRET_MASK +
                  "@a.example/live/" + SECRET_MASK + "</rtmp_publish_url_1>\r\n"
                  "<rtmp_status_1>-1</rtmp_status_1>\r\n"
                  "<icecast_publish_uri>icecast://source:" +
                  SECRET_MASK +
                  "@192.168.1.169:8000/stream</icecast_publish_uri>\r\n"
                  "<icecast_status>-1</icecast_status>\r\n"
                  "<multicast_url0>pte://@239.1.1.1:5000</multicast_url0>\r\n"
                  "<srt_url0>srt://:9000</srt_url0>\r\n"
                  "<nvi_url0>nvi://10.1.2.3/a&amp;b</nvi_url0>\r\n"
                  "<whip_publish_server>https://whip.example/ingest</whip_publish_server>\r\n"
                  "<whip_publish_status>-1</whip_publish_status>\r\n"
                  "<webrtc_p2p_url>https://sig.example/ws/live/u-1</webrtc_p2p_url>\r\n"
                  "<webrtc_p2p_ws_status>-1</webrtc_p2p_ws_status>\r\n"
                  "</venc>\r\n");
    // A stream without outputs: its encoder elements only.
    size_t vi3 = x.find("<vi id='3'>");
    ASSERT_NE(vi3, std::string::npos);
    EXPECT_EQ(between(x.substr(vi3), "<venc id='3'>", "</venc>\r\n"),
              "<venc id='3'>\r\n" + encoder_idle +
                  "<enable>0</enable>\r\n<no_use>1</no_use>\r\n<codec>96</codec>\r\n<width>640</width>\r\n"
                  "<height>360</height>\r\n<framerate>25</framerate>\r\n<bitrate>5000</bitrate>\r\n</venc>\r\n");

    // The page's wrapping around it reads as one well-formed document.
    std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>\r\n" + x + "</status>\r\n";
    std::vector<std::string> got =
        read_with_python("xml", page,
                         {"!*", "disk/remote_samba_addr", "wifi/ssid", "vi[@id='1']/venc[@id='2']/nvi_url0", "#vi/venc",
                          "ai[@id='2']/samplerate", "version"});
    std::vector<std::string> want = {
        "status",
        "version runtime systime buildtime deviceid simplified_mode cpuinfo vga_input vga_output sdi_input "
        "cvbs_input ndi cpuusage cpu_junction_temperature memoryfree memorytotal disk net_status net_packet_sent "
        "net_packet_dropped udp_packet_sent udp_packet_dropped udp_packet_unsent enc_pps_used enc_pps_cap "
        "lan_dhcp virtual_ip aisamplerate aitick g4 wifi ai ai ai ai vi vi vi vi",
        "\\\\nas\\r&d",
        "Box <AP>",
        "nvi://10.1.2.3/a&b",
        "16",
        std::to_string(g_group[2].ai_samplerate.load()),
        "2.22"};
    EXPECT_EQ(got, want) << page;
}

TEST_F(StatusXml, AbsentModulesAndPlainAddresses) {
    g_sys.lan[0].dhcp_enable = 0;
    g_sys.onvif_virtual_address_enable = 1;
    for (auto& v : g_sys.virtual_addr) v.ip = "";
    g_sys.g4_dev_exist = 0;
    g_sys.wifi_dev_exist = 0;
    g_sys.rtmp_port_enable = 1;
    g_sys.rtmp_port = 1935;
    stream_par& s = g_group[0].stream[0];
    s.rtmp_enable = 1;
    s.rtmp_uri = "/live/0";
    s.multicast_enable = 1;
    s.multicast_ip = "239.0.0.1";
    s.multicast_port = 1234;
    std::string x = status();
    EXPECT_NE(x.find("<lan_dhcp>\r\n<enable>0</enable>\r\n</lan_dhcp>\r\n<virtual_ip>\r\n</virtual_ip>\r\n"),
              std::string::npos);
    EXPECT_NE(x.find("<g4>\r\n<dev_exist>0</dev_exist>\r\n</g4>\r\n<wifi>\r\n<dev_exist>0</dev_exist>\r\n"
                     "</wifi>\r\n"),
              std::string::npos);
    EXPECT_NE(x.find("<rtmp_url0>rtmp://192.168.1.168/live/0</rtmp_url0>"), std::string::npos);
    struct {
        uint32_t mode;
        const char* url;
    } schemes[] = {{0, "udp://@239.0.0.1:1234"}, {1, "rtp://@239.0.0.1:1234"}, {7, "pte://@239.0.0.1:1234"}};
    g_sys.udp_private_prefix = "pte";
    for (auto& m : schemes) {
        g_sys.rtp_multicast = m.mode;
        EXPECT_NE(status().find(std::string("<multicast_url0>") + m.url + "</multicast_url0>"), std::string::npos)
            << m.mode;
    }
    // The play server off, or on port 0: no RTMP URL.
    g_sys.rtmp_port = 0;
    EXPECT_EQ(status().find("<rtmp_url0>"), std::string::npos);
    g_sys.rtmp_port = 1935;
    g_sys.rtmp_port_enable = 0;
    EXPECT_EQ(status().find("<rtmp_url0>"), std::string::npos);
    g_sys.onvif_virtual_address_enable = 0;
    EXPECT_EQ(status().find("<virtual_ip>"), std::string::npos);
}

// The served URLs work as written for the client that asked: the address it
// reached and every port that is not the scheme's own.
TEST_F(StatusXml, StreamAddressesNameTheAddressReachedAndThePorts) {
    stream_par& s = g_group[0].stream[1];
    s.http_ts_enable = s.http_flv_enable = s.http_hls_enable = s.http_fmp4_enable = s.rtsp_enable = s.rtmp_enable = 1;
    s.http_ts_uri = "/1.ts";
    s.http_flv_uri = "/1.flv";
    s.http_hls_uri = "/1.m3u8";
    s.http_fmp4_uri = "/1.mp4";
    s.rtsp_uri = "/1";
    s.rtmp_uri = "/live/1";
    g_sys.rtmp_port_enable = 1;
    struct {
        const char* local;
        uint32_t http1_enable, http1, http2, rtsp1_enable, rtsp1, rtsp2, rtmp_port;
        const char* http;
        const char* rtsp;
        const char* rtmp;
    } cases[] = {
        // No address known: the device's own (its DHCP lease here).
        {"", 1, 80, 8080, 1, 554, 8554, 1935, "http://10.1.2.3", "rtsp://10.1.2.3", "rtmp://10.1.2.3"},
        {"::ffff:127.0.0.1", 1, 8080, 80, 1, 8554, 554, 1935, "http://127.0.0.1:8080", "rtsp://127.0.0.1:8554",
         "rtmp://127.0.0.1"},
        {"::1", 1, 8080, 80, 1, 554, 8554, 1936, "http://[::1]:8080", "rtsp://[::1]", "rtmp://[::1]:1936"},
        // Only the second ports on.
        {"192.0.2.7", 0, 80, 81, 0, 554, 8554, 1935, "http://192.0.2.7:81", "rtsp://192.0.2.7:8554",
         "rtmp://192.0.2.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        g_sys.http_port1_enable = c.http1_enable;
        g_sys.http_port1 = c.http1;
        g_sys.http_port2_enable = 1;
        g_sys.http_port2 = c.http2;
        g_sys.rtsp_port1_enable = c.rtsp1_enable;
        g_sys.rtsp_port1 = c.rtsp1;
        g_sys.rtsp_port2_enable = 1;
        g_sys.rtsp_port2 = c.rtsp2;
        g_sys.rtmp_port = c.rtmp_port;
        const std::string x = status(c.local);
        const std::string http = c.http;
        EXPECT_EQ(between(x, "<ts_url0>", "</flv_url0>"), "<ts_url0>" + http + "/1.ts</ts_url0>\r\n<hls_url0>" + http +
                                                              "/1.m3u8</hls_url0>\r\n<flv_url0>" + http +
                                                              "/1.flv</flv_url0>");
        EXPECT_NE(x.find("<rtsp_url0>" + std::string(c.rtsp) + "/1</rtsp_url0>"), std::string::npos) << x;
        EXPECT_NE(x.find("<rtmp_url0>" + std::string(c.rtmp) + "/live/1</rtmp_url0>"), std::string::npos) << x;
        EXPECT_NE(x.find("<fmp4_url0>" + http + "/1.mp4</fmp4_url0>"), std::string::npos) << x;
    }
}

TEST(StatusXmlRules, FrameRateShownForAStream) {
    struct {
        unsigned measured, encoder, shown;
    } cases[] = {{10, 30, 30}, {11, 30, 11}, {25, 30, 25}, {29, 30, 29}, {30, 30, 30},
                 {60, 30, 30}, {75, 76, 75}, {76, 80, 80}, {0, 30, 30}};
    for (auto& c : cases)
        EXPECT_EQ(stream_status_framerate(c.measured, c.encoder), c.shown) << c.measured << " " << c.encoder;
}

TEST(StatusXmlRules, PeerToPeerViewerUrl) {
    EXPECT_EQ(p2p_viewer_url("wss://sig.example:8443/ws", "u1"), "https://sig.example:8443/ws/live/u1");
    EXPECT_EQ(p2p_viewer_url("ws://10.0.0.1/ws", "u1"), "https://10.0.0.1/ws/live/u1");
    EXPECT_EQ(p2p_viewer_url("https://sig.example", "u1"), "https://https://sig.example/live/u1");
    EXPECT_EQ(p2p_viewer_url("", ""), "https:///live/");
}

TEST(StatusXmlRules, RouteOrderFallsBackToAServingUplink) {
    struct {
        uint32_t g4_exist, g4_enable, wifi_exist, wifi_enable, ap_mode, order, want;
    } cases[] = {
        {0, 0, 1, 1, 0, 2, 1},                        // no cellular module: Wi-Fi
        {1, 0, 1, 1, 0, 2, 1},                        // cellular off: Wi-Fi
        {1, 0, 0, 1, 0, 2, 0},                        // neither: wired
        {1, 0, 1, 0, 0, 2, 0}, {1, 0, 1, 1, 1, 2, 0}, // Wi-Fi is an access point: wired
        {1, 1, 1, 1, 0, 2, 2},                        // cellular serves
        {1, 1, 0, 0, 0, 1, 0},                        // Wi-Fi preferred but absent
        {1, 1, 0, 0, 0, 2, 2}, {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 0, 1, 1}, {0, 0, 0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        g_sys.g4_dev_exist = c.g4_exist;
        g_sys.g4_enable = c.g4_enable;
        g_sys.wifi_dev_exist = c.wifi_exist;
        g_sys.wifi_enable = c.wifi_enable;
        g_sys.wifi_ap_mode = c.ap_mode;
        g_sys.route_order = c.order;
        check_route_order();
        EXPECT_EQ(g_sys.route_order, c.want)
            << c.g4_exist << c.g4_enable << c.wifi_exist << c.wifi_enable << c.ap_mode << " from " << c.order;
    }
}

} // namespace
