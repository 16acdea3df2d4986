/*
 * Builds the default table of output calls and keeps one process-wide copy, which callers change
 * in place through the returned reference.
 */
#include "output_links.h"

#include "front_panel.h"
#include "rtmp_url_check.h"

output_links output_default_links() {
    output_links l;
    l.rtmp_led = rtmp_led;
    // An empty function rather than a null pointer, so the entry can be called before a receiver
    // is installed.
    l.http_private_send = [](int, unsigned char*, unsigned long) {};
    l.push_rtp_to_rtsp = [](int, bool, unsigned char*, unsigned long) {};
    l.is_rmtp_url_ok = [](const std::string& url) { return is_rmtp_url_ok(url.c_str()); };
    l.host_to_ip = [](const std::string& host) { return host_to_ip(host.c_str()); };
    return l;
}

output_links& output_links_get() {
    static output_links links = output_default_links();
    return links;
}
