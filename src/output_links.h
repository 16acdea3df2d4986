#pragma once
// Calls of the stream outputs into other modules: the push URL check and the
// host resolution are wired here; the front panel, web server and RTSP
// server install their own receivers, which do nothing until then. Tests
// swap entries and restore the table.
#include <string>

struct output_links {
    // Publish indicator of channels 0 and 1.
    void (*rtmp_led)(int channel, bool on);
    // One private-format frame to the channel's HTTP viewers (bytes borrowed).
    void (*http_private_send)(int channel, unsigned char* data, unsigned long len);
    // One RTP or RTCP packet of the RTP-TS packetiser to the RTSP server.
    void (*push_rtp_to_rtsp)(int channel, bool is_ts, unsigned char* data, unsigned long len);
    // Whether an RTMP/RTSP publish URL's server answers.
    bool (*is_rmtp_url_ok)(const std::string& url);
    // First IPv4 address of a host name as text; empty when none.
    std::string (*host_to_ip)(const std::string& host);
};

output_links& output_links_get();
output_links output_default_links();
