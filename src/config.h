#pragma once
// The configuration model: every setting of the appliance in g_sys (device)
// and g_group (four input groups with four streams each), their defaults, the
// box.ini / box_persistent.ini reader and writer, and the configuration check.
//
// Field kinds:
//   uint32_t / int32_t      plain settings, changed by the owning thread
//   std::atomic<uint32_t>   settings and status words written while other
//                           threads read them (every access sequentially
//                           consistent)
//   safe_text               text settings: copy-out reads under the text's
//                           own lock, so a web thread may replace a text while
//                           another thread reads it
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

// A text setting that may be replaced while other threads read it. Reads
// return a copy; there is deliberately no c_str()/reference access.
class safe_text {
public:
    safe_text() = default;
    safe_text(const char* s) : text_(s ? s : "") {}
    safe_text(std::string s) : text_(std::move(s)) {}
    safe_text(const safe_text& o) : text_(o.get()) {}
    safe_text& operator=(const safe_text& o) {
        if (this != &o) set(o.get());
        return *this;
    }
    safe_text& operator=(const std::string& s) {
        set(s);
        return *this;
    }
    safe_text& operator=(const char* s) {
        set(s ? s : "");
        return *this;
    }

    std::string get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    operator std::string() const { return get(); }
    void set(std::string s) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.swap(s);
    }
    bool empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_.empty();
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_.size();
    }
    bool operator==(const std::string& s) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_ == s;
    }
    bool operator!=(const std::string& s) const { return !(*this == s); }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// A byte list setting (serial command lists), same access rules as safe_text.
class safe_bytes {
public:
    safe_bytes() = default;
    safe_bytes(const safe_bytes& o) : bytes_(o.get()) {}
    safe_bytes& operator=(const safe_bytes& o) {
        if (this != &o) set(o.get());
        return *this;
    }
    std::vector<uint8_t> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    void set(std::vector<uint8_t> b) {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.swap(b);
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
};

using atomic_u32 = std::atomic<uint32_t>;

// What a settings page shows in place of a stored secret; a write page that
// receives exactly this text keeps the stored value.
extern const char* const SECRET_MASK;

// ---------------------------------------------------------------- device

struct csc_par {
    uint32_t enable = 0;
    uint32_t luminance = 0;
    uint32_t contrast = 0;
    uint32_t hue = 0;
    uint32_t satuature = 0;
};

struct lan_par {
    uint32_t enable = 0;
    uint32_t dev_exist = 0;
    safe_text ifname;
    safe_text ip;
    safe_text netmask;
    safe_text mac;
    safe_text gateway;
    uint32_t additional_enable = 0;
    safe_text additional_ip;
    safe_text additional_mask;
    uint32_t ipv6_mode = 0;
    safe_text ipv6;
    uint32_t ipv6_prefix_len = 0;
    safe_text ipv6_gateway;
    uint32_t dhcp_enable = 0;
};

// One Wi-Fi network to join in station mode ("ap%d_" keys).
struct wifi_ap_par {
    safe_text essid;
    safe_text psk;
    safe_text bssid;
    safe_text ip;
    safe_text netmask;
    safe_text gateway;
    uint32_t dhcp_enable = 0;
};

// One reverse-proxy channel ("frp_chn%d_" keys).
struct frp_chn_par {
    safe_text type;
    uint32_t local_port = 0;
    uint32_t remote_port = 0;
};

// Virtual ONVIF address of one group (not stored).
struct virtual_addr_par {
    safe_text ip;
    safe_text mac;
};

// Recording schedule of one group, three segments.
struct record_schedule_par {
    uint32_t seg_enable[3] = {};
    uint32_t weekdays[3] = {};
    uint32_t start[3] = {};
    uint32_t end[3] = {};
};

struct sys_par {
    csc_par vi_csc;
    csc_par vo_csc;
    uint32_t vpss_contrast = 0;
    uint32_t vpss_ie_strength = 0;
    uint32_t vpss_sf_strength = 0;
    uint32_t vpss_tf_strength = 0;
    uint32_t vpss_cf_strength = 0;
    uint32_t vpss_ctf_strength = 0;
    uint32_t vpss_cvbs_strength = 0;

    lan_par lan[2];

    uint32_t wifi_enable = 0;
    uint32_t wifi_dev_exist = 0;
    uint32_t wifi_ap_mode = 0;
    safe_text wifi_ap_mode_ip;
    safe_text wifi_ifname;
    safe_text wifi_mac;
    safe_text wifi_hostap_hw_mode;
    safe_text wifi_hostap_essid;
    safe_text wifi_hostap_psk;
    uint32_t wifi_hostap_channel = 0;
    uint32_t wifi_route_flag = 0;
    wifi_ap_par ap[3];
    atomic_u32 wifi_index{0};  // station profile in use (not stored)

    uint32_t g4_enable = 0;
    atomic_u32 g4_dev_exist{0};        // a module was found (never cleared)
    std::atomic<int32_t> g4_type{0};   // 4G module type, -1 none
    safe_text g4_ifname;
    safe_text g4_apn;
    safe_text g4_username;
    safe_text g4_password;
    uint32_t g4_auth_type = 0;
    safe_text g4_band;
    uint32_t g4_simcard_id = 0;
    atomic_u32 g4_net_mode{0};         // SIM7600 registration query: 7 CGREG, 8 CEREG

    uint32_t frp_enable = 0;
    safe_text frp_server_addr;
    uint32_t frp_server_port = 0;
    safe_text frp_token;
    frp_chn_par frp_chn[4];

    safe_text dns0;
    safe_text dns1;

    // services, transport and media options
    uint32_t deviceid = 0;
    uint32_t http_port1 = 0;
    uint32_t http_port1_enable = 0;
    uint32_t http_port2 = 0;
    uint32_t http_port2_enable = 0;
    uint32_t https_enable = 0;
    uint32_t https_port1 = 0;
    uint32_t https_port1_enable = 0;
    uint32_t https_port2 = 0;
    uint32_t https_port2_enable = 0;
    uint32_t rtsp_port1 = 0;
    uint32_t rtsp_port1_enable = 0;
    uint32_t rtsp_port2 = 0;
    uint32_t rtsp_port2_enable = 0;
    uint32_t rtmp_port = 0;
    uint32_t rtmp_port_enable = 0;
    uint32_t wdt_enable = 0;
    uint32_t sadp_port = 0;
    uint32_t sadp_enable = 0;
    uint32_t onvif_port = 0;
    uint32_t onvif_virtual_address_enable = 0;
    virtual_addr_par virtual_addr[4];
    safe_text https_private_pass;
    uint32_t socks5_proxy_enable = 0;
    safe_text socks5_proxy_host;
    uint32_t socks5_proxy_port = 0;
    safe_text socks5_proxy_user;
    safe_text socks5_proxy_pass;
    uint32_t ts_over_rtsp = 0;
    uint32_t rtp_multicast = 0;
    uint32_t rtp_h264_packet_mode = 0;
    uint32_t udp_ttl = 0;
    uint32_t udp_sock_buf_size = 0;
    uint32_t rtsp_udp_sock_buf_size = 0;
    uint32_t audio_only = 0;
    uint32_t video_only = 0;
    uint32_t enc_pps_used = 0;
    uint32_t av_sync_strategy = 0;
    uint32_t no_sig_pic_always = 0;
    uint32_t edid_index = 0;
    uint32_t edid_index_x[3] = {};  // keys "edid_index1".."edid_index3"
    uint32_t log2file = 0;
    uint32_t trtc_log_level = 0;
    uint32_t alirtc_log_level = 0;
    uint32_t loki_enable = 0;
    safe_text loki_server_addr;
    uint32_t loki_server_port = 0;
    uint32_t mtu_size = 0;
    uint32_t eth_speed = 0;
    uint32_t net_check = 0;
    uint32_t noaudio_reboot = 0;
    uint32_t novideo_reboot = 0;
    uint32_t kick_all = 0;
    uint32_t color_gamut = 0;
    uint32_t sdr_hdr = 0;
    uint32_t pc_tv = 0;
    uint32_t ite_audio_tick_max = 0;
    uint32_t hdmi_output_enable = 0;
    uint32_t analog_audio_output_enable = 0;
    int32_t pic_still_restart_stream = 0;
    int32_t vga_auto_adjust_at_startup = 0;
    safe_text http_index_hls_uri;
    uint32_t vi_pixel_format = 0;
    int32_t vo_intf_sync = 0;
    uint32_t no_sig_type = 0;
    uint32_t no_sig_color1 = 0;
    uint32_t no_sig_color2 = 0;
    uint32_t debug_off_stream = 0;
    uint32_t simplified_mode = 0;
    uint32_t b_frame_mode = 0;
    uint32_t no_video_restart_stream = 0;
    uint32_t deinterlacing_algorithm = 0;
    uint32_t field_to_frame = 0;
    uint32_t hls_splitter_time = 0;
    uint32_t hls_buffer_number = 0;
    uint32_t ts_muxer = 0;
    uint32_t ts_once = 0;
    uint32_t strong_cbr_mux_max_delay_us = 0;
    uint32_t strong_cbr_mux_max_interleave_delta_us = 0;
    uint32_t strong_cbr_cpb_size_90k = 0;
    uint32_t vmix_compatible = 0;
    uint32_t sap_enable = 0;
    uint32_t sar_present = 0;
    uint32_t sar_width = 0;
    uint32_t sar_height = 0;
    uint32_t auto_super_frame_reencode = 0;
    uint32_t slice_split_enable = 0;
    uint32_t slice_split_size = 0;
    uint32_t slice_split_number = 0;
    uint32_t file_record_type = 0;
    atomic_u32 record[4] = {};
    atomic_u32 recording[4] = {};
    atomic_u32 scheduled_recording[4] = {};
    atomic_u32 record_pause{0};
    uint32_t file_split_time = 0;

    // recording, schedules, access and identity
    uint32_t no_record_no_sig = 0;
    uint32_t disk_overwrite_oldest = 0;
    atomic_u32 disk_mount{0};
    atomic_u32 exist{0};
    atomic_u32 unformat{0};
    atomic_u32 full{0};
    atomic_u32 slow{0};
    uint32_t read_only_file_system = 0;
    uint32_t storage_type = 0;
    safe_text storage_remote_nfs_addr;
    safe_text storage_remote_samba_addr;
    safe_text storage_remote_samba_user;
    safe_text storage_remote_samba_pass;
    safe_text storage_local_device;
    safe_text mount_result;
    uint32_t min_qp = 0;
    uint32_t max_qp = 0;
    uint32_t i_qp = 0;
    uint32_t p_qp = 0;
    int32_t deblocking_enable = 0;
    int32_t deblocking_alpha = 0;
    int32_t deblocking_beta = 0;
    uint32_t debreath_enable = 0;
    uint32_t schedule_restart_enable = 0;
    uint32_t schedule_restart_time = 0;
    // group 0's schedule ("schedule_record_*%d") and groups 1..3
    // ("schedule_record_g%d_*%d", element g-1)
    uint32_t schedule_record_seg_enable[3] = {};
    uint32_t schedule_record_weekdays[3] = {};
    uint32_t schedule_record_start[3] = {};
    uint32_t schedule_record_end[3] = {};
    record_schedule_par schedule_record_g[3];
    uint32_t schedule_record_unified = 0;
    uint32_t net_packet_drop_threshold = 0;
    atomic_u32 net_packet_dropped{0};
    atomic_u32 net_packet_sent{0};
    atomic_u32 udp_packet_dropped{0};
    atomic_u32 udp_packet_sent{0};
    atomic_u32 udp_packet_unsent{0};
    int32_t remserial_server_mode = 0;
    uint32_t remserial_baudrate = 0;
    uint32_t remserial_tcp_port = 0;
    safe_text remserial_remote_server;
    uint32_t httpts_password_enable = 0;
    uint32_t onvif_password_enable = 0;
    safe_text onvif_location;
    uint32_t http_no_auth = 0;
    uint32_t telnetd_enable = 0;
    uint32_t sshd_enable = 0;
    uint32_t samba_enable = 0;
    uint32_t mdns_enable = 0;
    uint32_t onvif_enable = 0;
    uint32_t onvif_mode = 0;
    // Broadcast discovery may re-address the first wired port (command 102).
    uint32_t broadcast_set_ip_enable = 0;
    uint32_t ping_status_enable = 0;
    int32_t rtsp_default_stream = 0;
    safe_bytes tty_cmd[20];
    uint32_t g4_dns_order = 0;
    uint32_t route_order = 0;
    uint32_t iptables_enable = 0;
    int32_t time_zone = 0;
    int32_t time_zone_minute = 0;
    uint32_t ntp_enable = 0;
    safe_text ntp_server;
    uint32_t firmware_download = 0;
    safe_text html_username;
    safe_text html_password;
    safe_text hostname;
    safe_text nat_addr;
    safe_text dev_type;
    safe_text language;
    safe_text udp_private_prefix;
    uint32_t udp_private_package_size = 0;
    int32_t audio_cache = 0;
    uint32_t user1 = 0;
    uint32_t user2 = 0;
    safe_text user3;
    safe_text user4;
    int32_t ite_csc_in_color_mode = 0;
    int32_t ite_csc_enable = 0;
    int32_t ite_csc_y_offset = 0;
    int32_t ite_csc_y_scale = 0;
    int32_t gsv2011_brightness = 0;
    int32_t gsv2011_contrast = 0;
    safe_text web_port_name[4];
};

// ---------------------------------------------------------------- groups

// Capture and audio settings of one group (the argument of StartVi/StopVi).
struct vi_par {
    atomic_u32 vi_cap_x{0};
    atomic_u32 vi_cap_y{0};
    atomic_u32 vi_cap_width{0};
    atomic_u32 vi_cap_height{0};
    atomic_u32 vi_cap_framerate{0};
    atomic_u32 vi_cap_interlaced{0};
    atomic_u32 vi_half_height{0};
    atomic_u32 vi_no_signal{0};
    atomic_u32 vi_monochrome{0};
    atomic_u32 vi_rotate{0};
    atomic_u32 vi_flip_mirror{0};
    atomic_u32 vi_crop_enable{0};
    atomic_u32 vi_crop_x{0};
    atomic_u32 vi_crop_y{0};
    atomic_u32 vi_crop_width{0};
    atomic_u32 vi_crop_height{0};
    atomic_u32 vi_4k_downscaled{0};
    atomic_u32 ai_samplerate{0};
    uint32_t aenc_samplerate = 0;
    uint32_t aenc_samplerate_same_as_input = 0;
    uint32_t aenc_codec = 0;
    uint32_t aenc_bitrate = 0;
    uint32_t aenc_input = 0;
    int32_t analog_vol = 0;
    int32_t digital_vol_db = 0;
    uint32_t rtsp_g711 = 0;
    uint32_t rtsp_g711_8k = 0;
    uint32_t rtsp_g711_mu = 0;
    uint32_t audio_left_right = 0;
    uint32_t pte_g711 = 0;
    int32_t denoise_enable = 0;
    int32_t denoise_db = 0;
    int32_t agc_enable = 0;
    int32_t agc_dbfs = 0;
    uint32_t flv_audio_needed = 0;
};

// Encoder settings at the head of each stream (the argument of StartVenc).
struct venc_par {
    atomic_u32 venc_enable{0};
    atomic_u32 venc_no_use{0};
    atomic_u32 venc_codec{0};
    atomic_u32 venc_gop{0};
    atomic_u32 venc_num_b_frames{0};
    atomic_u32 venc_width_height_same_as_input{0};
    atomic_u32 venc_width{0};
    atomic_u32 venc_height{0};
    atomic_u32 venc_framerate{0};
    atomic_u32 venc_prefer_width{0};
    atomic_u32 venc_prefer_height{0};
    atomic_u32 venc_prefer_framerate{0};
    atomic_u32 venc_profile{0};
    atomic_u32 venc_rc_mode{0};
    atomic_u32 venc_bitrate{0};
    atomic_u32 venc_cbr_stable{0};
    atomic_u32 venc_ts_muxrate{0};
    atomic_u32 venc_max_qp{0};
    atomic_u32 venc_min_qp{0};
    atomic_u32 venc_mjpeg_qfactor{0};
    uint32_t venc_level = 0;
    uint32_t venc_fourcc = 0;
    uint32_t venc_scene_change_keyframe = 0;
    double venc_scene_change_diff_threshold = 0;
    double venc_scene_change_block_ratio_threshold = 0;
    uint32_t venc_clk_ratio = 0;
    uint32_t venc_crop_enable = 0;
    uint32_t venc_crop_x = 0;
    uint32_t venc_crop_y = 0;
    uint32_t venc_crop_width = 0;
    uint32_t venc_crop_height = 0;
    uint32_t venc_csc_enable = 0;
    uint32_t venc_csc_brightness = 0;
    uint32_t venc_csc_contrast = 0;
    uint32_t venc_csc_red_gain = 0;
    uint32_t venc_csc_green_gain = 0;
    uint32_t venc_csc_blue_gain = 0;
    uint32_t venc_hdr_mode = 0;
    uint32_t venc_transfer_characteristics = 0;
    uint32_t venc_display_primaries_x0 = 0;
    uint32_t venc_display_primaries_x1 = 0;
    uint32_t venc_display_primaries_x2 = 0;
    uint32_t venc_display_primaries_y0 = 0;
    uint32_t venc_display_primaries_y1 = 0;
    uint32_t venc_display_primaries_y2 = 0;
    uint32_t venc_white_point_x = 0;
    uint32_t venc_white_point_y = 0;
    uint32_t venc_max_display_mastering_luminance = 0;
    uint32_t venc_min_display_mastering_luminance = 0;
    uint32_t venc_max_content_light_level = 0;
    uint32_t venc_max_pic_average_light_level = 0;
    uint32_t venc_ts_transport_stream_id = 0;
    uint32_t venc_ts_original_network_id = 0;
    uint32_t venc_ts_pmt_start_pid = 0;
    uint32_t venc_ts_start_pid = 0;
    uint32_t venc_ts_tables_version = 0;
    uint32_t venc_ts_rc_mode = 0;
    uint32_t venc_ts_tdt_enable = 0;
    uint32_t venc_ts_service_id = 0;
    uint32_t venc_ts_system_b = 0;
    uint32_t venc_ts_pcr_period = 0;
    safe_text venc_ts_service_name;
    safe_text venc_ts_service_provider;
};

// One overlay entry (OSD type 0 text, 1 logo, 10 scrolling text, 11 clock,
// 12 audio status, 13 volume meter, 20 mosaic).
struct osd_par {
    int32_t enable = 0;
    int32_t type = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t alpha = 0;
    int32_t font_size = 0;
    uint32_t color = 0;
    uint32_t bcolor = 0;
    safe_text txt;
    safe_text bmp;
    safe_text time_format;
    safe_text weekday_language;
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t meter_w = 0;
    uint32_t meter_h = 0;
    uint32_t blk_size = 0;
    uint32_t scale = 0;
};

// Every destination of one stream.
struct output_par {
    uint32_t http_ts_enable = 0;
    safe_text http_ts_uri;
    uint32_t ts_video_pid = 0;
    uint32_t ts_audio_pid = 0;
    uint32_t ts_audio_track_count = 0;
    // element t-1 holds track t (keys indexed 1..4)
    uint32_t ts_audio_track_source[4] = {};
    uint32_t ts_audio_track_pid[4] = {};
    safe_text ts_audio_track_lang[4];
    uint32_t http_jpg_enable = 0;
    safe_text http_jpg_uri;
    uint32_t http_mjpg_enable = 0;
    safe_text http_mjpg_uri;
    uint32_t http_hls_enable = 0;
    safe_text http_hls_uri;
    uint32_t http_flv_enable = 0;
    safe_text http_flv_uri;
    uint32_t http_private_enable = 0;
    safe_text http_private_uri;
    uint32_t rtsp_enable = 0;
    safe_text rtsp_uri;
    safe_text rtsp_multicast_ip;
    uint32_t rtsp_multicast_port = 0;
    uint32_t rtmp_enable = 0;
    safe_text rtmp_uri;
    uint32_t rtmp_mode = 0;
    uint32_t rtmp_publish_enable[3] = {};  // keys "rtmp_publish_enable_%d"
    safe_text rtmp_publish_uri[3];         // keys "rtmp_publish_uri_%d"
    uint32_t multicast_enable = 0;
    safe_text multicast_ip;
    uint32_t multicast_port = 0;
    uint32_t unicast_enable = 0;
    safe_text unicast_ip;
    uint32_t unicast_port = 0;
    uint32_t nvi_enable = 0;
    safe_text nvi_alias;
    uint32_t srt_enable = 0;
    safe_text srt_listener_uri;
    uint32_t srt_port = 0;
    safe_text srt_streamid;
    uint32_t srt_publish_enable = 0;
    safe_text srt_publish_uri;
    uint32_t hls_publish_enable = 0;
    safe_text hls_publish_uri;
    safe_text sap_name;
    uint32_t http_hls_fmp4_enable = 0;
    safe_text http_hls_fmp4_uri;
    uint32_t http_fmp4_enable = 0;
    safe_text http_fmp4_uri;
    uint32_t trtc_publish_enable = 0;
    uint32_t trtc_publish_app_id = 0;
    uint32_t trtc_publish_room_id_type = 0;
    safe_text trtc_publish_room_id;
    safe_text trtc_publish_room_password;
    safe_text trtc_publish_user_id;
    safe_text trtc_publish_user_sig;
    uint32_t alirtc_publish_enable = 0;
    safe_text alirtc_publish_appid;
    safe_text alirtc_publish_appkey;
    safe_text alirtc_publish_token;
    safe_text alirtc_publish_region;
    safe_text alirtc_publish_room_id;
    safe_text alirtc_publish_user_id;
    safe_text alirtc_publish_user_name;
    uint32_t agora_publish_enable = 0;
    safe_text agora_publish_user_id;
    safe_text agora_publish_app_id;
    safe_text agora_publish_channel_id;
    safe_text agora_publish_token;
    safe_text agora_publish_status;
    uint32_t icecast_publish_enable = 0;
    safe_text icecast_publish_uri;
    uint32_t shoutcast_publish_enable = 0;
    safe_text shoutcast_publish_uri;
    uint32_t whip_publish_enable = 0;
    safe_text whip_publish_server;
    safe_text whip_publish_token;
    uint32_t webrtc_p2p_http_enable = 0;
    uint32_t webrtc_p2p_http_max_clients = 0;
    uint32_t webrtc_p2p_ws_enable = 0;
    safe_text webrtc_p2p_ws_url;
    safe_text webrtc_p2p_ws_uuid;
    safe_text webrtc_p2p_ws_auth_token;
    uint32_t webrtc_p2p_ws_max_viewers = 0;
};

// One encoded stream: encoder, four overlays, outputs. The encoder and output
// fields are reached directly (g_group[g].stream[s].venc_codec); the stream
// converts to venc_par& / output_par& where a function takes those.
struct stream_par : venc_par, output_par {
    osd_par osd[4];
};

// One input group: run-time flags, capture and audio settings (vi_par, so
// g_group[g].vi_cap_width), GB28181 registration, four streams.
struct group_par : vi_par {
    group_par() = default;
    atomic_u32 vi_input_exist{0};
    atomic_u32 hdmi_audio_exist{0};
    uint32_t gb28181_enable = 0;
    int32_t gb28181_local_port = 0;
    safe_text gb28181_server_id;
    safe_text gb28181_server_addr;
    int32_t gb28181_server_port = 0;
    safe_text gb28181_user_id;
    safe_text gb28181_user_pwd;
    int32_t gb28181_alive_time = 0;
    int32_t gb28181_heartbeat_time = 0;
    int32_t gb28181_stream_id = 0;
    safe_text gb28181_video_session;
    stream_par stream[4];
};

extern sys_par g_sys;
extern group_par g_group[4];

// ---------------------------------------------------------------- store

void load_config();
void default_config();
void read_config(const std::string& path);
void save_config();
// Factory reset: the factory copy of box.ini in the runtime directory replaces
// the configuration in one step, mode 0600 (box.ini is removed when there is
// no copy), and the uploaded logos go. The caller reboots.
void restore_factory_config();
// The whole box.ini text as save_config builds it, without the "mac0:" line.
std::string config_text();

// Normalises every setting in place (see config_check.cpp).
void check_config();
unsigned normalize_ac3_bitrate(unsigned rate);
unsigned normalize_ac3_samplerate(unsigned rate);
// A capture format of group g (0..3) as check_config stores it: 0 x 0 is
// 1920 x 1080, at most 3840 x 2160 (1920 x 1080 for groups 2 and 3), a rate
// of 0 or above 200 is 60. Input monitors compare a report so normalised.
void normalize_capture_format(int group, uint32_t& width, uint32_t& height, uint32_t& rate);
// An RTMP play path in normal form: a leading "/", runs of "/" collapsed, a
// single segment under "/live" ("abc", "/abc" and "//live//abc" all give
// "/live/abc"); the empty text stays empty.
std::string normalize_rtmp_path(std::string uri);

// Small helpers of the configuration module.
std::string default_mac();
std::string onvif_location_scope();
bool should_force_audio_enable(int group);
// A copy of group g's (0..3) record schedule: group 0's lives in its own
// keys, groups 1..3 in schedule_record_g[g - 1].
record_schedule_par record_schedule_of(int group);

// The lines of one configuration file while it is read.
class read_ini {
public:
    explicit read_ini(std::vector<std::string> lines);
    // True when a line with the key exists (whether or not its value was
    // taken). Empty or unreadable numbers leave the field unchanged; an empty
    // text value stores the empty text.
    template <typename T>
    bool find_value(const std::string& key, T& field) const {
        const std::string* v = find_line(key);
        if (v) convert(*v, field);
        return v != nullptr;
    }
    template <typename T>
    bool find_value(const std::string& key, int i, T& field) const {
        return find_value(format_key(key, i), field);
    }
    template <typename T>
    bool find_value(const std::string& key, int i, int j, T& field) const {
        return find_value(format_key(key, i, j), field);
    }
    // The value after "key:" of the first matching line, or null.
    const std::string* find_line(const std::string& key) const;
    // `fmt` is one of the program's own key formats, never outside text.
    static std::string format_key(const std::string& fmt, int i = 0, int j = 0, int k = 0);

    static bool convert(const std::string& v, uint32_t& out);
    static bool convert(const std::string& v, int32_t& out);
    static bool convert(const std::string& v, atomic_u32& out);
    static bool convert(const std::string& v, safe_text& out);
    static bool convert(const std::string& v, std::string& out);
    static bool convert(const std::string& v, safe_bytes& out);

private:
    std::vector<std::string> lines_;
    // value of the first setting line of every key (a key holds no colon, so
    // "line starts with key:" is "text before the first colon is key")
    std::unordered_map<std::string, std::string> first_;
};

// Appends "key:value\n"; the key is formatted with up to three indices.
void print_value(std::stringstream& out, const std::string& key, uint32_t value);
void print_value(std::stringstream& out, const std::string& key, int32_t value);
void print_value(std::stringstream& out, const std::string& key, const atomic_u32& value);
void print_value(std::stringstream& out, const std::string& key, const safe_text& value);
void print_value(std::stringstream& out, const std::string& key, const std::string& value);
template <typename T>
void print_value(std::stringstream& out, const std::string& key, int i, const T& value) {
    print_value(out, read_ini::format_key(key, i), value);
}
template <typename T>
void print_value(std::stringstream& out, const std::string& key, int i, int j, const T& value) {
    print_value(out, read_ini::format_key(key, i, j), value);
}
template <typename T>
void print_value(std::stringstream& out, const std::string& key, int i, int j, int k, const T& value) {
    print_value(out, read_ini::format_key(key, i, j, k), value);
}

// ---------------------------------------------------------------- registry
// One table of every stored key serves defaults, reading, writing, the
// settings XML and the write pages' arguments.

// A typed reference to one stored field.
struct config_field {
    char type = 0;  // 'U' unsigned, 'I' signed, 'A' atomic unsigned, 'T' text, 'B' byte list
    void* ptr = nullptr;
    explicit operator bool() const { return ptr != nullptr; }
};
config_field field_ref(uint32_t& f);
config_field field_ref(int32_t& f);
config_field field_ref(atomic_u32& f);
config_field field_ref(safe_text& f);
config_field field_ref(safe_bytes& f);

// The field of a formatted key ("http_port1", "g0_s1_rtsp_uri",
// "g2_s0_osd3_txt"); an empty reference for keys no table lists.
config_field find_config_field(const std::string& key);
// Per-group, per-stream and per-overlay names without their prefixes.
config_field find_group_field(const std::string& name, int group);
config_field find_stream_field(const std::string& name, int group, int stream);
config_field find_osd_field(const std::string& name, int group, int stream, int osd);

// The field's value in its box.ini text form.
std::string config_field_text(const config_field& f);
// Stores `value` (a write page's argument) with the box.ini reading rules;
// false (field unchanged) when a number does not convert or the text holds a
// control character (CR, LF, ...).
bool config_field_set(const config_field& f, const std::string& value);

// Every stored key in save order: callback(formatted key, field).
void for_each_config_key_fn(void (*fn)(void* ctx, const std::string& key, const config_field& f), void* ctx);
template <typename F>
void for_each_config_key(F&& fn) {
    for_each_config_key_fn(
        [](void* ctx, const std::string& key, const config_field& f) { (*static_cast<F*>(ctx))(key, f); },
        &fn);
}
