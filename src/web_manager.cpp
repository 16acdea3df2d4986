#include "web_manager.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "log.h"
#include "onvif.h"
#include "output_links.h"
#include "shell.h"
#include "sys.h"

web_manager* g_web_manager = nullptr;

namespace {

const char* const k_xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

using member_page = bool (web_manager::*)(const std::string&, http_args, http_reply&, const std::string&,
                                          const std::string&, uint64_t, int, const std::string&);

page_handler bind_page(web_manager* self, member_page page) {
    return [self, page](const std::string& path, http_args args, http_reply& reply, const std::string& user,
                        const std::string& password, uint64_t id, int port, const std::string& local_addr) {
        return (self->*page)(path, std::move(args), reply, user, password, id, port, local_addr);
    };
}

// One ONVIF endpoint: the responder appends its answer to the declaration.
using onvif_responder = void (*)(std::string&, const std::string&, const std::string&);

page_handler onvif_page(onvif_responder first, onvif_responder fallback) {
    return [first, fallback](const std::string&, http_args args, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, const std::string& local_addr) {
        if (g_sys.onvif_mode != 0 || !g_sys.onvif_enable) return true; // empty 200
        std::string text = k_xml_declaration;
        std::string xml;
        if (get_arg(args, "xml", xml)) {
            first(text, xml, local_addr);
            // 41 characters: the declaration alone, nothing answered.
            if (fallback && text.size() < 42) fallback(text, xml, local_addr);
        }
        reply.first = "application/soap+xml; charset=utf-8";
        reply.second = text;
        return true;
    };
}

} // namespace

void onvif_service::add_page() {
    pages_.add_page("/onvif/services", onvif_page(onvif_device_service, onvif_media));
    pages_.add_page("/onvif/device_service", onvif_page(onvif_device_service, onvif_media));
    pages_.add_page("/onvif/Media", onvif_page(onvif_media, nullptr));
    pages_.add_page("/onvif/imaging", onvif_page(onvif_other, nullptr));
    pages_.add_page("/onvif/events", onvif_page(onvif_other, nullptr));
    pages_.add_page("/onvif/ptz", onvif_page(onvif_other, nullptr));
}

web_manager::web_manager() : service_(new_tcp_service()), stream_(pages_, *service_), onvif_(pages_, *service_) {
    pages_.add_page("/reboot", bind_page(this, &web_manager::reboot));
    pages_.add_page("/reset", bind_page(this, &web_manager::reset));
    pages_.add_page("/get_version", bind_page(this, &web_manager::get_version));
    pages_.add_page("/", bind_page(this, &web_manager::index));
    stream_.add_page();
    if (g_sys.onvif_mode == 0) onvif_.add_page();
}

web_manager::~web_manager() {
    service_->service_stop();
    del_tcp_service(service_);
}

int web_manager::start_web_manager(int http_port1, int http_port2, int https_port1, int https_port2) {
    service_->service_set_handle(this);
    if (http_port2 == http_port1) http_port2 = 0;
    if (https_port2 == https_port1) https_port2 = 0;
    return service_->service_start(http_port1, http_port2, https_port1, https_port2) ? 0 : -1;
}

void web_manager::stop_web_manager() { service_->service_stop(); }

void web_manager::kick_all() { service_->tcp_stop_all(); }

void web_manager::on_tcp_accept(unsigned id, int port) {
    log_debug_c(__FILE__, "on_tcp_accept %u, port:%d", id, port);
    tcp_connection_context ctx;
    bool https = (g_sys.https_port1_enable && port == (int)g_sys.https_port1) ||
                 (g_sys.https_port2_enable && port == (int)g_sys.https_port2);
    ctx.protocol = https ? "https" : "http";
    service_->tcp_set_context(id, ctx);
    if (pages_.clients.count(id)) return;
    http_service* pages = &pages_;
    page_handler dispatcher = [pages](const std::string& path, http_args args, http_reply& reply,
                                      const std::string& user, const std::string& password, uint64_t cid, int p,
                                      const std::string& local_addr) {
        return pages->on_page(path, std::move(args), reply, user, password, cid, p, local_addr);
    };
    pages_.clients.emplace(id, std::make_unique<http_client>(id, dispatcher, port, *service_, pages_.nonces()));
}

void web_manager::on_tcp_close(unsigned id) {
    log_debug_c(__FILE__, "on_tcp_close %u", id);
    pages_.clients.erase(id);
    stream_.on_close(id);
}

void web_manager::on_tcp_recv(unsigned id, axis::shared_buffer& data) {
    auto it = pages_.clients.find(id);
    if (it == pages_.clients.end()) return;
    it->second->on_recv(id, data);
}

bool web_manager::reboot(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                         uint64_t, int, const std::string&) {
    reply = {"text/html", "succeed"};
    reboot_d5();
    return true;
}

bool web_manager::reset(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                        uint64_t, int, const std::string&) {
    // The factory settings replace box.ini in one step, mode 0600: a power
    // cut during a copy would leave half a configuration behind.
    const std::string factory = runtime_dir() + "box.ini";
    if (access(factory.c_str(), R_OK) == 0)
        string2file_atomic(config_dir() + "box.ini", file2string(factory));
    else
        unlink((config_dir() + "box.ini").c_str());
    box_system("rm " + config_dir() + "logo*.*");
    reply = {"text/html", "succeed"};
    reboot_d5();
    return true;
}

bool web_manager::get_version(const std::string&, http_args, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, const std::string&) {
    reply.first = "text/xml";
    reply.second = std::string(k_xml_declaration) + "<version>\r\n" + "2.22" + "</version>\r\n";
    return true;
}

bool web_manager::index(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                        uint64_t, int, const std::string&) {
    std::string file = web_root() + "indexE.html";
    if (g_sys.language.get() != "english" || !file_exist(file)) file = web_root() + "index.html";
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return false;
    std::string body;
    std::vector<char> block(204800);
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), f)) > 0) body.append(block.data(), n);
    fclose(f);
    reply = {"text/html", body};
    return true;
}

int start_web_manager() {
    if (g_web_manager) return 0;
    g_web_manager = new web_manager();
    output_links_get().http_private_send = http_private_send;
    int p1 = g_sys.http_port1_enable ? (int)g_sys.http_port1 : 0;
    int p2 = g_sys.http_port2_enable ? (int)g_sys.http_port2 : 0;
    int s1 = 0, s2 = 0;
    if (g_sys.https_enable) {
        s1 = g_sys.https_port1_enable ? (int)g_sys.https_port1 : 0;
        s2 = g_sys.https_port2_enable ? (int)g_sys.https_port2 : 0;
        if (s2 == s1) s2 = 0;
    }
    int first = p1;
    if (p1 == 0 && p2 == 0 && s1 == 0 && s2 == 0) first = 80;
    if (p2 == first) p2 = 0;
    if (g_web_manager->start_web_manager(first, p2, s1, s2) != 0) {
        if (g_web_manager->start_web_manager(first, 0, s1, 0) != 0) {
            log_error_c(__FILE__, "start web_manager failed");
            reboot_now();
        }
        log_error_c(__FILE__, "start web_manager port1 only");
    }
    log_info_c(__FILE__, "http:%d, %d", first, p2);
    if (g_sys.https_enable) log_info_c(__FILE__, "https:%d, %d", s1, s2);
    return 0;
}

void stop_web_manager() {
    if (!g_web_manager) return;
    g_web_manager->stop_web_manager();
    delete g_web_manager;
    g_web_manager = nullptr;
}

int http_kick_all() {
    if (g_web_manager) g_web_manager->kick_all();
    return 0;
}

// g_web_manager is set once before any producer runs and kept to the end.
void http_ts_send(int channel, unsigned char* data, unsigned long len) {
    if (g_web_manager) g_web_manager->ts_send(channel, data, len);
}

void http_flv_send(int channel, unsigned char* data, unsigned long len, int kind) {
    if (g_web_manager) g_web_manager->flv_send(channel, data, len, kind);
}

void http_fmp4_send(int channel, unsigned char* data, unsigned long len, int kind) {
    if (g_web_manager) g_web_manager->fmp4_send(channel, data, len, kind);
}

void http_hls_send(int channel, axis::shared_buffer& segment) {
    if (g_web_manager) g_web_manager->hls_send(channel, segment);
}

void http_jpg_send(int channel, unsigned char* data, unsigned long len) {
    if (g_web_manager) g_web_manager->jpg_send(channel, data, len);
}

void http_private_send(int channel, unsigned char* data, unsigned long len) {
    if (g_web_manager) g_web_manager->private_send(channel, data, len);
}

bool http_jpg_get(int channel, axis::shared_buffer& out, unsigned max_age_ms) {
    return g_web_manager && g_web_manager->jpg_get(channel, out, max_age_ms);
}
