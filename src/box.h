#pragma once
// The process entry: start-up (every service once, in a fixed order), then
// the main loop that builds the media pipeline, runs the stream pump until a
// rebuild is asked for, and tears the pipeline down again, for ever.
#include "config.h"

// The program version that the usage text, "/get_version" and the SAP
// announcements show.
extern const char* const box_version;

// main(); never returns (the process ends only by a reboot).
int box_main(int argc, char** argv);

// The command line: "-w <wdt_enable>" only (the last one wins; text that is
// no number reads 0). Any other option, or -w without a value, prints the
// usage and parsing goes on. Sets g_sys.wdt_enable.
void parse_cmd(int argc, char** argv);
// Build date, version and usage, five lines on standard output.
void usage(char* program_name);

// Rebuilds one input group (0..3) in place; main thread, from the stream
// pump. The other groups and the group's audio capture are not touched.
int RestartGroup(int group);
// pipe = 3 - group: whether that group was last started interlaced. Any
// other pipe number answers false. Read by other threads too.
bool input_is_interlaced(int pipe);
// Empties the fragmented-MP4 cache directory.
void fmp4_file_clear();

// The two halves of box_main, for tests: start-up (ends where the main loop
// begins) and one pass of the main loop.
void box_start(int argc, char** argv);
void main_loop_pass();
// Whether the encoder of (group, stream) was started in the running pass.
bool venc_started(int group, int stream);

// Every call that start-up, the main loop and RestartGroup make into the
// rest of the system. They default to the real functions; tests replace
// entries with recorders and restore box_default_calls() afterwards.
// Entries taking `group` mean all groups for -1.
struct box_calls {
    // start-up
    void (*register_main_thread)();
    bool (*bind_eth0_irq_to_cpu)(unsigned core);
    bool (*set_current_thread_affinity)(int first, int last);
    void (*loki_install)();
    // The board's devices and programs that the defaults already probe (the
    // cellular module on the USB bus).
    void (*start_board)();
    void (*load_config)();
    void (*alirtc_init_feature)();
    void (*lay_font_files)();
    void (*check_sys_tz)();
    void (*rtc_to_sys)();
    void (*start_time)();
    void (*start_run_timer)();
    void (*start_tty_4g_led)();
    void (*start_input_monitor)();
    void (*start_usb_monitor)();
    void (*net_config)();
    void (*g711_init)();
    void (*start_ntp)();
    void (*start_mdns)();
    void (*telnetd_service)();
    void (*sshd_service)();
    void (*disk_probe)();
    void (*start_wifi_manager)();
    int (*start_web_manager)();
    int (*start_rtsp_manager)();
    int (*start_rtmp_manager)();
    void (*start_sadp_discover)();
    void (*start_sadp_server)();
    void (*start_onvif_service)();
    void (*start_discover_respond)();
    void (*start_discover_broadcast)();
    void (*start_timer_monitor)();
    void (*start_cdc)();
    void (*start_gpio_manager)();

    // the main loop and RestartGroup
    void (*check_config)();
    void (*flv_splitter_reset)(int group);
    void (*fmp4_splitter_reset)(int group);
    void (*hls_splitter_reset)(int group);
    void (*sdp_manager_clear)();
    int (*init_audio_encoder)(int group);
    void (*uninit_audio_encoder)(int group);
    void (*init_muxer)(int group);
    void (*uninit_muxer)(int group);
    void (*change_osd)();
    void (*sap_update)();
    int (*StartSys)();
    int (*StopSys)();
    int (*LoadUserPic)();
    int (*FreeUserPic)();
    int (*SetUserPic)(int group);
    void (*EnableUserPic)(int group);
    void (*DisableUserPic)(int group);
    bool (*is_any_file_recording)();
    void (*init_pcm_48k_resampler)(int group, unsigned capture_rate);
    int (*StartVi)(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys, bool with_display);
    int (*StopVi)(int group, vi_par& vi, bool with_display);
    int (*StartVenc)(int group, int stream, vi_par& vi, venc_par& venc, sys_par& sys);
    void (*StopVenc)(int group, int stream);
    int (*StartAi)(int group, int unused1, int unused2, int unused3, sys_par& sys);
    int (*StopAi)(int group, sys_par& sys);
    int (*StartAenc)(int group, sys_par& sys);
    int (*StopAenc)(int group, sys_par& sys);
    void (*atick_clear)();
    void (*init_osd)();
    void (*uninit_osd)();
    void (*StartGetStream)();
    int (*http_kick_all)();
    int (*rtsp_kick_all)();
};

box_calls& box_calls_get();
box_calls box_default_calls();
