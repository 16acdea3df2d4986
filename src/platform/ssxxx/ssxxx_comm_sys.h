#pragma once
// Platform description (the board's feature flags and limits, the largest
// picture per stream, the media time base, the board identifier, the
// junction temperature and the supervision policy hooks), the platform's
// system and buffer-pool set-up, and the binds between its modules.
#include <cstdint>

#include "mpp/ss_mpi.h"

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
// Now on the clock of those timestamps.
uint64_t platform_capture_now();

// The board's 8-byte identifier; false when the board has none. On the
// simulated board it is the 16 hexadecimal digits of $BOX_ROOT/sim/board/board_id.
bool GetBoardIdentifier(uint8_t id[8]);

// The board as the status page shows it; flags preset to -1 by the caller
// stay -1 when this platform does not report them.
struct platform_info_detail {
    const char* model = nullptr;
    int32_t vga_input = -1;
    int32_t vga_output = -1;
    int32_t sdi_input = -1;
    int32_t cvbs_input = -1;
    int32_t gsv2011_input = -1;
};
void GetPlatformInfo(platform_info_detail& info);

// Junction temperature in degrees Celsius from the board's sensor; -1 when
// the sensor cannot be read.
int GetJunctionTemperature();
// (raw - 127) / 784 * 165 - 40, truncated toward zero.
int junction_temperature_from_raw(uint16_t raw);

// Policy hooks of the supervision loop on this platform.
void RestartAi(int group);
void ApplyNoAudioRebootPolicy(int group);
int GetVideoIntMonitorAction();
bool IsVideoFpsError(unsigned fps);
bool ShouldResetGroupOnVideoFpsError(int group);
void NotifyNoSignalToInputDriver(int group);
bool IsNoVideoRebootWatchEnabled();
bool IsNoAudioRebootWatchEnabled();

// Block size of a picture buffer: 2 bytes per pixel on a width rounded up to
// 16 and an even height; 0 above 30000 in either dimension.
uint32_t ssxxx_pic_buffer_size(uint32_t width, uint32_t height);
// The five common pools of 35 blocks (4K, 1920x1200, 720p, 576p, 320x240).
void config_vb_attr(ot_vb_cfg& cfg);
// Platform up (after shutting down whatever a previous pass left) and down.
int ssxxx_comm_sys_init(const ot_vb_cfg* cfg);
int ssxxx_comm_sys_exit();

// Binds between capture, scaler, encoder and display; the platform's result.
int ssxxx_comm_vi_bind_vpss(int vi_dev, int vi_chn, int vpss_grp);
int ssxxx_comm_vi_un_bind_vpss(int vi_dev, int vi_chn, int vpss_grp);
int ssxxx_comm_vpss_bind_venc(int vpss_grp, int vpss_chn, int venc_chn);
int ssxxx_comm_vpss_un_bind_venc(int vpss_grp, int vpss_chn, int venc_chn);
int ssxxx_comm_vi_bind_vo(int vi_dev, int vi_chn, int vo_layer, int vo_chn);
int ssxxx_comm_vi_un_bind_vo(int vi_dev, int vi_chn, int vo_layer, int vo_chn);
