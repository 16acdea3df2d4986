/*
 * Turns one web request into changes of the advanced settings in g_sys and then into the service
 * actions those changes need. adv_rows builds an ordered list of rows and steps, and apply_rows
 * works through it and returns the change flags. The order matters, because several steps read
 * fields that earlier rows have just stored. write_advanced_settings turns the flags and a
 * before-and-after view of the ONVIF switches into an adv_request; set_advanced_settings saves the
 * configuration and then acts on it. Some groups instead call their service through on_change
 * while the rows are being applied.
 */
#include "advanced_settings.h"

#include <climits>
#include <string>
#include <vector>

#include "config.h"
#include "settings_rows.h"
#include "settings_services.h"
#include "tz.h"
#include "validation.h"

namespace {

// Change flags of the page's rows.
const unsigned PIPELINE = 1, MDNS = 2, READ_ONLY = 4;
// A change its own service took up at once (telnet, SSH, the serial bridge,
// the reverse proxy, the record storage, the output colour).
const unsigned APPLIED = 8;

const row_change RN = row_change::normalised;

settings_services& services() { return settings_services_get(); }

row_rule valid_host() { return text_is(is_valid_host); }

void clear_mount_result() { store_text(field_ref(g_sys.mount_result), ""); }

// A record storage setting: a new value forgets the last mount message.
setting_row storage_row(const char* arg, config_field field, row_rule rule = nullptr) {
    // APPLIED is not among the flags write_advanced_settings tests, so a storage change by itself
    // asks for no restart.
    return on_change({row(arg, field, std::move(rule), RN, APPLIED)}, clear_mount_result);
}

// "time_zone_minute" when it is a valid offset, else "time_zone" in whole
// hours; applied to the process and the system at once.
unsigned time_zone_step(const http_args& args) {
    long long minutes = 0, hours = 0;
    // The range is tested before the cast, so a huge number cannot wrap into a valid offset:
    // 4294967356 would otherwise become 60.
    bool valid = arg_number(args, "time_zone_minute", minutes) && minutes >= INT_MIN && minutes <= INT_MAX &&
                 is_valid_time_zone_minute(int(minutes));
    // Also reached when the minutes were sent but are not valid. The limit on the hours keeps the
    // product small enough for the cast: -5 gives -300 minutes, and 24 gives 1440, which still has
    // to pass the validity test.
    if (!valid && arg_number(args, "time_zone", hours) && hours >= -24 && hours <= 24) {
        minutes = hours * 60;
        valid = is_valid_time_zone_minute(int(minutes));
    }
    if (valid) {
        set_sys_time_zone_minutes(int(minutes));
        // Called after the new offset is stored, so that the service finds the new value.
        services().check_sys_tz();
    }
    return 0;
}

unsigned ntp_step(const http_args& args) {
    long long v = 0;
    // Without the argument the stored switch and the client stay as they are.
    if (!arg_number(args, "ntp_enable", v)) return 0;
    if (v != 1) {
        store_number(field_ref(g_sys.ntp_enable), 0); // a running client is left alone
        return 0;
    }
    // The server name decides what is stored: a request for 1 with an empty name is kept as 0. The
    // name is the one in g_sys, so a server sent in the same request already counts.
    store_number(field_ref(g_sys.ntp_enable), g_sys.ntp_server.empty() ? 0 : 1);
    services().start_ntp();
    return 0;
}

// "0" clears the Samba password only together with a "0" user name; else
// the text "0" is a password like any other.
unsigned samba_pass_step(const http_args& args) {
    std::string pass, user;
    if (!arg_text(args, "storage_remote_samba_pass", pass)) return 0;
    // Looks at the user name in this request, not the stored one. Password "0" with user "0"
    // clears the password; password "0" with user "bob", or with no user argument, stores the text
    // "0".
    const bool clear = pass == "0" && arg_text(args, "storage_remote_samba_user", user) && user == "0";
    return apply_rows(args, {storage_row("storage_remote_samba_pass", field_ref(g_sys.storage_remote_samba_pass),
                                         clear ? zero_means_empty() : nullptr)});
}

// `old_right`: the request proved the web password, which changing the
// switches that open the device needs; a change refused without it sets
// `refused`.
std::vector<setting_row> adv_rows(uint32_t deinterlacing_at_start, bool old_right, bool& refused) {
    // The rows refer to fields of the global settings, which outlive the list. `refused` is also
    // kept by reference in some rows, so the caller's variable must exist until apply_rows has
    // finished.
    sys_par& s = g_sys;
    std::vector<setting_row> r;
    auto add = [&r](setting_row x) { r.push_back(std::move(x)); };
    // Shorthand for numeric fields that need neither a rule nor a change flag.
    auto any_numbers = [&add](std::initializer_list<std::pair<const char*, config_field>> list) {
        for (const auto& f : list) add(row(f.first, f.second));
    };

    // video pipeline, muxing and outputs
    add(row("interlaced_only_bottom", field_ref(s.deinterlacing_algorithm), in_range(0, 3)));
    // Writes the same field as the row above, under a second argument name. When a request carries
    // both, this later row has the last word.
    add(row("deinterlacing_algorithm", field_ref(s.deinterlacing_algorithm), in_range(0, 3)));
    // Compares the final value with the one from before the request, so the two rows above lead to
    // at most one pipeline restart. A field that goes from 1 to 2 and back to 1 asks for none.
    add(step([deinterlacing_at_start](const http_args&) {
        return g_sys.deinterlacing_algorithm != deinterlacing_at_start ? PIPELINE : 0u;
    }));
    add(row("field_to_frame", field_ref(s.field_to_frame), nonzero_to_one(), RN, PIPELINE));
    // An action and not a setting: the value 1 triggers the adjustment and nothing is stored.
    add(step([](const http_args& args) {
        long long v = 0;
        if (arg_number(args, "vga_auto_adjust", v) && v == 1) services().vga_auto_adjust();
        return 0u;
    }));
    add(row("hls_splitter_time", field_ref(s.hls_splitter_time), in_range(1, 20)));
    add(row("hls_buffer_number", field_ref(s.hls_buffer_number), in_range(2, 20)));
    add(row("ts_muxer", field_ref(s.ts_muxer)));
    // Brings the value into 1 to 128 instead of refusing it: 0 becomes 1, 7 stays 7 and 300
    // becomes 128. A negative number turns into a large one in the unsigned cast and so ends at
    // 128 too.
    add(row("ts_once", field_ref(s.ts_once), [](row_value& v) {
        const uint32_t n = uint32_t(v.number);
        v.number = n == 0 ? 1 : n > 128 ? 128 : n;
        return true;
    }));
    add(row("rtp_h264_packet_mode", field_ref(s.rtp_h264_packet_mode), in_range(0, 1)));
    add(row("vmix_compatible", field_ref(s.vmix_compatible), nonzero_to_one()));
    add(row("audio_only", field_ref(s.audio_only), nonzero_to_one()));
    add(row("video_only", field_ref(s.video_only), nonzero_to_one()));
    add(row("no_video_restart_stream", field_ref(s.no_video_restart_stream), nonzero_to_one()));
    add(row("no_sig_pic_always", field_ref(s.no_sig_pic_always), nonzero_to_one()));
    // Has to come after both rows and reads the stored fields, since one of the switches may come
    // from an earlier request: with audio_only already 1, a request that sends only video_only=1
    // leaves both at 0.
    add(step([](const http_args&) {
        // a stream with neither audio nor video makes no sense: both off
        if (g_sys.audio_only == 1 && g_sys.video_only == 1) {
            store_number(field_ref(g_sys.audio_only), 0);
            store_number(field_ref(g_sys.video_only), 0);
        }
        return 0u;
    }));
    any_numbers({{"av_sync_strategy", field_ref(s.av_sync_strategy)},
                 {"no_sig_type", field_ref(s.no_sig_type)},
                 {"no_sig_color1", field_ref(s.no_sig_color1)},
                 {"no_sig_color2", field_ref(s.no_sig_color2)},
                 {"vo_intf_sync", field_ref(s.vo_intf_sync)},
                 {"vi_pixel_format", field_ref(s.vi_pixel_format)},
                 {"hdmi_output_enable", field_ref(s.hdmi_output_enable)},
                 {"analog_audio_output_enable", field_ref(s.analog_audio_output_enable)},
                 {"pic_still_restart_stream", field_ref(s.pic_still_restart_stream)},
                 {"vga_auto_adjust_at_startup", field_ref(s.vga_auto_adjust_at_startup)}});
    add(row("http_index_hls_uri", field_ref(s.http_index_hls_uri)));

    // access and services
    add(row("httpts_password_enable", field_ref(s.httpts_password_enable), nonzero_to_one()));
    add(row("onvif_password_enable", field_ref(s.onvif_password_enable), nonzero_to_one()));
    // The password rule wraps the normalising one. Without the old password a change of this
    // switch is turned down and noted in `refused`, which later becomes the "failed" answer.
    add(row("http_no_auth", field_ref(s.http_no_auth),
            only_with_old_password(field_ref(s.http_no_auth), old_right, refused, nonzero_to_one())));
    add(row("onvif_enable", field_ref(s.onvif_enable), nonzero_to_one()));
    // A mode outside 0 to 2 falls back to 1 and is not refused: 5 is stored as 1.
    add(row("onvif_mode", field_ref(s.onvif_mode), [](row_value& v) {
        if (v.number < 0 || v.number > 2) v.number = 1;
        return true;
    }));
    // Here "0" selects a default location text, unlike the rows where it empties the field.
    add(row("onvif_location", field_ref(s.onvif_location), [](row_value& v) {
        if (v.text == "0") v.text = "city/Morvale";
        return true;
    }));
    // unauthenticated re-addressing by the broadcast discovery tool: only 1 allows it
    add(row("broadcast_set_ip_enable", field_ref(s.broadcast_set_ip_enable), one_or_zero()));
    add(row("ping_status_enable", field_ref(s.ping_status_enable), nonzero_to_one()));
    add(on_change({row("telnetd_enable", field_ref(s.telnetd_enable),
                       only_with_old_password(field_ref(s.telnetd_enable), old_right, refused), RN, APPLIED)},
                  [] { services().telnetd_service(); }));
    add(on_change({row("sshd_enable", field_ref(s.sshd_enable),
                       only_with_old_password(field_ref(s.sshd_enable), old_right, refused), RN, APPLIED)},
                  [] { services().sshd_service(); }));
    add(row("samba_enable", field_ref(s.samba_enable), nonzero_to_one()));
    // The flag puts off the mDNS reload until set_advanced_settings has saved the configuration.
    add(row("mdns_enable", field_ref(s.mdns_enable), nonzero_to_one(), RN, MDNS));
    any_numbers({{"rtsp_default_stream", field_ref(s.rtsp_default_stream)},
                 {"g4_dns_order", field_ref(s.g4_dns_order)},
                 {"route_order", field_ref(s.route_order)}});

    // time
    add(step(time_zone_step));
    // Must stay ahead of ntp_step, which checks whether a server name is stored.
    add(row("ntp_server", field_ref(s.ntp_server), zero_clears_or(valid_host())));
    add(step(ntp_step));

    // logging, SAP and encoder tuning
    add(row("loki_enable", field_ref(s.loki_enable), nonzero_to_one()));
    add(row("loki_server_addr", field_ref(s.loki_server_addr), valid_host()));
    add(row("loki_server_port", field_ref(s.loki_server_port)));
    add(row("sap_enable", field_ref(s.sap_enable), one_or_zero()));
    any_numbers({{"sar_present", field_ref(s.sar_present)},
                 {"sar_width", field_ref(s.sar_width)},
                 {"sar_height", field_ref(s.sar_height)},
                 {"auto_super_frame_reencode", field_ref(s.auto_super_frame_reencode)},
                 {"slice_split_enable", field_ref(s.slice_split_enable)},
                 {"slice_split_size", field_ref(s.slice_split_size)},
                 {"slice_split_number", field_ref(s.slice_split_number)}});
    add(row("deblocking_enable", field_ref(s.deblocking_enable), nonzero_to_one()));
    add(row("deblocking_alpha", field_ref(s.deblocking_alpha), in_range(-6, 6)));
    add(row("deblocking_beta", field_ref(s.deblocking_beta), in_range(-6, 6)));

    // recording and storage
    add(row("file_split_time", field_ref(s.file_split_time), in_range(60, UINT32_MAX)));
    // Two values remain possible: 0 stays 0, and any other number is stored as 9.
    add(row("file_record_type", field_ref(s.file_record_type), [](row_value& v) {
        if (v.number != 0) v.number = 9;
        return true;
    }));
    add(row("disk_overwrite_oldest", field_ref(s.disk_overwrite_oldest), nonzero_to_one()));
    add(row("no_record_no_sig", field_ref(s.no_record_no_sig), one_or_zero()));
    // The root file system is not remounted here; the flag leaves that to set_advanced_settings,
    // after the configuration has been saved.
    add(row("read_only_file_system", field_ref(s.read_only_file_system), one_or_zero(), RN, READ_ONLY));
    add(storage_row("storage_type", field_ref(s.storage_type), in_range(0, 3)));
    add(storage_row("storage_remote_samba_user", field_ref(s.storage_remote_samba_user), zero_means_empty()));
    // A step and not a plain row, because the rule for the password depends on another argument
    // and can be chosen only once the request is known.
    add(step(samba_pass_step));
    add(storage_row("storage_remote_nfs_addr", field_ref(s.storage_remote_nfs_addr)));
    add(storage_row("storage_remote_samba_addr", field_ref(s.storage_remote_samba_addr)));
    add(storage_row("storage_local_device", field_ref(s.storage_local_device)));

    // encoder limits, private UDP format, audio delay, firewall, receiver colour, user values
    add(row("min_qp", field_ref(s.min_qp), in_range(1, 35)));
    // against the minimum as it stands after "min_qp"
    add(row("max_qp", field_ref(s.max_qp), [](row_value& v) { return v.number <= 50 && v.number > g_sys.min_qp; }));
    // An empty prefix is turned down, so the stored one remains.
    add(row("udp_private_prefix", field_ref(s.udp_private_prefix), [](row_value& v) { return !v.text.empty(); }));
    add(row("udp_private_package_size", field_ref(s.udp_private_package_size)));
    add(row("audio_cache", field_ref(s.audio_cache), in_range(-2000, 2000)));
    add(row("iptables_enable", field_ref(s.iptables_enable), one_or_zero()));
    add(row("ite_csc_enable", field_ref(s.ite_csc_enable), one_or_zero()));
    // Clamped to the nearest limit: an offset of 150 is stored as 100, and a scale of 5 in the
    // next row as 10.
    add(row("ite_csc_y_offset", field_ref(s.ite_csc_y_offset), clamp_to(0, 100)));
    add(row("ite_csc_y_scale", field_ref(s.ite_csc_y_scale), clamp_to(10, 1000)));
    any_numbers({{"user1", field_ref(s.user1)}, {"user2", field_ref(s.user2)}});
    add(row("user3", field_ref(s.user3)));
    add(row("user4", field_ref(s.user4)));

    // serial-to-TCP bridge: stopped at most once; its periodic check restarts it
    add(on_change({row("remserial_server_mode", field_ref(s.remserial_server_mode), nullptr, RN, APPLIED),
                   row("remserial_baudrate", field_ref(s.remserial_baudrate), nullptr, RN, APPLIED),
                   row("remserial_tcp_port", field_ref(s.remserial_tcp_port), in_range(1, 65535), RN, APPLIED),
                   row("remserial_remote_server", field_ref(s.remserial_remote_server), valid_host(), RN, APPLIED)},
                  [] { services().stop_remserial(); }));

    // reverse-proxy client: stopped only when a stored value really changed
    std::vector<setting_row> frp = {
        row("frp_enable", field_ref(s.frp_enable), nonzero_to_one(), RN, APPLIED),
        row("frp_server_addr", field_ref(s.frp_server_addr), valid_host(), RN, APPLIED),
        row("frp_server_port", field_ref(s.frp_server_port), in_range(1, 65535), RN, APPLIED),
        row("frp_token", field_ref(s.frp_token), zero_means_empty(), RN, APPLIED),
    };
    // Builds the argument names for four channels, from "frp_chn0_type" to "frp_chn3_remote_port".
    // The rows join the same group as the server settings, so a request that changes several
    // channels still stops the client once.
    for (int c = 0; c < 4; ++c) {
        frp_chn_par& chn = s.frp_chn[c];
        const std::string n = "frp_chn" + std::to_string(c) + "_";
        frp.push_back(row(n + "type", field_ref(chn.type), nullptr, RN, APPLIED));
        frp.push_back(row(n + "local_port", field_ref(chn.local_port), in_range(0, 65535), RN, APPLIED));
        frp.push_back(row(n + "remote_port", field_ref(chn.remote_port), in_range(0, 65535), RN, APPLIED));
        // Runs after the channel's three rows, so ports sent along with an unused type are cleared
        // as well. The captured reference leads to an element of g_sys and stays valid after the
        // loop.
        frp.push_back(step([&chn](const http_args&) {
            if (chn.type == "tcp" || chn.type == "udp") return 0u;
            const bool had_ports = chn.local_port != 0 || chn.remote_port != 0;
            store_number(field_ref(chn.local_port), 0);
            store_number(field_ref(chn.remote_port), 0);
            // Reports a change only when there was something to clear: ports 22 and 6000 give
            // APPLIED the first time, and the same request without ports gives 0 afterwards, so
            // the client is not stopped again for nothing.
            return had_ports ? APPLIED : 0u;
        }));
    }
    add(on_change(std::move(frp), [] { services().stop_frpc(); }));

    // schedules
    add(row("debreath_enable", field_ref(s.debreath_enable), nonzero_to_one()));
    add(row("schedule_restart_enable", field_ref(s.schedule_restart_enable), nonzero_to_one()));
    add(row("schedule_restart_time", field_ref(s.schedule_restart_time), in_range(0, 1439)));
    for (int g = 0; g < 4; ++g) {
        // Group 0 has argument names without a group number and its own arrays in the settings;
        // groups 1 to 3 use elements 0 to 2 of schedule_record_g. So "schedule_record_start0"
        // belongs to group 0, and "schedule_record_g2_start1" writes
        // schedule_record_g[1].start[1].
        const std::string prefix = g == 0 ? "schedule_record_" : "schedule_record_g" + std::to_string(g) + "_";
        uint32_t* enable = g == 0 ? s.schedule_record_seg_enable : s.schedule_record_g[g - 1].seg_enable;
        uint32_t* weekdays = g == 0 ? s.schedule_record_weekdays : s.schedule_record_g[g - 1].weekdays;
        uint32_t* start = g == 0 ? s.schedule_record_start : s.schedule_record_g[g - 1].start;
        uint32_t* end = g == 0 ? s.schedule_record_end : s.schedule_record_g[g - 1].end;
        // Three segments in each of four groups, with four fields each, make 48 rows. The pointers
        // above lead into g_sys, so the field references remain valid after adv_rows returns.
        for (int k = 0; k < 3; ++k) {
            const std::string n = std::to_string(k);
            add(row(prefix + "seg_enable" + n, field_ref(enable[k]), nonzero_to_one()));
            // Keeps the low seven bits and drops the rest: 255 is stored as 127, and 128 as 0.
            add(row(prefix + "weekdays" + n, field_ref(weekdays[k]), [](row_value& v) {
                v.number &= 0x7f;
                return true;
            }));
            // Start and end are checked one by one, not against each other, so either can be
            // changed alone.
            add(row(prefix + "start" + n, field_ref(start[k]), in_range(0, 1439)));
            add(row(prefix + "end" + n, field_ref(end[k]), in_range(0, 1439)));
        }
    }
    add(row("schedule_record_unified", field_ref(s.schedule_record_unified), nonzero_to_one()));
    add(row("net_packet_drop_threshold", field_ref(s.net_packet_drop_threshold), in_range(50, 50000)));

    // colour conversion and scaler; the input colour waits for the next pipeline build
    add(row("csc_enable", field_ref(s.vi_csc.enable)));
    add(row("csc_luminance", field_ref(s.vi_csc.luminance), in_range(0, 100)));
    add(row("csc_contrast", field_ref(s.vi_csc.contrast), in_range(0, 100)));
    add(row("csc_hue", field_ref(s.vi_csc.hue), in_range(0, 100)));
    add(row("csc_satuature", field_ref(s.vi_csc.satuature), in_range(0, 100)));
    // the output colour goes to the display at once, once per request
    add(on_change({row("vo_csc_enable", field_ref(s.vo_csc.enable), in_range(0, 1), RN, APPLIED),
                   row("vo_csc_luminance", field_ref(s.vo_csc.luminance), in_range(0, 100), RN, APPLIED),
                   row("vo_csc_contrast", field_ref(s.vo_csc.contrast), in_range(0, 100), RN, APPLIED),
                   row("vo_csc_hue", field_ref(s.vo_csc.hue), in_range(0, 100), RN, APPLIED),
                   row("vo_csc_satuature", field_ref(s.vo_csc.satuature), in_range(0, 100), RN, APPLIED)},
                  [] { services().SetOutputVideoParam(g_sys.vo_csc); }));
    add(row("vpss_contrast", field_ref(s.vpss_contrast), in_range(0, 63)));
    add(row("vpss_tf_strength", field_ref(s.vpss_tf_strength), in_range(0, 63)));
    add(row("vpss_ie_strength", field_ref(s.vpss_ie_strength), in_range(0, 16)));
    add(row("vpss_sf_strength", field_ref(s.vpss_sf_strength), in_range(0, 255)));
    add(row("vpss_cf_strength", field_ref(s.vpss_cf_strength), in_range(0, 255)));
    add(row("vpss_ctf_strength", field_ref(s.vpss_ctf_strength), in_range(0, 32)));
    for (int p = 0; p < 4; ++p)
        add(row("web_port_name" + std::to_string(p), field_ref(s.web_port_name[p]), zero_means_empty()));
    return r;
}

} // namespace

adv_request write_advanced_settings(const http_args& args) {
    // Taken before any row runs. The ONVIF switches are set by several rows, so they are compared
    // as a whole afterwards and do not use change flags.
    const onvif_switches onvif_before = onvif_switches_now();
    adv_request req;
    // The old algorithm and the password check are both evaluated while the list is being built,
    // before a row changes anything. A refused change sets access_refused through the reference
    // during apply_rows.
    const unsigned flags =
        apply_rows(args, adv_rows(g_sys.deinterlacing_algorithm, old_password_right(args), req.access_refused));
    // Compares stored values, so a request that repeats the current switches is no change.
    req.onvif = onvif_switch_change(onvif_before, onvif_switches_now());
    req.mdns_changed = flags & MDNS;
    req.pipeline_restart = flags & PIPELINE;
    req.read_only_changed = flags & READ_ONLY;
    return req;
}

std::string set_advanced_settings(const http_args& args) {
    const adv_request req = write_advanced_settings(args);
    settings_services& s = services();
    // Saved before the actions below, so the new values are kept before services restart and
    // before the root file system may become read-only. It runs even when no flag is set, because
    // many rows carry none.
    s.save_config();
    if (req.onvif.restart_library) s.restart_onvif_service();
    if (req.onvif.start_discovery) s.start_discover_respond();
    if (req.mdns_changed) s.reload_mdns();
    if (req.pipeline_restart) s.StopGetStream();
    // Comes last, so the earlier restarts still run before a switch to a read-only root.
    if (req.read_only_changed) {
        // Reads the stored value, which one_or_zero has already normalised, and not the raw
        // argument.
        if (g_sys.read_only_file_system == 1)
            s.mount_root_readonly();
        else
            s.mount_root_readwrite();
    }
    // "failed" means that a protected switch was refused for lack of the old password. The
    // configuration has been saved and the other actions have run all the same.
    return req.access_refused ? "failed" : "succeed";
}
