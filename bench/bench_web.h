// The in-process web server as the web benches run it: one plain port,
// login required (admin / pw).
#pragma once

#include "box_process.h"
#include "config.h"
#include "web_manager.h"

inline bool start_bench_web_server(int port) {
    g_sys.http_port1 = static_cast<uint32_t>(port);
    g_sys.http_port1_enable = 1;
    g_sys.http_port2_enable = 0;
    g_sys.https_enable = 0;
    g_sys.html_username = "admin";
    g_sys.html_password = "pw";
    g_sys.http_no_auth = 0;
    return start_web_manager() == 0 && wait_for_tcp_port(port, 5000);
}
