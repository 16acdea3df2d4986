/*
 * Fills one table of function pointers with the device's real services and hands out a single
 * shared copy of it. Callers reach a service through settings_services_get(), so an entry replaced
 * there takes effect for every later call made through the table. settings_default_services()
 * returns a fresh table by value and leaves the shared one as it is.
 */
#include "settings_services.h"

#include "discover.h"
#include "disk.h"
#include "disk_formatter.h"
#include "frp.h"
#include "mdns.h"
#include "muxer_manager.h"
#include "network_utils.h"
#include "ntp.h"
#include "onvif_host.h"
#include "osd_map.h"
#include "remote_access.h"
#include "remserial.h"
#include "route_manager.h"
#include "rtc.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_venc.h"
#include "sys.h"
#include "tty.h"
#include "tz.h"
#include "wifi_config.h"

settings_services settings_default_services() {
    // The members have no initialisers, so each entry is indeterminate until assigned below; an
    // entry added to the struct needs its line here too.
    settings_services s;
    s.check_config = check_config;
    s.save_config = save_config;
    s.StopGetStream = StopGetStream;
    s.change_osd = change_osd;
    s.SetOutputVideoParam = SetOutputVideoParam;
    s.ApplyNoAudioRebootPolicy = ApplyNoAudioRebootPolicy;
    s.reload_mdns = reload_mdns;
    s.restart_onvif_service = restart_onvif_service;
    s.start_discover_respond = start_discover_respond;
    s.generate_onvif_address_pool = generate_onvif_address_pool;
    s.clear_wifi = clear_wifi;
    s.start_wifi_manager = start_wifi_manager;
    s.start_ntp = start_ntp;
    s.stop_frpc = stop_frpc;
    s.telnetd_service = telnetd_service;
    s.sshd_service = sshd_service;
    s.stop_remserial = stop_remserial;
    s.check_sys_tz = check_sys_tz;
    s.vga_auto_adjust = vga_auto_adjust;
    s.ir_echo_cmd = ir_echo_cmd;
    s.set_sys_time = set_sys_time;
    s.mount_root_readonly = mount_root_readonly;
    s.mount_root_readwrite = mount_root_readwrite;
    s.web_record = web_record;
    s.web_record_group = web_record_group;
    s.web_mount = web_mount;
    // One name serves two entries with different signatures, so each gets a lambda; without
    // captures it converts to a plain function pointer.
    s.web_rm_all_record_files = [] { web_rm_record_file(); };
    s.web_rm_record_file = [](const std::string& name) { web_rm_record_file(name); };
    s.disk_format = disk_formatter::disk_format;
    s.request_restart_muxer = request_restart_muxer;
    return s;
}

settings_services& settings_services_get() {
    // Built on the first call and kept until the program ends; the table has no lock of its own.
    static settings_services services = settings_default_services();
    return services;
}
