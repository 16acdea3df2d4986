/*
 * Writes the device's current state as a run of XML elements, and separately brings the stored
 * route order in line with the network interfaces that can be used. status2xml writes the general
 * values, then calls one helper per section, ending with four audio and four video groups of four
 * streams each. Helpers append to the same stream, so their call order is the order of the
 * document, and no root element is written here. Values are read from the global settings and the
 * query functions one after another, so the result is not a snapshot of a single moment.
 */
#include "status_xml.h"

#include <cstring>

#include "audio_stats.h"
#include "box.h"
#include "check_route.h"
#include "config.h"
#include "config_xml.h"
#include "current_dir.h"
#include "disk.h"
#include "diskfiles.h"
#include "front_panel.h"
#include "g4_manager.h"
#include "muxer_manager.h"
#include "network_utils.h"
#include "ping_status.h"
#include "route_manager.h"
#include "run_timer.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_venc.h"
#include "system_util.h"
#include "timer_monitor.h"
#include "webrtc_p2p_ws_muxer.h"
#include "webrtc_whip_muxer.h"
#include "wifi_status.h"
#include "xml_writer.h"

namespace {

// compare limits itself to the characters present, so a text shorter than the prefix is simply
// unequal.
bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Configured push targets as the settings pages show them: the URL's secrets
// are masked.
std::string shown_url(const safe_text& url) { return mask_url_secrets(url.get()); }

void disk_xml(std::ostream& out, const std::string& ip) {
    out << "<disk>\r\n";
    xml_value(out, "storage_type", g_sys.storage_type);
    xml_value(out, "remote_nfs_addr", g_sys.storage_remote_nfs_addr.get());
    xml_value(out, "remote_samba_addr", g_sys.storage_remote_samba_addr.get());
    xml_value(out, "storage_local_device", g_sys.storage_local_device.get());
    xml_value(out, "exist", g_sys.exist);
    xml_value(out, "unformat", g_sys.unformat);
    xml_value(out, "disk_mount", g_sys.disk_mount);
    xml_value(out, "full", g_sys.full);
    xml_value(out, "slow", g_sys.slow);
    xml_value(out, "totalspace", disk_totalspace());
    xml_value(out, "freespace", disk_freespace());
    xml_value(out, "record", (unsigned)is_any_file_record_requested());
    xml_value(out, "recording", (unsigned)is_any_file_recording());
    xml_value(out, "record_pause", g_sys.record_pause);
    xml_value(out, "samba_server", "\\\\" + ip + "\\encoder\\");
    out << "</disk>\r\n";
}

// Reports the first LAN interface only. The lease values come from small text files whose names
// begin with the interface name, for example eth0_dhcp_ip, and are left out altogether while DHCP
// is off.
void lan_dhcp_xml(std::ostream& out) {
    const lan_par& lan = g_sys.lan[0];
    out << "<lan_dhcp>\r\n";
    xml_value(out, "enable", lan.dhcp_enable);
    if (lan.dhcp_enable) {
        std::string name = lan.ifname.get();
        if (name.empty()) name = "eth0";
        // The name is appended to tmp_dir() as it is, with no separator added here.
        std::string lease = tmp_dir() + name;
        xml_value(out, "ip", file2string(lease + "_dhcp_ip"));
        xml_value(out, "mask", file2string(lease + "_dhcp_mask"));
        xml_value(out, "route", file2string(lease + "_dhcp_route"));
    }
    out << "</lan_dhcp>\r\n";
}

// The element is missing altogether while the feature is off. Empty slots are skipped but the
// others keep their index: with slots 0 and 2 filled, the ids are 0 and 2.
void virtual_ip_xml(std::ostream& out) {
    if (g_sys.onvif_virtual_address_enable == 0) return;
    out << "<virtual_ip>\r\n";
    for (int n = 0; n < 4; ++n) {
        std::string ip = g_sys.virtual_addr[n].ip.get();
        if (ip.empty()) continue;
        out << "<lan id=\"" << n << "\">\r\n";
        xml_value(out, "ip", ip);
        xml_value(out, "mac", g_sys.virtual_addr[n].mac.get());
        out << "</lan>\r\n";
    }
    out << "</virtual_ip>\r\n";
}

void g4_xml(std::ostream& out) {
    out << "<g4>\r\n";
    xml_value(out, "dev_exist", g_sys.g4_dev_exist);
    // Without a modem only dev_exist is written, and none of the modem queries is made.
    if (g_sys.g4_dev_exist) {
        std::string mode;
        // Starting from 0 means that a figure a query leaves unset is reported as 0 and not as a
        // random value.
        uint32_t strength = 0, status = 0, online = 0, cme = 0, in_kib = 0, out_kib = 0;
        g4_status(mode, strength, status, online, cme);
        std::string imei = g4_imei();
        g4_flux(g_sys.g4_ifname.get(), in_kib, out_kib);
        std::string ip = g4_ip(), gw = g4_gw();
        xml_value(out, "enable", g_sys.g4_enable);
        xml_value(out, "module", get_4g_module_name());
        xml_value(out, "imei", imei);
        xml_value(out, "mode", mode);
        xml_value(out, "strength", strength);
        xml_value(out, "status", status);
        xml_value(out, "cme_err", cme);
        xml_value(out, "online_time", online);
        xml_value(out, "in_kbyte", in_kib);
        xml_value(out, "out_kbyte", out_kib);
        xml_value(out, "gateway", gw);
        xml_value(out, "ip", ip);
        xml_value(out, "provider", g_g4_service_provider.get());
        xml_value(out, "gps", get_4g_gps());
    }
    out << "</g4>\r\n";
}

void wifi_status_xml(std::ostream& out) {
    out << "<wifi>\r\n";
    xml_value(out, "dev_exist", g_sys.wifi_dev_exist);
    if (g_sys.wifi_dev_exist) {
        xml_value(out, "enable", g_sys.wifi_enable);
        xml_value(out, "mac", g_sys.wifi_mac.get());
        xml_value(out, "ap_mode", g_sys.wifi_ap_mode);
        // As an access point the device reports its own configured settings; as a client it asks
        // wifi_status for the current connection. The two branches therefore write different
        // elements, with ssid and ip in both.
        if (g_sys.wifi_ap_mode) {
            xml_value(out, "hw_mode", g_sys.wifi_hostap_hw_mode.get());
            xml_value(out, "ssid", g_sys.wifi_hostap_essid.get());
            xml_value(out, "ip", g_sys.wifi_ap_mode_ip.get());
        } else {
            std::string state, ssid, ip, freq, level;
            wifi_status(state, ssid, ip, freq, level);
            xml_value(out, "state", state);
            xml_value(out, "ssid", ssid);
            xml_value(out, "ip", ip);
            xml_value(out, "freq", freq);
            xml_value(out, "level", level);
        }
    }
    out << "</wifi>\r\n";
}

void ai_xml(std::ostream& out, int g) {
    // Zeroed first, so the figures read 0 if the call fills nothing in. All volume and clipping
    // values below come from this one call and belong together.
    audio_stats_result a = {};
    audio_stats_get_group(g, a);
    out << "<ai id='" << g << "'>\r\n";
    xml_value(out, "samplerate", g_group[g].ai_samplerate);
    // Follows the state of the audio indicator and not the statistics fetched above.
    xml_value(out, "audio_ok", (unsigned)is_audio_led_on(g));
    xml_value(out, "volume_peak", a.volume_peak);
    xml_value(out, "volume_peak_percent", a.volume_peak_percent);
    xml_value(out, "volume_rms", a.volume_rms);
    xml_value(out, "volume_percent", a.volume_percent);
    xml_value(out, "volume_mean_abs", a.volume_mean_abs);
    xml_value(out, "silent", a.silent);
    xml_value(out, "silent_ms", a.silent_ms);
    xml_value(out, "overload", a.overload);
    xml_value(out, "clip_count", a.clip_count);
    xml_value(out, "clip_ratio_permille", a.clip_ratio_permille);
    xml_value(out, "stats_sample_count", a.stats_sample_count);
    xml_value(out, "stats_age_ms", a.stats_age_ms);
    out << "</ai>\r\n";
}

// Scheme, host and port of the served URLs, for a client that reached
// `host`; the ports are left out where they are the scheme's own.
struct stream_bases {
    // A stream's URI is appended directly to one of these bases, with no separator put between
    // them.
    std::string host, http, rtsp, rtmp;
};

// The values are listed in the order of the members. All four are strings, so reordering the
// struct without this list would swap URLs without a compiler error.
stream_bases bases_for(const std::string& host) {
    return {host, url_base("http", host, web_http_port(), 80), url_base("rtsp", host, rtsp_url_port(), 554),
            url_base("rtmp", host, (int)g_sys.rtmp_port, 1935)};
}

// Writes the contents of one venc element; vi_xml writes the tags around it. Outputs that are
// switched off leave their elements out, so a client has to treat a missing URL as "off". Push
// targets and the SRT addresses go through mask_url_secrets, while URLs served by the device are
// built from the bases.
void stream_xml(std::ostream& out, int g, int s, unsigned measured_rate, const stream_bases& at) {
    const stream_par& st = g_group[g].stream[s];
    // The status functions count streams through all groups: group 2, stream 3 is 2 * 4 + 3 = 11.
    const int c = g * 4 + s;

    // Zeroed first, so a query that fills nothing in shows empty queues.
    venc_status_detail v = {};
    VencQueryStatus(g, s, v);
    xml_value(out, "left_pics", v.left_pics);
    xml_value(out, "left_stream_bytes", v.left_stream_bytes);
    xml_value(out, "left_stream_frames", v.left_stream_frames);
    xml_value(out, "packs", v.cur_packs);
    xml_value(out, "enable", st.venc_enable);
    xml_value(out, "no_use", st.venc_no_use);
    xml_value(out, "codec", st.venc_codec);
    xml_value(out, "width", st.venc_width);
    xml_value(out, "height", st.venc_height);
    xml_value(out, "framerate", stream_status_framerate(measured_rate, st.venc_framerate.load()));
    // A transport stream mux rate, when set, is reported in place of the encoder's bit rate; 0
    // means that none is set.
    xml_value(out, "bitrate", st.venc_ts_muxrate.load() != 0 ? st.venc_ts_muxrate.load() : st.venc_bitrate.load());

    if (st.http_ts_enable) xml_value(out, "ts_url0", at.http + st.http_ts_uri.get());
    if (st.http_jpg_enable) xml_value(out, "jpg_url0", at.http + st.http_jpg_uri.get());
    if (st.http_mjpg_enable) xml_value(out, "mjpg_url0", at.http + st.http_mjpg_uri.get());
    if (st.http_hls_enable) xml_value(out, "hls_url0", at.http + st.http_hls_uri.get());
    if (st.http_flv_enable) xml_value(out, "flv_url0", at.http + st.http_flv_uri.get());
    if (st.rtsp_enable) xml_value(out, "rtsp_url0", at.rtsp + st.rtsp_uri.get());
    // The stream's own switch is not enough: the device's RTMP port must also be enabled and not
    // 0, or the URL would lead nowhere.
    if (st.rtmp_enable && g_sys.rtmp_port_enable && g_sys.rtmp_port != 0)
        xml_value(out, "rtmp_url0", at.rtmp + st.rtmp_uri.get());
    // The element name carries the target's index, so with targets 0 and 2 enabled the names end
    // in _0 and _2, and nothing is written for 1.
    for (int t = 0; t < 3; ++t) {
        if (!st.rtmp_publish_enable[t]) continue;
        xml_value(out, xml_name("rtmp_publish_url_%d", t), shown_url(st.rtmp_publish_uri[t]));
        xml_value(out, xml_name("rtmp_status_%d", t), get_rtmp_status(c, t));
    }
    if (st.icecast_publish_enable) {
        xml_value(out, "icecast_publish_uri", shown_url(st.icecast_publish_uri));
        xml_value(out, "icecast_status", get_icecast_status(c));
    }
    if (st.multicast_enable) {
        // 0 selects plain UDP and 1 RTP; any other value takes the configured private prefix as
        // the scheme.
        std::string scheme = g_sys.rtp_multicast == 0   ? "udp://@"
                             : g_sys.rtp_multicast == 1 ? "rtp://@"
                                                        : g_sys.udp_private_prefix.get() + "://@";
        xml_value(out, "multicast_url0", scheme + st.multicast_ip.get() + ":" + std::to_string(st.multicast_port));
    }
    // Shown from the configured text and not from the bases, masked because an SRT URL can carry a
    // pass phrase.
    if (st.srt_enable) xml_value(out, "srt_url0", shown_url(st.srt_listener_uri));
    if (st.srt_publish_enable) {
        xml_value(out, "srt_publish_url0", shown_url(st.srt_publish_uri));
        xml_value(out, "srt_publish_status", get_srt_status(c));
    }
    if (st.hls_publish_enable) {
        xml_value(out, "hls_publish_url0", shown_url(st.hls_publish_uri));
        xml_value(out, "hls_publish_status", get_hls_publish_status(c));
    }
    if (st.http_hls_fmp4_enable) xml_value(out, "hls_fmp4_url0", at.http + st.http_hls_fmp4_uri.get());
    if (st.http_fmp4_enable) xml_value(out, "fmp4_url0", at.http + st.http_fmp4_uri.get());
    // Uses the bare host, since this scheme has no base with a port.
    if (st.nvi_enable) xml_value(out, "nvi_url0", "nvi://" + at.host + "/" + st.nvi_alias.get());
    if (st.shoutcast_publish_enable) {
        xml_value(out, "shoutcast_publish_uri", shown_url(st.shoutcast_publish_uri));
        xml_value(out, "shoutcast_status", get_shoutcast_status(c));
    }
    if (st.whip_publish_enable) {
        xml_value(out, "whip_publish_server", shown_url(st.whip_publish_server));
        xml_value(out, "whip_publish_status", get_whip_status(c));
    }
    if (st.webrtc_p2p_ws_enable) {
        // The viewer address is derived first and masked as a whole afterwards, so the mask also
        // covers what came from the signalling URL.
        xml_value(out, "webrtc_p2p_url",
                  mask_url_secrets(p2p_viewer_url(st.webrtc_p2p_ws_url.get(), st.webrtc_p2p_ws_uuid.get())));
        xml_value(out, "webrtc_p2p_ws_status", get_p2p_ws_status(c));
        // There may be no muxer although the output is enabled; the viewer count is then left out
        // and not shown as 0.
        if (webrtc_p2p_ws_muxer* m = get_p2p_ws_muxer(c)) xml_value(out, "webrtc_p2p_ws_viewers", m->viewer_count());
    }
}

// Queries the input once and hands its frame rate on to the four streams, so all of them are
// judged against the same measurement.
void vi_xml(std::ostream& out, int g, const stream_bases& at) {
    const group_par& grp = g_group[g];
    vi_status_detail d = {};
    ViQueryDetail(g, d);
    // Without an input signal the rate and the interrupt counts are forced to 0, whatever the
    // query returned; width and height are kept. The streams then get a measured rate of 0, for
    // which stream_status_framerate falls back to the encoder's setting.
    if (grp.vi_input_exist.load() == 0) d.frame_rate = d.int_cnt = d.lost_int_cnt = 0;
    out << "<vi id='" << g << "'>\r\n";
    xml_value(out, "framerate", d.frame_rate);
    xml_value(out, "int_cnt", d.int_cnt);
    xml_value(out, "lost_int", d.lost_int_cnt);
    xml_value(out, "width", d.width);
    xml_value(out, "height", d.height);
    xml_value(out, "interlaced", grp.vi_cap_interlaced);
    xml_value(out, "record", g_sys.record[g]);
    xml_value(out, "recording", g_sys.recording[g]);
    xml_value(out, "video_ok", (unsigned)is_video_led_on(g));
    if (grp.gb28181_enable) {
        std::string version;
        // Must run before the version is written, because the same call fills in the version text
        // and returns the state.
        int state = get_gb_status(g, version);
        xml_value(out, "gb28181_version", version);
        xml_value(out, "gb28181_publish_status", state);
    }
    for (int s = 0; s < 4; ++s) {
        out << "<venc id='" << s << "'>\r\n";
        stream_xml(out, g, s, d.frame_rate, at);
        out << "</venc>\r\n";
    }
    out << "</vi>\r\n";
}

} // namespace

// The encoder cannot deliver more frames than arrive, so a plausible lower input rate wins:
// measured 25 with encoder 30 gives 25. Measured 60 with encoder 30 gives 30, and a measurement
// outside 11 to 75, such as 0 or 5, is ignored and also gives 30.
unsigned stream_status_framerate(unsigned measured, unsigned encoder) {
    return measured >= 11 && measured <= 75 && measured < encoder ? measured : encoder;
}

std::string p2p_viewer_url(const std::string& signalling_url, const std::string& uuid) {
    std::string rest = signalling_url;
    if (starts_with(rest, "ws://"))
        rest = rest.substr(5);
    else if (starts_with(rest, "wss://"))
        rest = rest.substr(6);
    return "https://" + rest + "/live/" + uuid;
}

// Takes the address by which the client reached the device, so the stream URLs are built for that
// client; the Samba path in the disk section uses get_ip() instead.
void status2xml(std::stringstream& out, const std::string& local_address) {
    xml_value(out, "version", box_version);
    xml_value(out, "runtime", runtime());
    xml_value(out, "systime", local_time());
    // Both macros are fixed when this source is compiled, so rebuilding only other sources leaves
    // the reported time as it was.
    xml_value(out, "buildtime", __DATE__ " " __TIME__);
    xml_value(out, "deviceid", g_sys.deviceid);
    xml_value(out, "simplified_mode", g_sys.simplified_mode);

    platform_info_detail info;
    GetPlatformInfo(info);
    // A null model or a negative input number leaves the element out; 0 is a valid number and is
    // written.
    if (info.model) xml_value(out, "cpuinfo", info.model);
    if (info.vga_input >= 0) xml_value(out, "vga_input", info.vga_input);
    if (info.vga_output >= 0) xml_value(out, "vga_output", info.vga_output);
    if (info.sdi_input >= 0) xml_value(out, "sdi_input", info.sdi_input);
    if (info.cvbs_input >= 0) xml_value(out, "cvbs_input", info.cvbs_input);
    if (info.gsv2011_input >= 0) xml_value(out, "gsv2011_input", info.gsv2011_input);
    xml_value(out, "ndi", 0);

    xml_value(out, "cpuusage", get_cpu_usage());
    xml_value(out, "cpu_junction_temperature", GetJunctionTemperature());
    int available = 0, total = 0;
    get_memory_info(available, total);
    xml_value(out, "memoryfree", available);
    xml_value(out, "memorytotal", total);

    disk_xml(out, get_ip());

    xml_value(out, "net_status", get_ping_status());
    xml_value(out, "net_packet_sent", g_sys.net_packet_sent);
    xml_value(out, "net_packet_dropped", g_sys.net_packet_dropped);
    xml_value(out, "udp_packet_sent", g_sys.udp_packet_sent);
    xml_value(out, "udp_packet_dropped", g_sys.udp_packet_dropped);
    xml_value(out, "udp_packet_unsent", g_sys.udp_packet_unsent);

    xml_value(out, "enc_pps_used", g_sys.enc_pps_used);
    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    // Written next to enc_pps_used so that a client can compare the encoder's load with its limit.
    xml_value(out, "enc_pps_cap", (uint32_t)caps.enc_pps_cap);

    lan_dhcp_xml(out);
    virtual_ip_xml(out);

    // Repeats group 0's sample rate at the top level; the same value appears again in the ai
    // element with id 0.
    xml_value(out, "aisamplerate", g_group[0].ai_samplerate);
    xml_value(out, "aitick", get_atick(0));

    g4_xml(out);
    wifi_status_xml(out);
    for (int g = 0; g < 4; ++g) ai_xml(out, g);
    // Built once and shared by all groups, so every served URL in the document names the same
    // host.
    const stream_bases at = bases_for(reachable_address(local_address));
    for (int g = 0; g < 4; ++g) vi_xml(out, g, at);
}

// Lowers the stored order when the interface it relies on cannot be used: 2 needs the 4G modem, 1
// needs Wi-Fi as a client, and 0 is the fallback. It never raises the order, so an interface that
// comes back is not selected again here. With order 2, no modem and usable Wi-Fi the result is 1;
// without Wi-Fi as well it is 0.
void check_route_order() {
    // The store is atomic, so another thread that reads the order atomically sees either the old
    // or the new number.
    auto set = [](uint32_t v) { __atomic_store_n(&g_sys.route_order, v, __ATOMIC_SEQ_CST); };
    // An interface counts as off when its hardware is missing or when it is disabled in the
    // settings.
    bool g4_off = g_sys.g4_dev_exist == 0 || g_sys.g4_enable == 0;
    bool wifi_off = g_sys.wifi_dev_exist == 0 || g_sys.wifi_enable == 0;
    if (g4_off && g_sys.route_order == 2) {
        set(1);
        if (wifi_off) {
            set(0);
            return;
        }
    } else if (wifi_off) {
        // Here the order is not 2 or the modem is usable, so only an order of 1 depends on the
        // missing Wi-Fi; an order of 2 stays.
        if (g_sys.route_order == 1) set(0);
        return;
    }
    // As an access point Wi-Fi serves the device's own clients and offers no way out. This comes
    // last so that it also catches an order just lowered from 2 to 1 above.
    if (g_sys.wifi_ap_mode && g_sys.route_order == 1) set(0);
}
