#pragma once
// The ONVIF library's SOAP service without sockets: what it keeps of the
// start record, HTTP request framing, and the answer to one request.
//
// Paths: "/onvif/device_service" and "/onvif/media" (either serves every
// operation). Every operation but GetSystemDateAndTime needs a WS-Security
// UsernameToken digest of the user and password that box's getters give.
// Refusals are SOAP 1.2 faults with HTTP status 400.
#include <string>
#include <vector>

#include "onvif/onvif_api.h"

struct onvif_lib_stream {
    int group = 0, stream = 0, channel = 0;
    std::string token, name, uri;
    int width = 0, height = 0, framerate = 0, bitrate = 0, is_h265 = 0;
    int audio_mode = 2, audio_rate = 0, audio_bitrate = 0;
};

// Copies of everything the library keeps from onvif_start's record.
struct onvif_lib_config {
    std::string manufacturer, model, firmware_version, serial_number, hardware_id, host_name, device_ip, device_mac;
    int http_port = 0, rtsp_port = 0, service_port = 0, mode = 0, discovery = 0;
    std::vector<onvif_lib_stream> streams;
};
// False (with the reason) for a missing record, a mode other than 1 or 2, a
// port outside 1..65535 or a stream count outside 0..16.
bool onvif_lib_copy_config(const onvif_host_config* record, onvif_lib_config& out, std::string& why);

// ---- HTTP framing ----

constexpr size_t k_onvif_http_head_max = 8 * 1024;

struct onvif_http_request {
    std::string method, path, body;
    bool keep_alive = true;
};
enum class onvif_http_frame { need_more, done, error };
// One POST request from the front of `buffer`: `used` bytes make it. On
// error, `status` is the HTTP status to answer (400, 405, 411, 413, 501) and
// the connection closes after it.
onvif_http_frame onvif_http_take(const std::string& buffer, onvif_http_request& request, size_t& used, int& status);

// ---- one request ----

// What the library does once the answer is out.
enum class onvif_lib_after { nothing, reboot, soft_reset, hard_reset };

struct onvif_lib_reply {
    int status = 200;
    std::string body;
    onvif_lib_after after = onvif_lib_after::nothing;
};
// `local_address` is the address the request reached (no "::ffff:" prefix),
// `local_port` its port: XAddrs point there.
onvif_lib_reply onvif_lib_answer(const onvif_lib_config& config, const std::string& path, const std::string& body,
                                 const std::string& local_address, int local_port);
// The whole HTTP response of a reply.
std::string onvif_http_response(const onvif_lib_reply& reply, bool keep_alive);
