// The table of every stored key, in the order box.ini is written.
#include <cstdio>
#include <cstring>
#include <string>

#include "config_keys.h"

namespace {

std::string fmt1(const char* f, int a) {
    char buf[128];
    snprintf(buf, sizeof(buf), f, a);
    return buf;
}
std::string fmt2(const char* f, int a, int b) {
    char buf[128];
    snprintf(buf, sizeof(buf), f, a, b);
    return buf;
}
int chn(const int* x) { return x[0] * 4 + x[1]; }
const char* on_stream0(const int* x) { return x[1] == 0 ? "1" : "0"; }

}  // namespace

#define SYS g_sys
#define LAN g_sys.lan[x[0]]
#define GRP g_group[x[0]]
#define STR g_group[x[0]].stream[x[1]]
#define OSD g_group[x[0]].stream[x[1]].osd[x[2]]

// key with a constant default ("a|b" picks by the last index); key with a
// computed default; key with an index range of its own.
#define K(key, expr, def) \
    {key, [](const int* x) -> config_field { (void)x; return field_ref(expr); }, def, nullptr, 0, -1}
#define KF(key, expr, fn) \
    {key, [](const int* x) -> config_field { (void)x; return field_ref(expr); }, nullptr, \
     [](const int* x) -> std::string { (void)x; return fn; }, 0, -1}
#define KR(key, expr, def, lo, hi) \
    {key, [](const int* x) -> config_field { (void)x; return field_ref(expr); }, def, nullptr, lo, hi}

static const key_def lan_keys[] = {
    K("ip%d", LAN.ip, "192.168.1.168|192.168.0.168"),
    K("netmask%d", LAN.netmask, "255.255.255.0"),
    K("gateway%d", LAN.gateway, "192.168.1.1|0.0.0.0"),
    K("dhcp_enable%d", LAN.dhcp_enable, "0"),
    K("additional_enable%d", LAN.additional_enable, "0"),
    K("additional_ip%d", LAN.additional_ip, "0.0.0.0"),
    K("additional_mask%d", LAN.additional_mask, "255.255.255.0"),
    K("ipv6_mode%d", LAN.ipv6_mode, "1"),
    K("ipv6%d", LAN.ipv6, "fd00:0000:0000:0000:0192:0168:0001:0168|fd00:0000:0000:0000:0192:0168:0000:0168"),
    K("ipv6_prefix_len%d", LAN.ipv6_prefix_len, "16"),
    K("ipv6_gateway%d", LAN.ipv6_gateway, "fe80::1|fe80::2"),
};

static const key_def sys_a[] = {
    K("g4_enable", SYS.g4_enable, nullptr),
    K("g4_apn", SYS.g4_apn, ""),
    K("g4_username", SYS.g4_username, ""),
    K("g4_password", SYS.g4_password, ""),
    K("g4_auth_type", SYS.g4_auth_type, "0"),
    K("g4_band", SYS.g4_band, ""),
    K("g4_simcard_id", SYS.g4_simcard_id, "0"),
    K("wifi_enable", SYS.wifi_enable, nullptr),
    K("wifi_ap_mode", SYS.wifi_ap_mode, "0"),
    K("wifi_ap_mode_ip", SYS.wifi_ap_mode_ip, "192.168.8.8"),
    K("wifi_hostap_hw_mode", SYS.wifi_hostap_hw_mode, "g"),
    K("wifi_hostap_essid", SYS.wifi_hostap_essid, nullptr),
    K("wifi_hostap_psk", SYS.wifi_hostap_psk, "40962713"),
    K("wifi_hostap_channel", SYS.wifi_hostap_channel, "6"),
};

static const key_def ap_keys[] = {
    K("ap%d_essid", SYS.ap[x[0]].essid, ""),
    K("ap%d_bssid", SYS.ap[x[0]].bssid, ""),
    K("ap%d_psk", SYS.ap[x[0]].psk, ""),
    K("ap%d_ip", SYS.ap[x[0]].ip, "192.168.0.168"),
    K("ap%d_netmask", SYS.ap[x[0]].netmask, "255.255.255.0"),
    K("ap%d_gateway", SYS.ap[x[0]].gateway, "192.168.0.1"),
    K("ap%d_dhcp_enable", SYS.ap[x[0]].dhcp_enable, "1"),
};

static const key_def sys_b[] = {
    K("dns0", SYS.dns0, "8.8.8.8"),
    K("dns1", SYS.dns1, "192.168.1.1"),
    K("https_enable", SYS.https_enable, "0"),
    K("https_port1", SYS.https_port1, "443"),
    K("https_port1_enable", SYS.https_port1_enable, "1"),
    K("https_port2", SYS.https_port2, "8443"),
    K("https_port2_enable", SYS.https_port2_enable, "1"),
    K("https_private_pass", SYS.https_private_pass, ""),
    K("socks5_proxy_enable", SYS.socks5_proxy_enable, "0"),
    K("socks5_proxy_host", SYS.socks5_proxy_host, ""),
    K("socks5_proxy_port", SYS.socks5_proxy_port, "1080"),
    K("socks5_proxy_user", SYS.socks5_proxy_user, ""),
    K("socks5_proxy_pass", SYS.socks5_proxy_pass, ""),
    K("http_port1", SYS.http_port1, "80"),
    K("http_port1_enable", SYS.http_port1_enable, "1"),
    K("http_port2", SYS.http_port2, "8086"),
    K("http_port2_enable", SYS.http_port2_enable, "1"),
    K("rtsp_port1", SYS.rtsp_port1, "554"),
    K("rtsp_port1_enable", SYS.rtsp_port1_enable, "1"),
    K("rtsp_port2", SYS.rtsp_port2, "8554"),
    K("rtsp_port2_enable", SYS.rtsp_port2_enable, "1"),
    K("rtmp_port", SYS.rtmp_port, "1935"),
    K("rtmp_port_enable", SYS.rtmp_port_enable, "1"),
    K("sadp_enable", SYS.sadp_enable, "1"),
    K("sadp_port", SYS.sadp_port, "8000"),
    K("onvif_port", SYS.onvif_port, "8899"),
    K("onvif_virtual_address_enable", SYS.onvif_virtual_address_enable, "0"),
    K("ts_over_rtsp", SYS.ts_over_rtsp, "0"),
    K("rtp_multicast", SYS.rtp_multicast, "0"),
    K("rtp_h264_packet_mode", SYS.rtp_h264_packet_mode, "0"),
    K("udp_ttl", SYS.udp_ttl, "64"),
    K("udp_sock_buf_size", SYS.udp_sock_buf_size, "20971520"),
    K("rtsp_udp_sock_buf_size", SYS.rtsp_udp_sock_buf_size, "20971520"),
    K("audio_only", SYS.audio_only, "0"),
    K("video_only", SYS.video_only, "0"),
    K("no_video_restart_stream", SYS.no_video_restart_stream, "1"),
    K("av_sync_strategy", SYS.av_sync_strategy, "1"),
    K("vi_pixel_format", SYS.vi_pixel_format, "422"),
    K("vo_intf_sync", SYS.vo_intf_sync, "-1"),
    K("edid_index", SYS.edid_index, "0"),
    KR("edid_index%d", SYS.edid_index_x[x[0] - 1], "0|1|1", 1, 3),
    K("log2file", SYS.log2file, "0"),
    K("trtc_log_level", SYS.trtc_log_level, "3"),
    K("alirtc_log_level", SYS.alirtc_log_level, "5"),
    K("loki_enable", SYS.loki_enable, "0"),
    K("loki_server_addr", SYS.loki_server_addr, "192.168.1.100"),
    K("loki_server_port", SYS.loki_server_port, "3100"),
    K("mtu_size", SYS.mtu_size, "1500"),
    K("eth_speed", SYS.eth_speed, "1000"),
    K("net_check", SYS.net_check, "1"),
    K("noaudio_reboot", SYS.noaudio_reboot, "0"),
    K("novideo_reboot", SYS.novideo_reboot, "0"),
    K("kick_all", SYS.kick_all, "0"),
    K("no_sig_type", SYS.no_sig_type, "1"),
    K("no_sig_color1", SYS.no_sig_color1, "4679570"),
    K("no_sig_color2", SYS.no_sig_color2, "5470121"),
    K("color_gamut", SYS.color_gamut, "1"),
    K("sdr_hdr", SYS.sdr_hdr, "0"),
    K("pc_tv", SYS.pc_tv, "1"),
    K("ite_audio_tick_max", SYS.ite_audio_tick_max, "5"),
    K("hdmi_output_enable", SYS.hdmi_output_enable, "1"),
    K("analog_audio_output_enable", SYS.analog_audio_output_enable, "1"),
    K("vga_auto_adjust_at_startup", SYS.vga_auto_adjust_at_startup, "-1"),
    K("http_index_hls_uri", SYS.http_index_hls_uri, "/index.m3u8"),
    K("html_username", SYS.html_username, "admin"),
    K("html_password", SYS.html_password, "cujeg"),
    K("firmware_download", SYS.firmware_download, "1"),
    K("hostname", SYS.hostname, nullptr),
    K("dev_type", SYS.dev_type, "ZA528 INPUTx4"),
    K("language", SYS.language, "chinese"),
    K("ts_muxer", SYS.ts_muxer, "1"),
    K("ts_once", SYS.ts_once, "7"),
    K("httpts_password_enable", SYS.httpts_password_enable, "0"),
    K("onvif_password_enable", SYS.onvif_password_enable, "0"),
    K("onvif_location", SYS.onvif_location, "city/Morvale"),
    K("http_no_auth", SYS.http_no_auth, "0"),
    K("telnetd_enable", SYS.telnetd_enable, "0"),
    K("sshd_enable", SYS.sshd_enable, "1"),
    K("samba_enable", SYS.samba_enable, "0"),
    K("mdns_enable", SYS.mdns_enable, "1"),
    K("onvif_enable", SYS.onvif_enable, "1"),
    K("onvif_mode", SYS.onvif_mode, "1"),
    K("broadcast_set_ip_enable", SYS.broadcast_set_ip_enable, "0"),
    K("ping_status_enable", SYS.ping_status_enable, "1"),
    K("rtsp_default_stream", SYS.rtsp_default_stream, "0"),
    K("g4_dns_order", SYS.g4_dns_order, "0"),
    K("route_order", SYS.route_order, "2"),
    K("time_zone", SYS.time_zone, "8"),
    K("time_zone_minute", SYS.time_zone_minute, "480"),
    K("ntp_enable", SYS.ntp_enable, "0"),
    K("ntp_server", SYS.ntp_server, "pool.ntp.org"),
    K("deinterlacing_algorithm", SYS.deinterlacing_algorithm, "0"),
    K("nat_addr", SYS.nat_addr, ""),
    K("no_sig_pic_always", SYS.no_sig_pic_always, "0"),
    K("pic_still_restart_stream", SYS.pic_still_restart_stream, "-1"),
    K("b_frame_mode", SYS.b_frame_mode, "0"),
    K("slice_split_number", SYS.slice_split_number, "1"),
    K("deblocking_enable", SYS.deblocking_enable, "1"),
    K("deblocking_alpha", SYS.deblocking_alpha, "0"),
    K("deblocking_beta", SYS.deblocking_beta, "0"),
    K("hls_buffer_number", SYS.hls_buffer_number, "3"),
    K("hls_splitter_time", SYS.hls_splitter_time, "3"),
    K("vmix_compatible", SYS.vmix_compatible, "0"),
    K("sap_enable", SYS.sap_enable, "1"),
    K("sar_present", SYS.sar_present, "0"),
    K("sar_width", SYS.sar_width, "1"),
    K("sar_height", SYS.sar_height, "1"),
    K("auto_super_frame_reencode", SYS.auto_super_frame_reencode, "1"),
    K("slice_split_enable", SYS.slice_split_enable, "0"),
    K("slice_split_size", SYS.slice_split_size, "1024"),
    K("file_split_time", SYS.file_split_time, "1800"),
    K("file_record_type", SYS.file_record_type, "9"),
    K("no_record_no_sig", SYS.no_record_no_sig, "1"),
    K("disk_overwrite_oldest", SYS.disk_overwrite_oldest, "0"),
    K("read_only_file_system", SYS.read_only_file_system, "0"),
    K("storage_type", SYS.storage_type, "0"),
    K("storage_remote_nfs_addr", SYS.storage_remote_nfs_addr, "192.168.1.100:/nfsroot/"),
    K("storage_remote_samba_addr", SYS.storage_remote_samba_addr, "\\\\192.168.1.100\\share\\"),
    K("storage_remote_samba_user", SYS.storage_remote_samba_user, ""),
    K("storage_remote_samba_pass", SYS.storage_remote_samba_pass, ""),
    K("storage_local_device", SYS.storage_local_device, ""),
    K("min_qp", SYS.min_qp, "5"),
    K("max_qp", SYS.max_qp, "42"),
    K("i_qp", SYS.i_qp, "25"),
    K("p_qp", SYS.p_qp, "25"),
    K("debreath_enable", SYS.debreath_enable, "0"),
    K("schedule_restart_enable", SYS.schedule_restart_enable, "0"),
    K("schedule_restart_time", SYS.schedule_restart_time, "180"),
};

static const key_def sched0_keys[] = {
    K("schedule_record_seg_enable%d", SYS.schedule_record_seg_enable[x[0]], "0"),
    K("schedule_record_weekdays%d", SYS.schedule_record_weekdays[x[0]], "127"),
    K("schedule_record_start%d", SYS.schedule_record_start[x[0]], "0"),
    K("schedule_record_end%d", SYS.schedule_record_end[x[0]], "0"),
};

static const key_def schedg_keys[] = {
    K("schedule_record_g%d_seg_enable%d", SYS.schedule_record_g[x[0] - 1].seg_enable[x[1]], "0"),
    K("schedule_record_g%d_weekdays%d", SYS.schedule_record_g[x[0] - 1].weekdays[x[1]], "127"),
    K("schedule_record_g%d_start%d", SYS.schedule_record_g[x[0] - 1].start[x[1]], "0"),
    K("schedule_record_g%d_end%d", SYS.schedule_record_g[x[0] - 1].end[x[1]], "0"),
};

static const key_def sys_c[] = {
    K("schedule_record_unified", SYS.schedule_record_unified, "2"),
    K("net_packet_drop_threshold", SYS.net_packet_drop_threshold, "5000"),
    K("remserial_server_mode", SYS.remserial_server_mode, "-1"),
    K("remserial_baudrate", SYS.remserial_baudrate, "9600"),
    K("remserial_tcp_port", SYS.remserial_tcp_port, "5150"),
    K("remserial_remote_server", SYS.remserial_remote_server, "192.168.1.169"),
    K("frp_enable", SYS.frp_enable, "0"),
    K("frp_server_addr", SYS.frp_server_addr, "192.168.1.100"),
    K("frp_server_port", SYS.frp_server_port, "7000"),
    // the same field as frp_chn0_remote_port, which is read later and wins
    K("frp_remote_port", SYS.frp_chn[0].remote_port, nullptr),
    K("frp_token", SYS.frp_token, ""),
};

static const key_def frp_keys[] = {
    K("frp_chn%d_type", SYS.frp_chn[x[0]].type, "tcp"),
    K("frp_chn%d_local_port", SYS.frp_chn[x[0]].local_port, "0"),
    K("frp_chn%d_remote_port", SYS.frp_chn[x[0]].remote_port, "0"),
};

static const key_def sys_d[] = {
    K("udp_private_prefix", SYS.udp_private_prefix, "ptl"),
    K("udp_private_package_size", SYS.udp_private_package_size, "1400"),
    K("audio_cache", SYS.audio_cache, "0"),
    K("user1", SYS.user1, "0"),
    K("user2", SYS.user2, "0"),
    K("user3", SYS.user3, ""),
    K("user4", SYS.user4, ""),
    K("iptables_enable", SYS.iptables_enable, "1"),
    K("ite_csc_enable", SYS.ite_csc_enable, "0"),
    K("ite_csc_y_offset", SYS.ite_csc_y_offset, "0"),
    K("ite_csc_y_scale", SYS.ite_csc_y_scale, "100"),
    K("gsv2011_brightness", SYS.gsv2011_brightness, "0"),
    K("gsv2011_contrast", SYS.gsv2011_contrast, "100"),
    K("vi_csc_enable", SYS.vi_csc.enable, "0"),
    K("vi_csc_luminance", SYS.vi_csc.luminance, "50"),
    K("vi_csc_contrast", SYS.vi_csc.contrast, "50"),
    K("vi_csc_hue", SYS.vi_csc.hue, "50"),
    K("vi_csc_satuature", SYS.vi_csc.satuature, "50"),
    K("vo_csc_enable", SYS.vo_csc.enable, "0"),
    K("vo_csc_luminance", SYS.vo_csc.luminance, "50"),
    K("vo_csc_contrast", SYS.vo_csc.contrast, "50"),
    K("vo_csc_hue", SYS.vo_csc.hue, "50"),
    K("vo_csc_satuature", SYS.vo_csc.satuature, "50"),
    K("vpss_contrast", SYS.vpss_contrast, "8"),
    K("vpss_ie_strength", SYS.vpss_ie_strength, "8"),
    K("vpss_sf_strength", SYS.vpss_sf_strength, "0"),
    K("vpss_tf_strength", SYS.vpss_tf_strength, "0"),
    K("vpss_cf_strength", SYS.vpss_cf_strength, "0"),
    K("vpss_ctf_strength", SYS.vpss_ctf_strength, "0"),
    K("vpss_cvbs_strength", SYS.vpss_cvbs_strength, "0"),
    KR("tty_cmd%d", SYS.tty_cmd[x[0]], nullptr, 0, 19),
    KR("web_port_name%d", SYS.web_port_name[x[0]], "", 0, 3),
};

static const key_def group_keys[] = {
    K("g%d_ai_samplerate", GRP.ai_samplerate, "48000"),
    K("g%d_aenc_samplerate", GRP.aenc_samplerate, "48000"),
    K("g%d_aenc_samplerate_same_as_input", GRP.aenc_samplerate_same_as_input, "1"),
    K("g%d_aenc_bitrate", GRP.aenc_bitrate, "128000"),
    K("g%d_aenc_codec", GRP.aenc_codec, "0"),
    K("g%d_aenc_input", GRP.aenc_input, "0"),
    K("g%d_analog_vol", GRP.analog_vol, "10"),
    K("g%d_digital_vol_db", GRP.digital_vol_db, "0"),
    K("g%d_denoise_enable", GRP.denoise_enable, "0"),
    K("g%d_denoise_db", GRP.denoise_db, "15"),
    K("g%d_agc_enable", GRP.agc_enable, "0"),
    K("g%d_agc_dbfs", GRP.agc_dbfs, "-18"),
    K("g%d_rtsp_g711", GRP.rtsp_g711, "0"),
    K("g%d_rtsp_g711_8k", GRP.rtsp_g711_8k, "1"),
    K("g%d_rtsp_g711_mu", GRP.rtsp_g711_mu, "0"),
    K("g%d_audio_left_right", GRP.audio_left_right, "0"),
    K("g%d_pte_g711", GRP.pte_g711, "1"),
    K("g%d_vi_cap_x", GRP.vi_cap_x, "0"),
    K("g%d_vi_cap_y", GRP.vi_cap_y, "0"),
    K("g%d_vi_cap_width", GRP.vi_cap_width, "1920"),
    K("g%d_vi_monochrome", GRP.vi_monochrome, "0"),
    K("g%d_vi_cap_height", GRP.vi_cap_height, "1080"),
    K("g%d_vi_cap_framerate", GRP.vi_cap_framerate, "30"),
    K("g%d_vi_cap_interlaced", GRP.vi_cap_interlaced, "0"),
    K("g%d_vi_rotate", GRP.vi_rotate, "0"),
    K("g%d_vi_flip_mirror", GRP.vi_flip_mirror, "0"),
    K("g%d_vi_crop_enable", GRP.vi_crop_enable, "0"),
    K("g%d_vi_crop_x", GRP.vi_crop_x, "0"),
    K("g%d_vi_crop_y", GRP.vi_crop_y, "0"),
    K("g%d_vi_crop_width", GRP.vi_crop_width, "512"),
    K("g%d_vi_crop_height", GRP.vi_crop_height, "512"),
    K("g%d_gb28181_enable", GRP.gb28181_enable, "0"),
    KF("g%d_gb28181_local_port", GRP.gb28181_local_port, std::to_string(5060 + x[0])),
    K("g%d_gb28181_server_id", GRP.gb28181_server_id, "34020000002000000001"),
    K("g%d_gb28181_server_addr", GRP.gb28181_server_addr, "192.168.20.177"),
    K("g%d_gb28181_server_port", GRP.gb28181_server_port, "5060"),
    KF("g%d_gb28181_user_id", GRP.gb28181_user_id, fmt1("340200000013200000%02d", x[0] + 1)),
    K("g%d_gb28181_user_pwd", GRP.gb28181_user_pwd, "40962713"),
    K("g%d_gb28181_alive_time", GRP.gb28181_alive_time, "100"),
    K("g%d_gb28181_heartbeat_time", GRP.gb28181_heartbeat_time, "60"),
    K("g%d_gb28181_stream_id", GRP.gb28181_stream_id, "0"),
    KF("g%d_gb28181_video_session", GRP.gb28181_video_session, fmt1("520000004413200000%02d", x[0] + 1)),
};

// Codec, profile, rate control, bit rate and the sizes depend on the
// platform and the capture size: default_config sets them.
static const key_def stream_a[] = {
    K("g%d_s%d_venc_codec", STR.venc_codec, nullptr),
    K("g%d_s%d_venc_gop", STR.venc_gop, "30"),
    K("g%d_s%d_venc_cbr_stable", STR.venc_cbr_stable, "0"),
    K("g%d_s%d_venc_num_b_frames", STR.venc_num_b_frames, "0"),
    KF("g%d_s%d_venc_width_height_same_as_input", STR.venc_width_height_same_as_input, on_stream0(x)),
    K("g%d_s%d_venc_prefer_width", STR.venc_prefer_width, nullptr),
    K("g%d_s%d_venc_prefer_height", STR.venc_prefer_height, nullptr),
    K("g%d_s%d_venc_prefer_framerate", STR.venc_prefer_framerate, "30"),
    K("g%d_s%d_venc_profile", STR.venc_profile, nullptr),
    K("g%d_s%d_venc_max_qp", STR.venc_max_qp, "38"),
    K("g%d_s%d_venc_min_qp", STR.venc_min_qp, "5"),
    K("g%d_s%d_venc_rc_mode", STR.venc_rc_mode, nullptr),
    K("g%d_s%d_venc_bitrate", STR.venc_bitrate, nullptr),
    K("g%d_s%d_venc_ts_muxrate", STR.venc_ts_muxrate, "0"),
    K("g%d_s%d_venc_mjpeg_qfactor", STR.venc_mjpeg_qfactor, "75"),
    K("g%d_s%d_venc_ts_transport_stream_id", STR.venc_ts_transport_stream_id, "101"),
    K("g%d_s%d_venc_ts_original_network_id", STR.venc_ts_original_network_id, "65281"),
    K("g%d_s%d_venc_ts_pmt_start_pid", STR.venc_ts_pmt_start_pid, "480"),
    K("g%d_s%d_venc_ts_start_pid", STR.venc_ts_start_pid, "481"),
    K("g%d_s%d_venc_ts_tables_version", STR.venc_ts_tables_version, "6"),
    K("g%d_s%d_venc_ts_tdt_enable", STR.venc_ts_tdt_enable, "0"),
    K("g%d_s%d_venc_ts_rc_mode", STR.venc_ts_rc_mode, "13"),
    K("g%d_s%d_venc_ts_service_id", STR.venc_ts_service_id, "1"),
    K("g%d_s%d_venc_ts_system_b", STR.venc_ts_system_b, "0"),
    K("g%d_s%d_venc_ts_pcr_period", STR.venc_ts_pcr_period, "0"),
    K("g%d_s%d_venc_ts_service_name", STR.venc_ts_service_name, "Live"),
    K("g%d_s%d_venc_ts_service_provider", STR.venc_ts_service_provider, "Encoder"),
    KF("g%d_s%d_http_private_enable", STR.http_private_enable, on_stream0(x)),
    KF("g%d_s%d_http_private_uri", STR.http_private_uri, fmt1("/%d.pte", chn(x))),
    KF("g%d_s%d_http_ts_enable", STR.http_ts_enable, on_stream0(x)),
    K("g%d_s%d_ts_video_pid", STR.ts_video_pid, "100"),
    K("g%d_s%d_ts_audio_pid", STR.ts_audio_pid, "200"),
    K("g%d_s%d_ts_audio_track_count", STR.ts_audio_track_count, "1"),
};

// audio tracks, keys indexed 1..4
static const key_def track_keys[] = {
    K("g%d_s%d_ts_audio_track_source%d", STR.ts_audio_track_source[x[2] - 1], "0"),
    K("g%d_s%d_ts_audio_track_pid%d", STR.ts_audio_track_pid[x[2] - 1], "0"),
    K("g%d_s%d_ts_audio_track_lang%d", STR.ts_audio_track_lang[x[2] - 1], ""),
};

static const key_def stream_b[] = {
    KF("g%d_s%d_http_ts_uri", STR.http_ts_uri, fmt1("/%d.ts", chn(x))),
    K("g%d_s%d_http_jpg_enable", STR.http_jpg_enable, "1"),
    KF("g%d_s%d_http_jpg_uri", STR.http_jpg_uri, fmt1("/%d.jpg", chn(x))),
    K("g%d_s%d_http_mjpg_enable", STR.http_mjpg_enable, "1"),
    KF("g%d_s%d_http_mjpg_uri", STR.http_mjpg_uri, fmt1("/%d.mjpg", chn(x))),
    K("g%d_s%d_http_hls_enable", STR.http_hls_enable, "0"),
    KF("g%d_s%d_http_hls_uri", STR.http_hls_uri, fmt1("/%d.m3u8", chn(x))),
    K("g%d_s%d_http_flv_enable", STR.http_flv_enable, "0"),
    KF("g%d_s%d_http_flv_uri", STR.http_flv_uri, fmt1("/%d.flv", chn(x))),
    KF("g%d_s%d_rtsp_enable", STR.rtsp_enable, on_stream0(x)),
    KF("g%d_s%d_rtsp_uri", STR.rtsp_uri, fmt1("/%d", chn(x))),
    K("g%d_s%d_rtsp_multicast_ip", STR.rtsp_multicast_ip, "238.0.0.2"),
    KF("g%d_s%d_rtsp_multicast_port", STR.rtsp_multicast_port, std::to_string(1234 + 16 * x[0] + 4 * x[1])),
    K("g%d_s%d_rtmp_enable", STR.rtmp_enable, "0"),
    KF("g%d_s%d_rtmp_uri", STR.rtmp_uri, fmt1("/live/%d", chn(x))),
    K("g%d_s%d_rtmp_mode", STR.rtmp_mode, "0"),
};

static const key_def publish_keys[] = {
    K("g%d_s%d_rtmp_publish_enable_%d", STR.rtmp_publish_enable[x[2]], "0"),
    KF("g%d_s%d_rtmp_publish_uri_%d", STR.rtmp_publish_uri[x[2]],
       fmt2("rtmp://push%d.example.com/live/%d", x[2] + 1, chn(x))),
};

static const key_def stream_c[] = {
    K("g%d_s%d_multicast_enable", STR.multicast_enable, "0"),
    K("g%d_s%d_multicast_ip", STR.multicast_ip, "238.0.0.1"),
    KF("g%d_s%d_multicast_port", STR.multicast_port, std::to_string(1234 + chn(x))),
    K("g%d_s%d_unicast_enable", STR.unicast_enable, "0"),
    K("g%d_s%d_unicast_ip", STR.unicast_ip, ""),
    K("g%d_s%d_unicast_port", STR.unicast_port, "1000"),
    K("g%d_s%d_nvi_enable", STR.nvi_enable, "0"),
    KF("g%d_s%d_nvi_alias", STR.nvi_alias, fmt1("nvi_stream%d", chn(x))),
    K("g%d_s%d_srt_enable", STR.srt_enable, "0"),
    K("g%d_s%d_srt_listener_uri", STR.srt_listener_uri, ""),
    KF("g%d_s%d_srt_port", STR.srt_port, std::to_string(9000 + chn(x))),
    K("g%d_s%d_srt_streamid", STR.srt_streamid, ""),
    K("g%d_s%d_srt_publish_enable", STR.srt_publish_enable, "0"),
    KF("g%d_s%d_srt_publish_uri", STR.srt_publish_uri, fmt1("srt://192.168.1.169:%d", 9000 + x[1])),
    K("g%d_s%d_hls_publish_enable", STR.hls_publish_enable, "0"),
    K("g%d_s%d_hls_publish_uri", STR.hls_publish_uri, HLS_UPLOAD_DEFAULT_URI),
    K("g%d_s%d_http_hls_fmp4_enable", STR.http_hls_fmp4_enable, "0"),
    KF("g%d_s%d_http_hls_fmp4_uri", STR.http_hls_fmp4_uri, fmt1("/%d_mp4.m3u8", chn(x))),
    KF("g%d_s%d_http_fmp4_enable", STR.http_fmp4_enable, on_stream0(x)),
    KF("g%d_s%d_http_fmp4_uri", STR.http_fmp4_uri, fmt1("/%d.mp4", chn(x))),
    K("g%d_s%d_trtc_publish_enable", STR.trtc_publish_enable, "0"),
    K("g%d_s%d_trtc_publish_app_id", STR.trtc_publish_app_id, "223474"),
    K("g%d_s%d_trtc_publish_room_id", STR.trtc_publish_room_id, "8088"),
    K("g%d_s%d_trtc_publish_room_id_type", STR.trtc_publish_room_id_type, "1"),
    K("g%d_s%d_trtc_publish_room_password", STR.trtc_publish_room_password, ""),
    K("g%d_s%d_trtc_publish_user_id", STR.trtc_publish_user_id, "guest"),
    K("g%d_s%d_trtc_publish_user_sig", STR.trtc_publish_user_sig, "xuTadQorbLen"),
    K("g%d_s%d_alirtc_publish_enable", STR.alirtc_publish_enable, "0"),
    K("g%d_s%d_alirtc_publish_appid", STR.alirtc_publish_appid, ""),
    K("g%d_s%d_alirtc_publish_appkey", STR.alirtc_publish_appkey, ""),
    K("g%d_s%d_alirtc_publish_token", STR.alirtc_publish_token, ""),
    K("g%d_s%d_alirtc_publish_region", STR.alirtc_publish_region, "auto"),
    K("g%d_s%d_alirtc_publish_room_id", STR.alirtc_publish_room_id, "8088"),
    K("g%d_s%d_alirtc_publish_user_id", STR.alirtc_publish_user_id, "guest"),
    K("g%d_s%d_alirtc_publish_user_name", STR.alirtc_publish_user_name, "guest"),
    K("g%d_s%d_agora_publish_enable", STR.agora_publish_enable, "0"),
    K("g%d_s%d_agora_publish_user_id", STR.agora_publish_user_id, "1000"),
    K("g%d_s%d_agora_publish_app_id", STR.agora_publish_app_id, "b9s9n5s"),
    K("g%d_s%d_agora_publish_channel_id", STR.agora_publish_channel_id, "channel100"),
    K("g%d_s%d_agora_publish_token", STR.agora_publish_token, "xuTadQorbLen"),
    K("g%d_s%d_icecast_publish_enable", STR.icecast_publish_enable, "0"),
    K("g%d_s%d_icecast_publish_uri", STR.icecast_publish_uri, "icecast://source:changeme@192.168.1.169:8000/stream"),
    K("g%d_s%d_shoutcast_publish_enable", STR.shoutcast_publish_enable, "0"),
    K("g%d_s%d_shoutcast_publish_uri", STR.shoutcast_publish_uri,
      "http://changeme@192.168.1.169:8000/?sid=2&icy-name=xx&icy-genre=xx"),
    K("g%d_s%d_whip_publish_enable", STR.whip_publish_enable, "0"),
    K("g%d_s%d_whip_publish_server", STR.whip_publish_server, "http://192.168.1.100:8889/stream/whip"),
    K("g%d_s%d_whip_publish_token", STR.whip_publish_token, ""),
    KF("g%d_s%d_webrtc_p2p_http_enable", STR.webrtc_p2p_http_enable, on_stream0(x)),
    K("g%d_s%d_webrtc_p2p_http_max_clients", STR.webrtc_p2p_http_max_clients, "5"),
    K("g%d_s%d_webrtc_p2p_ws_enable", STR.webrtc_p2p_ws_enable, "0"),
    K("g%d_s%d_webrtc_p2p_ws_url", STR.webrtc_p2p_ws_url, "signal.example.com"),
    K("g%d_s%d_webrtc_p2p_ws_uuid", STR.webrtc_p2p_ws_uuid, ""),
    K("g%d_s%d_webrtc_p2p_ws_auth_token", STR.webrtc_p2p_ws_auth_token, ""),
    K("g%d_s%d_webrtc_p2p_ws_max_viewers", STR.webrtc_p2p_ws_max_viewers, "5"),
    KF("g%d_s%d_sap_name", STR.sap_name, fmt2("GROUP%d_STREAM%d", x[0], x[1])),
};

// alpha depends on the platform: default_config sets it
static const key_def osd_keys[] = {
    K("g%d_s%d_osd%d_enable", OSD.enable, "0"),
    K("g%d_s%d_osd%d_type", OSD.type, "0"),
    K("g%d_s%d_osd%d_x", OSD.x, "10"),
    KF("g%d_s%d_osd%d_y", OSD.y, std::to_string(10 + 52 * x[2])),
    K("g%d_s%d_osd%d_alpha", OSD.alpha, nullptr),
    K("g%d_s%d_osd%d_font_size", OSD.font_size, "36"),
    K("g%d_s%d_osd%d_color", OSD.color, "0"),
    K("g%d_s%d_osd%d_bcolor", OSD.bcolor, "16777215"),
    K("g%d_s%d_osd%d_txt", OSD.txt, ""),
    K("g%d_s%d_osd%d_bmp", OSD.bmp, "logo1.bmp"),
    K("g%d_s%d_osd%d_time_format", OSD.time_format, OSD_DEFAULT_TIME_FORMAT),
    K("g%d_s%d_osd%d_weekday_language", OSD.weekday_language, "english"),
    K("g%d_s%d_osd%d_w", OSD.w, "0"),
    K("g%d_s%d_osd%d_h", OSD.h, "0"),
    K("g%d_s%d_osd%d_meter_w", OSD.meter_w, "0"),
    K("g%d_s%d_osd%d_meter_h", OSD.meter_h, "0"),
    K("g%d_s%d_osd%d_blk_size", OSD.blk_size, "3"),
    K("g%d_s%d_osd%d_scale", OSD.scale, "0"),
};

#define N(a) (sizeof(a) / sizeof((a)[0]))

namespace {
struct walker {
    key_visitor fn;
    void* ctx;
    void list(const key_def* defs, size_t n, int* x, int depth) {
        for (size_t i = 0; i < n; ++i) {
            const key_def& d = defs[i];
            if (d.hi >= d.lo) {
                for (int k = d.lo; k <= d.hi; ++k) {
                    x[depth] = k;
                    fn(ctx, d, x, depth + 1);
                }
            } else {
                fn(ctx, d, x, depth);
            }
        }
    }
    void block(const key_def* defs, size_t n, int* x, int depth, int lo, int hi) {
        for (int k = lo; k <= hi; ++k) {
            x[depth] = k;
            list(defs, n, x, depth + 1);
        }
    }
};
}  // namespace

void walk_config_keys(key_visitor fn, void* ctx, int part) {
    walker w{fn, ctx};
    int x[4] = {0, 0, 0, 0};  // one spare: a ranged key may add an index
    if (part & WALK_SYS) {
        w.block(lan_keys, N(lan_keys), x, 0, 0, 1);
        w.list(sys_a, N(sys_a), x, 0);
        w.block(ap_keys, N(ap_keys), x, 0, 0, 2);
        w.list(sys_b, N(sys_b), x, 0);
        w.block(sched0_keys, N(sched0_keys), x, 0, 0, 2);
        for (int g = 1; g <= 3; ++g) {
            x[0] = g;
            w.block(schedg_keys, N(schedg_keys), x, 1, 0, 2);
        }
        w.list(sys_c, N(sys_c), x, 0);
        w.block(frp_keys, N(frp_keys), x, 0, 0, 3);
        w.list(sys_d, N(sys_d), x, 0);
    }
    if (part & WALK_GROUPS) {
        for (int g = 0; g < 4; ++g) {
            x[0] = g;
            w.list(group_keys, N(group_keys), x, 1);
            for (int s = 0; s < 4; ++s) {
                x[1] = s;
                w.list(stream_a, N(stream_a), x, 2);
                w.block(track_keys, N(track_keys), x, 2, 1, 4);
                w.list(stream_b, N(stream_b), x, 2);
                w.block(publish_keys, N(publish_keys), x, 2, 0, 2);
                w.list(stream_c, N(stream_c), x, 2);
                w.block(osd_keys, N(osd_keys), x, 2, 0, 3);
            }
        }
    }
}

std::string key_default(const key_def& d, const int* x, int depth, bool& has) {
    has = true;
    if (d.def_fn) return d.def_fn(x);
    if (!d.def) {
        has = false;
        return "";
    }
    const char* bar = strchr(d.def, '|');
    if (!bar) return d.def;
    // "a|b|c": one value per index of the innermost loop
    int lo = d.hi >= d.lo ? d.lo : 0;
    int pick = depth > 0 ? x[depth - 1] - lo : 0;
    const char* p = d.def;
    for (int i = 0; i < pick && p; ++i) {
        p = strchr(p, '|');
        if (p) ++p;
    }
    if (!p) return "";
    const char* e = strchr(p, '|');
    return e ? std::string(p, e - p) : std::string(p);
}
