// The configuration store: defaults, box.ini reading and writing.
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "config_keys.h"
#include "current_dir.h"
#include "g4_manager.h"
#include "log.h"
#include "shell.h"
#include "ssxxx_comm_sys.h"
#include "tz.h"
#include "wifi_status.h"

sys_par g_sys;
group_par g_group[4];

const char* const SECRET_MASK = "********";

// ------------------------------------------------------------ field access

config_field field_ref(uint32_t& f) { return {'U', &f}; }
// The letter is the only record of the type behind the pointer. config_field_text and field_store
// cast by it, so letter and type must stay paired in each overload.
config_field field_ref(int32_t& f) { return {'I', &f}; }
config_field field_ref(atomic_u32& f) { return {'A', &f}; }
config_field field_ref(safe_text& f) { return {'T', &f}; }
config_field field_ref(safe_bytes& f) { return {'B', &f}; }

static std::string bytes_to_text(const std::vector<uint8_t>& bytes) { return vector2string(bytes); }

static std::vector<uint8_t> text_to_bytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    string2vector(text, bytes);
    return bytes;
}

std::string config_field_text(const config_field& f) {
    switch (f.type) {
        case 'U': return std::to_string(*static_cast<uint32_t*>(f.ptr));
        case 'I': return std::to_string(*static_cast<int32_t*>(f.ptr));
        case 'A': return std::to_string(static_cast<atomic_u32*>(f.ptr)->load());
        case 'T': return static_cast<safe_text*>(f.ptr)->get();
        case 'B': return bytes_to_text(static_cast<safe_bytes*>(f.ptr)->get());
    }
    // Reached for a field whose type letter is none of the five above.
    return "";
}

// Stores a value with the box.ini reading rules, without further checks.
static bool field_store(const config_field& f, const std::string& value) {
    // A number that does not convert returns false and leaves the field as it was. Text and bytes
    // are stored whatever they hold, and report true.
    switch (f.type) {
        case 'U': return read_ini::convert(value, *static_cast<uint32_t*>(f.ptr));
        case 'I': return read_ini::convert(value, *static_cast<int32_t*>(f.ptr));
        case 'A': return read_ini::convert(value, *static_cast<atomic_u32*>(f.ptr));
        case 'T': return read_ini::convert(value, *static_cast<safe_text*>(f.ptr));
        case 'B': static_cast<safe_bytes*>(f.ptr)->set(text_to_bytes(value)); return true;
    }
    return false;
}

// The whole value is checked before anything is stored, so a refused one changes nothing. The loop
// uses unsigned char so that UTF-8 bytes from 0x80 up pass; as negative chars they would compare
// below 0x20. A tab is refused as well.
bool config_field_set(const config_field& f, const std::string& value) {
    // a text from outside must never carry a line break or other control
    // character into box.ini or a generated file
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return false;
    return field_store(f, value);
}

// ------------------------------------------------------------ text form

std::string read_ini::format_key(const std::string& fmt, int i, int j, int k) {
    char buf[128];
    // Arguments beyond the placeholders in fmt are ignored, so one call serves keys with no index
    // up to three. A key is cut at 127 characters.
    snprintf(buf, sizeof(buf), fmt.c_str(), i, j, k);
    return buf;
}

read_ini::read_ini(std::vector<std::string> lines) : lines_(std::move(lines)) {
    for (const std::string& line : lines_) {
        if (line.empty() || line[0] == '!' || line[0] == '#' || line[0] == ';') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Splitting at the first colon lets a value hold colons itself: "mac0:00:11:22" gives key
        // mac0 and value 00:11:22. Nothing is trimmed, so spaces stay part of the key or value.
        // When a key occurs twice, emplace keeps the first line.
        first_.emplace(line.substr(0, colon), line.substr(colon + 1));
    }
}

// Null means the key is absent, while a line with nothing after the colon gives a pointer to an
// empty text. The text belongs to this object and must not be used after it is gone.
const std::string* read_ini::find_line(const std::string& key) const {
    auto it = first_.find(key);
    return it == first_.end() ? nullptr : &it->second;
}

// Digits with one optional sign; false for anything else.
static bool parse_magnitude(const std::string& v, bool& negative, unsigned long long& mag) {
    size_t i = 0;
    negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    // Refuses an empty text and a lone sign, which hold no digits.
    if (i == v.size()) return false;
    mag = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        mag = mag * 10 + unsigned(v[i] - '0');
        // Tested after each digit, so mag stays far from overflowing 64 bits however long the text
        // is. The bound is one above the largest uint32_t; the callers apply their own tighter
        // limits.
        if (mag > 4294967296ULL) return false;
    }
    return true;
}

bool read_ini::convert(const std::string& v, uint32_t& out) {
    bool neg;
    unsigned long long mag;
    if (!parse_magnitude(v, neg, mag) || mag > 4294967295ULL) return false;
    // A negative number wraps modulo 2^32, so "-1" is stored as 4294967295.
    out = neg ? uint32_t(0u - uint32_t(mag)) : uint32_t(mag);
    return true;
}

bool read_ini::convert(const std::string& v, int32_t& out) {
    bool neg;
    unsigned long long mag;
    if (!parse_magnitude(v, neg, mag)) return false;
    // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not. The
    // negation below is done in long long because that magnitude does not fit a positive int32_t.
    if (neg ? mag > 2147483648ULL : mag > 2147483647ULL) return false;
    out = neg ? int32_t(-(long long)mag) : int32_t(mag);
    return true;
}

bool read_ini::convert(const std::string& v, atomic_u32& out) {
    // Converting into a local first means the shared field gets a single store on success and none
    // on failure.
    uint32_t x;
    if (!convert(v, x)) return false;
    out = x;
    return true;
}

bool read_ini::convert(const std::string& v, safe_text& out) {
    out = v;
    return true;
}

bool read_ini::convert(const std::string& v, std::string& out) {
    out = v;
    return true;
}

bool read_ini::convert(const std::string& v, safe_bytes& out) {
    out.set(text_to_bytes(v));
    return true;
}

// A text holding a line break (set by code that did not check it) is cut
// there, so it can never add a line to box.ini.
static void print_line(std::stringstream& out, const std::string& key, const std::string& value) {
    char buf[128];
    snprintf(buf, sizeof(buf), "%s", key.c_str());
    // Without a line break find_first_of returns npos, and substr then keeps the whole value.
    out << buf << value.substr(0, value.find_first_of("\r\n")) << "\n";
}

void print_value(std::stringstream& out, const std::string& key, uint32_t value) {
    print_line(out, key, std::to_string(value));
}
void print_value(std::stringstream& out, const std::string& key, int32_t value) {
    print_line(out, key, std::to_string(value));
}
void print_value(std::stringstream& out, const std::string& key, const atomic_u32& value) {
    print_line(out, key, std::to_string(value.load()));
}
void print_value(std::stringstream& out, const std::string& key, const safe_text& value) {
    print_line(out, key, value.get());
}
void print_value(std::stringstream& out, const std::string& key, const std::string& value) {
    print_line(out, key, value);
}

static std::vector<std::string> read_lines(const std::string& path) {
    const std::string text = file2string(path);
    std::vector<std::string> lines;
    get_lines(text.data(), unsigned(text.size()), lines);
    return lines;
}

// ------------------------------------------------------------ registry

void for_each_config_key_fn(void (*fn)(void*, const std::string&, const config_field&), void* ctx) {
    // Packs the caller's function and its context together, since the capture-free lambda below
    // receives just one pointer. It lives on this stack frame, so it is valid only during the
    // walk.
    struct pass {
        void (*fn)(void*, const std::string&, const config_field&);
        void* ctx;
    } p{fn, ctx};
    walk_config_keys(
        [](void* c, const key_def& d, const int* x, int) {
            pass* p = static_cast<pass*>(c);
            // Three indexes are read whatever the depth of the key, so x must always point at
            // three ints.
            p->fn(p->ctx, read_ini::format_key(d.fmt, x[0], x[1], x[2]), d.ref(x));
        },
        &p);
}

// Built on the first lookup, and C++ makes that initialisation safe between threads. The entries
// hold pointers to the fields and not their values, so the index stays right when settings change.
static const std::unordered_map<std::string, config_field>& key_index() {
    static const std::unordered_map<std::string, config_field> index = [] {
        std::unordered_map<std::string, config_field> m;
        for_each_config_key([&m](const std::string& key, const config_field& f) { m.emplace(key, f); });
        return m;
    }();
    return index;
}

config_field find_config_field(const std::string& key) {
    auto it = key_index().find(key);
    return it == key_index().end() ? config_field{} : it->second;
}

static bool index_ok(int i) { return i >= 0 && i < 4; }

config_field find_group_field(const std::string& name, int group) {
    if (!index_ok(group)) return {};
    // The name comes without its prefix: "agc_dbfs" with group 2 looks up "g2_agc_dbfs".
    return find_config_field("g" + std::to_string(group) + "_" + name);
}

config_field find_stream_field(const std::string& name, int group, int stream) {
    if (!index_ok(group) || !index_ok(stream)) return {};
    return find_config_field("g" + std::to_string(group) + "_s" + std::to_string(stream) + "_" + name);
}

config_field find_osd_field(const std::string& name, int group, int stream, int osd) {
    if (!index_ok(group) || !index_ok(stream) || !index_ok(osd)) return {};
    // Group 1, stream 2 and osd 0 give the prefix "g1_s2_osd0_".
    return find_config_field("g" + std::to_string(group) + "_s" + std::to_string(stream) + "_osd" +
                             std::to_string(osd) + "_" + name);
}

// ------------------------------------------------------------ board facts

std::string default_mac() {
    uint8_t id[8];
    // On this path g_sys.deviceid is left as it was, and the fixed address is the same on each
    // board.
    if (!GetBoardIdentifier(id)) return "00:08:08:0a:1b:66";
    // Taken from the raw bytes, before zeros are replaced below: 0x12 and 0x34 give 18 * 256 + 52
    // = 4660.
    g_sys.deviceid = uint32_t(id[6]) * 256 + id[7];
    // The address is printed from id[2] on, so its first octet is always 00, which keeps the
    // multicast bit clear.
    id[0] = id[1] = id[2] = 0;
    // A zero byte is replaced by its index plus 16, so a zero in id[5] becomes 21 and prints as
    // 15.
    for (int i = 3; i < 8; ++i)
        if (id[i] == 0) id[i] = uint8_t(i + 16);
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", id[2], id[3], id[4], id[5], id[6], id[7]);
    return buf;
}

std::string onvif_location_scope() {
    std::string loc = g_sys.onvif_location;
    return loc.empty() ? "city/Morvale" : loc;
}

record_schedule_par record_schedule_of(int group) {
    // Groups 1 to 3 have a schedule of their own, stored one place lower in the array. Any other
    // number, 0 included, gets a copy assembled from the separate schedule_record_ fields.
    if (group >= 1 && group <= 3) return g_sys.schedule_record_g[group - 1];
    record_schedule_par p;
    for (int i = 0; i < 3; ++i) {
        p.seg_enable[i] = g_sys.schedule_record_seg_enable[i];
        p.weekdays[i] = g_sys.schedule_record_weekdays[i];
        p.start[i] = g_sys.schedule_record_start[i];
        p.end[i] = g_sys.schedule_record_end[i];
    }
    return p;
}

bool should_force_audio_enable(int group) {
    // Besides limiting the rule to two groups, this keeps the index into g_group below in range.
    if (group != 2 && group != 3) return false;
    // Only the presence of the file counts; its content is not read.
    if (access(box_path("/box/fpga_version_flag").c_str(), F_OK) == 0) return false;
    return g_group[group].aenc_input == 1;
}

// ------------------------------------------------------------ defaults

static void apply_defaults(int part) {
    walk_config_keys(
        [](void*, const key_def& d, const int* x, int depth) {
            bool has;
            std::string v = key_default(d, x, depth, has);
            // A key without a default leaves its field untouched, as does a default text that does
            // not convert.
            if (has) field_store(d.ref(x), v);
        },
        nullptr, part);
}

static void default_stream_sizes(group_par& g) {
    // The capture size must already be set in the group. A 1920x1080 capture gives streams of
    // 1920x1080, 1280x720, 640x360 and 640x360. A width of 1280 keeps the capture size for the
    // first two streams, and any width other than these two gives 352x288 for the last two.
    const uint32_t cw = g.vi_cap_width, ch = g.vi_cap_height;
    for (int s = 0; s < 4; ++s) {
        uint32_t w = cw, h = ch;
        if (s == 1 && cw == 1920) {
            w = 1280;
            h = 720;
        } else if (s >= 2) {
            if (cw == 1920 || cw == 1280) {
                w = 640;
                h = 360;
            } else {
                w = 352;
                h = 288;
            }
        }
        stream_par& st = g.stream[s];
        st.venc_width = w;
        st.venc_height = h;
        st.venc_prefer_width = w;
        st.venc_prefer_height = h;
        st.venc_framerate = 30;
        st.venc_prefer_framerate = st.venc_framerate.load();
    }
}

// Holds the values that are the same for every stream. Those that depend on the platform, such as
// codec and bitrate, are set by default_config right after this call.
static void default_keyless_venc(venc_par& v) {
    v.venc_enable = 1;
    v.venc_no_use = 0;
    v.venc_level = 0;
    v.venc_fourcc = 0x3231564E;
    v.venc_scene_change_keyframe = 0;
    v.venc_scene_change_diff_threshold = 25.0;
    v.venc_scene_change_block_ratio_threshold = 0.3;
    v.venc_clk_ratio = 1000;
    v.venc_crop_enable = v.venc_crop_x = v.venc_crop_y = v.venc_crop_width = v.venc_crop_height = 0;
    v.venc_csc_enable = 0;
    v.venc_csc_brightness = v.venc_csc_contrast = 50;
    v.venc_csc_red_gain = v.venc_csc_green_gain = v.venc_csc_blue_gain = 50;
    v.venc_hdr_mode = 0;
    v.venc_transfer_characteristics = 1;
    v.venc_display_primaries_x0 = 8500;
    v.venc_display_primaries_x1 = 6550;
    v.venc_display_primaries_x2 = 35400;
    v.venc_display_primaries_y0 = 39850;
    v.venc_display_primaries_y1 = 2300;
    v.venc_display_primaries_y2 = 14600;
    v.venc_white_point_x = 15635;
    v.venc_white_point_y = 16450;
    v.venc_max_display_mastering_luminance = 10000000;
    v.venc_min_display_mastering_luminance = 47;
    v.venc_max_content_light_level = 1000;
    v.venc_max_pic_average_light_level = 400;
}

// Resets g_sys and g_group in an order that matters: first the registered system defaults, then
// what the hardware reports, then the group defaults, and last the values derived from those. A
// later assignment replaces what a walk stored in the same field.
void default_config() {
    apply_defaults(WALK_SYS);

    for (int i = 0; i < 2; ++i) g_sys.lan[i].enable = 1;
    g_sys.lan[0].ifname = "eth0";
    g_sys.lan[1].ifname = "eth2";
    g_sys.lan[0].dev_exist = 1;
    // default_mac also sets g_sys.deviceid, so it has to run before the names further down are
    // built from it.
    g_sys.lan[0].mac = default_mac();
    std::string mac;
    g_sys.lan[1].dev_exist = mac_dev_exist("eth2", mac) ? 1 : 0;
    g_sys.lan[1].mac = g_sys.lan[1].dev_exist ? mac : "";

    g_sys.wifi_ifname = "wlan0";
    mac.clear();
    g_sys.wifi_dev_exist = mac_dev_exist("wlan0", mac) ? 1 : 0;
    // A Wi-Fi device that is present starts enabled and an absent one disabled; the 4G module
    // below is treated the same way.
    g_sys.wifi_enable = g_sys.wifi_dev_exist;
    g_sys.wifi_mac = g_sys.wifi_dev_exist ? mac : "";
    g_sys.wifi_route_flag = 0;

    g_sys.g4_type = 0;
    g_sys.g4_ifname = "usb0";
    // Probes the USB bus and, with a module there, asks its name and IMEI.
    g_sys.g4_dev_exist = g4_dev_exist() ? 1 : 0;
    g_sys.g4_enable = g_sys.g4_dev_exist;
    g_sys.g4_net_mode = 8;

    // With deviceid 4660 the access point name ends in _4660 and the hostname becomes encoder4660.
    // With 0 both go without a number.
    std::string suffix = g_sys.deviceid ? "_" + std::to_string(g_sys.deviceid) : "";
    g_sys.wifi_hostap_essid = "RO_Vederor" + suffix;
    g_sys.hostname = "encoder" + (g_sys.deviceid ? std::to_string(g_sys.deviceid) : std::string());

    for (int i = 0; i < 4; ++i) {
        g_sys.virtual_addr[i].ip = "";
        g_sys.virtual_addr[i].mac = "";
    }
    g_sys.enc_pps_used = 0;
    g_sys.debug_off_stream = 0;
    g_sys.simplified_mode = 0;
    g_sys.field_to_frame = 0;
    g_sys.strong_cbr_mux_max_delay_us = 2000000;
    g_sys.strong_cbr_mux_max_interleave_delta_us = 9000000;
    g_sys.strong_cbr_cpb_size_90k = 90000;
    g_sys.mount_result = "";
    g_sys.ite_csc_in_color_mode = -1;

    log_info_c(__FILE__, "%s: dev_exist=%d, %d", "default_config", int(g_sys.g4_dev_exist), int(g_sys.g4_enable));

    // Must come before default_stream_sizes in the loop below, which reads the capture size from
    // each group.
    apply_defaults(WALK_GROUPS);

    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    // Takes the smaller of 200 and the platform's maximum: a maximum of 128 gives 128, one of 255
    // gives 200.
    const int alpha = caps.osd_alpha_max < 200 ? caps.osd_alpha_max : 200;
    for (group_par& g : g_group) {
        g.vi_input_exist = 1;
        g.hdmi_audio_exist = 0;
        g.vi_half_height = 0;
        g.vi_no_signal = 0;
        g.vi_4k_downscaled = 0;
        g.flv_audio_needed = 0;
        default_stream_sizes(g);
        for (stream_par& st : g.stream) {
            default_keyless_venc(st);
            // Codec, profile, rate control mode and bitrate form one set chosen by the same flag,
            // so change them together.
            st.venc_codec = caps.h265_default ? 265 : 96;
            st.venc_profile = caps.h265_default ? 1 : 2;
            st.venc_rc_mode = caps.h265_default ? 2 : 1;
            st.venc_bitrate = caps.h265_default ? 8000 : 3200;
            st.agora_publish_status = "";
            for (osd_par& o : st.osd) o.alpha = alpha;
        }
    }
}

// ------------------------------------------------------------ reading

namespace {
struct read_ctx {
    const read_ini* ini;
    // time zone temporaries take the place of the two fields
    int32_t tz_hours;
    int32_t tz_minutes;
    // Records that the line was present. tz_minutes alone cannot show this, because it starts out
    // with the current setting.
    bool tz_minute_line;
};
}  // namespace

// Converted legacy keys: a present line that does not convert counts as 0.
static bool legacy_number(const read_ini& ini, const std::string& key, uint32_t& out) {
    const std::string* v = ini.find_line(key);
    if (!v) return false;
    // convert leaves its output alone on failure, so the zero has to be stored first. An absent
    // key returns earlier and keeps the caller's value.
    out = 0;
    read_ini::convert(*v, out);
    return true;
}

// Lays one file over the current settings, so load_config can apply several in turn. A value is
// normally changed only by a line in the file, but the time zone and schedule_record_seg_enable
// are worked out again on every call.
void read_config(const std::string& path) {
    const read_ini ini(read_lines(path));

    // legacy names, read before the keys that replace them
    ini.find_value("ip", g_sys.lan[0].ip);
    ini.find_value("netmask", g_sys.lan[0].netmask);
    ini.find_value("gateway", g_sys.lan[0].gateway);
    ini.find_value("mac", g_sys.lan[0].mac);
    ini.find_value("dhcp_enable", g_sys.lan[0].dhcp_enable);
    // Reads back the mac0 line that save_config appends. As it follows the plain mac key, mac0
    // wins when a file holds both.
    for (int i = 0; i < 2; ++i) ini.find_value("mac%d", i, g_sys.lan[i].mac);
    ini.find_value("csc_enable", g_sys.vi_csc.enable);
    ini.find_value("csc_luminance", g_sys.vi_csc.luminance);
    ini.find_value("csc_contrast", g_sys.vi_csc.contrast);
    ini.find_value("csc_hue", g_sys.vi_csc.hue);
    ini.find_value("csc_satuature", g_sys.vi_csc.satuature);
    ini.find_value("storage_remote_user", g_sys.storage_remote_samba_user);
    ini.find_value("storage_remote_pass", g_sys.storage_remote_samba_pass);
    uint32_t legacy_sched_enable = 0, legacy_weekdays = 0;
    // Only remembered here; it is used after the walk, once the start and end times of the
    // segments are known.
    legacy_number(ini, "schedule_record_enable", legacy_sched_enable);
    // One weekday value is spread over all three segments; whatever the walk stores in them later
    // replaces it.
    if (legacy_number(ini, "schedule_record_weekdays", legacy_weekdays))
        for (int n = 0; n < 3; ++n) g_sys.schedule_record_weekdays[n] = legacy_weekdays;
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) {
            stream_par& st = g_group[g].stream[s];
            ini.find_value("g%d_s%d_webrtc_p2p_enable", g, s, st.webrtc_p2p_http_enable);
            ini.find_value("g%d_s%d_webrtc_p2p_max_clients", g, s, st.webrtc_p2p_http_max_clients);
        }

    // Seeded with the current time zone, so a line that is missing or does not convert leaves the
    // temporary at that value.
    read_ctx ctx{&ini, g_sys.time_zone, g_sys.time_zone_minute, false};
    walk_config_keys(
        [](void* c, const key_def& d, const int* x, int) {
            read_ctx* r = static_cast<read_ctx*>(c);
            std::string key = read_ini::format_key(d.fmt, x[0], x[1], x[2]);
            const std::string* v = r->ini->find_line(key);
            if (!v) return;
            // Hours and minutes describe one setting, so neither is stored during the walk. The
            // choice between them is made afterwards, when both lines have been seen, and does not
            // depend on the order of the keys.
            if (key == "time_zone") {
                read_ini::convert(*v, r->tz_hours);
            } else if (key == "time_zone_minute") {
                r->tz_minute_line = true;
                read_ini::convert(*v, r->tz_minutes);
            } else {
                // The result is ignored on purpose of the overlay: a number that does not convert
                // keeps the value set earlier.
                field_store(d.ref(x), *v);
            }
        },
        &ctx);

    // time zone: a present, accepted minute offset wins over the hours
    if (ctx.tz_minute_line && is_valid_time_zone_minute(ctx.tz_minutes))
        set_sys_time_zone_minutes(ctx.tz_minutes);
    else if (ctx.tz_hours >= -720 / 60 && ctx.tz_hours <= 840 / 60)
        set_sys_time_zone_minutes(ctx.tz_hours * 60);

    uint32_t cycle = 0;
    // Only a nonzero value acts; a zero line does not switch overwriting off. Coming after the
    // walk, it has the last word for this file.
    if (legacy_number(ini, "cycle_record", cycle) && cycle) g_sys.disk_overwrite_oldest = 1;

    // A segment without its own enable line is on only when the legacy switch is on and its start
    // differs from its end. The times must therefore have been read already.
    for (int n = 0; n < 3; ++n)
        if (!ini.find_line(read_ini::format_key("schedule_record_seg_enable%d", n)))
            g_sys.schedule_record_seg_enable[n] =
                legacy_sched_enable && g_sys.schedule_record_start[n] != g_sys.schedule_record_end[n] ? 1 : 0;

    for (int g = 0; g < 4; ++g) {
        group_par& grp = g_group[g];
        int32_t level = 0;
        const std::string* lv = ini.find_line(read_ini::format_key("g%d_agc_level", g));
        // The legacy level counts only when the file has no g%d_agc_dbfs line for the group.
        if (lv && !ini.find_line(read_ini::format_key("g%d_agc_dbfs", g))) {
            read_ini::convert(*lv, level);
            if (level < 0) level = 0;
            if (level > 100) level = 100;
            // Maps level 0 to -42 dBFS and 100 to -12. The results are negative and the cast drops
            // the fraction, so subtracting 0.5 rounds to the nearest: level 51 gives 15.3 - 42.5 =
            // -27.2, stored as -27.
            grp.agc_dbfs = int32_t(level * 0.3 - 42.0 - 0.5);
        }
        for (int s = 0; s < 4; ++s) {
            stream_par& st = grp.stream[s];
            uint32_t en = 0;
            // The keys without a target number fill entry 0 of the stream's publish arrays. They
            // are read after the walk and so replace what it stored there.
            if (legacy_number(ini, read_ini::format_key("g%d_s%d_rtmp_publish_enable", g, s), en))
                st.rtmp_publish_enable[0] = en;
            const std::string* uri = ini.find_line(read_ini::format_key("g%d_s%d_rtmp_publish_uri", g, s));
            if (uri) st.rtmp_publish_uri[0] = *uri;
        }
    }
}

// Each step overrides the one before: defaults, then box_persistent.ini, then box.ini.
// check_config runs ahead of the save, so what is written back has passed through it.
void load_config() {
    default_config();
    read_config(config_dir() + "box_persistent.ini");
    read_config(config_dir() + "box.ini");
    check_config();
    save_config();
}

// ------------------------------------------------------------ saving

std::string config_text() {
    // Each registered key becomes one key:value line, the form read_ini splits again. An empty
    // text still gets its line, so reading it back clears the field and does not leave the
    // default.
    std::stringstream out;
    for_each_config_key([&out](const std::string& key, const config_field& f) {
        print_value(out, key + ":", config_field_text(f));
    });
    return out.str();
}

// A download copy is skipped silently when its directory is missing.
static void write_copy(const std::string& path, const std::string& text) {
    // The slash stays in dir. A path without one gives an empty dir, for which access fails, so no
    // copy is written.
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    if (access(dir.c_str(), W_OK) == 0) string2file_atomic(path, text);
}

static std::mutex& save_mutex() {
    // A function-local static is created on first use, so the lock is ready however early a save
    // happens.
    static std::mutex m;
    return m;
}

// Without a factory file box.ini is removed, so the next load starts from the defaults and
// box_persistent.ini. Only files change here: g_sys and g_group keep their values until
// load_config runs, and a save_config before that would write them over the restored file.
void restore_factory_config() {
    // A power cut during a copy would leave half a configuration behind.
    const std::string factory = runtime_dir() + "box.ini";
    if (access(factory.c_str(), R_OK) == 0)
        string2file_atomic(config_dir() + "box.ini", file2string(factory));
    else
        unlink((config_dir() + "box.ini").c_str());
    box_system("rm " + config_dir() + "logo*.*");
}

void save_config() {
    {
        std::lock_guard<std::mutex> lock(save_mutex());
        // Built under the lock: a snapshot taken earlier must never be
        // written after a later one.
        std::string text = config_text();
        // download copies: never the MAC address; skipped silently when the
        // directory is missing
        write_copy(tmp_dir() + "web/box_persistent.ini", text);
        write_copy(tmp_dir() + "web/box.ini", text);

        std::stringstream mac;
        // Added only after the download copies are written, which is what keeps the address out of
        // them. read_config picks the line up again as mac0.
        print_value(mac, "mac0:", g_sys.lan[0].mac);
        text += mac.str();

        const std::string path = config_dir() + "box.ini";
        // as write_if_necessary, but replaced atomically: a crash never
        // leaves a truncated box.ini behind
        const std::string old = file2string(path);
        if (strcmp(old.c_str(), text.c_str()) == 0)
            log_info_c(__FILE__, "%s has the same content.", path.c_str());
        else
            string2file_atomic(path, text);
    }
    // The block above has ended, so the lock is already released and other savers do not wait for
    // this command. It runs even when box.ini was unchanged.
    box_system("sync");
}
