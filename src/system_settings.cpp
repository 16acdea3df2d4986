/*
 * Turns one settings request into stored values and then into service calls. Each page argument is
 * a setting_row bound by reference to a field of g_sys or group 0; apply_rows runs a table of them
 * and returns the change flags. write_system_settings applies the general table, adds the cellular
 * and Wi-Fi tables only when that hardware is present, and turns the flags into a sys_request.
 * set_system_settings saves the configuration and then calls the services that the request names.
 * Row order matters, because several rules and steps read fields that earlier rows have just
 * stored.
 */
#include "system_settings.h"

#include <cctype>
#include <climits>
#include <vector>

#include "config.h"
#include "config_xml.h"
#include "mdns.h"
#include "osd_clock.h"
#include "port_conflicts_check.h"
#include "settings_rows.h"
#include "settings_services.h"
#include "validation.h"

namespace {

// Change flags of the page's rows.
const unsigned HOSTNAME = 1, WIFI = 2, LOGIN_REFUSED = 8;

// Written out only where a row also carries a change flag, because the flag is the argument after
// it.
const row_change RN = row_change::normalised;

// A plain function of one string, the form that text_is takes below.
bool ipv4(const std::string& text) { return is_valid_ipv4(text); }

bool ipv6(const std::string& text) { return HostValidator().isValidIPv6Hex(text); }

// Two hexadecimal digits, then five times a separator ("/", white space, ":"
// or "-") and two hexadecimal digits.
bool mac_address(const std::string& text) {
    // Twelve digits and five separators make 17 characters, so the separators fall at indexes 2,
    // 5, 8, 11 and 14, where i % 3 is 2. Each is judged alone, so a mix such as
    // "00:11-22/33:44:55" passes.
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The character tests of <cctype> need a value in unsigned char range; a plain negative
        // char would be undefined behaviour.
        const unsigned char c = text[i];
        if (i % 3 != 2) {
            if (!isxdigit(c)) return false;
        } else if (c != '/' && c != ':' && c != '-' && !isspace(c)) {
            return false;
        }
    }
    return true;
}

row_rule is_ipv4() { return text_is(ipv4); }
row_rule is_ipv6() { return text_is(ipv6); }
row_rule is_mac() { return text_is(mac_address); }

// The unsigned field's rule "values above `limit` are stored as `stored`".
row_rule above_stores(uint32_t limit, uint32_t stored) {
    // The comparison is unsigned, so a negative number counts as very large: -1 becomes 4294967295
    // and is replaced by `stored` too.
    return [limit, stored](row_value& v) {
        if (uint32_t(v.number) > limit) v.number = stored;
        return true;
    };
}

// A plain port switch: 1 sets it; any other value clears it only while the
// other port of the pair stays enabled.
row_rule clear_while(const uint32_t& other) {
    // `other` is captured by reference and read when the rule runs, not when the table is built,
    // so it must outlive the table; the fields of g_sys do. With both ports on and both sent as 0,
    // the first is cleared, then the second finds its partner off and is refused. One port
    // therefore stays reachable.
    return [&other](row_value& v) {
        if (v.number == 1) return true;
        v.number = 0;
        return __atomic_load_n(&other, __ATOMIC_SEQ_CST) != 0;
    };
}

// An HTTPS port switch: 1 sets it; any other value clears it while HTTPS is
// off or the other HTTPS port is enabled.
row_rule https_clear_while(const uint32_t& other) {
    // The same guard as clear_while, except that with HTTPS off both ports may be cleared. The
    // https_enable row comes earlier in the table, so a request that turns HTTPS off can clear
    // both port switches as well.
    return [&other](row_value& v) {
        if (v.number == 1) return true;
        v.number = 0;
        return __atomic_load_n(&g_sys.https_enable, __ATOMIC_SEQ_CST) == 0 ||
               __atomic_load_n(&other, __ATOMIC_SEQ_CST) != 0;
    };
}

// A step instead of a row, because set_port_if_free does both the checking and the storing. `name`
// is the request argument and also the setting name given to the conflict check. A refused port
// leaves the field as it was and raises no flag, so the reply does not show it.
setting_row port_row(const char* name, uint32_t& field) {
    return step([name, &field](const http_args& args) {
        long long port = 0;
        if (arg_number(args, name, port)) set_port_if_free(field, port, name);
        return 0u;
    });
}

// The web login: a new user name or password needs the stored password as
// "old_password"; what is refused stays as it was and the reply says "failed".
// The name or password sent back as it stands (or as its mask) is no change.
// An empty user name would lock everyone out: refused without a word.
unsigned login_step(const http_args& args) {
    // Copied before anything is stored: the unmasking and the comparisons below all need the
    // password as it was when the request arrived.
    const std::string stored_password = g_sys.html_password;
    std::string old_password, name, password;
    const bool has_old = arg_text(args, "old_password", old_password);
    // Worked out once, ahead of both changes, so one correct "old_password" covers a new name and
    // a new password in the same request.
    const bool old_right = old_password_right(args);
    unsigned flags = 0;
    if (arg_text(args, "html_username", name) && !name.empty() && name != g_sys.html_username.get()) {
        if (!old_right || !store_text(field_ref(g_sys.html_username), name)) flags |= LOGIN_REFUSED;
    }
    if (arg_text(args, "html_password", password)) {
        password = unmask_setting("html_password", password, stored_password);
        // When "old_password" was sent it has to be right, even if the new password equals the
        // stored one. When it was not sent, only an unchanged password passes, so a page that
        // merely sends the field back does not end in "failed".
        if (has_old ? !old_right : password != stored_password)
            flags |= LOGIN_REFUSED;
        else if (password != stored_password && !store_text(field_ref(g_sys.html_password), password))
            flags |= LOGIN_REFUSED;
    }
    return flags;
}

// The rows run in the order they are added here. Keep each switch ahead of the steps and rules
// that read it, above all https_enable before the HTTPS port switches.
std::vector<setting_row> sys_rows() {
    sys_par& s = g_sys;
    group_par& g0 = g_group[0];
    std::vector<setting_row> r;
    auto add = [&r](setting_row x) { r.push_back(std::move(x)); };

    // group 0's audio switches
    add(row("rtsp_g711", field_ref(g0.rtsp_g711), nonzero_to_one()));
    add(row("rtsp_g711_8k", field_ref(g0.rtsp_g711_8k), nonzero_to_one()));
    add(row("rtsp_g711_mu", field_ref(g0.rtsp_g711_mu), nonzero_to_one()));
    add(row("pte_g711", field_ref(g0.pte_g711), nonzero_to_one()));
    add(row("audio_left_right", field_ref(g0.audio_left_right)));

    // addresses and ports
    add(row("dns0", field_ref(s.dns0), is_ipv4()));
    add(row("dns1", field_ref(s.dns1), is_ipv4()));
    // Any one-character text, such as "0", is stored as empty. Longer text is not checked as an
    // address, so a host name is accepted as well.
    add(row("nat_addr", field_ref(s.nat_addr), [](row_value& v) {
        if (v.text.size() == 1) v.text.clear();
        return true;
    }));
    add(port_row("http_port1", s.http_port1));
    add(row("http_port1_enable", field_ref(s.http_port1_enable), clear_while(s.http_port2_enable)));
    add(port_row("http_port2", s.http_port2));
    add(row("http_port2_enable", field_ref(s.http_port2_enable), clear_while(s.http_port1_enable)));
    add(row("https_enable", field_ref(s.https_enable), one_or_zero()));
    // Has to stay between the https_enable row, whose new value it reads, and the rows of the
    // HTTPS port switches. A request with only https_enable=1 while both ports are off ends with
    // https_port1_enable at 1. A request that does not mention https_enable changes nothing here.
    add(step([](const http_args& args) {
        std::string v;
        // HTTPS switched on with no port enabled takes its first port
        if (arg_text(args, "https_enable", v) && g_sys.https_enable == 1 && g_sys.https_port1_enable == 0 &&
            g_sys.https_port2_enable == 0)
            store_number(field_ref(g_sys.https_port1_enable), 1);
        return 0u;
    }));
    add(port_row("https_port1", s.https_port1));
    add(row("https_port1_enable", field_ref(s.https_port1_enable), https_clear_while(s.https_port2_enable)));
    add(port_row("https_port2", s.https_port2));
    add(row("https_port2_enable", field_ref(s.https_port2_enable), https_clear_while(s.https_port1_enable)));
    add(row("sadp_enable", field_ref(s.sadp_enable), one_or_zero()));
    add(port_row("sadp_port", s.sadp_port));
    add(row("onvif_enable", field_ref(s.onvif_enable), one_or_zero()));
    add(port_row("onvif_port", s.onvif_port));
    // Generates the address pool each time 1 is sent, even if the switch was already on, which a
    // plain row could not do. Values other than 1 store 0 and leave the pool alone. This happens
    // while the arguments are written, before the configuration is saved.
    add(step([](const http_args& args) {
        long long v = 0;
        if (!arg_number(args, "onvif_virtual_address_enable", v)) return 0u;
        store_number(field_ref(g_sys.onvif_virtual_address_enable), v == 1 ? 1 : 0);
        if (v == 1) settings_services_get().generate_onvif_address_pool();
        return 0u;
    }));

    // proxy, RTSP, RTMP and transport
    add(row("https_private_pass", field_ref(s.https_private_pass), zero_means_empty()));
    add(row("socks5_proxy_enable", field_ref(s.socks5_proxy_enable), one_or_zero()));
    // Empty text is let through before is_valid_host is asked, so the host can be blanked.
    add(row("socks5_proxy_host", field_ref(s.socks5_proxy_host),
            zero_clears_or([](row_value& v) { return v.text.empty() || is_valid_host(v.text); })));
    add(row("socks5_proxy_port", field_ref(s.socks5_proxy_port), in_range(1, 65535)));
    add(row("socks5_proxy_user", field_ref(s.socks5_proxy_user), zero_clears_or(at_most(255))));
    add(row("socks5_proxy_pass", field_ref(s.socks5_proxy_pass), zero_clears_or(at_most(255))));
    add(port_row("rtsp_port1", s.rtsp_port1));
    add(row("rtsp_port1_enable", field_ref(s.rtsp_port1_enable), one_or_zero()));
    add(port_row("rtsp_port2", s.rtsp_port2));
    add(row("rtsp_port2_enable", field_ref(s.rtsp_port2_enable), one_or_zero()));
    add(port_row("rtmp_port", s.rtmp_port));
    add(row("rtmp_port_enable", field_ref(s.rtmp_port_enable), one_or_zero()));
    add(row("ts_over_rtsp", field_ref(s.ts_over_rtsp), nonzero_to_one()));
    add(row("rtp_multicast", field_ref(s.rtp_multicast)));
    // Zero becomes 1 and values of 1 to 255 are kept, but a larger one falls back to 128, not to
    // the upper limit: 300 gives 128.
    add(row("udp_ttl", field_ref(s.udp_ttl), [](row_value& v) {
        const uint32_t n = uint32_t(v.number);
        v.number = n == 0 ? 1 : n > 255 ? 128 : n;
        return true;
    }));
    // Builds the rule shared by the two buffer sizes. Zero selects 1048576 and anything above
    // 20971520 is cut to that, so 30000000 becomes 20971520. Small values have no lower bound:
    // 4096 stays 4096.
    const auto buffer_size = [] {
        return [](row_value& v) {
            const uint32_t n = uint32_t(v.number);
            v.number = n == 0 ? 1048576 : n > 20971520 ? 20971520 : n;
            return true;
        };
    };
    add(row("udp_sock_buf_size", field_ref(s.udp_sock_buf_size), buffer_size()));
    add(row("rtsp_udp_sock_buf_size", field_ref(s.rtsp_udp_sock_buf_size), buffer_size()));
    add(row("strong_cbr_mux_max_delay_us", field_ref(s.strong_cbr_mux_max_delay_us), clamp_to(50000, 5000000)));
    add(row("strong_cbr_mux_max_interleave_delta_us", field_ref(s.strong_cbr_mux_max_interleave_delta_us),
            clamp_to(50000, 9000000)));
    add(row("strong_cbr_cpb_size_90k", field_ref(s.strong_cbr_cpb_size_90k), clamp_to(9000, 270000)));

    // diagnostics, video output and logging
    add(row("debug_off_stream", field_ref(s.debug_off_stream), nonzero_to_one()));
    add(row("edid_index", field_ref(s.edid_index)));
    // Argument numbers start at 1 and the array at 0: "edid_index1" writes edid_index_x[0] and
    // "edid_index3" writes edid_index_x[2].
    for (int i = 0; i < 3; ++i) add(row("edid_index" + std::to_string(i + 1), field_ref(s.edid_index_x[i])));
    add(row("log2file", field_ref(s.log2file)));
    add(row("trtc_log_level", field_ref(s.trtc_log_level), above_stores(5, 5)));
    // Values outside 3 to 7 become 7, those below the range included: 2 gives 7, not 3.
    add(row("alirtc_log_level", field_ref(s.alirtc_log_level), [](row_value& v) {
        if (v.number < 3 || v.number > 7) v.number = 7;
        return true;
    }));
    // Numbers stored without a rule. The braced list needs pairs of one single type, so a field of
    // another type must get a row of its own.
    for (auto f : {std::make_pair("mtu_size", &s.mtu_size), std::make_pair("b_frame_mode", &s.b_frame_mode),
                   std::make_pair("net_check", &s.net_check), std::make_pair("novideo_reboot", &s.novideo_reboot),
                   std::make_pair("kick_all", &s.kick_all), std::make_pair("color_gamut", &s.color_gamut),
                   std::make_pair("sdr_hdr", &s.sdr_hdr), std::make_pair("pc_tv", &s.pc_tv)})
        add(row(f.first, field_ref(*f.second)));
    // Rounds up to the next of the three speeds and stops at 1000: 0 gives 10, 50 gives 100, 101
    // gives 1000 and 2500 gives 1000.
    add(row("eth_speed", field_ref(s.eth_speed), [](row_value& v) {
        const uint32_t n = uint32_t(v.number);
        v.number = n <= 10 ? 10 : n <= 100 ? 100 : 1000;
        return true;
    }));
    // Applies its single row inside a step so that the state before and after can be compared. The
    // policy is re-applied only when the setting moves between zero and nonzero; going from 1 to 2
    // stores the number and calls nothing.
    add(step([](const http_args& args) {
        const bool before = g_sys.noaudio_reboot != 0;
        apply_rows(args, {row("noaudio_reboot", field_ref(g_sys.noaudio_reboot))});
        if ((g_sys.noaudio_reboot != 0) != before) settings_services_get().ApplyNoAudioRebootPolicy(0);
        return 0u;
    }));

    // login, language, names
    add(step(login_step));
    add(row("language", field_ref(s.language), text_is(is_supported_osd_weekday_language)));
    add(row(
        "hostname", field_ref(s.hostname),
        [](row_value& v) {
            // The length is tested on the text as sent, before fix_domain_name changes it: 127
            // characters pass and 128 are refused.
            if (v.text.size() >= 128) return false;
            v.text = fix_domain_name(v.text);
            return true;
        },
        RN, HOSTNAME));
    add(row("dev_type", field_ref(s.dev_type), at_most(63)));

    // LAN port 0
    lan_par& p0 = s.lan[0];
    add(row("ip", field_ref(p0.ip), is_ipv4()));
    add(row("netmask", field_ref(p0.netmask), is_ipv4()));
    add(row("gateway", field_ref(p0.gateway), is_ipv4()));
    add(row("mac", field_ref(p0.mac), is_mac()));
    add(row("dhcp_enable", field_ref(p0.dhcp_enable), nonzero_to_one()));
    add(row("ipv6_mode", field_ref(p0.ipv6_mode)));
    add(row("ipv6", field_ref(p0.ipv6), zero_clears_or(is_ipv6())));
    add(row("ipv6_prefix_len", field_ref(p0.ipv6_prefix_len), in_range(1, 128)));
    add(row("ipv6_gateway", field_ref(p0.ipv6_gateway), zero_clears_or(is_ipv6())));
    add(row("additional_ip", field_ref(p0.additional_ip), is_ipv4()));
    add(row("additional_mask", field_ref(p0.additional_mask), is_ipv4()));
    add(row("additional_enable", field_ref(p0.additional_enable), nonzero_to_one()));

    // LAN port 1 (no IPv6 mode; its MAC is not saved)
    lan_par& p1 = s.lan[1];
    add(row("ip1", field_ref(p1.ip), is_ipv4()));
    add(row("netmask1", field_ref(p1.netmask), is_ipv4()));
    add(row("gateway1", field_ref(p1.gateway), is_ipv4()));
    add(row("mac1", field_ref(p1.mac), is_mac()));
    add(row("dhcp_enable1", field_ref(p1.dhcp_enable), nonzero_to_one()));
    // The IPv6 arguments of this port are named differently from those of port 0 but fill the same
    // members of lan_par. Their addresses go straight to is_ipv6, without the zero_clears_or
    // wrapper used above.
    add(row("ip61", field_ref(p1.ipv6), is_ipv6()));
    add(row("ip6_subnet_size1", field_ref(p1.ipv6_prefix_len), in_range(1, 128)));
    add(row("ip6_gateway1", field_ref(p1.ipv6_gateway), is_ipv6()));
    add(row("additional_ip1", field_ref(p1.additional_ip), is_ipv4()));
    add(row("additional_mask1", field_ref(p1.additional_mask), is_ipv4()));
    add(row("additional_enable1", field_ref(p1.additional_enable), nonzero_to_one()));
    return r;
}

// Used only when a cellular module is present. The order is user name, clearing step, password,
// because the last two test the user name just stored.
std::vector<setting_row> cellular_rows() {
    sys_par& s = g_sys;
    return {
        row("g4_enable", field_ref(s.g4_enable), nonzero_to_one()),
        row("g4_apn", field_ref(s.g4_apn), zero_means_empty()),
        row("g4_username", field_ref(s.g4_username), zero_means_empty()),
        // no user name, no password, whether or not one was sent
        step([](const http_args&) {
            // With an empty user name and g4_password sent, the stored password is cleared here
            // and the row below then refuses the new one.
            if (g_sys.g4_username.empty()) store_text(field_ref(g_sys.g4_password), "");
            return 0u;
        }),
        row("g4_password", field_ref(s.g4_password), [](row_value&) { return !g_sys.g4_username.empty(); }),
        row("g4_auth_type", field_ref(s.g4_auth_type)),
        row("g4_simcard_id", field_ref(s.g4_simcard_id), in_range(0, 1)),
    };
}

// The station entry the request names: "wifi_index" 0..2, anything else 0.
int wifi_entry(const http_args& args) {
    // The range is tested on the long long before it is narrowed: 4294967297 selects entry 0
    // instead of wrapping round to 1.
    long long i = 0;
    return arg_number(args, "wifi_index", i) && i >= 0 && i <= 2 ? int(i) : 0;
}

// `i` indexes s.ap unchecked, so it must be 0 to 2, as wifi_entry ensures. The change flag on the
// rows makes set_system_settings restart Wi-Fi once, however many of them changed.
std::vector<setting_row> wifi_rows(int i) {
    sys_par& s = g_sys;
    wifi_ap_par& ap = s.ap[i];
    return {
        row("wifi_enable", field_ref(s.wifi_enable), nonzero_to_one(), RN, WIFI),
        row("wifi_ap_mode", field_ref(s.wifi_ap_mode), nonzero_to_one(), RN, WIFI),
        row("wifi_hostap_hw_mode", field_ref(s.wifi_hostap_hw_mode), nullptr, RN, WIFI),
        row("wifi_hostap_essid", field_ref(s.wifi_hostap_essid), nullptr, RN, WIFI),
        row(
            "wifi_hostap_psk", field_ref(s.wifi_hostap_psk), [](row_value& v) { return v.text.size() >= 8; }, RN, WIFI),
        row("wifi_hostap_channel", field_ref(s.wifi_hostap_channel), in_range(1, 161), RN, WIFI),
        row("wifi_ip", field_ref(ap.ip), is_ipv4(), RN, WIFI),
        row("wifi_netmask", field_ref(ap.netmask), is_ipv4(), RN, WIFI),
        row("wifi_gateway", field_ref(ap.gateway), is_ipv4(), RN, WIFI),
        row("wifi_dhcp_enable", field_ref(ap.dhcp_enable), nonzero_to_one(), RN, WIFI),
        row("wifi_bssid", field_ref(ap.bssid), is_mac(), RN, WIFI),
        step([i, &ap](const http_args& args) -> unsigned {
            std::string sent;
            // `sent` only shows that the argument is present; the nested row reads the value from
            // `args` itself. Leaving out "wifi_essid" altogether is how a request deletes entry 1
            // or 2.
            if (arg_text(args, "wifi_essid", sent)) {
                unsigned flags = apply_rows(args, {row("wifi_essid", field_ref(ap.essid), nullptr, RN, WIFI)});
                if (arg_text(args, "wifi_psk", sent))
                    flags |= apply_rows(args, {row("wifi_psk", field_ref(ap.psk), nullptr, RN, WIFI)});
                else
                    store_text(field_ref(ap.psk), ""); // a network without a pass phrase
                return flags;
            }
            // A request without "wifi_index" lands on entry 0, so without this return a save that
            // has no Wi-Fi arguments would wipe the first network.
            if (i == 0) return 0; // the first entry is never deleted this way
            // Noted before the texts are cleared, so that deleting an entry that is already empty
            // does not restart Wi-Fi.
            const bool held = !ap.essid.empty() || !ap.psk.empty();
            store_text(field_ref(ap.essid), "");
            store_text(field_ref(ap.psk), "");
            return held ? WIFI : 0u;
        }),
    };
}

} // namespace

// The int range is tested first because the cast could turn a huge number into a plausible port:
// 4294967376 would narrow to 80. A refusal is silent and keeps the old value.
void set_port_if_free(uint32_t& field, long long port, const std::string& name) {
    if (port < INT_MIN || port > INT_MAX || !is_valid_port(int(port))) return;
    if (port_conflicts_check(name, unsigned(port), 0) != 0) return;
    store_number(field_ref(field), port);
}

sys_request write_system_settings(const http_args& args) {
    // Must be taken before the rows run; the ONVIF actions come from comparing this snapshot with
    // the switches afterwards.
    const onvif_switches onvif_before = onvif_switches_now();
    unsigned flags = apply_rows(args, sys_rows());
    // Arguments for hardware that is not there are ignored, not stored for later.
    if (g_sys.g4_dev_exist) flags |= apply_rows(args, cellular_rows());
    if (g_sys.wifi_dev_exist) flags |= apply_rows(args, wifi_rows(wifi_entry(args)));
    sys_request req;
    req.hostname_changed = flags & HOSTNAME;
    req.wifi_changed = flags & WIFI;
    req.onvif = onvif_switch_change(onvif_before, onvif_switches_now());
    req.login_refused = flags & LOGIN_REFUSED;
    return req;
}

std::string set_system_settings(const http_args& args) {
    // The save and the service calls go ahead even when the login change was refused, so "failed"
    // speaks only of the login and the other settings of the request are kept. Values refused by
    // other rules still give "succeed".
    const sys_request req = write_system_settings(args);
    settings_services& services = settings_services_get();
    services.save_config();
    if (req.hostname_changed) services.reload_mdns();
    if (req.wifi_changed) {
        services.clear_wifi();
        services.start_wifi_manager();
    }
    if (req.onvif.restart_library) services.restart_onvif_service();
    if (req.onvif.start_discovery) services.start_discover_respond();
    return req.login_refused ? "failed" : "succeed";
}
