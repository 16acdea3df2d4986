#pragma once
// The appliance's web server: one tcp_service on up to two HTTP and two HTTPS
// ports, the page table, the login decision and the static files
// (http_service.h), and the entries other subsystems call.
#include <cstdint>
#include <string>

#include "http_service.h"
#include "shared_buffer.h"
#include "tcp_service.h"

// The ONVIF SOAP endpoints, registered only while the built-in responder is
// selected (onvif_mode 0).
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

    http_service& pages() { return pages_; }
    tcp_service& service() { return *service_; }

private:
    tcp_service* service_;
    http_service pages_;
    onvif_service onvif_;
};

// Null until start_web_manager(); set once and kept for the whole run.
extern web_manager* g_web_manager;

// Creates and starts the server from the settings (a second call does
// nothing). When nothing can listen it retries with the first plain and the
// first HTTPS port; when that fails too it calls reboot_now(). Always 0.
int start_web_manager();
void stop_web_manager();
// Closes every connection of the web server. Always 0.
int http_kick_all();

// HTTP live-stream delivery. Minimal form: no viewer can connect to a live
// stream yet, so these deliver nothing. Each delivers one unit to the
// channel's viewers; the bytes are borrowed.
void http_ts_send(int channel, unsigned char* data, unsigned long len);
void http_flv_send(int channel, unsigned char* data, unsigned long len, int kind);
void http_fmp4_send(int channel, unsigned char* data, unsigned long len, int kind);
void http_hls_send(int channel, axis::shared_buffer& segment);
void http_jpg_send(int channel, unsigned char* data, unsigned long len);
