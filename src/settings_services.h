#pragma once
// The services the settings write pages ("/set_sys", "/set_adv", "/set_input",
// "/set_osd", "/set_misc") call once they have stored a change: one table, so
// a test can record which services a request reached and in which order.
// Every entry defaults to the real function; tests replace entries and
// restore settings_default_services() afterwards.
#include <string>

#include "config.h"

struct settings_services {
    void (*check_config)();
    void (*save_config)();
    void (*StopGetStream)();
    void (*change_osd)();
    void (*SetOutputVideoParam)(const csc_par& csc);
    void (*ApplyNoAudioRebootPolicy)(int group);
    void (*reload_mdns)();
    void (*restart_onvif_service)();
    void (*start_discover_respond)();
    void (*generate_onvif_address_pool)();
    void (*clear_wifi)();
    void (*start_wifi_manager)();
    void (*start_ntp)();
    void (*stop_frpc)();
    void (*telnetd_service)();
    void (*sshd_service)();
    void (*stop_remserial)();
    void (*check_sys_tz)();
    void (*vga_auto_adjust)();
    int (*ir_echo_cmd)(unsigned command, unsigned index);
    void (*set_sys_time)(unsigned& seconds);
    void (*mount_root_readonly)();
    void (*mount_root_readwrite)();
    void (*web_record)(unsigned on);
    void (*web_record_group)(unsigned group, unsigned on);
    void (*web_mount)(unsigned mount);
    void (*web_rm_all_record_files)();
    void (*web_rm_record_file)(const std::string& name);
    bool (*disk_format)(const std::string& device);
    void (*request_restart_muxer)(int group, int stream, const std::string& kind);
};

settings_services& settings_services_get();
settings_services settings_default_services();
