/*
 * Builds the shell command that starts the serial bridge from the g_sys settings, and keeps its
 * process in step with the mode. check_remserial() looks at the process list first and calls
 * remserial() only when it finds no bridge, so changed settings take effect only once the old
 * process has been ended, as stop_remserial() does.
 */
#include "remserial.h"

#include <cstdio>
#include <string>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "shell.h"
#include "validation.h"

void remserial() {
    const int32_t mode = g_sys.remserial_server_mode;
    const std::string remote = g_sys.remserial_remote_server;
    const unsigned port = g_sys.remserial_tcp_port, speed = g_sys.remserial_baudrate;
    const std::string device = shell_quote(box_path("/dev/ttyAMA1"));
    char cmd[1024];
    int n;
    if (mode == 0 && !remote.empty()) {
        if (!is_valid_host(remote)) {
            log_error_c(__FILE__, "invalid remserial_remote_server; serial bridge not started");
            return;
        }
        n = snprintf(cmd, sizeof cmd, "./remserial -r %s -p %u -s \"%u raw\" %s &", shell_quote(remote).c_str(), port,
                     speed, device.c_str());
    } else if (mode != 1 && !remote.empty()) {
        return;
    } else {
        // Mode 1 comes here even with a remote server set, and an empty remote server brings any
        // mode here.
        n = snprintf(cmd, sizeof cmd, "./remserial -p %u -s \"%u raw\" %s &", port, speed, device.c_str());
    }
    // A cut command line would lose its closing quote or the "&".
    if (n < 0 || size_t(n) >= sizeof cmd) {
        log_error_c(__FILE__, "remserial command too long; serial bridge not started");
        return;
    }
    log_info_c(__FILE__, "%s", cmd);
    box_system(cmd);
}

bool is_remserial_running() {
    std::string out;
    // The second grep drops the first one's own line; more than 20 characters left count as a
    // bridge.
    system_result("ps | grep 'remserial' | grep -v 'grep'", out);
    return out.size() > 20;
}

void stop_remserial() { box_system("killall remserial"); }

void check_remserial() {
    const bool running = is_remserial_running();
    if (g_sys.remserial_server_mode == -1) {
        if (running) box_system("killall remserial");
        return;
    }
    if (running) return;
    box_system("killall remserial");
    remserial();
}
