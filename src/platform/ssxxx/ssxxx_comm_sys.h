#pragma once
// Platform description: the board's feature flags and limits, the largest
// picture per stream, the media time base and the board identifier.
#include <cstdint>

// Every caller presets all members to these defaults (a default-constructed
// record) and then calls GetPlatformCapabilities, which overwrites the
// members that differ on this board.
struct platform_capabilities {
    int32_t mtu_config_available = 1;
    int32_t noaudio_reboot_available = 1;
    int32_t novideo_reboot_available = 1;
    int32_t samba_service_available = 0;
    int32_t log2file_available = 1;
    int32_t audio_delay_cache_available = 1;
    int32_t audio_mute_available = 0;
    int32_t audio_mixed_available = -1;
    int32_t analog_vol_range_available = 0;
    int32_t analog_vol_min = -87;
    int32_t analog_vol_max = 86;
    int32_t device_model_code = 0;  // not preset by callers; set by the platform
    int32_t enc_pps_cap = 0;
    int32_t h265_available = 1;
    int32_t h265_default = 0;
    int32_t h265_profile1_available = 0;
    int32_t profiles_unrestricted = 0;
    int32_t rc_mode_limited = 1;
    int32_t file_buffer_limit = 5242880;
    int32_t disk_queue_limit = 10485760;
    int32_t logo_pixel_limit = 921600;
    int32_t venc_bitrate_min = 15;
    int32_t venc_bitrate_max = 90000;
    int32_t venc_b_frames_max = 0;
    int32_t osd_alpha_max = 255;
    int32_t mosaic_available = 0;
};

platform_capabilities& GetPlatformCapabilities(platform_capabilities& caps);

// Largest encoded size of a stream; returns the height.
int GetMaxVencResolution(int stream, int& width, int& height);

// Tick rate of every capture, encoder and audio timestamp (microseconds).
int platform_av_time_base();

// The board's 8-byte identifier; false when the board has none. On the
// simulated board it is the 16 hexadecimal digits of $BOX_ROOT/sim/board/board_id.
bool GetBoardIdentifier(uint8_t id[8]);
