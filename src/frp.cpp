#include "frp.h"

#include <cctype>
#include <mutex>

#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "log.h"
#include "shell.h"
#include "validation.h"

namespace {

std::mutex g_refusal_mutex;
std::string g_last_refusal;

std::string config_path() { return tmp_dir() + "frpc.ini"; }

// A line break or other control character would start a line of its own in
// the file (a bare CR read from box.ini made a section).
bool has_control_character(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Letters, digits and inner hyphens, 1..63: the host name names sections.
bool is_host_label(const std::string& text) {
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
    for (unsigned char c : text)
        if (!isalnum(c) && c != '-') return false;
    return true;
}

// The check repeats every 10 s: a refusal is logged when it is new.
void log_refusal(const char* setting) {
    std::lock_guard<std::mutex> lock(g_refusal_mutex);
    if (g_last_refusal == setting) return;
    g_last_refusal = setting;
    log_error_c(__FILE__, "invalid %s; reverse-proxy client not started", setting);
}

void forget_refusal() {
    std::lock_guard<std::mutex> lock(g_refusal_mutex);
    g_last_refusal.clear();
}

}  // namespace

const char* frp_invalid_setting() {
    if (!is_valid_host(g_sys.frp_server_addr)) return "frp_server_addr";
    if (has_control_character(g_sys.frp_token)) return "frp_token";
    if (!is_host_label(g_sys.hostname)) return "hostname";
    return nullptr;
}

std::string frp_config_text() {
    std::string text = "[common]\n";
    text += "server_addr = " + g_sys.frp_server_addr.get() + "\n";
    text += "server_port = " + std::to_string(g_sys.frp_server_port) + "\n";
    text += "token = " + g_sys.frp_token.get() + "\n";
    const std::string host = g_sys.hostname;
    for (const frp_chn_par& chn : g_sys.frp_chn) {
        const std::string type = chn.type;
        if ((type != "tcp" && type != "udp") || chn.local_port == 0 || chn.remote_port == 0) continue;
        const std::string local = std::to_string(chn.local_port);
        text += "\n[" + host + "_" + local + "]\n";
        text += "type = " + type + "\n";
        text += "local_port = " + local + "\n";
        text += "remote_port = " + std::to_string(chn.remote_port) + "\n";
    }
    return text;
}

int change_frp_config() {
    if (const char* bad = frp_invalid_setting()) {
        log_refusal(bad);
        return -1;
    }
    return string2file_atomic(config_path(), frp_config_text(), 0600);
}

void start_frpc() {
    if (const char* bad = frp_invalid_setting()) {
        log_refusal(bad);
        return;
    }
    forget_refusal();
    // A file that cannot be written is logged; the client starts all the
    // same (with the file it has).
    change_frp_config();
    const std::string cmd = runtime_dir() + "frpc -c " + config_path() + " &";
    log_info_c(__FILE__, "%s", cmd.c_str());
    box_system(cmd);
}

void stop_frpc() { box_system("killall frpc"); }

bool is_frp_running() {
    std::string out;
    system_result("ps | grep 'frpc' | grep -v 'grep'", out);
    return out.size() > 20;
}

bool frp_file_exist() { return file_exist(runtime_dir() + "frpc"); }

void check_frp() {
    if (!frp_file_exist()) return;
    const bool running = is_frp_running();
    if (running && g_sys.frp_enable == 0) {
        box_system("killall frpc");
    } else if (!running && g_sys.frp_enable != 0) {
        box_system("killall frpc");
        start_frpc();
    }
}
