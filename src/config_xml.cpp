/*
 * Writes device settings as XML elements into a caller's stringstream, one function for each page,
 * reading from g_sys and g_group. Most values are looked up by name and pass through put_field,
 * which picks the conversion by field type and hides secrets in text. Values written directly with
 * xml_value skip that masking, so a secret has to go through put_field. The page functions emit
 * sibling elements without a common root, so the caller supplies the wrapper. When a page comes
 * back, unmask_setting turns an untouched mask into the stored value again.
 */
#include "config_xml.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "local_addr.h"
#include "log.h"
#include "mdns.h"
#include "redact.h"
#include "ssxxx_comm_sys.h"
#include "trtc_muxer.h"
#include "uuid.h"
#include "wifi_status.h"
#include "xml_writer.h"

bool alirtc_available();

namespace {

// These are matched against element names in the output, not against storage keys: the Wi-Fi key
// is read from ap0_psk but written as wifi_psk, and wifi_psk is what stands here. A new secret has
// to be listed under its element name, or shown_setting hands it to mask_url instead of replacing
// it whole.
const char* const secret_names[] = {
    "html_password",          "https_private_pass",        "socks5_proxy_pass",       "wifi_psk",
    "wifi_hostap_psk",        "g4_password",               "frp_token",               "storage_remote_samba_pass",
    "gb28181_user_pwd",       "trtc_publish_user_sig",     "trtc_publish_room_password", "alirtc_publish_appkey",
    "alirtc_publish_token",   "agora_publish_token",       "whip_publish_token",      "webrtc_p2p_ws_auth_token",
};

void put_field(std::stringstream& out, const std::string& name, const config_field& f) {
    switch (f.type) {
        case 'U': xml_value(out, name, *static_cast<uint32_t*>(f.ptr)); break;
        case 'I': xml_value(out, name, *static_cast<int32_t*>(f.ptr)); break;
        case 'A': xml_value(out, name, static_cast<atomic_u32*>(f.ptr)->load()); break;
        case 'T':
        // The element name decides the masking, even where the caller looked the field up under a
        // different key. Numbers are not masked, so a secret has to be held as text.
        case 'B': xml_value(out, name, shown_setting(name, config_field_text(f))); break;
        // f.ptr is not touched on this path, so a field without a known type gives an empty
        // element instead of a read through an unusable pointer.
        default: xml_value(out, name, std::string()); break;  // unknown name: never happens for listed names
    }
}

// Elements named like their device key.
void put_sys(std::stringstream& out, std::initializer_list<const char*> names) {
    for (const char* n : names) put_field(out, n, find_config_field(n));
}
// g is not checked here. Callers pass either the constant 0 or a result of in_range.
void put_group(std::stringstream& out, int g, std::initializer_list<const char*> names) {
    for (const char* n : names) put_field(out, n, find_group_field(n, g));
}
void put_stream(std::stringstream& out, int g, int s, std::initializer_list<const char*> names) {
    for (const char* n : names) put_field(out, n, find_stream_field(n, g, s));
}

// Anything outside 0 to 3 becomes 0, not the nearest limit: 3 stays 3, while 4 and -1 both give 0.
// The result indexes g_group and its streams directly, so both need at least four entries.
int in_range(int i) { return i < 0 || i > 3 ? 0 : i; }

// Port p's settings under element names with the given suffix.
void put_lan(std::stringstream& out, int p, const char* suffix, std::initializer_list<const char*> names) {
    // The suffix shapes only the element, while the key carries the port number. Port 0 with an
    // empty suffix reads ip0 and writes ip; port 1 with suffix 1 reads ip1 and writes ip1.
    for (const char* n : names) {
        const std::string name = std::string(n) + suffix;
        // The suffix is on both sides of the comparison, so this holds when n is mac, whichever
        // port is being written.
        if (name == std::string("mac") + suffix)  // stored apart, read only
            xml_value(out, name, g_sys.lan[p].mac.get());
        else
            put_field(out, name, find_config_field(n + std::to_string(p)));
    }
}

// The list elements are written even when a lookup finds nothing, so a reader meets an empty list
// rather than a missing one. With suffix 1 they are named ipv6_ips1 and ipv6_gateways1.
void put_ipv6_lists(std::stringstream& out, const std::string& ifname, const char* suffix) {
    ipv6_addr_list addrs;
    local_addr_ipv6(addrs, ifname);
    out << "<ipv6_ips" << suffix << ">\r\n";
    // Both halves of the pair go into one element, joined by a slash, whereas a gateway below is a
    // single plain value.
    for (auto& a : addrs) out << "<ip>" << a.first << "/" << a.second << "</ip>";
    out << "</ipv6_ips" << suffix << ">\r\n";
    std::vector<std::string> gws;
    local_default_gw_ipv6(gws, ifname);
    out << "<ipv6_gateways" << suffix << ">\r\n";
    for (auto& g : gws) xml_value(out, "gateway", g);
    out << "</ipv6_gateways" << suffix << ">\r\n";
}

bool ipv6_available() {
    // The kernel offers this file only while IPv6 support is present. The static is set on the
    // first call and kept for the life of the process, so a later change shows only after a
    // restart.
    static const bool available = access("/proc/net/if_inet6", F_OK) == 0;
    return available;
}

}  // namespace

// The match is on the whole name and is case-sensitive: wifi_psk is found, wifi_psk0 is not.
bool is_secret_setting(const std::string& name) {
    for (const char* s : secret_names)
        if (name == s) return true;
    return false;
}

// Uses the same mask text as shown_setting does for whole secrets, so both kinds look alike on a
// page.
std::string mask_url_secrets(const std::string& url) { return mask_url(url, SECRET_MASK, url_view::page); }

// An empty secret stays empty, so a page can tell an unset password from a set one. A set one
// becomes the fixed mask whatever its length, which gives nothing away about its size. Other text
// goes through the URL masking.
std::string shown_setting(const std::string& name, const std::string& value) {
    if (is_secret_setting(name)) return value.empty() ? std::string() : std::string(SECRET_MASK);
    return mask_url_secrets(value);
}

std::string unmask_setting(const std::string& name, const std::string& submitted, const std::string& stored) {
    // Working out again what the page showed means nothing has to be remembered between sending
    // the page and getting it back. This holds only if name is the one used for display, such as
    // wifi_psk rather than ap0_psk.
    const std::string shown = shown_setting(name, stored);
    // With a stored password of abc, submitting the mask returns abc, submitting xyz returns xyz,
    // and submitting an empty text returns empty, which clears it. If nothing was masked, shown
    // equals stored and the submitted text is taken as it is.
    return shown != stored && submitted == shown ? stored : submitted;
}

// Mixes settings with detected hardware. The details of port 1, the 4G device and Wi-Fi appear
// only when their dev_exist flag is set, but the flags themselves are written regardless, so a
// reader can tell an absent device from an unset value.
void sys2xml(std::stringstream& out) {
    const sys_par& s = g_sys;
    put_lan(out, 0, "", {"ip", "netmask", "gateway", "mac", "dhcp_enable", "additional_enable", "additional_ip",
                         "additional_mask", "ipv6_mode", "ipv6", "ipv6_prefix_len", "ipv6_gateway"});
    put_ipv6_lists(out, s.lan[0].ifname, "");

    xml_value(out, "phy1_enable", s.lan[1].enable);
    xml_value(out, "phy1_dev_exist", s.lan[1].dev_exist);
    if (s.lan[1].dev_exist) {
        put_lan(out, 1, "1", {"ip", "netmask", "gateway", "mac", "dhcp_enable", "additional_enable",
                              "additional_ip", "additional_mask"});
        put_ipv6_lists(out, s.lan[1].ifname, "1");
    }

    xml_value(out, "g4_dev_exist", s.g4_dev_exist);
    if (s.g4_dev_exist) {
        put_sys(out, {"g4_enable", "g4_apn"});
        // Splitting the put_sys calls around this line keeps g4_type between g4_apn and
        // g4_username in the output.
        xml_value(out, "g4_type", s.g4_type);
        put_sys(out, {"g4_username", "g4_password", "g4_auth_type", "g4_band", "g4_simcard_id"});
    }

    xml_value(out, "wifi_dev_exist", s.wifi_dev_exist);
    if (s.wifi_dev_exist) {
        put_sys(out, {"wifi_enable", "wifi_ap_mode", "wifi_ap_mode_ip"});
        xml_value(out, "wifi_module_name", get_wifi_module_name());
        xml_value(out, "wifi_bands", get_wifi_module_bands());
        xml_value(out, "wifi_channels", get_wifi_module_channels());
        put_sys(out, {"wifi_hostap_hw_mode", "wifi_hostap_essid", "wifi_hostap_psk", "wifi_hostap_channel"});
        // The three sets share their element names and differ only by the id on the wrapper. Key
        // ap1_essid becomes wifi_essid inside the wrapper with id 1, and ap1_psk becomes wifi_psk,
        // a name that is_secret_setting recognises.
        for (int n = 0; n < 3; ++n) {
            out << "<wifi id=\"" << n << "\">\r\n";
            for (const char* e : {"essid", "bssid", "psk", "ip", "netmask", "gateway", "dhcp_enable"})
                put_field(out, std::string("wifi_") + e, find_config_field("ap" + std::to_string(n) + "_" + e));
            out << "</wifi>\r\n";
        }
    }

    put_sys(out, {"dns0", "dns1", "http_port1", "http_port1_enable", "http_port2", "http_port2_enable",
                  "https_enable", "https_port1", "https_port1_enable", "https_port2", "https_port2_enable",
                  "https_private_pass", "socks5_proxy_enable", "socks5_proxy_host", "socks5_proxy_port",
                  "socks5_proxy_user", "socks5_proxy_pass", "rtsp_port1", "rtsp_port1_enable", "rtsp_port2",
                  "rtsp_port2_enable", "rtmp_port", "rtmp_port_enable", "sadp_enable", "sadp_port", "onvif_port",
                  "onvif_enable", "onvif_virtual_address_enable"});
    // These settings belong to a group, and this page shows those of group 0. output2xml writes
    // the same elements for the group it is asked for.
    put_group(out, 0, {"rtsp_g711", "rtsp_g711_8k", "rtsp_g711_mu", "audio_left_right", "pte_g711"});

    platform_capabilities caps;
    // Has to run before the first read of caps, because the values below come from this call.
    GetPlatformCapabilities(caps);
    xml_value(out, "mtu_config_available", caps.mtu_config_available);
    xml_value(out, "noaudio_reboot_available", caps.noaudio_reboot_available);
    xml_value(out, "novideo_reboot_available", caps.novideo_reboot_available);
    xml_value(out, "samba_service_available", caps.samba_service_available);
    xml_value(out, "log2file_available", caps.log2file_available);
    // The explicit 1 or 0 makes the value an integer, so its form in the XML does not depend on
    // how xml_value would print a bool.
    xml_value(out, "alirtc_available", alirtc_available() ? 1 : 0);
    xml_value(out, "trtc_available", trtc_available() ? 1 : 0);
    xml_value(out, "ipv6_available", ipv6_available() ? 1 : 0);

    put_sys(out, {"ts_over_rtsp", "rtp_multicast", "udp_ttl", "udp_sock_buf_size", "rtsp_udp_sock_buf_size",
                  "edid_index", "edid_index1", "edid_index2", "edid_index3", "log2file", "trtc_log_level",
                  "alirtc_log_level", "mtu_size", "eth_speed"});
    xml_value(out, "strong_cbr_mux_max_delay_us", s.strong_cbr_mux_max_delay_us);
    xml_value(out, "strong_cbr_mux_max_interleave_delta_us", s.strong_cbr_mux_max_interleave_delta_us);
    xml_value(out, "strong_cbr_cpb_size_90k", s.strong_cbr_cpb_size_90k);
    put_sys(out, {"net_check", "noaudio_reboot", "novideo_reboot", "kick_all", "color_gamut", "sdr_hdr", "pc_tv",
                  "html_username", "html_password", "hostname", "dev_type", "language", "nat_addr",
                  "b_frame_mode"});
}

void adv2xml(std::stringstream& out) {
    const sys_par& s = g_sys;
    // One member goes out under two names: this element repeats the value of
    // deinterlacing_algorithm, which the next call writes under its own name.
    xml_value(out, "interlaced_only_bottom", s.deinterlacing_algorithm);
    put_sys(out, {"deinterlacing_algorithm", "no_sig_pic_always", "pic_still_restart_stream", "slice_split_number",
                  "deblocking_enable", "deblocking_alpha", "deblocking_beta", "ts_muxer", "ts_once",
                  "rtp_h264_packet_mode", "httpts_password_enable", "onvif_password_enable", "onvif_location",
                  "http_no_auth", "telnetd_enable", "sshd_enable", "samba_enable", "mdns_enable"});
    xml_value(out, "mdns_name", mdns_name());
    put_sys(out, {"onvif_enable", "onvif_mode", "broadcast_set_ip_enable", "ping_status_enable", "rtsp_default_stream", "g4_dns_order",
                  "route_order", "ntp_server", "ntp_enable", "time_zone", "time_zone_minute", "loki_enable",
                  "loki_server_addr", "loki_server_port", "hls_buffer_number", "hls_splitter_time",
                  "vmix_compatible", "audio_only", "video_only", "no_video_restart_stream", "av_sync_strategy",
                  "vi_pixel_format", "vo_intf_sync", "hdmi_output_enable", "analog_audio_output_enable",
                  "vga_auto_adjust_at_startup", "http_index_hls_uri", "sap_enable", "no_sig_type", "no_sig_color1",
                  "no_sig_color2", "sar_present", "sar_width", "sar_height", "auto_super_frame_reencode",
                  "slice_split_enable", "slice_split_size", "file_split_time", "file_record_type",
                  "no_record_no_sig", "disk_overwrite_oldest", "read_only_file_system", "storage_type",
                  "storage_remote_nfs_addr", "storage_remote_samba_addr", "storage_remote_samba_user",
                  "storage_remote_samba_pass", "storage_local_device"});
    xml_value(out, "mount_result", s.mount_result.get());
    put_sys(out, {"min_qp", "max_qp", "debreath_enable", "schedule_restart_enable", "schedule_restart_time"});
    for (int n = 0; n < 3; ++n)
        for (const char* k : {"schedule_record_seg_enable%d", "schedule_record_weekdays%d", "schedule_record_start%d",
                              "schedule_record_end%d"}) {
            // The filled-in pattern serves as both key and element: with n at 2, the third pattern
            // gives schedule_record_start2.
            std::string name = xml_name(k, n);
            put_field(out, name, find_config_field(name));
        }
    // Counting starts at 1 because the loop above covers the names without a group number. With g
    // at 2 and n at 0 the third pattern gives schedule_record_g2_start0. Three groups, three
    // segments and four patterns make 36 elements.
    for (int g = 1; g <= 3; ++g)
        for (int n = 0; n < 3; ++n)
            for (const char* k : {"schedule_record_g%d_seg_enable%d", "schedule_record_g%d_weekdays%d",
                                  "schedule_record_g%d_start%d", "schedule_record_g%d_end%d"}) {
                std::string name = xml_name(k, g, n);
                put_field(out, name, find_config_field(name));
            }
    put_sys(out, {"schedule_record_unified", "net_packet_drop_threshold", "remserial_server_mode",
                  "remserial_baudrate", "remserial_tcp_port", "remserial_remote_server", "frp_enable",
                  "frp_server_addr", "frp_server_port"});
    // The name without a channel number stands for channel 0, so its value matches
    // frp_chn0_remote_port from the loop below.
    xml_value(out, "frp_remote_port", s.frp_chn[0].remote_port);
    put_sys(out, {"frp_token"});
    for (int c = 0; c < 4; ++c)
        for (const char* k : {"frp_chn%d_type", "frp_chn%d_local_port", "frp_chn%d_remote_port"}) {
            std::string name = xml_name(k, c);
            put_field(out, name, find_config_field(name));
        }

    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    xml_value(out, "audio_delay_cache_available", caps.audio_delay_cache_available);

    put_sys(out, {"udp_private_prefix", "udp_private_package_size", "audio_cache", "user1", "user2", "user3",
                  "user4", "iptables_enable", "ite_csc_enable", "ite_csc_y_offset", "ite_csc_y_scale"});
    xml_value(out, "ite_csc_in_color_mode", s.ite_csc_in_color_mode);
    put_sys(out, {"vo_csc_enable", "vo_csc_luminance", "vo_csc_contrast", "vo_csc_hue", "vo_csc_satuature",
                  "vpss_contrast", "vpss_ie_strength", "vpss_sf_strength", "vpss_tf_strength", "vpss_cf_strength",
                  "vpss_ctf_strength"});
    // Covers tty_cmd0 to tty_cmd19. A higher bound needs matching keys, since put_field has only
    // an empty element for a field of unknown type.
    for (int n = 0; n < 20; ++n) {
        std::string name = xml_name("tty_cmd%d", n);
        put_field(out, name, find_config_field(name));
    }
    for (int n = 0; n < 4; ++n) {
        std::string name = xml_name("web_port_name%d", n);
        put_field(out, name, find_config_field(name));
    }
}

void input2xml(std::stringstream& out, int group) {
    const int g = in_range(group);
    const group_par& grp = g_group[g];
    // Reports the group really used. A request for group 7 is answered with the data of group 0
    // and a 0 here, so a reader should go by this element and not by its own request.
    xml_value(out, "input", g);
    put_group(out, g, {"ai_samplerate"});
    xml_value(out, "hdmi_audio_exist", grp.hdmi_audio_exist.load());
    put_group(out, g, {"aenc_samplerate", "aenc_samplerate_same_as_input", "aenc_bitrate", "aenc_codec",
                       "aenc_input", "analog_vol"});
    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    xml_value(out, "audio_mute_available", caps.audio_mute_available);
    // A negative value leaves the element out altogether, while 0 is written as 0, so a reader has
    // to treat a missing element and a 0 as different answers.
    if (caps.audio_mixed_available >= 0) xml_value(out, "audio_mixed_available", caps.audio_mixed_available);
    // Without a known range both limits are left out instead of being sent with numbers that mean
    // nothing.
    if (caps.analog_vol_range_available) {
        xml_value(out, "analog_vol_min", caps.analog_vol_min);
        xml_value(out, "analog_vol_max", caps.analog_vol_max);
    }
    xml_value(out, "digital_vol", grp.digital_vol_db);
    put_group(out, g, {"denoise_enable", "denoise_db", "agc_enable", "agc_dbfs", "vi_cap_x", "vi_cap_y",
                       "vi_cap_width", "vi_cap_height", "vi_cap_framerate", "vi_cap_interlaced"});
    xml_value(out, "vi_input_exist", grp.vi_input_exist.load());
    // gb28181_user_pwd is in secret_names, so put_field writes the mask in place of a stored
    // password.
    put_group(out, g, {"vi_rotate", "vi_flip_mirror", "vi_crop_enable", "vi_crop_x", "vi_crop_y", "vi_crop_width",
                       "vi_crop_height", "gb28181_enable", "gb28181_local_port", "gb28181_server_id",
                       "gb28181_server_addr", "gb28181_server_port", "gb28181_user_id", "gb28181_user_pwd",
                       "gb28181_alive_time", "gb28181_heartbeat_time", "gb28181_stream_id",
                       "gb28181_video_session"});
}

// Apart from writing XML this can change the configuration: a stream whose signalling id is still
// nil receives one near the end, and the configuration is then saved. That is why st is a
// non-const reference while grp is const.
void output2xml(std::stringstream& out, int group, int stream) {
    const int g = in_range(group), s = in_range(stream);
    const group_par& grp = g_group[g];
    stream_par& st = g_group[g].stream[s];
    xml_value(out, "input", g);
    xml_value(out, "output", s);
    // Audio settings belong to the group, so the pages of all streams in one group repeat the same
    // values.
    put_group(out, g, {"aenc_codec", "aenc_bitrate", "aenc_samplerate", "aenc_samplerate_same_as_input",
                       "aenc_input", "analog_vol"});
    xml_value(out, "digital_vol", grp.digital_vol_db);
    put_group(out, g, {"denoise_enable", "denoise_db", "agc_enable", "agc_dbfs", "rtsp_g711", "rtsp_g711_8k",
                       "rtsp_g711_mu", "audio_left_right", "pte_g711"});

    xml_value(out, "venc_enable", st.venc_enable.load());
    put_stream(out, g, s, {"venc_codec"});
    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    xml_value(out, "venc_codec_supported", caps.h265_available ? "H.265,H.264,MJPEG" : "H.264,MJPEG");

    // Starting from 0 makes a missing answer detectable: unless both sides come back as at least
    // 1, neither maximum is written.
    int max_w = 0, max_h = 0;
    GetMaxVencResolution(s, max_w, max_h);
    if (max_w >= 1 && max_h >= 1) {
        // Each side is capped on its own: 3840x2160 becomes 1920x1080, 1280x2160 becomes
        // 1280x1080, and 1280x720 stays as it is.
        if (is_cvbs()) {
            if (max_w > 1920) max_w = 1920;
            if (max_h > 1080) max_h = 1080;
        }
        xml_value(out, "max_venc_width", max_w);
        xml_value(out, "max_venc_height", max_h);
    }

    put_stream(out, g, s, {"venc_gop", "venc_cbr_stable", "venc_num_b_frames"});
    xml_value(out, "venc_scene_change_keyframe", st.venc_scene_change_keyframe);
    xml_value(out, "venc_scene_change_diff_threshold", st.venc_scene_change_diff_threshold);
    xml_value(out, "venc_scene_change_block_ratio_threshold", st.venc_scene_change_block_ratio_threshold);
    put_group(out, g, {"vi_cap_width", "vi_cap_height"});
    put_stream(out, g, s, {"venc_width_height_same_as_input"});
    // Only the lowest bit of vi_rotate counts. A stored size of 1920x1080 is shown as 1080x1920
    // when vi_rotate is 1 or 3, and unchanged when it is 0 or 2. Both elements below have to use
    // the same flag, or one side would appear twice.
    const bool turned = grp.vi_rotate & 1;
    xml_value(out, "venc_width", turned ? st.venc_height.load() : st.venc_width.load());
    xml_value(out, "venc_height", turned ? st.venc_width.load() : st.venc_height.load());
    put_stream(out, g, s, {"venc_prefer_framerate"});
    xml_value(out, "venc_clk_ratio", st.venc_clk_ratio);
    xml_value(out, "venc_framerate", st.venc_framerate.load());
    put_stream(out, g, s, {"venc_profile"});
    xml_value(out, "venc_level", st.venc_level);
    xml_value(out, "venc_fourcc", st.venc_fourcc);
    put_stream(out, g, s, {"venc_max_qp", "venc_min_qp", "venc_rc_mode", "venc_bitrate"});
    xml_value(out, "ts_muxrate", st.venc_ts_muxrate.load());
    xml_value(out, "mjpeg_qfactor", st.venc_mjpeg_qfactor.load());

    // These are read straight from the stream instead of being looked up by name. Each value is
    // converted to uint32_t while the array is built, so the loop below writes copies taken at
    // this point.
    const std::pair<const char*, uint32_t> keyless[] = {
        {"venc_crop_enable", st.venc_crop_enable},
        {"venc_crop_x", st.venc_crop_x},
        {"venc_crop_y", st.venc_crop_y},
        {"venc_crop_width", st.venc_crop_width},
        {"venc_crop_height", st.venc_crop_height},
        {"venc_csc_enable", st.venc_csc_enable},
        {"venc_csc_brightness", st.venc_csc_brightness},
        {"venc_csc_contrast", st.venc_csc_contrast},
        {"venc_csc_red_gain", st.venc_csc_red_gain},
        {"venc_csc_green_gain", st.venc_csc_green_gain},
        {"venc_csc_blue_gain", st.venc_csc_blue_gain},
        {"venc_hdr_mode", st.venc_hdr_mode},
        {"venc_transfer_characteristics", st.venc_transfer_characteristics},
        {"venc_display_primaries_x0", st.venc_display_primaries_x0},
        {"venc_display_primaries_y0", st.venc_display_primaries_y0},
        {"venc_display_primaries_x1", st.venc_display_primaries_x1},
        {"venc_display_primaries_y1", st.venc_display_primaries_y1},
        {"venc_display_primaries_x2", st.venc_display_primaries_x2},
        {"venc_display_primaries_y2", st.venc_display_primaries_y2},
        {"venc_white_point_x", st.venc_white_point_x},
        {"venc_white_point_y", st.venc_white_point_y},
        {"venc_max_display_mastering_luminance", st.venc_max_display_mastering_luminance},
        {"venc_min_display_mastering_luminance", st.venc_min_display_mastering_luminance},
        {"venc_max_content_light_level", st.venc_max_content_light_level},
        {"venc_max_pic_average_light_level", st.venc_max_pic_average_light_level},
    };
    for (auto& k : keyless) xml_value(out, k.first, k.second);

    // The keys carry a venc_ prefix that the elements drop: ts_service_id is read from
    // venc_ts_service_id. put_stream cannot be used here because it takes one name for both.
    for (const char* n : {"ts_transport_stream_id", "ts_original_network_id", "ts_pmt_start_pid", "ts_start_pid",
                          "ts_tables_version", "ts_tdt_enable", "ts_rc_mode", "ts_service_id", "ts_system_b",
                          "ts_pcr_period", "ts_service_name", "ts_service_provider"})
        put_field(out, n, find_stream_field(std::string("venc_") + n, g, s));

    put_stream(out, g, s, {"http_private_enable", "http_private_uri", "http_ts_enable", "http_ts_uri",
                           "ts_video_pid", "ts_audio_pid", "ts_audio_track_count"});
    // Tracks are numbered from 1 to 4, unlike the loops that count from 0, and the keys follow the
    // same numbering.
    for (int t = 1; t <= 4; ++t)
        for (const char* k : {"ts_audio_track_source%d", "ts_audio_track_pid%d", "ts_audio_track_lang%d"}) {
            // The longest result, ts_audio_track_source4, needs 23 bytes with its terminator.
            // snprintf would cut a name that did not fit, and the lookup would then ask for a
            // different key.
            char name[64];
            snprintf(name, sizeof(name), k, t);
            put_field(out, name, find_stream_field(name, g, s));
        }
    put_stream(out, g, s, {"http_jpg_enable", "http_jpg_uri", "http_mjpg_enable", "http_mjpg_uri", "http_hls_enable",
                           "http_hls_uri", "http_flv_enable", "http_flv_uri", "rtsp_enable", "rtsp_uri",
                           "rtsp_multicast_ip", "rtsp_multicast_port", "rtmp_enable", "rtmp_uri", "rtmp_mode"});
    // Enable and address alternate for each index, running from rtmp_publish_enable_0 and
    // rtmp_publish_uri_0 up to index 2.
    for (int k = 0; k < 3; ++k)
        for (const char* f : {"rtmp_publish_enable_%d", "rtmp_publish_uri_%d"}) {
            std::string name = xml_name(f, k);
            put_field(out, name, find_stream_field(name, g, s));
        }
    // The room password, user signature, app key and both tokens in this list are named in
    // secret_names, so they leave here masked. Renaming one of these elements means changing that
    // table too.
    put_stream(out, g, s,
               {"multicast_enable", "multicast_ip", "multicast_port", "unicast_enable", "unicast_ip", "unicast_port",
                "nvi_enable", "nvi_alias", "srt_enable", "srt_listener_uri", "srt_port", "srt_publish_enable",
                "srt_publish_uri", "hls_publish_enable", "hls_publish_uri", "http_hls_fmp4_enable",
                "http_hls_fmp4_uri", "http_fmp4_enable", "http_fmp4_uri", "trtc_publish_enable",
                "trtc_publish_app_id", "trtc_publish_room_id", "trtc_publish_room_id_type",
                "trtc_publish_room_password", "trtc_publish_user_id", "trtc_publish_user_sig",
                "alirtc_publish_enable", "alirtc_publish_appid", "alirtc_publish_appkey", "alirtc_publish_token",
                "alirtc_publish_region", "alirtc_publish_room_id", "alirtc_publish_user_id",
                "alirtc_publish_user_name", "agora_publish_enable", "agora_publish_user_id",
                "agora_publish_app_id", "agora_publish_channel_id", "agora_publish_token"});
    xml_value(out, "agora_publish_status", st.agora_publish_status.get());
    put_stream(out, g, s,
               {"icecast_publish_enable", "icecast_publish_uri", "shoutcast_publish_enable", "shoutcast_publish_uri",
                "whip_publish_enable", "whip_publish_server", "whip_publish_token", "webrtc_p2p_http_enable",
                "webrtc_p2p_http_max_clients"});

    // a stream gets its signalling identity on first view and keeps it
    if (is_nil_uuid(st.webrtc_p2p_ws_uuid)) {
        // Has to happen before the put_stream call below, which writes webrtc_p2p_ws_uuid, so that
        // the first view already shows the new id. Later views find an id that is not nil and skip
        // the block, which avoids saving on every view.
        std::string id = get_uuid(g_sys.deviceid);
        // A nil result is neither stored nor saved, so the next view of the stream tries again.
        if (!is_nil_uuid(id)) {
            // The kernel ends this value with a newline, which is stripped to keep the log entry
            // on one line. The empty test has to come first, because back() needs a non-empty
            // string.
            std::string entropy = file2string("/proc/sys/kernel/random/entropy_avail");
            while (!entropy.empty() && (entropy.back() == '\n' || entropy.back() == '\r')) entropy.pop_back();
            log_info_c(__FILE__, "entropy_avail: %s", entropy.c_str());
            // Stored before save_config, which takes no argument and so can only pick the id up
            // from the shared configuration.
            st.webrtc_p2p_ws_uuid = id;
            save_config();
        }
    }
    put_stream(out, g, s, {"webrtc_p2p_ws_enable", "webrtc_p2p_ws_url", "webrtc_p2p_ws_uuid",
                           "webrtc_p2p_ws_auth_token", "webrtc_p2p_ws_max_viewers", "sap_name"});
}

// Each index falls back to 0 separately: group 1, stream 5, osd 2 gives group 1, stream 0, osd 2.
// Unlike input2xml and output2xml, no element tells the reader which indices were used.
void osd2xml(std::stringstream& out, int group, int stream, int osd) {
    const int g = in_range(group), s = in_range(stream), o = in_range(osd);
    // The elements have bare names such as x and alpha with no number in them, so the output of
    // two calls can only be told apart by what the caller puts around each.
    for (const char* n : {"enable", "type", "x", "y", "alpha", "font_size", "color", "bcolor", "txt", "bmp",
                          "time_format", "weekday_language", "w", "h", "meter_w", "meter_h", "blk_size", "scale"})
        put_field(out, n, find_osd_field(n, g, s, o));
}
