#pragma once
// The appliance's web server: one tcp_service on up to two HTTP and two HTTPS
// ports, the page table, the login decision and the static files
// (http_service.h), and the entries other subsystems call.
#include <cstdint>
#include <string>

#include "http_service.h"
#include "http_stream.h"
#include "shared_buffer.h"
#include "tcp_service.h"

// The ONVIF SOAP endpoints of the built-in responder. Always registered; they
// answer only while it is selected (onvif_mode 0) and otherwise leave the
// path to the files, so the mode can change while the server runs.
class onvif_service {
public:
    onvif_service(http_service& pages, tcp_service& service) : pages_(pages), service_(service) {}
    void add_page();

private:
    http_service& pages_;
    tcp_service& service_;
};

class web_manager final : public tcp_handle {
public:
    web_manager();
    ~web_manager();
    web_manager(const web_manager&) = delete;
    web_manager& operator=(const web_manager&) = delete;

    // Second ports equal to their first one are not opened. 0 when listening.
    int start_web_manager(int http_port1, int http_port2, int https_port1, int https_port2);
    void stop_web_manager();
    void kick_all();

    void on_tcp_accept(unsigned id, int port) override;
    void on_tcp_close(unsigned id) override;
    void on_tcp_recv(unsigned id, axis::shared_buffer& data) override;

    // Pages (page_handler form).
    bool reboot(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool reset(const std::string& path, http_args args, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_version(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                     const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool index(const std::string& path, http_args args, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t id, int port, const std::string& local_addr);
    // "/set_output": one stream's encoder and outputs (output_settings.h).
    bool set_output(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                    const std::string& password, uint64_t id, int port, const std::string& local_addr);
    // "/set_sys", "/set_adv" (system_settings.h, advanced_settings.h).
    bool set_sys(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool set_adv(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    // "/set_input", "/set_osd" (input_settings.h), "/set_misc" = "/set_time" (misc_commands.h).
    bool set_input(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                   const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool set_osd(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool set_misc(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t id, int port, const std::string& local_addr);
    // "/list_osd_logo", "/get_osd_logo", "/del_osd_logo" (osd_logo_pages.h).
    bool list_osd_logo(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                       const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_osd_logo(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                      const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool del_osd_logo(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                      const std::string& password, uint64_t id, int port, const std::string& local_addr);

    // Read pages, the WebRTC signalling and token pages and the debug page.
    bool get_sys(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_adv(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_input(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                   const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_output(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                    const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_osd(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_status(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                    const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_record_files(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                          const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool get_wifi(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool threads(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool snapshot(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool webrtc_stream(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                       const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool generate_alirtc_token(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                               const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool debug(const std::string& path, http_args args, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t id, int port, const std::string& local_addr);
    // "/up_progress": the progress of the upload "id" (http_up_progress.h).
    bool up_progress(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                     const std::string& password, uint64_t id, int port, const std::string& local_addr);

    // Live-stream entries (the free functions below forward to these).
    void ts_send(int channel, unsigned char* data, unsigned long len) { stream_.ts_send(channel, data, len); }
    void ts_flush(int channel) { stream_.ts_flush(channel); }
    void flv_send(int channel, unsigned char* data, unsigned long len, int kind) {
        stream_.flv_send(channel, data, len, kind);
    }
    void fmp4_send(int channel, unsigned char* data, unsigned long len, int kind) {
        stream_.fmp4_send(channel, data, len, kind);
    }
    void hls_send(int channel, axis::shared_buffer& segment) { stream_.hls_send(channel, segment); }
    void jpg_send(int channel, unsigned char* data, unsigned long len) { stream_.jpg_send(channel, data, len); }
    void private_send(int channel, unsigned char* data, unsigned long len) {
        stream_.private_send(channel, data, len);
    }
    bool jpg_get(int channel, axis::shared_buffer& out, unsigned max_age_ms) {
        return stream_.jpg_get(channel, out, max_age_ms);
    }

    http_service& pages() { return pages_; }
    tcp_service& service() { return *service_; }
    http_stream& streams() { return stream_; }

private:
    tcp_service* service_;
    http_service pages_;
    http_stream stream_;
    onvif_service onvif_;
};

// True for the path of a management page of the server (the ONVIF pages
// included, registered or not): never a stream's path.
bool web_page_path(const std::string& path);

// Null until start_web_manager(); set once and kept for the whole run.
extern web_manager* g_web_manager;

// Creates and starts the server from the settings (a second call does
// nothing). When nothing can listen it retries with the first plain and the
// first HTTPS port; when that fails too it calls reboot_now(). Always 0.
int start_web_manager();
void stop_web_manager();
// Closes every connection of the web server. Always 0.
int http_kick_all();

// HTTP live-stream delivery: each hands one unit to the channel's viewers
// (the bytes are borrowed) and does nothing before the server exists.
void http_ts_send(int channel, unsigned char* data, unsigned long len);
// TS pieces are gathered per channel and written once the muxer's frame
// is complete: this hands out what was gathered.
void http_ts_flush(int channel);
// kind: 3 header block, 1 key-frame video tag, 2 tag that is not video, 0 other video tag.
void http_flv_send(int channel, unsigned char* data, unsigned long len, int kind);
// kind: 3 initialisation segment, 1 moof+mdat fragment.
void http_fmp4_send(int channel, unsigned char* data, unsigned long len, int kind);
// One finished MPEG-TS segment into the channel's HLS cache.
void http_hls_send(int channel, axis::shared_buffer& segment);
// One JPEG picture: the latest for snapshots, a part for MJPEG viewers.
void http_jpg_send(int channel, unsigned char* data, unsigned long len);
// One private-format unit to the channel's private-format viewers.
void http_private_send(int channel, unsigned char* data, unsigned long len);
// A copy of the channel's latest JPEG when it is at most max_age_ms old.
bool http_jpg_get(int channel, axis::shared_buffer& out, unsigned max_age_ms);
