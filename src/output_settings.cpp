/*
 * Applies the output settings page to one group and one of its streams, then picks the smallest
 * restart that makes the new values work. The page is a list of rows bound to fields of g_group;
 * apply_rows runs them against the request's arguments and returns their combined change flags.
 * The order of the rows matters, because some rules and steps read fields that earlier rows have
 * just stored. The flags and two request switches become an output_request, from which the action
 * is decided. That action runs last, after the configuration has been checked and saved.
 */
#include "output_settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "config.h"
#include "config_xml.h"
#include "http_service.h"
#include "input_monitor_it66021x4.h"
#include "log.h"
#include "port_conflicts_check.h"
#include "settings_rows.h"
#include "srt_url_parser.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_venc.h"
#include "timer_monitor.h"
#include "uuid.h"
#include "validation.h"
#include "web_manager.h"

namespace {

// Change flags of the page's rows.
const unsigned CHANGED = 1;       // clears the encoder-only flag
const unsigned AUDIO_INPUT = 2;   // the group's audio input changed
const unsigned PATH_REFUSED = 4;  // a web stream path was not a path of its own

const row_change R = row_change::sent, RA = row_change::accepted, RN = row_change::normalised;

// A missing argument or one that is not a number counts as off; any number other than 0 is on.
bool switch_on(const http_args& args, const char* name) {
    long long v = 0;
    return arg_number(args, name, v) && v != 0;
}

// "aenc_codec" with "aenc_bitrate": stored together, and only when both come.
unsigned audio_codec_step(const http_args& args, group_par& grp) {
    long long codec = 0, rate = 0;
    if (!arg_number(args, "aenc_codec", codec) || !arg_number(args, "aenc_bitrate", rate)) return 0;
    // known tells whether the codec is in the switch, ok whether the bit rate also fits it. Codec
    // 2 with 64000 passes; codec 2 with 96000 leaves both stored fields as they were.
    bool known = true, ok = false;
    long long stored_rate = rate;
    switch (codec) {
        case 0: ok = rate >= 48000 && rate <= 320000; break;
        case 1: ok = rate >= 32000 && rate <= 128000; break;
        case 2: ok = rate >= 16000 && rate <= 64000; break;
        case 4:
        case 6: ok = rate >= 32000 && rate <= 320000; break;
        case 7:
            // The upper bound keeps the value within unsigned for the cast on the next line.
            ok = rate > 0 && rate <= UINT32_MAX;
            if (ok) stored_rate = normalize_ac3_bitrate(unsigned(rate));
            break;
        case 10: ok = rate >= 8000 && rate <= 256000; break;
        default: known = false; break;
    }
    // Compared before anything is stored, since afterwards the sent and stored values would be
    // equal. For codec 7 the normalised rate is compared, so a different spelling of the rate
    // already in use is no change.
    unsigned changed = codec != (long long)grp.aenc_codec ? CHANGED : 0u;
    if (known && stored_rate != (long long)grp.aenc_bitrate) changed = CHANGED;
    if (ok) {
        store_number(field_ref(grp.aenc_codec), codec);
        store_number(field_ref(grp.aenc_bitrate), stored_rate);
    }
    return changed;
}

// After the two sample-rate arguments: Opus runs at 48 kHz, AC-3 at its own rates.
unsigned audio_samplerate_step(group_par& grp) {
    // Works on the stored codec and rate, not on the arguments, so it also corrects a rate left
    // behind by a codec change in the same request. With codec 10 and a stored 44100, the rate
    // becomes 48000 and CHANGED is returned; a rate that already fits returns 0.
    const uint32_t old = grp.aenc_samplerate;
    uint32_t now = old;
    if (grp.aenc_codec == 10) now = 48000;
    if (grp.aenc_codec == 7) now = normalize_ac3_samplerate(old);
    if (now == old) return 0;
    store_number(field_ref(grp.aenc_samplerate), now);
    return CHANGED;
}

// A memory-only real-number setting.
row_step real_step(const char* name, double& field, double lo, double hi) {
    // The step keeps the name pointer and a reference to the field, so both must live until the
    // rows have run; the callers pass string literals and fields of g_group.
    return [name, &field, lo, hi](const http_args& args) -> unsigned {
        double v = 0;
        // A value outside lo..hi is dropped and the old one stays. Not-a-number fails both
        // comparisons and is dropped as well. The step returns 0 either way, so these settings
        // never ask for more than an encoder reset by themselves.
        if (arg_real(args, name, v) && v >= lo && v <= hi) store_real(field, v);
        return 0;
    };
}

// "rtmp_uri": stored with its leading "/", a change only when the normal form differs.
unsigned rtmp_uri_step(const http_args& args, stream_par& st) {
    row_value v;
    if (!arg_text(args, "rtmp_uri", v.text)) return 0;
    // The rule may rewrite v.text, so it has to run before the text is stored and compared.
    if (!stream_path()(v)) return 0;
    // Taken before the store, which overwrites the field it is computed from.
    const std::string before = normalize_rtmp_path(st.rtmp_uri);
    if (!store_text(field_ref(st.rtmp_uri), v.text)) return 0;
    return normalize_rtmp_path(v.text) != before ? CHANGED : 0u;
}

// Stores the listener URL and, when the URL names one, its port, so that the two fields agree. A
// URL that does not parse leaves both untouched.
unsigned srt_listener_step(const http_args& args, stream_par& st) {
    std::string sent;
    if (!arg_text(args, "srt_listener_uri", sent)) return 0;
    // A copy of the old text, needed both to unmask the sent value and to detect a change after
    // the field has been overwritten.
    const std::string stored = st.srt_listener_uri;
    // From here on the unmasked text is used for parsing, storing and comparing, never the raw
    // argument.
    const std::string text = unmask_setting("srt_listener_uri", sent, stored);
    srt_options options;
    if (parse_srt_url(text, options) != 0 || !store_text(field_ref(st.srt_listener_uri), text)) return 0;
    // a URL without a port leaves the listener on its stored port
    if (options.port != -1) store_number(field_ref(st.srt_port), options.port);
    return text != stored ? CHANGED : 0u;
}

// The counterpart of srt_listener_step: here the port is given and the listener URL is rebuilt
// from it. Because its row comes later, "srt_port" wins when a request carries both arguments.
unsigned srt_port_step(const http_args& args, stream_par& st) {
    long long port = 0;
    if (!arg_number(args, "srt_port", port) || port < 1 || port > 65535) return 0;
    // Only the port decides whether this is a change, and it must be compared before the store.
    const unsigned changed = port != (long long)st.srt_port ? CHANGED : 0u;
    store_number(field_ref(st.srt_port), port);
    char uri[64];
    snprintf(uri, sizeof uri, "srt://0.0.0.0:%lld", port);
    store_text(field_ref(st.srt_listener_uri), uri);
    return changed;
}

// Checks only: the parsed options are thrown away and the text is stored as it was sent.
row_rule srt_url() {
    return [](row_value& v) {
        srt_options options;
        return parse_srt_url(v.text, options) == 0;
    };
}

// Refuses malformed and all-zero UUIDs. An accepted one first goes through embed_sys_id, so the
// stored text need not equal the one that was sent.
row_rule signalling_uuid() {
    return [](row_value& v) {
        if (!valid_uuid(v.text.c_str()) || is_nil_uuid(v.text)) return false;
        embed_sys_id(v.text);
        return true;
    };
}

// Never refuses: an unknown region such as "us" is replaced by "auto", which therefore also
// overwrites a valid region stored before.
row_rule region() {
    return [](row_value& v) {
        if (v.text != "auto" && v.text != "cn" && v.text != "sg") v.text = "auto";
        return true;
    };
}

// The percent sign, the question mark and blanks are not in the set, so a path that would need
// escaping or that carries a query is refused.
bool safe_path_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// The path is another stream's web path (the field `own` aside).
bool another_stream_path(const std::string& path, const safe_text& own) {
    // Fields are told apart by address, not by content. Sending a stream's present path again is
    // therefore no conflict, while the same path in another field of the same stream is. The
    // enable switches are not looked at, so the path of a disabled output stays taken.
    for (auto& group : g_group)
        for (auto& st : group.stream)
            for (const safe_text* uri :
                 {&st.http_ts_uri, &st.http_flv_uri, &st.http_jpg_uri, &st.http_mjpg_uri, &st.http_hls_uri,
                  &st.http_hls_fmp4_uri, &st.http_fmp4_uri, &st.http_private_uri})
                if (uri != &own && uri->get() == path) return true;
    return false;
}

// A web stream path is a path of its own: as a request spells it (safe
// characters, no "." or ".." segment, no doubled "/"), and no management
// page, master playlist, download, static file or other stream path. A
// stream path frees its page from the login, so it must name nothing else.
bool own_web_path(const std::string& path, const safe_text& own) {
    for (char c : path)
        if (!safe_path_character(c)) return false;
    // Two dots are refused anywhere, so "/a..b" fails just like "/a/../b". The comparison with the
    // normal form catches the other spellings.
    if (path.find("..") != std::string::npos || normal_web_path(path) != path) return false;
    if (web_page_path(path) || path == g_sys.http_index_hls_uri.get() || download_path(path)) return false;
    struct stat st;
    // Success means that something exists under the web root by this name; that may be a directory
    // as well as a file.
    if (stat((web_root() + path).c_str(), &st) == 0) return false;
    return !another_stream_path(path, own);
}

// The stream-path rule, then own_web_path; `refused` tells a path that was
// refused for being no path of its own.
row_rule web_stream_path(const safe_text& own, bool& refused) {
    // Both captures are references, so the rule may run only while the field and the caller's flag
    // exist.
    return [&own, &refused](row_value& v) {
        // An empty path is turned down without setting refused, so a blank field does not make the
        // page report a failure.
        if (v.text.empty()) return false;
        // The slash is added before the ownership check, so "live.ts" is checked and stored as
        // "/live.ts".
        if (v.text[0] != '/') v.text.insert(0, "/");
        if (own_web_path(v.text, own)) return true;
        refused = true;
        return false;
    };
}

// Every row of the page in processing order.
std::vector<setting_row> output_rows(int g, int s, const platform_capabilities& caps) {
    // The rows hold references into g_group, so applying them changes the live settings directly.
    // Building the list stores nothing; it is apply_rows that runs the rules and steps.
    group_par& grp = g_group[g];
    stream_par& st = grp.stream[s];
    std::vector<setting_row> r;
    auto add = [&r](setting_row x) { r.push_back(std::move(x)); };
    // Adds the two rows of one web output, the switch and the path. They are independent: a
    // refused path does not undo the switch that was stored just before it.
    auto path = [&add](const char* enable_arg, uint32_t& enable, const char* uri_arg, safe_text& uri) {
        add(row(enable_arg, field_ref(enable), in_range(0, 1), R));
        add(step([uri_arg, &uri](const http_args& a) {
            bool refused = false;
            // The path row runs in a nested apply_rows so that refused can be read right after the
            // rule and turned into a flag; the rule itself can only accept or reject. The local
            // variable outlives the row, which is gone when this call ends.
            const unsigned flags = apply_rows(a, {row(uri_arg, field_ref(uri), web_stream_path(uri, refused), R)});
            return flags | (refused ? PATH_REFUSED : 0u);
        }));
    };

    // the group's GB28181 registration
    add(row("gb28181_enable", field_ref(grp.gb28181_enable), in_range(0, 1), row_change::always));
    // Besides the range, the port must pass the conflict check made for this group; otherwise the
    // old port stays.
    add(row("gb28181_local_port", field_ref(grp.gb28181_local_port), [g](row_value& v) {
        return v.number >= 1 && v.number <= 65535 &&
               port_conflicts_check("gb28181_local_port", unsigned(v.number), g) == 0;
    }));
    add(row("gb28181_server_id", field_ref(grp.gb28181_server_id)));
    add(row("gb28181_server_addr", field_ref(grp.gb28181_server_addr)));
    add(row("gb28181_user_id", field_ref(grp.gb28181_user_id)));
    add(row("gb28181_user_pwd", field_ref(grp.gb28181_user_pwd)));
    add(row("gb28181_video_session", field_ref(grp.gb28181_video_session)));
    add(row("gb28181_server_port", field_ref(grp.gb28181_server_port), in_range(1, 65535)));
    add(row("gb28181_alive_time", field_ref(grp.gb28181_alive_time), in_range(100, 100000)));
    add(row("gb28181_heartbeat_time", field_ref(grp.gb28181_heartbeat_time), in_range(5, 3600)));
    add(row("gb28181_stream_id", field_ref(grp.gb28181_stream_id), in_range(0, 3)));

    // the group's audio
    add(step([&grp](const http_args& a) { return audio_codec_step(a, grp); }));
    // No rule here, so the rate is stored as sent; audio_samplerate_step two rows down corrects it
    // for the codecs with fixed rates.
    add(row("aenc_samplerate", field_ref(grp.aenc_samplerate), nullptr, R));
    add(row("samplerate_same_as_input", field_ref(grp.aenc_samplerate_same_as_input), nonzero_to_one(), R));
    add(step([&grp](const http_args&) { return audio_samplerate_step(grp); }));
    // Sets both flags together. CHANGED keeps the request from being encoder-only, and AUDIO_INPUT
    // then turns the group reset into a pipeline restart.
    add(row("aenc_input", field_ref(grp.aenc_input), nullptr, R, CHANGED | AUDIO_INPUT));
    // Must follow the "aenc_input" row, which stores the new input first. The call is made
    // whenever the argument is present, even with an unchanged value, and adds no flag of its own.
    add(step([](const http_args& a) {
        std::string v;
        if (arg_text(a, "aenc_input", v)) change_pcm1865();
        return 0u;
    }));
    add(row("analog_vol", field_ref(grp.analog_vol), in_range(caps.analog_vol_min, caps.analog_vol_max), RA));
    // Accepts -12 to 12 and the single value -50; -20, for example, is refused.
    add(row("digital_vol", field_ref(grp.digital_vol_db),
            [](row_value& v) { return v.number == -50 || (v.number >= -12 && v.number <= 12); }));
    add(row("denoise_enable", field_ref(grp.denoise_enable), nonzero_to_one()));
    add(row("denoise_db", field_ref(grp.denoise_db), in_range(6, 40)));
    add(row("agc_enable", field_ref(grp.agc_enable), nonzero_to_one()));
    add(row("agc_dbfs", field_ref(grp.agc_dbfs), in_range(-42, -12)));
    add(row("rtsp_g711", field_ref(grp.rtsp_g711), nonzero_to_one(), RN));
    add(row("rtsp_g711_8k", field_ref(grp.rtsp_g711_8k), nonzero_to_one(), RN));
    add(row("rtsp_g711_mu", field_ref(grp.rtsp_g711_mu), nonzero_to_one(), RN));
    add(row("audio_left_right", field_ref(grp.audio_left_right)));
    add(row("pte_g711", field_ref(grp.pte_g711), nonzero_to_one(), RN));

    // the stream's encoder and MPEG-TS tables
    add(row("venc_codec", field_ref(st.venc_codec), one_of({96, 265, 1002}), R));
    add(row("venc_gop", field_ref(st.venc_gop), in_range(1, 300)));
    add(row("venc_num_b_frames", field_ref(st.venc_num_b_frames), in_range(0, caps.venc_b_frames_max), R));
    add(row("venc_scene_change_keyframe", field_ref(st.venc_scene_change_keyframe), nonzero_to_one()));
    add(step(real_step("venc_scene_change_diff_threshold", st.venc_scene_change_diff_threshold, 1, 255)));
    add(step(real_step("venc_scene_change_block_ratio_threshold", st.venc_scene_change_block_ratio_threshold, 0, 1)));
    // only the first two streams may follow the input's size
    add(row("venc_width_height_same_as_input", field_ref(st.venc_width_height_same_as_input),
            [s](row_value&) { return s <= 1; }, R));
    add(row("venc_width", field_ref(st.venc_prefer_width), in_range(176, 4096), RA));
    add(row("venc_height", field_ref(st.venc_prefer_height), in_range(144, 2160), RA));
    add(row("venc_framerate", field_ref(st.venc_prefer_framerate), nullptr, R));
    add(row("venc_profile", field_ref(st.venc_profile), in_range(0, 2), R));
    add(row("venc_level", field_ref(st.venc_level), in_range(0, 52), RA));
    add(row("venc_rc_mode", field_ref(st.venc_rc_mode), in_range(0, 10), R));
    add(row("venc_bitrate", field_ref(st.venc_bitrate), in_range(caps.venc_bitrate_min, caps.venc_bitrate_max)));
    // Adjusts instead of refusing: 0 becomes 1 and 25 becomes 10.
    add(row("venc_cbr_stable", field_ref(st.venc_cbr_stable), [](row_value& v) {
        if (v.number == 0) v.number = 1;
        if (v.number > 10) v.number = 10;
        return true;
    }, RN));
    add(row("ts_muxrate", field_ref(st.venc_ts_muxrate), nullptr, R));
    add(row("ts_audio_track_count", field_ref(st.ts_audio_track_count), clamp_to(1, 4), RN));
    // The argument names count from 1 and the arrays from 0, so "ts_audio_track_pid1" goes to
    // element 0. All four tracks can be stored, whatever the track count says.
    for (int t = 0; t < 4; ++t) {
        const std::string n = std::to_string(t + 1);
        add(row("ts_audio_track_source" + n, field_ref(st.ts_audio_track_source[t]), nullptr, R));
        add(row("ts_audio_track_pid" + n, field_ref(st.ts_audio_track_pid[t]), nullptr, R));
        add(row("ts_audio_track_lang" + n, field_ref(st.ts_audio_track_lang[t]), cut_to(3), RN));
    }
    // Only two values can be stored: 1000 stays, and any other number becomes 1001.
    add(row("venc_clk_ratio", field_ref(st.venc_clk_ratio), [](row_value& v) {
        if (v.number != 1000) v.number = 1001;
        return true;
    }));
    add(row("venc_fourcc", field_ref(st.venc_fourcc), nullptr, R));
    add(row("min_qp", field_ref(st.venc_min_qp), in_range(1, 35), RA));
    // against the minimum as it stands after "min_qp"
    add(row("max_qp", field_ref(st.venc_max_qp),
            [&st](row_value& v) { return v.number <= 50 && v.number > (long long)st.venc_min_qp.load(); }, RA));
    add(row("venc_crop_enable", field_ref(st.venc_crop_enable), nonzero_to_one(), RN));
    add(row("venc_crop_x", field_ref(st.venc_crop_x), nullptr, R));
    add(row("venc_crop_y", field_ref(st.venc_crop_y), nullptr, R));
    add(row("venc_crop_width", field_ref(st.venc_crop_width), nullptr, R));
    add(row("venc_crop_height", field_ref(st.venc_crop_height), nullptr, R));
    add(row("venc_csc_enable", field_ref(st.venc_csc_enable), nonzero_to_one()));
    add(row("venc_csc_brightness", field_ref(st.venc_csc_brightness)));
    add(row("venc_csc_contrast", field_ref(st.venc_csc_contrast)));
    add(row("venc_csc_red_gain", field_ref(st.venc_csc_red_gain)));
    add(row("venc_csc_green_gain", field_ref(st.venc_csc_green_gain)));
    add(row("venc_csc_blue_gain", field_ref(st.venc_csc_blue_gain)));
    add(row("venc_hdr_mode", field_ref(st.venc_hdr_mode), in_range(0, 2)));
    add(row("venc_transfer_characteristics", field_ref(st.venc_transfer_characteristics)));
    // Pointer tables let the loop below pair the numbered arguments with fields that are separate
    // members, not arrays.
    uint32_t* primaries_x[3] = {&st.venc_display_primaries_x0, &st.venc_display_primaries_x1,
                                &st.venc_display_primaries_x2};
    uint32_t* primaries_y[3] = {&st.venc_display_primaries_y0, &st.venc_display_primaries_y1,
                                &st.venc_display_primaries_y2};
    for (int i = 0; i < 3; ++i) {
        add(row("venc_display_primaries_x" + std::to_string(i), field_ref(*primaries_x[i])));
        add(row("venc_display_primaries_y" + std::to_string(i), field_ref(*primaries_y[i])));
    }
    add(row("venc_white_point_x", field_ref(st.venc_white_point_x)));
    add(row("venc_white_point_y", field_ref(st.venc_white_point_y)));
    add(row("venc_max_display_mastering_luminance", field_ref(st.venc_max_display_mastering_luminance)));
    add(row("venc_min_display_mastering_luminance", field_ref(st.venc_min_display_mastering_luminance)));
    add(row("venc_max_content_light_level", field_ref(st.venc_max_content_light_level)));
    add(row("venc_max_pic_average_light_level", field_ref(st.venc_max_pic_average_light_level)));
    add(row("mjpeg_qfactor", field_ref(st.venc_mjpeg_qfactor), in_range(1, 99), RA));
    add(row("ts_transport_stream_id", field_ref(st.venc_ts_transport_stream_id), in_range(1, 65535), RA));
    add(row("ts_original_network_id", field_ref(st.venc_ts_original_network_id), in_range(1, 65535), RA));
    add(row("ts_service_id", field_ref(st.venc_ts_service_id), in_range(1, 65535), RA));
    add(row("ts_pmt_start_pid", field_ref(st.venc_ts_pmt_start_pid), in_range(32, 8186), RA));
    add(row("ts_start_pid", field_ref(st.venc_ts_start_pid), in_range(32, 3840), RA));
    add(row("ts_tables_version", field_ref(st.venc_ts_tables_version), in_range(0, 31), RA));
    add(row("ts_tdt_enable", field_ref(st.venc_ts_tdt_enable), nonzero_to_one(), RN));
    add(row("ts_rc_mode", field_ref(st.venc_ts_rc_mode), nullptr, R));
    add(row("ts_system_b", field_ref(st.venc_ts_system_b), nullptr, R));
    add(row("ts_pcr_period", field_ref(st.venc_ts_pcr_period), nullptr, R));
    add(row("ts_service_name", field_ref(st.venc_ts_service_name), nullptr, R));
    add(row("ts_service_provider", field_ref(st.venc_ts_service_provider), nullptr, R));

    // the stream's outputs
    path("http_private_enable", st.http_private_enable, "http_private_uri", st.http_private_uri);
    path("http_ts_enable", st.http_ts_enable, "http_ts_uri", st.http_ts_uri);
    path("http_jpg_enable", st.http_jpg_enable, "http_jpg_uri", st.http_jpg_uri);
    path("http_mjpg_enable", st.http_mjpg_enable, "http_mjpg_uri", st.http_mjpg_uri);
    path("http_hls_enable", st.http_hls_enable, "http_hls_uri", st.http_hls_uri);
    path("http_flv_enable", st.http_flv_enable, "http_flv_uri", st.http_flv_uri);
    // Unlike the other switches, this one takes any number except -1 and is not limited to 0 and
    // 1.
    add(row("rtsp_enable", field_ref(st.rtsp_enable), [](row_value& v) { return v.number != -1; }, R));
    add(row("rtsp_uri", field_ref(st.rtsp_uri), stream_path(), R));
    add(row("rtsp_multicast_ip", field_ref(st.rtsp_multicast_ip), nullptr, R));
    add(row("rtsp_multicast_port", field_ref(st.rtsp_multicast_port), in_range(1, 65535), R));
    // The range leaves out the reserved PIDs 0 to 15 and 8191, the PID of null packets.
    add(row("ts_video_pid", field_ref(st.ts_video_pid), in_range(16, 8190), RA));
    // Compared with the video PID as it stands after the row above. A request that sends 256 for
    // both stores it for the video and refuses it for the audio.
    add(row("ts_audio_pid", field_ref(st.ts_audio_pid), [&st](row_value& v) {
        return v.number >= 16 && v.number <= 8190 && v.number != (long long)st.ts_video_pid;
    }, RA));
    add(row("rtmp_enable", field_ref(st.rtmp_enable), in_range(0, 1), R));
    add(step([&st](const http_args& a) { return rtmp_uri_step(a, st); }));
    add(row("rtmp_mode", field_ref(st.rtmp_mode), in_range(0, 1), R));
    // A function that makes a new rule on each call, since four rows need the same list of
    // schemes. RTSP addresses are accepted as publish targets too.
    const auto publish_schemes = [] { return starts_with_any({"rtmp://", "rtsp://", "rtmps://", "rtmpt://"}); };
    // These names count from 0, unlike the audio tracks, so "rtmp_publish_uri_0" is element 0.
    for (int k = 0; k < 3; ++k) {
        const std::string n = std::to_string(k);
        add(row("rtmp_publish_enable_" + n, field_ref(st.rtmp_publish_enable[k]), in_range(0, 1), R));
        add(row("rtmp_publish_uri_" + n, field_ref(st.rtmp_publish_uri[k]), publish_schemes(), R));
    }
    // the unnumbered pair names target 0 and comes after the numbered ones, so it wins
    add(row("rtmp_publish_enable", field_ref(st.rtmp_publish_enable[0]), in_range(0, 1), R));
    add(row("rtmp_publish_uri", field_ref(st.rtmp_publish_uri[0]), publish_schemes(), R));
    add(row("multicast_enable", field_ref(st.multicast_enable), in_range(0, 1), R));
    add(row("multicast_ip", field_ref(st.multicast_ip), nullptr, R));
    add(row("multicast_port", field_ref(st.multicast_port), in_range(1, 65535), R));
    add(row("unicast_enable", field_ref(st.unicast_enable), in_range(0, 1)));
    add(row("unicast_ip", field_ref(st.unicast_ip), [](row_value& v) { return is_valid_ipv4(v.text); }));
    add(row("unicast_port", field_ref(st.unicast_port), in_range(1, 65535)));
    add(row("nvi_enable", field_ref(st.nvi_enable), in_range(0, 1)));
    add(row("nvi_alias", field_ref(st.nvi_alias)));
    add(row("srt_enable", field_ref(st.srt_enable), in_range(0, 1), RA));
    add(step([&st](const http_args& a) { return srt_listener_step(a, st); }));
    // Kept after the listener row: swapped, a URL without a port would overwrite the one just
    // built from "srt_port".
    add(step([&st](const http_args& a) { return srt_port_step(a, st); }));
    add(row("srt_publish_enable", field_ref(st.srt_publish_enable), in_range(0, 1), RA));
    add(row("srt_publish_uri", field_ref(st.srt_publish_uri), srt_url(), RA));
    add(row("hls_publish_enable", field_ref(st.hls_publish_enable), in_range(0, 1), RA));
    add(row("hls_publish_uri", field_ref(st.hls_publish_uri), starts_with_any({"https://"}), RA));
    path("http_hls_fmp4_enable", st.http_hls_fmp4_enable, "http_hls_fmp4_uri", st.http_hls_fmp4_uri);
    path("http_fmp4_enable", st.http_fmp4_enable, "http_fmp4_uri", st.http_fmp4_uri);
    add(row("trtc_publish_enable", field_ref(st.trtc_publish_enable), in_range(0, 1), R));
    add(row("trtc_publish_app_id", field_ref(st.trtc_publish_app_id), nullptr, R));
    add(row("trtc_publish_room_id_type", field_ref(st.trtc_publish_room_id_type), nullptr, R));
    add(row("trtc_publish_room_id", field_ref(st.trtc_publish_room_id), nullptr, R));
    add(row("trtc_publish_user_id", field_ref(st.trtc_publish_user_id), nullptr, R));
    add(row("trtc_publish_user_sig", field_ref(st.trtc_publish_user_sig), nullptr, R));
    add(row("trtc_publish_room_password", field_ref(st.trtc_publish_room_password), zero_means_empty(), RN));
    add(row("alirtc_publish_enable", field_ref(st.alirtc_publish_enable), in_range(0, 1), R));
    add(row("alirtc_publish_appid", field_ref(st.alirtc_publish_appid), nullptr, R));
    add(row("alirtc_publish_room_id", field_ref(st.alirtc_publish_room_id), nullptr, R));
    add(row("alirtc_publish_user_id", field_ref(st.alirtc_publish_user_id), nullptr, R));
    add(row("alirtc_publish_user_name", field_ref(st.alirtc_publish_user_name), nullptr, R));
    add(row("alirtc_publish_appkey", field_ref(st.alirtc_publish_appkey), zero_means_empty(), RN));
    add(row("alirtc_publish_token", field_ref(st.alirtc_publish_token), chain(trimmed(), zero_means_empty()), RN));
    add(row("alirtc_publish_region", field_ref(st.alirtc_publish_region), region(), RN));
    add(row("agora_publish_enable", field_ref(st.agora_publish_enable), nullptr, R));
    add(row("agora_publish_user_id", field_ref(st.agora_publish_user_id), nullptr, R));
    add(row("agora_publish_app_id", field_ref(st.agora_publish_app_id), nullptr, R));
    add(row("agora_publish_channel_id", field_ref(st.agora_publish_channel_id), nullptr, R));
    add(row("agora_publish_token", field_ref(st.agora_publish_token), nullptr, R));
    add(row("agora_publish_status", field_ref(st.agora_publish_status)));
    add(row("icecast_publish_enable", field_ref(st.icecast_publish_enable), nullptr, R));
    add(row("icecast_publish_uri", field_ref(st.icecast_publish_uri), starts_with_any({"icecast://"}), RA));
    add(row("shoutcast_publish_enable", field_ref(st.shoutcast_publish_enable), nullptr, R));
    add(row("shoutcast_publish_uri", field_ref(st.shoutcast_publish_uri), nullptr, R));
    add(row("whip_publish_enable", field_ref(st.whip_publish_enable), in_range(0, 1), R));
    add(row("whip_publish_server", field_ref(st.whip_publish_server), nullptr, R));
    add(row("whip_publish_token", field_ref(st.whip_publish_token), zero_means_empty(), RN));
    // Built in a variable first because the second argument name has to be set on the row before
    // it is added.
    setting_row p2p = row("webrtc_p2p_enable", field_ref(st.webrtc_p2p_http_enable), in_range(0, 1), R);
    p2p.alt = "webrtc_p2p_http_enable";
    add(p2p);
    setting_row clients = row("webrtc_p2p_max_clients", field_ref(st.webrtc_p2p_http_max_clients), in_range(1, 16), R);
    clients.alt = "webrtc_p2p_http_max_clients";
    add(clients);
    add(row("webrtc_p2p_ws_enable", field_ref(st.webrtc_p2p_ws_enable), in_range(0, 1), R));
    add(row("webrtc_p2p_ws_url", field_ref(st.webrtc_p2p_ws_url), nullptr, R));
    add(row("webrtc_p2p_ws_uuid", field_ref(st.webrtc_p2p_ws_uuid), signalling_uuid(), RA));
    add(row("webrtc_p2p_ws_auth_token", field_ref(st.webrtc_p2p_ws_auth_token), zero_means_empty(), RN));
    add(row("webrtc_p2p_ws_max_viewers", field_ref(st.webrtc_p2p_ws_max_viewers), in_range(1, 16), R));
    add(row("sap_name", field_ref(st.sap_name), nullptr, R));
    return r;
}

}  // namespace

// Stores the arguments and reports what they require, without saving the configuration or
// restarting anything.
output_request write_output_settings(const http_args& args) {
    output_request req;
    req.group = arg_selector(args, "input");
    req.stream = arg_selector(args, "output");

    platform_capabilities caps;  // preset limits; the platform overrides what it defines
    GetPlatformCapabilities(caps);
    // The limits are filled in before the rows are built, because the ranges take their bounds
    // from caps at that moment.
    const unsigned flags = apply_rows(args, output_rows(req.group, req.stream, caps));
    // No row reported CHANGED, so resetting the stream's encoder is enough.
    req.encoder_only = (flags & CHANGED) == 0;
    req.audio_input_changed = (flags & AUDIO_INPUT) != 0;
    req.path_refused = (flags & PATH_REFUSED) != 0;

    // Read after the rows have run: this switch suppresses the action, not the storing of the
    // values.
    req.save_config_only = switch_on(args, "save_config_only");
    req.force_restart = switch_on(args, "force_restart");
    return req;
}

// The order of the tests is the priority. Saving only beats a forced restart, and a forced restart
// beats whatever the flags say.
output_action decide_output_action(const output_request& request) {
    if (request.save_config_only) return output_action::none;
    if (request.force_restart) return output_action::restart_pipeline;
    // An audio input change cannot be lost here, since its row sets CHANGED as well: the flags 1
    // and 2 together make encoder_only false, and the next test asks for the restart.
    if (request.encoder_only) return output_action::reset_encoder;
    if (request.audio_input_changed) return output_action::restart_pipeline;
    return output_action::reset_group;
}

void apply_output_action(output_action action, int group, int stream) {
    // The indexes are used directly on g_group below, so anything outside 0 to 3 ends here without
    // an action.
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return;
    switch (action) {
        case output_action::none: break;
        // This only stops the stream loop; nothing in this function builds the pipeline again.
        case output_action::restart_pipeline: StopGetStream(); break;
        case output_action::reset_encoder:
            // The encoder gets the settings straight from g_group, so they must already be in
            // their final, checked form.
            ReSetEncChnAttr(group, stream, g_group[group], g_group[group].stream[stream]);
            break;
        case output_action::reset_group:
            log_debug_c(__FILE__, "Request Reset Group %d", group);
            RequestResetGroup(group);
            break;
    }
}

std::string set_output_settings(const http_args& args) {
    // The request is built before check_config, so the action follows from what the arguments
    // changed, not from corrections made by the check.
    const output_request req = write_output_settings(args);
    // Check, save, act: the saved file and the restarted parts then both see the checked values.
    // Acting first would start them on unchecked ones.
    check_config();
    save_config();
    apply_output_action(decide_output_action(req), req.group, req.stream);
    // Only a refused web path gives "failed". The remaining settings of the same request are
    // stored, saved and applied all the same, and a value that another rule dropped, such as a
    // "venc_gop" of 500, still gives "succeed".
    return req.path_refused ? "failed" : "succeed";
}
