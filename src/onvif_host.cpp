/*
 * Hands the device's settings to an ONVIF library and carries out what that library asks back. A
 * start turns the system settings and the enabled streams into one configuration with a stream
 * table, and a restart is a stop followed by that start. While it runs, the library calls the
 * extern "C" functions, which read live settings or check a request, store it and save only when a
 * value really changed. Starting, stopping, checking and saving go through one replaceable table
 * of function pointers. The stream table and its text buffers are process-wide, and each start
 * refills them from slot 0.
 */
#include "onvif_host.h"

#include <cstdio>
#include <string>

#include "box.h"
#include "check_route.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "network_utils.h"
#include "osd_text.h"
#include "platform/ssxxx/ssxxx_venc.h"
#include "route_manager.h"
#include "rtc.h"
#include "sys.h"
#include "tz.h"
#include "validation.h"

// Start, stop, saving and the overlay follow-up are called through these entries, so replacing one
// changes every caller here. Rebooting and restoring the factory settings are called directly and
// are not covered.
onvif_host_effects onvif_host_default_effects() {
    onvif_host_effects e;
    e.library_start = onvif_start;
    e.library_stop = onvif_stop;
    e.check_config = check_config;
    e.save_config = save_config;
    e.stop_get_stream = StopGetStream;
    return e;
}

// Built on the first call and returned by reference, so an entry changed by a caller stays changed
// until it is set back.
onvif_host_effects& onvif_host_effects_get() {
    static onvif_host_effects effects = onvif_host_default_effects();
    return effects;
}

namespace {

// Stored when SetScopes passes an empty location, so that setter never leaves the setting blank.
const char* const k_default_location = "city/Morvale";
// Outside texts stored as settings: the overlay text and location fields'
// limit, and RFC 1123's for host names.
const size_t k_text_limit = 128;
const size_t k_hostname_limit = 253;

// The stream table and its texts live as long as the process; a start
// rewrites only the slots it fills.
onvif_host_stream g_table[16];
// One row per table slot, and the table entries point into these rows. 16 rows cover the 4 groups
// of 4 streams. Longer texts are cut to the row size less the terminating NUL.
char g_tokens[16][64];
char g_names[16][64];
char g_uris[16][256];

// Writes `text` into a caller's buffer, cut and NUL-terminated.
int copy_out(const std::string& text, char* buf, int size) {
    // Only a missing or zero-sized buffer gives -1. A text that is too long still returns 0, so a
    // caller cannot tell a cut result from a whole one.
    if (buf == nullptr || size <= 0) return -1;
    snprintf(buf, (size_t)size, "%s", text.c_str());
    return 0;
}

// An empty name passes and clears the stored host name.
bool acceptable_hostname(const std::string& name) {
    return name.empty() || (name.size() <= k_hostname_limit && HostValidator().isValidDomain(name));
}

// The limit counts bytes, so UTF-8 text reaches it with fewer characters.
bool acceptable_text(const std::string& text) { return text.size() <= k_text_limit && is_valid_setting_text(text); }

// Address for a URL: IPv6 in brackets.
std::string url_host(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Mode 2 means G.711 is off. Otherwise rtsp_g711_mu chooses 1 over 0. fill_entry relies on 2 to
// report the encoder's own rate and bitrate.
int32_t audio_mode(const group_par& g) {
    if (!g.rtsp_g711) return 2;
    return g.rtsp_g711_mu ? 1 : 0;
}

// The slot and the channel id are different numbers: slots are packed in the order streams are
// found, while the id comes from the position, so group 2 stream 3 is channel 11 in any slot.
void fill_entry(int slot, int group, int stream, const std::string& device_ip) {
    const group_par& g = g_group[group];
    const stream_par& s = g.stream[stream];
    onvif_host_stream& e = g_table[slot];
    e.group_index = group;
    e.stream_index = stream;
    e.channel_id = group * 4 + stream;
    snprintf(g_tokens[slot], sizeof g_tokens[slot], "profile_%d_%d", group, stream);
    snprintf(g_names[slot], sizeof g_names[slot], "Stream %d-%d", group, stream);
    snprintf(g_uris[slot], sizeof g_uris[slot], "rtsp://%s:%u%s", device_ip.c_str(), g_sys.rtsp_port1,
             s.rtsp_uri.get().c_str());
    e.profile_token = g_tokens[slot];
    e.profile_name = g_names[slot];
    e.stream_uri = g_uris[slot];
    e.video_width = (int32_t)s.venc_width;
    e.video_height = (int32_t)s.venc_height;
    e.video_framerate = (int32_t)s.venc_framerate;
    e.video_bitrate = (int32_t)s.venc_bitrate;
    e.is_h265 = s.venc_codec == 265 ? 1 : 0;
    e.audio_mode = audio_mode(g);
    const int32_t rate = (int32_t)g.aenc_samplerate;
    if (e.audio_mode == 2) {
        e.audio_samplerate = rate;
        e.audio_bitrate = (int32_t)g.aenc_bitrate;
    } else if (g.rtsp_g711_8k || rate < 1) {
        // G.711 carries 8 bits per sample, so the bitrate follows from the rate: 8000 gives 64000,
        // and 16000 gives 128000 in the branch below. An unset rate falls back to 8000 as well.
        e.audio_samplerate = 8000;
        e.audio_bitrate = 64000;
    } else {
        e.audio_samplerate = rate;
        e.audio_bitrate = 8 * rate;
    }
}

// ---- set_osd

struct osd_request {
    int has_enable, enable;
    std::string text;
    int has_text;
    int has_type, type;
    int has_x, x, has_y, y;
    int has_font_size, font_size;
    int has_color;
    uint32_t color;
    int has_bcolor;
    uint32_t bcolor;
    int has_alpha, alpha;
};

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The overlay types a request may set. For any other number the stored type stays, while the rest
// of the request still applies.
bool countable_type(int type) {
    return type == 0 || type == 1 || type == 10 || type == 11 || type == 12 || type == 20;
}

// One colour value is reserved to mean transparent. A request that happens to send it gets the
// near-white 0xF2F2F2 instead.
uint32_t usable_color(uint32_t color) { return color == osd_transparent_bcolor ? 0xF2F2F2 : color; }

// Converts a coordinate from the reference picture to another size, rounding to nearest: 101 on a
// width of 1920 becomes (101 * 640 + 960) / 1920 = 34 on 640. The product is taken in 64 bits so
// it cannot overflow int. A size of 0 leaves the value unscaled, and negatives become 0.
int scaled(int v, int size, int reference) {
    if (size > 0 && size != reference) v = (int)(((long long)v * size + reference / 2) / reference);
    return v < 0 ? 0 : v;
}

// Reports whether the value differed, which is how callers avoid saving the configuration for a
// request that repeats what is already set.
template <typename T, typename V>
bool store(T& field, V value) {
    if (field == value) return false;
    field = value;
    return true;
}

// Applies the request to one stream's overlay; true when it changed.
bool apply_osd(osd_par& o, const osd_request& r, int ref_w, int ref_h, int width, int height) {
    bool stored = false;
    if (r.has_enable) {
        stored |= store(o.enable, r.enable);
    } else if ((r.has_text || r.has_type || r.has_x || r.has_y || r.has_font_size || r.has_color || r.has_bcolor ||
                r.has_alpha) &&
               !o.enable) {
        // A request that sets some other property without mentioning enable switches a hidden
        // overlay on. An explicit enable, including 0, takes the branch above and wins.
        o.enable = 1;
        stored = true;
    }
    if (r.has_type && countable_type(r.type)) stored |= store(o.type, r.type);
    if (r.has_x || r.has_y) {
        // Both coordinates are worked out even if only one was sent. The absent one is dropped
        // below, where each store depends on its own flag.
        int x = scaled(r.x, width, ref_w);
        int y = scaled(r.y, height, ref_h);
        const int type = r.has_type && countable_type(r.type) ? r.type : o.type;
        const std::string text = r.has_text ? r.text : o.txt.get();
        if (type == 0 && !text.empty()) {
            // The given point is the text's centre.
            axis::shared_buffer bitmap;
            // The text is drawn with the values it will have after this request, falling back to
            // the stored ones, because the font size decides how far the point must move.
            const int font = r.has_font_size ? r.font_size : o.font_size;
            const uint32_t color = r.has_color ? r.color : o.color;
            const uint32_t bcolor = r.has_bcolor ? r.bcolor : o.bcolor;
            if (txt_to_argb32(font, text.c_str(), bitmap, color, bcolor, 0, "utf-8") == 0) {
                // Moves from the centre to the corner by half the bitmap, stopping at 0: x 640
                // with a 200 wide text gives 540, and x 50 gives 0. If drawing fails the point is
                // used as it is.
                x = x - bitmap.meta[5] / 2 < 0 ? 0 : x - bitmap.meta[5] / 2;
                y = y - bitmap.meta[6] / 2 < 0 ? 0 : y - bitmap.meta[6] / 2;
            }
        }
        if (r.has_x) stored |= store(o.x, x);
        if (r.has_y) stored |= store(o.y, y);
    }
    if (r.has_font_size) stored |= store(o.font_size, r.font_size);
    if (r.has_color) stored |= store(o.color, r.color);
    if (r.has_bcolor) stored |= store(o.bcolor, r.bcolor);
    // A changed alpha returns at once, so the text has to be stored inside this branch too.
    if (r.has_alpha && o.alpha != r.alpha) {
        o.alpha = r.alpha;
        if (r.has_text) store(o.txt, r.text);
        return true;
    }
    if (r.has_text && o.txt != r.text) {
        o.txt = r.text;
        return true;
    }
    return stored;
}

} // namespace

const onvif_host_stream* onvif_host_stream_table() { return g_table; }

void start_onvif_service() {
    // Modes 1 and 2 are the library's; mode 0 is the built-in responder. Returning here is also
    // what makes a restart act as a plain stop when the library is no longer wanted.
    if (!g_sys.onvif_enable || (g_sys.onvif_mode != 1 && g_sys.onvif_mode != 2)) return;
    std::string device_ip = get_ip();
    if (device_ip.empty() || device_ip == "0.0.0.0") device_ip = "127.0.0.1";
    // Copies of the live texts: they stay put for the whole call.
    const std::string mac = g_sys.lan[0].mac, host = g_sys.hostname;
    const std::string user = g_sys.html_username, password = g_sys.html_password;

    // Fields not set below stay zero. The text pointers refer to strings local to this function,
    // whereas the stream table outlives the call.
    onvif_host_config c = {};
    c.manufacturer = "Morvale";
    c.model = "H.26x Encoder";
    c.firmware_version = box_version;
    c.serial_number = mac.c_str();
    c.hardware_id = "1.0";
    c.host_name = host.c_str();
    c.device_ip = device_ip.c_str();
    c.device_mac = mac.c_str();
    c.http_port = (int32_t)g_sys.http_port1;
    c.rtsp_port = (int32_t)g_sys.rtsp_port1;
    c.user_name = user.c_str();
    c.user_password = password.c_str();

    int count = 0;
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) {
            const stream_par& st = g_group[g].stream[s];
            // Only streams that pass all three tests take a slot, without gaps: with just group 0
            // stream 1 and group 2 stream 0 on, slots 0 and 1 hold channels 1 and 8. Slots from
            // count upward may still hold entries of an earlier start.
            if (st.venc_enable && st.venc_no_use == 0 && st.rtsp_enable) fill_entry(count++, g, s, device_ip);
        }
    c.stream_table = g_table;
    c.stream_count = count;
    c.service_port = (int32_t)g_sys.onvif_port;
    c.service_mode = (int32_t)g_sys.onvif_mode;
    c.discovery_enable = 1;

    log_info_c(__FILE__, "onvif_start request: mode=%u port=%d streams=%d discovery=%d", g_sys.onvif_mode,
               c.service_port, count, 1);
    // A failure is only logged; the caller gets no result and nothing is retried.
    int ret = onvif_host_effects_get().library_start(&c);
    if (ret != 0)
        log_error_c(__FILE__, "onvif_start failed: mode=%u port=%d ret=%d", g_sys.onvif_mode, c.service_port, ret);
    else
        log_info_c(__FILE__, "onvif_start ok: port=%d streams=%d", c.service_port, c.stream_count);
}

// A snapshot to take before and after a settings change, for onvif_switch_change to compare.
onvif_switches onvif_switches_now() { return {g_sys.onvif_enable, g_sys.onvif_mode, g_sys.onvif_port}; }

onvif_switch_actions onvif_switch_change(const onvif_switches& before, const onvif_switches& after) {
    onvif_switch_actions a;
    if (before.enable == after.enable && before.mode == after.mode && before.port == after.port) return a;
    auto library = [](const onvif_switches& s) { return s.enable && (s.mode == 1 || s.mode == 2); };
    auto built_in = [](const onvif_switches& s) { return s.enable && s.mode == 0; };
    // The old state counts too, since leaving the library needs its stop. Going from mode 1 to
    // mode 0 sets both actions; a new port within mode 0 sets neither.
    a.restart_library = library(before) || library(after);
    a.start_discovery = built_in(after) && !built_in(before);
    return a;
}

void restart_onvif_service() {
    onvif_host_effects_get().library_stop();
    start_onvif_service();
}

// ---------------------------------------------------------------- callbacks

extern "C" {

// Level 0 is an error, 2 is debug and any other number is logged as info. The text is passed as an
// argument, so percent signs in it are harmless.
void onvif_host_log(int level, const char* text) {
    if (text == nullptr) text = "";
    if (level == 0)
        log_error_c("onvif", "%s", text);
    else if (level == 2)
        log_debug_c("onvif", "%s", text);
    else
        log_info_c("onvif", "%s", text);
}

void onvif_host_set_timezone(const char* zone) {
    if (zone == nullptr || *zone == 0) return;
    int minutes = 0;
    // Text that does not parse, or an offset outside the accepted set, is dropped without a log
    // line or a result.
    if (!parse_time_zone_offset_minutes(zone, minutes) || !is_valid_time_zone_minute(minutes)) return;
    // An equal offset ends here, which spares a configuration write when a client sends the same
    // zone again.
    if (minutes == g_sys.time_zone_minute) return;
    set_sys_time_zone_minutes(minutes);
    check_sys_tz();
    onvif_host_effects_get().save_config();
    log_info_c(__FILE__, "onvif SetTimezone: %s -> time_zone_minute=%d", zone, minutes);
}

int onvif_host_set_datetime(int year, int month, int day, int hour, int minute, int second) {
    // As the built-in responder: only a plausible time, which then counts as
    // known (the schedules wait for that); the library tells a refusal.
    return set_utc_clock({year, month, day, hour, minute, second}, __FILE__) ? 0 : -1;
}

// A null argument leaves its setting alone. The two are judged separately, so a refused name does
// not block a good location, and both share a single save.
void onvif_host_set_scopes(const char* name, const char* location) {
    bool changed = false;
    if (name != nullptr) {
        if (!acceptable_hostname(name))
            log_warn_c(__FILE__, "onvif SetScopes: host name refused");
        else
            changed |= store(g_sys.hostname, std::string(name));
    }
    if (location != nullptr) {
        std::string loc = *location ? location : k_default_location;
        if (!acceptable_text(loc))
            log_warn_c(__FILE__, "onvif SetScopes: location refused");
        else
            changed |= store(g_sys.onvif_location, loc);
    }
    if (!changed) return;
    onvif_host_effects_get().save_config();
    log_info_c(__FILE__, "onvif SetScopes: hostname=%s location=%s", g_sys.hostname.get().c_str(),
               g_sys.onvif_location.get().c_str());
}

int onvif_host_reboot(void) {
    log_info_c(__FILE__, "onvif SystemReboot");
    return reboot_d5();
}

void onvif_host_factory_reset(int hard) {
    log_info_c(__FILE__, "onvif SetSystemFactoryDefault: %s", hard ? "Hard" : "Soft");
    // Only a hard reset restores the factory settings, and it does so before the reboot. A soft
    // one just reboots.
    if (hard) restore_factory_config();
    reboot_d5();
}

void onvif_host_set_hostname(const char* name) {
    if (name == nullptr) return;
    if (!acceptable_hostname(name)) {
        log_warn_c(__FILE__, "onvif SetHostname: host name refused");
        return;
    }
    if (!store(g_sys.hostname, std::string(name))) return;
    onvif_host_effects_get().save_config();
    log_info_c(__FILE__, "onvif SetHostname: %s", name);
}

int onvif_host_get_hostname(char* buf, int size) { return copy_out(g_sys.hostname, buf, size); }
int onvif_host_get_location(char* buf, int size) { return copy_out(onvif_location_scope(), buf, size); }
int onvif_host_get_username(char* buf, int size) { return copy_out(g_sys.html_username, buf, size); }
int onvif_host_get_password(char* buf, int size) { return copy_out(g_sys.html_password, buf, size); }
int onvif_host_get_ip(char* buf, int size) { return copy_out(get_ip(), buf, size); }

// Answers for the second network interface; -1 when it is disabled, not present or has no address.
int onvif_host_get_phy1_ip(char* buf, int size) {
    const lan_par& lan = g_sys.lan[1];
    const std::string ip = lan.ip;
    if (!lan.enable || !lan.dev_exist || ip.empty()) return -1;
    return copy_out(ip, buf, size);
}

int onvif_host_get_wifi_ip(char* buf, int size) {
    const std::string ip = get_wifi_ip();
    if (ip.empty() || ip == "0.0.0.0") return -1;
    return copy_out(ip, buf, size);
}

int onvif_host_virtual_address_enabled(void) { return g_sys.onvif_virtual_address_enable ? 1 : 0; }

// Works only while the first interface has a fixed address, and on -1 neither buffer is touched.
// An empty MAC is not a failure: it is copied as an empty string and the result is 0.
int onvif_host_get_virtual_address(int group, char* ip, int ip_size, char* mac, int mac_size) {
    if (group < 0 || group > 3 || g_sys.lan[0].dhcp_enable) return -1;
    if (ip == nullptr || ip_size <= 0 || mac == nullptr || mac_size <= 0) return -1;
    const std::string address = g_sys.virtual_addr[group].ip;
    if (address.empty()) return -1;
    copy_out(address, ip, ip_size);
    copy_out(g_sys.virtual_addr[group].mac, mac, mac_size);
    return 0;
}

int onvif_host_get_max_group(void) { return 4; }

// A null address counts as group 0.
int onvif_host_find_group_by_ip(const char* address) {
    return address == nullptr ? 0 : find_onvif_group_by_ip(address);
}

int onvif_host_get_mac_by_ip(const char* address, char* buf, int size) {
    if (address == nullptr) return -1;
    return copy_out(get_onvif_mac_by_ip(address), buf, size);
}

// The address the client used selects the group and also appears in the returned URL. -1 when the
// stream has RTSP switched off.
int onvif_host_get_stream_uri_by_ip(const char* address, int stream, char* buf, int size) {
    if (address == nullptr || stream < 0 || stream > 3) return -1;
    const stream_par& s = g_group[find_onvif_group_by_ip(address)].stream[stream];
    if (!s.rtsp_enable) return -1;
    // The port is part of the address a client must dial unless it is RTSP's own.
    return copy_out(url_base("rtsp", address, (int)g_sys.rtsp_port1, 554) + s.rtsp_uri.get(), buf, size);
}

// Unlike the RTSP address, the port is always written out. IPv6 needs its brackets here so that
// its colons are not taken for the port separator.
int onvif_host_get_snapshot_uri(const char* address, int stream, char* buf, int size) {
    if (address == nullptr || stream < 0 || stream > 3) return -1;
    const stream_par& s = g_group[find_onvif_group_by_ip(address)].stream[stream];
    if (!s.http_jpg_enable) return -1;
    return copy_out("http://" + url_host(address) + ":" + std::to_string(g_sys.http_port1) + s.http_jpg_uri.get(), buf,
                    size);
}

// Stream 0 speaks for the whole group, as onvif_host_set_osd writes the overlay to all four
// streams. A disabled overlay gives -1, not an empty text.
int onvif_host_get_osd_text(int group, int overlay, char* buf, int size) {
    if (group < 0 || group > 3 || overlay < 0 || overlay > 3) return -1;
    const osd_par& o = g_group[group].stream[0].osd[overlay];
    if (!o.enable) return -1;
    return copy_out(o.txt, buf, size);
}

// Gives the stored corner in stream 0's pixels. For type 0 text the setter moves the point by half
// the text size, so a client does not read back the centre it sent.
int onvif_host_get_osd_position(int group, int overlay, int* x, int* y) {
    if (x == nullptr || y == nullptr || group < 0 || group > 3 || overlay < 0 || overlay > 3) return -1;
    const osd_par& o = g_group[group].stream[0].osd[overlay];
    if (!o.enable) return -1;
    *x = o.x;
    *y = o.y;
    return 0;
}

// Cleans up the request once, then applies it to the same overlay of all four streams, scaling the
// position for each. Every has_ flag tells whether its value was sent; values without a flag are
// ignored.
void onvif_host_set_osd(int group, int overlay, int has_enable, int enable, const char* text, int has_text,
                        int has_type, int type, int has_x, int x, int has_y, int y, int has_font_size, int font_size,
                        int has_color, int color, int has_bcolor, int bcolor, int has_alpha, int alpha) {
    if (group < 0 || group > 3) return;
    // An overlay number out of range is redirected to overlay 1, while the getters refuse it.
    if (overlay < 0 || overlay > 3) overlay = 1;
    osd_request r;
    r.has_enable = has_enable;
    r.enable = enable ? 1 : 0;
    r.text = text ? text : "";
    r.has_text = has_text;
    r.has_type = has_type;
    r.type = type;
    r.has_x = has_x;
    r.x = x;
    r.has_y = has_y;
    r.y = y;
    r.has_font_size = has_font_size;
    // Out-of-range values are pulled to the nearest limit rather than refused: font size 100
    // becomes 72, and 4 becomes 8.
    r.font_size = clamp_int(font_size, 8, 72);
    r.has_color = has_color;
    r.color = usable_color((uint32_t)color);
    r.has_bcolor = has_bcolor;
    r.bcolor = usable_color((uint32_t)bcolor);
    r.has_alpha = has_alpha;
    r.alpha = clamp_int(alpha, 0, 255);
    // Checked before any stream is touched, so a refused text drops the whole request, including
    // its position and colours.
    if (has_text && !acceptable_text(r.text)) {
        log_warn_c("onvif", "host: SetOSD[%d:%d] text refused", group, overlay);
        return;
    }

    stream_par* streams = g_group[group].stream;
    // Coordinates are taken as pixels of stream 0, or of a 1920x1080 picture when its size is
    // unset. With stream 0 at 1920 wide, x 960 lands at 320 on a stream 640 wide, before any
    // centring.
    const int ref_w = streams[0].venc_width < 1 ? 1920 : (int)streams[0].venc_width;
    const int ref_h = streams[0].venc_height < 1 ? 1080 : (int)streams[0].venc_height;
    int changed = 0;
    for (int s = 0; s < 4; ++s)
        if (apply_osd(streams[s].osd[overlay], r, ref_w, ref_h, (int)streams[s].venc_width,
                      (int)streams[s].venc_height))
            ++changed;
    if (changed == 0) return;

    onvif_host_effects& fx = onvif_host_effects_get();
    // The check runs before the save, so what is written has already been through it. The log
    // below reads the overlay again afterwards and shows the resulting values.
    fx.check_config();
    fx.save_config();
    fx.stop_get_stream();
    const osd_par& o = streams[0].osd[overlay];
    log_info_c("onvif",
               "host: SetOSD[%d:%d] applied en=%d type=%d x=%d y=%d font=%d color=0x%06X bcolor=0x%06X alpha=%d "
               "text_len=%d",
               group, overlay, o.enable, o.type, o.x, o.y, o.font_size, o.color, o.bcolor, o.alpha, (int)o.txt.size());
    log_info_c("onvif", "host: SetOSD[%d:%d] synced_streams=%d/%d", group, overlay, changed, 4);
}

} // extern "C"
