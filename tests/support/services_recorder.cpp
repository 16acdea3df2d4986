/*
 * Swaps entries of the global service table for lambdas that write a text into one journal and,
 * for some services, go on to the default implementation. The lambdas capture nothing, so the
 * journal and its mutex are file-level state shared by every recorder, not members. Construct the
 * recorder before the code under test runs, and read calls() before another recorder or clear()
 * empties the journal.
 */
#include "services_recorder.h"

#include <mutex>
#include <sstream>

#include "settings_services.h"

namespace {

// Guards g_calls, since a service may be called on another thread than the test's.
std::mutex g_mutex;
std::vector<std::string> g_calls;

void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(call);
}

template <typename... T>
std::string args_text(const T&... values) {
    std::ostringstream out;
    // Empty before the first value and a comma from then on: args_text(1, 2) gives "1,2".
    const char* sep = "";
    ((out << sep << values, sep = ","), ...);
    return out.str();
}

// Built once from the defaults and never read back from the table; after installation the table
// holds the recorders, and a wrapper calling through it would call itself without end.
const settings_services& real() {
    static const settings_services services = settings_default_services();
    return services;
}

} // namespace

services_recorder::services_recorder() {
    // The journal outlives the object, so calls left by an earlier recorder are dropped here.
    clear();
    settings_services& s = settings_services_get();
    // noted, then run for real
    s.check_config = [] {
        // note() releases the lock before the real service starts, so a service called through the
        // table from inside it can be noted in turn, after this one, without a deadlock.
        note("check_config");
        real().check_config();
    };
    s.save_config = [] {
        note("save_config");
        real().save_config();
    };
    s.reload_mdns = [] {
        note("reload_mdns");
        real().reload_mdns();
    };
    s.restart_onvif_service = [] {
        note("restart_onvif_service");
        real().restart_onvif_service();
    };
    s.generate_onvif_address_pool = [] {
        note("generate_onvif_address_pool");
        real().generate_onvif_address_pool();
    };
    s.clear_wifi = [] {
        note("clear_wifi");
        real().clear_wifi();
    };
    s.start_wifi_manager = [] {
        note("start_wifi_manager");
        real().start_wifi_manager();
    };
    s.start_ntp = [] {
        note("start_ntp");
        real().start_ntp();
    };
    s.stop_frpc = [] {
        note("stop_frpc");
        real().stop_frpc();
    };
    s.telnetd_service = [] {
        note("telnetd_service");
        real().telnetd_service();
    };
    s.sshd_service = [] {
        note("sshd_service");
        real().sshd_service();
    };
    s.stop_remserial = [] {
        note("stop_remserial");
        real().stop_remserial();
    };
    s.check_sys_tz = [] {
        note("check_sys_tz");
        real().check_sys_tz();
    };
    s.ir_echo_cmd = [](unsigned c, unsigned i) {
        note("ir_echo_cmd(" + args_text(c, i) + ")");
        return real().ir_echo_cmd(c, i);
    };
    s.set_sys_time = [](unsigned& t) {
        // The argument is a reference, so its value is noted before the real service gets a chance
        // to change it.
        note("set_sys_time(" + args_text(t) + ")");
        real().set_sys_time(t);
    };
    s.mount_root_readonly = [] {
        note("mount_root_readonly");
        real().mount_root_readonly();
    };
    s.mount_root_readwrite = [] {
        note("mount_root_readwrite");
        real().mount_root_readwrite();
    };
    s.web_rm_all_record_files = [] {
        // Noted under the single-file service's name with empty parentheses, and a test must
        // expect exactly that text; a single file puts its name between them.
        note("web_rm_record_file()");
        real().web_rm_all_record_files();
    };
    s.web_rm_record_file = [](const std::string& n) {
        note("web_rm_record_file(" + n + ")");
        real().web_rm_record_file(n);
    };
    s.disk_format = [](const std::string& d) {
        note("disk_format(" + d + ")");
        return real().disk_format(d);
    };
    // noted only
    s.StopGetStream = [] { note("StopGetStream"); };
    s.change_osd = [] { note("change_osd"); };
    s.vga_auto_adjust = [] { note("vga_auto_adjust"); };
    s.start_discover_respond = [] { note("start_discover_respond"); };
    s.SetOutputVideoParam = [](const csc_par& c) {
        note("SetOutputVideoParam(" + args_text(c.enable, c.luminance, c.contrast, c.hue, c.satuature) + ")");
    };
    s.ApplyNoAudioRebootPolicy = [](int g) { note("ApplyNoAudioRebootPolicy(" + args_text(g) + ")"); };
    s.web_record = [](unsigned on) { note("web_record(" + args_text(on) + ")"); };
    s.web_record_group = [](unsigned g, unsigned on) { note("web_record_group(" + args_text(g, on) + ")"); };
    s.web_mount = [](unsigned m) { note("web_mount(" + args_text(m) + ")"); };
    s.request_restart_muxer = [](int g, int st, const std::string& k) {
        // Strings are noted without quotes: (0, 1, "k") becomes "request_restart_muxer(0,1,k)".
        note("request_restart_muxer(" + args_text(g, st, k) + ")");
    };
}

// Puts back the defaults, not what the table held before, so a replacement installed earlier is
// lost, and with two recorders alive the first to go ends recording for both.
services_recorder::~services_recorder() { settings_services_get() = real(); }

std::vector<std::string> services_recorder::calls() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void services_recorder::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}
