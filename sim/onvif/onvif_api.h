#pragma once
// The outside ONVIF library's interface (libonvif.so): its three entry points,
// the two records box hands to onvif_start, and the callbacks box exports for
// it. The library resolves the callbacks by name in box's dynamic symbol
// table, so they are plain C functions and box is linked with them exported.
//
// Records are laid out for a little-endian LP64 target (the board's AArch64
// and this x86-64 alike): pointers 8 bytes, integers 32-bit signed. The
// asserts below pin every field, since the device's library was built
// against exactly this layout.
#include <cstddef>
#include <cstdint>

extern "C" {

// One offered stream.
typedef struct onvif_host_stream {
    int32_t group_index;  // input group 0..3
    int32_t stream_index; // stream 0..3 of the group
    int32_t channel_id;   // group * 4 + stream
    int32_t reserved;
    const char* profile_token; // "profile_<group>_<stream>"
    const char* profile_name;  // "Stream <group>-<stream>"
    const char* stream_uri;    // "rtsp://..."
    int32_t video_width;
    int32_t video_height;
    int32_t video_framerate;
    int32_t video_bitrate;
    int32_t is_h265;
    int32_t audio_mode; // 0 G.711 A-law, 1 G.711 mu-law, 2 other
    int32_t audio_samplerate;
    int32_t audio_bitrate;
} onvif_host_stream;

// What onvif_start is given. The record and its texts live only during the
// call: the library copies what it keeps.
typedef struct onvif_host_config {
    const char* manufacturer;
    const char* model;
    const char* firmware_version;
    const char* serial_number;
    const char* hardware_id;
    const char* host_name;
    const char* device_ip;
    const char* device_mac;
    int32_t http_port;
    int32_t rtsp_port;
    const char* user_name;
    const char* user_password;
    const onvif_host_stream* stream_table;
    int32_t stream_count; // 0..16
    int32_t service_port;
    int32_t service_mode; // 1 or 2
    int32_t discovery_enable;
    uint8_t reserved[8];
} onvif_host_config;

// ---- the library ----

// 0 when started; otherwise a failure code (ONVIF_ERR_*).
int onvif_start(const onvif_host_config* config);
// Harmless when never started; returns after every library thread ended.
void onvif_stop(void);
// The discovery binds again (addresses or routes changed); `mode` is the
// service mode in force.
void onvif_discovery_restart(int mode);

enum {
    ONVIF_ERR_INVALID = -1, // missing record, bad mode, port or count
    ONVIF_ERR_BIND = -2,    // the service port could not be opened
    ONVIF_ERR_STATE = -3,   // already started
};

// ---- callbacks exported by box ----
// Getters fill `buf` (cut to `size`, NUL-terminated) and return 0, or return
// -1 without writing. Setters ignore missing texts and unchanged values.

void onvif_host_log(int level, const char* text); // 0 error, 2 debug, else info
void onvif_host_set_timezone(const char* zone);
// UTC; 0 when the clock was set, -1 when the time was refused.
int onvif_host_set_datetime(int year, int month, int day, int hour, int minute, int second);
void onvif_host_set_scopes(const char* name, const char* location);
int onvif_host_reboot(void);
void onvif_host_factory_reset(int hard);
void onvif_host_set_hostname(const char* name);
int onvif_host_get_hostname(char* buf, int size);
int onvif_host_get_location(char* buf, int size);
int onvif_host_get_username(char* buf, int size);
int onvif_host_get_password(char* buf, int size);
int onvif_host_get_ip(char* buf, int size);
int onvif_host_get_phy1_ip(char* buf, int size);
int onvif_host_get_wifi_ip(char* buf, int size);
int onvif_host_virtual_address_enabled(void);
int onvif_host_get_virtual_address(int group, char* ip, int ip_size, char* mac, int mac_size);
int onvif_host_get_max_group(void);
int onvif_host_find_group_by_ip(const char* address);
int onvif_host_get_mac_by_ip(const char* address, char* buf, int size);
int onvif_host_get_stream_uri_by_ip(const char* address, int stream, char* buf, int size);
int onvif_host_get_snapshot_uri(const char* address, int stream, char* buf, int size);
int onvif_host_get_osd_text(int group, int overlay, char* buf, int size);
int onvif_host_get_osd_position(int group, int overlay, int* x, int* y);
void onvif_host_set_osd(int group, int overlay, int has_enable, int enable, const char* text, int has_text,
                        int has_type, int type, int has_x, int x, int has_y, int y, int has_font_size, int font_size,
                        int has_color, int color, int has_bcolor, int bcolor, int has_alpha, int alpha);

} // extern "C"

static_assert(sizeof(void*) == 8, "the records are laid out for 64-bit pointers");

static_assert(offsetof(onvif_host_stream, group_index) == 0, "");
static_assert(offsetof(onvif_host_stream, stream_index) == 4, "");
static_assert(offsetof(onvif_host_stream, channel_id) == 8, "");
static_assert(offsetof(onvif_host_stream, reserved) == 12, "");
static_assert(offsetof(onvif_host_stream, profile_token) == 16, "");
static_assert(offsetof(onvif_host_stream, profile_name) == 24, "");
static_assert(offsetof(onvif_host_stream, stream_uri) == 32, "");
static_assert(offsetof(onvif_host_stream, video_width) == 40, "");
static_assert(offsetof(onvif_host_stream, video_height) == 44, "");
static_assert(offsetof(onvif_host_stream, video_framerate) == 48, "");
static_assert(offsetof(onvif_host_stream, video_bitrate) == 52, "");
static_assert(offsetof(onvif_host_stream, is_h265) == 56, "");
static_assert(offsetof(onvif_host_stream, audio_mode) == 60, "");
static_assert(offsetof(onvif_host_stream, audio_samplerate) == 64, "");
static_assert(offsetof(onvif_host_stream, audio_bitrate) == 68, "");
static_assert(sizeof(onvif_host_stream) == 72, "");

static_assert(offsetof(onvif_host_config, manufacturer) == 0, "");
static_assert(offsetof(onvif_host_config, model) == 8, "");
static_assert(offsetof(onvif_host_config, firmware_version) == 16, "");
static_assert(offsetof(onvif_host_config, serial_number) == 24, "");
static_assert(offsetof(onvif_host_config, hardware_id) == 32, "");
static_assert(offsetof(onvif_host_config, host_name) == 40, "");
static_assert(offsetof(onvif_host_config, device_ip) == 48, "");
static_assert(offsetof(onvif_host_config, device_mac) == 56, "");
static_assert(offsetof(onvif_host_config, http_port) == 64, "");
static_assert(offsetof(onvif_host_config, rtsp_port) == 68, "");
static_assert(offsetof(onvif_host_config, user_name) == 72, "");
static_assert(offsetof(onvif_host_config, user_password) == 80, "");
static_assert(offsetof(onvif_host_config, stream_table) == 88, "");
static_assert(offsetof(onvif_host_config, stream_count) == 96, "");
static_assert(offsetof(onvif_host_config, service_port) == 100, "");
static_assert(offsetof(onvif_host_config, service_mode) == 104, "");
static_assert(offsetof(onvif_host_config, discovery_enable) == 108, "");
static_assert(offsetof(onvif_host_config, reserved) == 112, "");
static_assert(sizeof(onvif_host_config) == 120, "");
