#include "config_xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/board_shell.h"
#include "board/modem.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"

namespace {

using element = std::pair<std::string, std::string>;  // path, text

std::string root() { return test_box_root(); }

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Reads the page with a real XML parser; nested elements as "parent[id]/child".
std::vector<element> parse(const std::string& root_tag, const std::string& body) {
    const std::string dir = root() + "/xmltest";
    mkdir(dir.c_str(), 0755);
    write_text_file(dir + "/page.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + root_tag + ">\r\n" + body +
                                           "</" + root_tag + ">\r\n");
    write_text_file(dir + "/read.py",
                    "import sys, xml.etree.ElementTree as ET\n"
                    "r = ET.parse(sys.argv[1]).getroot()\n"
                    "def walk(e, prefix):\n"
                    "    for c in e:\n"
                    "        name = prefix + c.tag + ('[' + c.get('id') + ']' if c.get('id') is not None else '')\n"
                    "        if len(c): walk(c, name + '/')\n"
                    "        else: sys.stdout.write(name + '\\t' + (c.text or '').encode('unicode_escape').decode() + '\\n')\n"
                    "walk(r, '')\n");
    std::string out;
    EXPECT_EQ(run_client("python3 " + dir + "/read.py " + dir + "/page.xml", &out), 0) << out;
    std::vector<element> elems;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos) elems.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return elems;
}

std::vector<std::string> names(const std::vector<element>& elems) {
    std::vector<std::string> out;
    for (auto& e : elems) out.push_back(e.first);
    return out;
}

std::string value(const std::vector<element>& elems, const std::string& name) {
    for (auto& e : elems)
        if (e.first == name) return e.second;
    return "<missing>";
}

// Every line of a page is one element ending in CR LF (list and block tags aside).
void expect_line_form(const std::string& body) {
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
    size_t lf = 0;
    while ((lf = body.find('\n', lf + 1)) != std::string::npos) EXPECT_EQ(body[lf - 1], '\r') << lf;
}

class ConfigXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        root();
        mkdir((root() + "/tmp/web").c_str(), 0755);
        for (const char* d : {"/sim", "/sim/board", "/sim/board/net"}) mkdir((root() + d).c_str(), 0755);
        for (const char* f : {"/box/box.ini", "/box/box_persistent.ini", "/sim/board/net/eth2",
                              "/sim/board/net/wlan0", "/sim/board/g4_module"})
            unlink((root() + f).c_str());
        load_config();
    }
};

const char* const sys_common =
    "dns0 dns1 http_port1 http_port1_enable http_port2 http_port2_enable https_enable https_port1 "
    "https_port1_enable https_port2 https_port2_enable https_private_pass socks5_proxy_enable socks5_proxy_host "
    "socks5_proxy_port socks5_proxy_user socks5_proxy_pass rtsp_port1 rtsp_port1_enable rtsp_port2 "
    "rtsp_port2_enable rtmp_port rtmp_port_enable sadp_enable sadp_port onvif_port onvif_enable "
    "onvif_virtual_address_enable rtsp_g711 rtsp_g711_8k rtsp_g711_mu audio_left_right pte_g711 "
    "mtu_config_available noaudio_reboot_available novideo_reboot_available samba_service_available "
    "log2file_available alirtc_available trtc_available ipv6_available ts_over_rtsp rtp_multicast udp_ttl "
    "udp_sock_buf_size rtsp_udp_sock_buf_size edid_index edid_index1 edid_index2 edid_index3 log2file "
    "trtc_log_level alirtc_log_level mtu_size eth_speed strong_cbr_mux_max_delay_us "
    "strong_cbr_mux_max_interleave_delta_us strong_cbr_cpb_size_90k net_check noaudio_reboot novideo_reboot "
    "kick_all color_gamut sdr_hdr pc_tv html_username html_password hostname dev_type language nat_addr "
    "b_frame_mode";

}  // namespace

TEST_F(ConfigXmlTest, SysPageOnPlainBoard) {
    std::stringstream body;
    sys2xml(body);
    expect_line_form(body.str());
    auto elems = parse("sys", body.str());

    std::vector<std::string> expected =
        words("ip netmask gateway mac dhcp_enable additional_enable additional_ip additional_mask ipv6_mode ipv6 "
              "ipv6_prefix_len ipv6_gateway phy1_enable phy1_dev_exist g4_dev_exist wifi_dev_exist");
    for (auto& w : words(sys_common)) expected.push_back(w);
    // the address lists hold entries only on a host with IPv6 on eth0
    std::vector<std::string> got;
    for (auto& n : names(elems))
        if (n.rfind("ipv6_ips", 0) != 0 && n.rfind("ipv6_gateways", 0) != 0) got.push_back(n);
    EXPECT_EQ(got, expected);
    EXPECT_NE(body.str().find("<ipv6_ips>\r\n"), std::string::npos);
    EXPECT_NE(body.str().find("</ipv6_gateways>\r\n"), std::string::npos);

    EXPECT_EQ(value(elems, "mac"), "00:08:08:0a:1b:66");
    EXPECT_EQ(value(elems, "phy1_enable"), "1");
    EXPECT_EQ(value(elems, "phy1_dev_exist"), "0");
    EXPECT_EQ(value(elems, "ipv6"), "fd00:0000:0000:0000:0192:0168:0001:0168");
    EXPECT_EQ(value(elems, "html_password"), SECRET_MASK);  // set: masked
    EXPECT_EQ(value(elems, "https_private_pass"), "");      // unset: empty
    EXPECT_EQ(value(elems, "strong_cbr_cpb_size_90k"), "90000");
    EXPECT_EQ(value(elems, "trtc_available"), "1");
    EXPECT_EQ(value(elems, "alirtc_available"), "0");
    EXPECT_EQ(value(elems, "samba_service_available"), "0");
    EXPECT_EQ(value(elems, "edid_index2"), "1");
    EXPECT_EQ(body.str().find("cujeg"), std::string::npos);
}

TEST_F(ConfigXmlTest, SysPageWithSecondPortWifiAnd4g) {
    write_text_file(root() + "/sim/board/net/eth2", "00:1A:2B:3C:4D:5E\n");
    write_text_file(root() + "/sim/board/net/wlan0", "00:1A:2B:3C:4D:5F\n");
    write_text_file(root() + "/sim/board/g4_module", "");
    sim_answer_usb_and_wifi();
    sim_modem_start();
    load_config();
    sim_modem_stop();
    g_sys.ap[1].psk = "secret-psk";
    g_sys.g4_password = "dialpw";
    g_sys.hostname = "a<b&c";
    std::stringstream body;
    sys2xml(body);
    auto elems = parse("sys", body.str());
    std::vector<std::string> got;
    for (auto& n : names(elems))
        if (n.rfind("ipv6_", 0) != 0 || n.find('/') == std::string::npos) got.push_back(n);
    std::vector<std::string> expected =
        words("ip netmask gateway mac dhcp_enable additional_enable additional_ip additional_mask ipv6_mode ipv6 "
              "ipv6_prefix_len ipv6_gateway phy1_enable phy1_dev_exist ip1 netmask1 gateway1 mac1 dhcp_enable1 "
              "additional_enable1 additional_ip1 additional_mask1 g4_dev_exist g4_enable g4_apn g4_type "
              "g4_username g4_password g4_auth_type g4_band g4_simcard_id wifi_dev_exist wifi_enable wifi_ap_mode "
              "wifi_ap_mode_ip wifi_module_name wifi_bands wifi_channels wifi_hostap_hw_mode wifi_hostap_essid "
              "wifi_hostap_psk wifi_hostap_channel");
    for (int n = 0; n < 3; ++n)
        for (auto& w : words("wifi_essid wifi_bssid wifi_psk wifi_ip wifi_netmask wifi_gateway wifi_dhcp_enable"))
            expected.push_back("wifi[" + std::to_string(n) + "]/" + w);
    for (auto& w : words(sys_common)) expected.push_back(w);
    // empty address lists come out as empty elements
    got.erase(std::remove_if(got.begin(), got.end(),
                             [](const std::string& n) { return n.rfind("ipv6_ips", 0) == 0 || n.rfind("ipv6_gateways", 0) == 0; }),
              got.end());
    EXPECT_EQ(got, expected);
    EXPECT_NE(body.str().find("<wifi id=\"1\">\r\n"), std::string::npos);
    EXPECT_EQ(value(elems, "mac1"), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(value(elems, "wifi[1]/wifi_psk"), SECRET_MASK);
    EXPECT_EQ(value(elems, "wifi[0]/wifi_psk"), "");
    EXPECT_EQ(value(elems, "wifi_hostap_psk"), SECRET_MASK);
    EXPECT_EQ(value(elems, "g4_password"), SECRET_MASK);
    EXPECT_EQ(value(elems, "wifi_module_name"), "");
    EXPECT_EQ(value(elems, "hostname"), "a<b&c");  // escaped on the wire, read back intact
    EXPECT_NE(body.str().find("<hostname>a&lt;b&amp;c</hostname>\r\n"), std::string::npos);
    EXPECT_EQ(body.str().find("secret-psk"), std::string::npos);
    EXPECT_EQ(body.str().find("dialpw"), std::string::npos);
}

TEST_F(ConfigXmlTest, AdvPage) {
    g_sys.deinterlacing_algorithm = 1;
    g_sys.frp_chn[0].remote_port = 6001;
    g_sys.tty_cmd[2].set({1, 2, 255});
    g_sys.storage_remote_samba_pass = "smbpw";
    g_sys.hostname = "--My_-Box--";
    std::stringstream body;
    adv2xml(body);
    expect_line_form(body.str());
    auto elems = parse("adv", body.str());

    std::vector<std::string> expected = words(
        "interlaced_only_bottom deinterlacing_algorithm no_sig_pic_always pic_still_restart_stream "
        "slice_split_number deblocking_enable deblocking_alpha deblocking_beta ts_muxer ts_once rtp_h264_packet_mode "
        "httpts_password_enable onvif_password_enable onvif_location http_no_auth telnetd_enable sshd_enable "
        "samba_enable mdns_enable mdns_name onvif_enable onvif_mode broadcast_set_ip_enable ping_status_enable rtsp_default_stream "
        "g4_dns_order route_order ntp_server ntp_enable time_zone time_zone_minute loki_enable loki_server_addr "
        "loki_server_port hls_buffer_number hls_splitter_time vmix_compatible audio_only video_only "
        "no_video_restart_stream av_sync_strategy vi_pixel_format vo_intf_sync hdmi_output_enable "
        "analog_audio_output_enable vga_auto_adjust_at_startup http_index_hls_uri sap_enable no_sig_type "
        "no_sig_color1 no_sig_color2 sar_present sar_width sar_height auto_super_frame_reencode slice_split_enable "
        "slice_split_size file_split_time file_record_type no_record_no_sig disk_overwrite_oldest "
        "read_only_file_system storage_type storage_remote_nfs_addr storage_remote_samba_addr "
        "storage_remote_samba_user storage_remote_samba_pass storage_local_device mount_result min_qp max_qp "
        "debreath_enable schedule_restart_enable schedule_restart_time");
    for (int n = 0; n < 3; ++n)
        for (const char* k : {"seg_enable", "weekdays", "start", "end"})
            expected.push_back(std::string("schedule_record_") + k + std::to_string(n));
    for (int g = 1; g <= 3; ++g)
        for (int n = 0; n < 3; ++n)
            for (const char* k : {"seg_enable", "weekdays", "start", "end"})
                expected.push_back("schedule_record_g" + std::to_string(g) + "_" + k + std::to_string(n));
    for (auto& w : words("schedule_record_unified net_packet_drop_threshold remserial_server_mode remserial_baudrate "
                         "remserial_tcp_port remserial_remote_server frp_enable frp_server_addr frp_server_port "
                         "frp_remote_port frp_token"))
        expected.push_back(w);
    for (int c = 0; c < 4; ++c)
        for (const char* k : {"type", "local_port", "remote_port"})
            expected.push_back("frp_chn" + std::to_string(c) + "_" + k);
    for (auto& w : words("audio_delay_cache_available udp_private_prefix udp_private_package_size audio_cache user1 "
                         "user2 user3 user4 iptables_enable ite_csc_enable ite_csc_y_offset ite_csc_y_scale "
                         "ite_csc_in_color_mode vo_csc_enable vo_csc_luminance vo_csc_contrast vo_csc_hue "
                         "vo_csc_satuature vpss_contrast vpss_ie_strength vpss_sf_strength vpss_tf_strength "
                         "vpss_cf_strength vpss_ctf_strength"))
        expected.push_back(w);
    for (int n = 0; n < 20; ++n) expected.push_back("tty_cmd" + std::to_string(n));
    for (int n = 0; n < 4; ++n) expected.push_back("web_port_name" + std::to_string(n));
    EXPECT_EQ(names(elems), expected);

    EXPECT_EQ(value(elems, "interlaced_only_bottom"), "1");
    EXPECT_EQ(value(elems, "deinterlacing_algorithm"), "1");
    EXPECT_EQ(value(elems, "frp_remote_port"), "6001");
    EXPECT_EQ(value(elems, "frp_chn0_remote_port"), "6001");
    EXPECT_EQ(value(elems, "tty_cmd2"), "1,2,255,");
    EXPECT_EQ(value(elems, "storage_remote_samba_pass"), SECRET_MASK);
    EXPECT_EQ(value(elems, "frp_token"), "");
    EXPECT_EQ(value(elems, "mdns_name"), "My-Box.local");
    EXPECT_EQ(value(elems, "ite_csc_in_color_mode"), "-1");
    EXPECT_EQ(value(elems, "schedule_record_g3_weekdays2"), "127");
    EXPECT_EQ(value(elems, "audio_delay_cache_available"), "1");
}

TEST_F(ConfigXmlTest, InputPage) {
    g_group[2].gb28181_user_pwd = "";
    g_group[0].digital_vol_db = -50;
    std::stringstream body;
    input2xml(body, 7);  // out of range: group 0
    expect_line_form(body.str());
    auto elems = parse("input", body.str());
    EXPECT_EQ(names(elems),
              words("input ai_samplerate hdmi_audio_exist aenc_samplerate aenc_samplerate_same_as_input aenc_bitrate "
                    "aenc_codec aenc_input analog_vol audio_mute_available digital_vol denoise_enable denoise_db "
                    "agc_enable agc_dbfs vi_cap_x vi_cap_y vi_cap_width vi_cap_height vi_cap_framerate "
                    "vi_cap_interlaced vi_input_exist vi_rotate vi_flip_mirror vi_crop_enable vi_crop_x vi_crop_y "
                    "vi_crop_width vi_crop_height gb28181_enable gb28181_local_port gb28181_server_id "
                    "gb28181_server_addr gb28181_server_port gb28181_user_id gb28181_user_pwd gb28181_alive_time "
                    "gb28181_heartbeat_time gb28181_stream_id gb28181_video_session"));
    EXPECT_EQ(value(elems, "input"), "0");
    EXPECT_EQ(value(elems, "audio_mute_available"), "1");
    EXPECT_EQ(value(elems, "digital_vol"), "-50");
    EXPECT_EQ(value(elems, "gb28181_user_pwd"), SECRET_MASK);
    EXPECT_EQ(value(elems, "vi_input_exist"), "1");

    std::stringstream g2;
    input2xml(g2, 2);
    auto e2 = parse("input", g2.str());
    EXPECT_EQ(value(e2, "gb28181_user_pwd"), "");
    EXPECT_EQ(value(e2, "gb28181_local_port"), "5062");
}

TEST_F(ConfigXmlTest, OutputPage) {
    stream_par& st = g_group[0].stream[0];
    st.icecast_publish_uri = "icecast://source:hackme@10.0.0.9:8000/live";
    st.shoutcast_publish_uri = "http://pw@10.0.0.9:8000/?sid=2";
    st.rtmp_publish_uri[1] = "rtmp://live.example.net/app/stream-key-123";
    st.trtc_publish_user_sig = "sig";
    st.whip_publish_token = "";
    st.venc_scene_change_block_ratio_threshold = 0.25;
    st.venc_scene_change_diff_threshold = 10.0;
    g_group[0].vi_rotate = 1;
    st.webrtc_p2p_ws_uuid = "";
    save_config();
    const std::string before = read_text_file(root() + "/box/box.ini");

    std::stringstream body;
    output2xml(body, 7, -1);
    expect_line_form(body.str());
    auto elems = parse("output", body.str());

    std::vector<std::string> expected = words(
        "input output aenc_codec aenc_bitrate aenc_samplerate aenc_samplerate_same_as_input aenc_input analog_vol "
        "digital_vol denoise_enable denoise_db agc_enable agc_dbfs rtsp_g711 rtsp_g711_8k rtsp_g711_mu "
        "audio_left_right pte_g711 venc_enable venc_codec venc_codec_supported max_venc_width max_venc_height "
        "venc_gop venc_cbr_stable venc_num_b_frames venc_scene_change_keyframe venc_scene_change_diff_threshold "
        "venc_scene_change_block_ratio_threshold vi_cap_width vi_cap_height venc_width_height_same_as_input "
        "venc_width venc_height venc_prefer_framerate venc_clk_ratio venc_framerate venc_profile venc_level "
        "venc_fourcc venc_max_qp venc_min_qp venc_rc_mode venc_bitrate ts_muxrate mjpeg_qfactor venc_crop_enable "
        "venc_crop_x venc_crop_y venc_crop_width venc_crop_height venc_csc_enable venc_csc_brightness "
        "venc_csc_contrast venc_csc_red_gain venc_csc_green_gain venc_csc_blue_gain venc_hdr_mode "
        "venc_transfer_characteristics venc_display_primaries_x0 venc_display_primaries_y0 "
        "venc_display_primaries_x1 venc_display_primaries_y1 venc_display_primaries_x2 venc_display_primaries_y2 "
        "venc_white_point_x venc_white_point_y venc_max_display_mastering_luminance "
        "venc_min_display_mastering_luminance venc_max_content_light_level venc_max_pic_average_light_level "
        "ts_transport_stream_id ts_original_network_id ts_pmt_start_pid ts_start_pid ts_tables_version "
        "ts_tdt_enable ts_rc_mode ts_service_id ts_system_b ts_pcr_period ts_service_name ts_service_provider "
        "http_private_enable http_private_uri http_ts_enable http_ts_uri ts_video_pid ts_audio_pid "
        "ts_audio_track_count");
    for (int t = 1; t <= 4; ++t)
        for (const char* k : {"source", "pid", "lang"})
            expected.push_back(std::string("ts_audio_track_") + k + std::to_string(t));
    for (auto& w : words("http_jpg_enable http_jpg_uri http_mjpg_enable http_mjpg_uri http_hls_enable http_hls_uri "
                         "http_flv_enable http_flv_uri rtsp_enable rtsp_uri rtsp_multicast_ip rtsp_multicast_port "
                         "rtmp_enable rtmp_uri rtmp_mode rtmp_publish_enable_0 rtmp_publish_uri_0 "
                         "rtmp_publish_enable_1 rtmp_publish_uri_1 rtmp_publish_enable_2 rtmp_publish_uri_2 "
                         "multicast_enable multicast_ip multicast_port unicast_enable unicast_ip unicast_port "
                         "nvi_enable nvi_alias srt_enable srt_listener_uri srt_port srt_publish_enable "
                         "srt_publish_uri hls_publish_enable hls_publish_uri http_hls_fmp4_enable http_hls_fmp4_uri "
                         "http_fmp4_enable http_fmp4_uri trtc_publish_enable trtc_publish_app_id "
                         "trtc_publish_room_id trtc_publish_room_id_type trtc_publish_room_password "
                         "trtc_publish_user_id trtc_publish_user_sig alirtc_publish_enable alirtc_publish_appid "
                         "alirtc_publish_appkey alirtc_publish_token alirtc_publish_region alirtc_publish_room_id "
                         "alirtc_publish_user_id alirtc_publish_user_name agora_publish_enable "
                         "agora_publish_user_id agora_publish_app_id agora_publish_channel_id agora_publish_token "
                         "agora_publish_status icecast_publish_enable icecast_publish_uri shoutcast_publish_enable "
                         "shoutcast_publish_uri whip_publish_enable whip_publish_server whip_publish_token "
                         "webrtc_p2p_http_enable webrtc_p2p_http_max_clients webrtc_p2p_ws_enable "
                         "webrtc_p2p_ws_url webrtc_p2p_ws_uuid webrtc_p2p_ws_auth_token webrtc_p2p_ws_max_viewers "
                         "sap_name"))
        expected.push_back(w);
    EXPECT_EQ(names(elems), expected);

    EXPECT_EQ(value(elems, "input"), "0");
    EXPECT_EQ(value(elems, "output"), "0");
    EXPECT_EQ(value(elems, "venc_codec_supported"), "H.265,H.264,MJPEG");
    EXPECT_EQ(value(elems, "max_venc_width"), "3840");
    EXPECT_EQ(value(elems, "max_venc_height"), "2160");
    // rotation by a quarter turn shows the size turned
    EXPECT_EQ(value(elems, "venc_width"), std::to_string(st.venc_height.load()));
    EXPECT_EQ(value(elems, "venc_height"), std::to_string(st.venc_width.load()));
    EXPECT_EQ(value(elems, "venc_scene_change_block_ratio_threshold"), "0.25");
    EXPECT_EQ(value(elems, "venc_scene_change_diff_threshold"), "10");
    EXPECT_EQ(value(elems, "venc_fourcc"), "842094158");
    EXPECT_EQ(value(elems, "ts_pmt_start_pid"), "480");
    // secrets masked, the stream key too
    EXPECT_EQ(value(elems, "icecast_publish_uri"), std::string("icecast://source:") + SECRET_MASK + "@10.0.0.9:8000/live");
    EXPECT_EQ(value(elems, "shoutcast_publish_uri"), std::string("http://") + SECRET_MASK + "@10.0.0.9:8000/?sid=2");
    EXPECT_EQ(value(elems, "rtmp_publish_uri_1"), std::string("rtmp://live.example.net/app/") + SECRET_MASK);
    EXPECT_EQ(body.str().find("stream-key-123"), std::string::npos);
    EXPECT_EQ(value(elems, "trtc_publish_user_sig"), SECRET_MASK);
    EXPECT_EQ(value(elems, "agora_publish_token"), SECRET_MASK);
    EXPECT_EQ(value(elems, "whip_publish_token"), "");
    EXPECT_EQ(body.str().find("hackme"), std::string::npos);

    // the identity is made, shown and saved once
    const std::string id = value(elems, "webrtc_p2p_ws_uuid");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(st.webrtc_p2p_ws_uuid.get(), id);
    const std::string after = read_text_file(root() + "/box/box.ini");
    EXPECT_NE(before, after);
    EXPECT_NE(after.find("g0_s0_webrtc_p2p_ws_uuid:" + id + "\n"), std::string::npos);
    std::stringstream again;
    output2xml(again, 0, 0);
    EXPECT_EQ(value(parse("output", again.str()), "webrtc_p2p_ws_uuid"), id);
    EXPECT_EQ(read_text_file(root() + "/box/box.ini"), after);

    std::stringstream s3;
    output2xml(s3, 1, 3);
    auto e3 = parse("output", s3.str());
    EXPECT_EQ(value(e3, "max_venc_width"), "1280");
    EXPECT_EQ(value(e3, "max_venc_height"), "720");
    EXPECT_EQ(value(e3, "sap_name"), "GROUP1_STREAM3");
}

TEST_F(ConfigXmlTest, OsdPage) {
    g_group[1].stream[2].osd[0].txt = "Hall \"A\" <1>";
    std::stringstream body;
    osd2xml(body, 1, 2, 4);  // overlay 4 renders overlay 0
    expect_line_form(body.str());
    auto elems = parse("osd", body.str());
    EXPECT_EQ(names(elems), words("enable type x y alpha font_size color bcolor txt bmp time_format weekday_language "
                                  "w h meter_w meter_h blk_size scale"));
    EXPECT_EQ(value(elems, "txt"), "Hall \"A\" <1>");
    EXPECT_NE(body.str().find("<txt>Hall &quot;A&quot; &lt;1&gt;</txt>\r\n"), std::string::npos);
    EXPECT_EQ(value(elems, "y"), "10");
    EXPECT_EQ(value(elems, "bcolor"), "16777215");
}

TEST(ConfigXmlSecrets, MaskAndUnmask) {
    struct mask_case {
        std::string name, stored, shown;
    };
    const std::string M = SECRET_MASK;
    const std::vector<mask_case> cases = {
        {"html_password", "pw", M},
        {"html_password", "", ""},
        {"frp_token", "t", M},
        {"rtmp_publish_uri_0", "rtmp://u:p@h/app/key", "rtmp://u:" + M + "@h/app/" + M},
        {"rtmp_publish_uri_0", "rtmp://h/app/key?x=1&token=t", "rtmp://h/app/" + M + "?x=" + M + "&token=" + M},
        {"rtmp_publish_uri_0", "RTMPS://h:443/app/inst/key", "RTMPS://h:443/app/" + M},
        {"rtmp_publish_uri_0", "rtmp://h/live/key/", "rtmp://h/live/" + M},
        {"rtmp_publish_uri_0", "rtmp://h/app", "rtmp://h/app"},  // no key yet
        {"whip_publish_server", "http://tok@h:1/w", "http://" + M + "@h:1/w"},
        {"whip_publish_server", "https://h/whip?room=a&auth_key=k#x", "https://h/whip?room=" + M + "&auth_key=" + M},
        {"srt_publish_uri", "srt://h:9000?mode=caller&passphrase=abc&pbkeylen=16&latency=200",
         "srt://h:9000?mode=caller&passphrase=" + M + "&pbkeylen=16&latency=200"},
        {"srt_listener_uri", "srt://0.0.0.0:9001?passphrase=abcdefghij", "srt://0.0.0.0:9001?passphrase=" + M},
        {"hls_publish_uri", "https://h/up?key=1&streamKey=2&txSecret=3&sign=4&token=&x", 
         "https://h/up?key=" + M + "&streamKey=" + M + "&txSecret=" + M + "&sign=" + M + "&token=&" + M},
        {"hls_publish_uri", "https://u:p@h/up?a=TOKEN", "https://u:" + M + "@h/up?a=" + M},
        {"srt_publish_uri", "srt://h:9000?streamid=#!::r=live,t=TOKEN", "srt://h:9000?streamid=" + M},
        {"hostname", "user@host", "user@host"},
        {"icecast_publish_uri", "icecast://a:b@c@h/m", "icecast://a:" + M + "@h/m"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(shown_setting(c.name, c.stored), c.shown) << c.name << " " << c.stored;
        // a page that sends back what it showed keeps the stored value
        EXPECT_EQ(unmask_setting(c.name, c.shown, c.stored), c.stored) << c.name;
        EXPECT_EQ(unmask_setting(c.name, "new", c.stored), "new") << c.name;
    }
    // the mask itself is never stored for an unset secret
    EXPECT_EQ(unmask_setting("html_password", M, ""), M);
}
