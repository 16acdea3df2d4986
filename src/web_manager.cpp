/*
 * Runs the web server of the box: it maps URL paths to handlers, feeds TCP events to one
 * http_client per connection and gives the stream producers plain functions to send through. The
 * constructor registers the pages, and start_web_manager() then opens the ports set in g_sys. A
 * handler fills in the content type and body and returns true, or returns false when it has no
 * page to give. Handlers share the global settings and the connection table in pages_; the send
 * functions go through g_web_manager and do nothing while it is null.
 */
#include "web_manager.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "advanced_settings.h"
#include "box.h"
#include "config.h"
#include "config_xml.h"
#include "current_dir.h"
#include "disk_writer.h"
#include "diskfiles.h"
#include "input_settings.h"
#include "http_up_progress.h"
#include "log.h"
#include "log_read.h"
#include "misc_commands.h"
#include "muxer_manager.h"
#include "onvif.h"
#include "osd_logo_pages.h"
#include "output_links.h"
#include "output_settings.h"
#include "push_speeds.h"
#include "redact.h"
#include "route_manager.h"
#include "rtmp_manager.h"
#include "rtsp_manager.h"
#include "shell.h"
#include "status_xml.h"
#include "sys.h"
#include "system_settings.h"
#include "text_convert.h"
#include "thread_registry.h"
#include "trtc_muxer.h"
#include "validation.h"
#include "webrtc_p2p_http_muxer.h"
#include "wifi_status.h"
#include "xml_writer.h"

web_manager* g_web_manager = nullptr;

namespace {

const char* const k_xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

using member_page = bool (web_manager::*)(const std::string&, http_args, http_reply&, const std::string&,
                                          const std::string&, uint64_t, int, const std::string&);

// Turns a member function into the plain handler form the page table stores. The manager is
// captured as a bare pointer, so a bound handler must not run after the manager has been deleted.
page_handler bind_page(web_manager* self, member_page page) {
    return [self, page](const std::string& path, http_args args, http_reply& reply, const std::string& user,
                        const std::string& password, uint64_t id, int port, const std::string& local_addr) {
        return (self->*page)(path, std::move(args), reply, user, password, id, port, local_addr);
    };
}

// One ONVIF endpoint: the responder appends its answer to the declaration.
// The settings are read at every request, so a change of mode or switch
// applies at once: while the outside library serves (mode 1 or 2) the path
// is no page and falls through to the files, as after a start in that mode.
page_handler onvif_page(tcp_service& service, onvif_table table) {
    // The service is captured by reference and has to outlive the handler; the table is captured
    // by value, so the loop variable in add_page() may go away.
    return [&service, table](const std::string&, http_args args, http_reply& reply, const std::string&,
                             const std::string&, uint64_t id, int port, const std::string& local_addr) {
        if (g_sys.onvif_mode != 0) return false;
        if (!g_sys.onvif_enable) return true; // empty 200
        std::string text = k_xml_declaration;
        std::string xml;
        onvif_after after = onvif_after::nothing;
        // Without an "xml" argument the responder is not asked, and the text stays the bare
        // declaration.
        if (get_arg(args, "xml", xml)) {
            std::string address = local_addr;
            after = onvif_answer(table, text, xml, address, port);
        }
        reply.first = "application/soap+xml; charset=utf-8";
        reply.second = text;
        const int status = onvif_http_status(text);
        if (after == onvif_after::reboot || status != 200) {
            // Sent here: the core answers 200 only, and a reboot must not
            // overtake the answer.
            const char* line = status == 400   ? "400 Bad Request"
                               : status == 500 ? "500 Internal Server Error"
                                               : "200 OK";
            std::string head = std::string("HTTP/1.1 ") + line + "\r\nContent-Length: " + std::to_string(text.size()) +
                               "\r\nContent-Type: " + reply.first + "\r\n\r\n";
            service.tcp_send((unsigned)id, head.data(), head.size(), text.data(), text.size());
            reply.first = "octet";
            if (after == onvif_after::reboot) reboot_d5();
        }
        return true;
    };
}

} // namespace

void onvif_service::add_page() {
    // Each handler gets the responder table listed beside its path, and all of them share the one
    // service for the answers they send directly.
    for (const onvif_path& p : k_onvif_paths) pages_.add_page(p.path, onvif_page(service_, p.table));
}

namespace {

// Every management page of the server, in the order of registration.
struct page_entry {
    const char* path;
    member_page page;
    page_role role;
};
const page_role R = page_role::reader, W = page_role::writer;
// The one list behind both the registration in the constructor and web_page_path(), so an entry
// added here is known to both. The role goes with the path: W on pages such as "/reboot" and
// "/set_sys" that change something, R on pages such as "/get_sys" that report.
const page_entry k_pages[] = {
    {"/reboot", &web_manager::reboot, W},
    {"/reset", &web_manager::reset, W},
    {"/get_version", &web_manager::get_version, R},
    {"/", &web_manager::index, R},
    {"/set_output", &web_manager::set_output, W},
    {"/set_sys", &web_manager::set_sys, W},
    {"/set_adv", &web_manager::set_adv, W},
    {"/set_input", &web_manager::set_input, W},
    {"/set_osd", &web_manager::set_osd, W},
    {"/set_misc", &web_manager::set_misc, W},
    {"/set_time", &web_manager::set_misc, W},
    {"/list_osd_logo", &web_manager::list_osd_logo, R},
    {"/get_osd_logo", &web_manager::get_osd_logo, R},
    {"/del_osd_logo", &web_manager::del_osd_logo, W},
    {"/get_sys", &web_manager::get_sys, R},
    {"/get_adv", &web_manager::get_adv, R},
    {"/get_input", &web_manager::get_input, R},
    {"/get_output", &web_manager::get_output, R},
    {"/get_osd", &web_manager::get_osd, R},
    {"/get_status", &web_manager::get_status, R},
    {"/get_record_files", &web_manager::get_record_files, R},
    {"/get_wifi", &web_manager::get_wifi, R},
    {"/threads", &web_manager::threads, R},
    {"/snapshot", &web_manager::snapshot, W},
    {"/webrtc_stream", &web_manager::webrtc_stream, R},
    {"/generate_alirtc_token", &web_manager::generate_alirtc_token, W},
    {"/debug", &web_manager::debug, W},
    {"/up_progress", &web_manager::up_progress, R},
};

} // namespace

// Tells whether a path is a management or ONVIF page. The match is exact and case-sensitive, so a
// path with a query string attached is not found; the stream pages are not looked at.
bool web_page_path(const std::string& path) {
    for (const page_entry& p : k_pages)
        if (path == p.path) return true;
    for (const onvif_path& p : k_onvif_paths)
        if (path == p.path) return true;
    return false;
}

// The page table and the service are handed to stream_ and onvif_ in the initialiser list, so the
// class must declare them before those two, as members are built in the order of declaration. No
// port is opened here: the whole table stands before the first request can come in.
web_manager::web_manager() : service_(new_tcp_service()), stream_(pages_, *service_), onvif_(pages_, *service_) {
    service_->service_set_first_limit(k_tcp_first_request_ms);
    for (const page_entry& p : k_pages) pages_.add_page(p.path, bind_page(this, p.page), p.role);
    stream_.add_page();
    onvif_.add_page();
}

web_manager::~web_manager() {
    // The service calls back into this object, so it is stopped and deleted before the client
    // table and the other members are destroyed.
    service_->service_stop();
    del_tcp_service(service_);
}

int web_manager::start_web_manager(int http_port1, int http_port2, int https_port1, int https_port2) {
    // The receiver is set before the start, so the first accepted connection already finds it.
    service_->service_set_handle(this);
    // A second port equal to the first becomes 0, the value for a port not in use, because the
    // same port cannot be opened twice. With 8080 given for both http ports, 8080 and 0 are passed
    // on.
    if (http_port2 == http_port1) http_port2 = 0;
    if (https_port2 == https_port1) https_port2 = 0;
    return service_->service_start(http_port1, http_port2, https_port1, https_port2) ? 0 : -1;
}

void web_manager::stop_web_manager() { service_->service_stop(); }

void web_manager::kick_all() { service_->tcp_stop_all(); }

void web_manager::on_tcp_accept(unsigned id, int port) {
    log_debug_c(__FILE__, "on_tcp_accept %u, port:%d", id, port);
    tcp_connection_context ctx;
    // The local port number alone decides the protocol text: with https_port1 enabled as 443, a
    // connection accepted on 443 is marked "https" and one on 80 "http".
    bool https = (g_sys.https_port1_enable && port == (int)g_sys.https_port1) ||
                 (g_sys.https_port2_enable && port == (int)g_sys.https_port2);
    ctx.protocol = https ? "https" : "http";
    service_->tcp_set_context(id, ctx);
    // An id already in the table keeps its client. emplace would keep it as well, but only after a
    // new http_client had been built for nothing.
    if (pages_.clients.count(id)) return;
    pages_.clients.emplace(
        id, std::make_unique<http_client>(id, pages_, port, *service_, pages_.nonces(), pages_.bodies()));
}

void web_manager::on_tcp_close(unsigned id) {
    log_debug_c(__FILE__, "on_tcp_close %u", id);
    // The id has to be forgotten in two places: the client table here, and the stream pages, which
    // are told separately because a viewer is known there by the same id.
    pages_.clients.erase(id);
    stream_.on_close(id);
}

void web_manager::on_tcp_recv(unsigned id, axis::shared_buffer& data) {
    auto it = pages_.clients.find(id);
    // Data for an id without a client is dropped, which covers bytes that arrive after the close.
    if (it == pages_.clients.end()) return;
    it->second->on_recv(id, data);
}

bool web_manager::reboot(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                         uint64_t, int, const std::string&) {
    // The text goes out after this handler has returned, so the browser gets its answer only if
    // reboot_d5() comes back first.
    reply = {"text/html", "succeed"};
    reboot_d5();
    return true;
}

bool web_manager::reset(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                        uint64_t, int, const std::string&) {
    // Restoring comes before the reboot request, so the factory settings are in place by the time
    // the device goes down.
    restore_factory_config();
    reply = {"text/html", "succeed"};
    reboot_d5();
    return true;
}

bool web_manager::up_progress(const std::string&, http_args args, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, const std::string&) {
    std::string id;
    // A missing argument leaves the id empty, and http_up_progress() is asked all the same. The id
    // comes from the request, which is why it passes through printable() on its way to the log.
    get_arg(args, "id", id);
    const int code = http_up_progress(id);
    log_debug_c(__FILE__, "session id (%s) = %d", printable(id).c_str(), code);
    reply = {"text/html", up_progress_text(code)};
    return true;
}

bool web_manager::get_version(const std::string&, http_args, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, const std::string&) {
    reply.first = "text/xml";
    reply.second = std::string(k_xml_declaration) + "<version>\r\n" + box_version + "</version>\r\n";
    return true;
}

bool web_manager::index(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                        uint64_t, int, const std::string&) {
    std::string file = web_root() + "indexE.html";
    // The English page needs both the language setting and an existing file; in all other cases
    // index.html is taken. If the chosen file cannot be opened the handler returns false and gives
    // no page.
    if (g_sys.language.get() != "english" || !file_exist(file)) file = web_root() + "index.html";
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return false;
    std::string body;
    // The block lives on the heap, not on the thread's stack. A page of 500000 bytes takes reads
    // of 204800, 204800 and 90400 bytes, and a fourth that returns 0 and ends the loop.
    std::vector<char> block(204800);
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), f)) > 0) body.append(block.data(), n);
    fclose(f);
    reply = {"text/html", body};
    return true;
}

bool web_manager::set_output(const std::string&, http_args args, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, const std::string&) {
    reply = {"text/html", set_output_settings(args)};
    return true;
}

bool web_manager::set_sys(const std::string&, http_args args, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
    reply = {"text/html", set_system_settings(args)};
    return true;
}

bool web_manager::set_adv(const std::string&, http_args args, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
    reply = {"text/html", set_advanced_settings(args)};
    return true;
}

bool web_manager::set_input(const std::string&, http_args args, http_reply& reply, const std::string&,
                            const std::string&, uint64_t, int, const std::string&) {
    // The answer below is fixed: unlike set_output(), set_sys() and set_adv(), this page passes no
    // text from the settings code on to the browser. set_osd() does the same.
    set_input_settings(args);
    reply = {"text/html", "succeed"};
    return true;
}

bool web_manager::set_osd(const std::string&, http_args args, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
    set_osd_settings(args);
    reply = {"text/html", "succeed"};
    return true;
}

// Serves "/set_misc" and "/set_time" alike. The path is not looked at, so the arguments alone
// decide what is run.
bool web_manager::set_misc(const std::string&, http_args args, http_reply& reply, const std::string&,
                           const std::string&, uint64_t, int, const std::string&) {
    reply = {"text/html", run_misc_commands(args)};
    return true;
}

bool web_manager::list_osd_logo(const std::string&, http_args, http_reply& reply, const std::string&,
                                const std::string&, uint64_t, int, const std::string&) {
    reply = {"text/xml", osd_logo_list_xml()};
    return true;
}

bool web_manager::get_osd_logo(const std::string&, http_args args, http_reply& reply, const std::string&,
                               const std::string&, uint64_t, int, const std::string&) {
    // The helper writes the type and body straight into the reply, and its result becomes the
    // handler's: false means that there is no page.
    return osd_logo_file(args, reply.first, reply.second);
}

bool web_manager::del_osd_logo(const std::string&, http_args args, http_reply& reply, const std::string&,
                               const std::string&, uint64_t, int, const std::string&) {
    reply = {"text/xml", delete_osd_logo(args)};
    return true;
}

// Creates the server once and opens the configured ports; a further call returns 0 and changes
// nothing. The result is 0 on every path, since a complete failure is dealt with here by
// reboot_now() and not left to the caller.
int start_web_manager() {
    if (g_web_manager) return 0;
    g_web_manager = new web_manager();
    // Connects the private stream output to this server. http_private_send() reads g_web_manager,
    // which is why the pointer is set one line earlier.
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
    // With every port switched off nobody could reach the page that switches one on again, so port
    // 80 is opened instead.
    if (p1 == 0 && p2 == 0 && s1 == 0 && s2 == 0) first = 80;
    // Example: with both http ports enabled as 8080, first is 8080 and p2 becomes 0. With the
    // first port disabled and the second at 8080, first stays 0 and p2 is kept.
    if (p2 == first) p2 = 0;
    // One port that is already taken can make the whole start fail. The second attempt therefore
    // leaves out both second ports, and the device is restarted if that fails too.
    if (g_web_manager->start_web_manager(first, p2, s1, s2) != 0) {
        if (g_web_manager->start_web_manager(first, 0, s1, 0) == 0) {
            log_error_c(__FILE__, "start web_manager port1 only");
        } else {
            log_error_c(__FILE__, "start web_manager failed");
            reboot_now();
        }
    }
    log_info_c(__FILE__, "http:%d, %d", first, p2);
    if (g_sys.https_enable) log_info_c(__FILE__, "https:%d, %d", s1, s2);
    return 0;
}

// Shuts the server down and clears the pointer, after which start_web_manager() can build a new
// one. The send functions read the pointer without a lock, so no producer may still be sending
// when this is called.
void stop_web_manager() {
    if (!g_web_manager) return;
    g_web_manager->stop_web_manager();
    delete g_web_manager;
    g_web_manager = nullptr;
}

int http_kick_all() {
    // A missing server counts as having nobody to disconnect, so the result is 0 either way.
    if (g_web_manager) g_web_manager->kick_all();
    return 0;
}

// g_web_manager is set once before any producer runs and kept to the end.
void http_ts_send(int channel, unsigned char* data, unsigned long len) {
    if (g_web_manager) g_web_manager->ts_send(channel, data, len);
}

void http_ts_flush(int channel) {
    if (g_web_manager) g_web_manager->ts_flush(channel);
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
    // False while there is no server; otherwise the answer is that of jpg_get().
    return g_web_manager && g_web_manager->jpg_get(channel, out, max_age_ms);
}

// ------------------------------------------------- read, tool and debug pages

namespace {

// A selector argument ("input", "output", "enc_chn", "osd_chn"): absent 0,
// clamped into 0..3.
int selector(const http_args& args, const char* name) {
    int value = 0;
    get_arg(args, name, value);
    // 7 becomes 3 and -1 becomes 0. Callers use the result as an array index, for example into
    // g_group, so this range must hold for whatever the request contains.
    return value < 0 ? 0 : value > 3 ? 3 : value;
}

// Declaration, "<root>", what `build` appends, "</root>".
template <typename Build>
void xml_page(http_reply& reply, const char* root, Build build) {
    std::stringstream out;
    out << k_xml_declaration << '<' << root << ">\r\n";
    // The callback runs here, before the function returns, so the lambdas passed in may capture
    // their caller's local variables by reference. The reply is set once the whole text is ready.
    build(out);
    out << "</" << root << ">\r\n";
    reply = {"text/xml", out.str()};
}

// The text is escaped here and not by the callers, so they can put request data into it, such as
// the name of an unknown action.
std::string json_error(const std::string& text) { return "{\"error\":\"" + json_escape(text) + "\"}"; }

// The signalling exchange of a browser with a channel's peer-to-peer output.
// Every text that comes back from the request or the output is escaped, so
// no request can add members to the reply.
std::string webrtc_stream_json(const http_args& args) {
    unsigned group = 0, stream = 0;
    get_arg(args, "group", group);
    get_arg(args, "stream", stream);
    // A number above 3 falls back to 0 here, whereas selector() would clamp it to 3: group=5
    // addresses group 0.
    if (group > 3) group = 0;
    if (stream > 3) stream = 0;
    std::string action, sdp;
    get_arg(args, "action", action);
    get_arg(args, "sdp", sdp);
    // This test stands before all actions, so a "status" request for a disabled stream also gets
    // an error and not a set of zeros.
    if (!g_group[group].stream[stream].webrtc_p2p_http_enable) return json_error("P2P not enabled for this stream");
    // Channels are numbered group * 4 + stream, so group 2, stream 1 is channel 9. The pointer can
    // be null, and each action below tests it before use.
    webrtc_p2p_http_muxer* output = get_p2p_http_muxer((int)(group * 4 + stream));
    if (action == "offer") {
        if (sdp.empty()) return json_error("SDP offer is empty");
        if (!output || !output->is_opened()) return json_error("P2P muxer not available");
        std::string client_id, answer;
        // Of the failures, -2 has its own message so that the browser can tell a full output from
        // an offer that did not work; all other codes share one text.
        int result = output->handle_offer(sdp, client_id, answer);
        if (result == 0)
            return "{\"client_id\":\"" + json_escape(client_id) + "\",\"sdp\":\"" + json_escape(answer) + "\"}";
        return json_error(result == -2 ? "Max clients reached" : "Failed to handle offer");
    }
    if (action == "disconnect") {
        std::string client_id;
        get_arg(args, "client_id", client_id);
        if (!output || client_id.empty()) return json_error("Invalid request");
        // Nothing is read back from the call, so "ok" means that the request was well formed, not
        // that such a client was connected.
        output->disconnect_client(client_id);
        return "{\"status\":\"ok\"}";
    }
    if (action == "status") {
        // No output yet is a normal state for a status query, so it is answered with zeros in the
        // usual members, and the page can read the reply the same way in both cases.
        if (!output) return "{\"enabled\":0,\"clients\":0,\"max_clients\":0}";
        return "{\"enabled\":" + std::to_string(output->is_opened() ? 1 : 0) +
               ",\"clients\":" + std::to_string(output->connected_clients()) +
               ",\"max_clients\":" + std::to_string(output->max_clients()) + "}";
    }
    return json_error("Unknown action: " + action);
}

// The public-address echo services of "/debug": "wget <name>" fetches the
// address as the service reports it.
struct echo_service {
    const char* name;
    const char* url;
};
const echo_service k_echo_services[] = {
    {"ifconfig.me", "http://ifconfig.me/ip"}, {"icanhazip.com", "http://icanhazip.com/"},
    {"ipinfo.io", "http://ipinfo.io/ip"},     {"api.ipify.org", "http://api.ipify.org/"},
    {"ident.me", "http://ident.me/"},         {"checkip.amazonaws.com", "http://checkip.amazonaws.com/"},
};

// The media platform's status files, in the order "mpp" shows them.
const char* const k_platform_status_files[] = {"/proc/umap/vi",  "/proc/umap/venc",  "/proc/umap/vpss",
                                               "/proc/umap/sys", "/proc/umap/h264e", "/proc/umap/h265e",
                                               "/proc/umap/rc",  "/proc/umap/ai",    "/proc/umap/aenc"};
const char* const k_system_status_files[] = {"/proc/meminfo", "/proc/loadavg", "/proc/uptime"};

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    // Gives the absolute path with links and ".." resolved, or an empty text when the path does
    // not exist or cannot be followed.
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// What "cat" may show: the platform and system status files and the ".log"
// files of the log directory, compared after every link and ".." is resolved;
// the resolved path, or empty for anything else (box.ini, keys, a link that
// leads out).
std::string debug_readable_file(const std::string& file) {
    if (file.empty() || file[0] != '/') return "";
    std::string real = real_path(box_path(file));
    // An empty text must stop here: an allowed file that is missing also resolves to an empty
    // text, and the two would compare equal below.
    if (real.empty()) return "";
    // The allowed names go through box_path() and real_path() as well, so resolved paths are
    // compared on both sides even when an allowed name is itself reached through a link.
    for (const char* allowed : k_platform_status_files)
        if (real == real_path(box_path(allowed))) return real;
    for (const char* allowed : k_system_status_files)
        if (real == real_path(box_path(allowed))) return real;
    std::string logs = real_path(tmp_dir() + "logs");
    // The slash belongs to the compared prefix. With "/tmp/logs" as the directory the first 10
    // characters must be "/tmp/logs/", which keeps out a neighbour such as "/tmp/logs2/a.log".
    if (logs.empty() || real.compare(0, logs.size() + 1, logs + "/") != 0) return "";
    std::string name = real.substr(logs.size() + 1);
    // A further slash would mean a subdirectory, so only files directly in the log directory pass.
    // The size check comes last, as it is the one test here that has to look at the file itself.
    if (name.find('/') != std::string::npos || !end_with(name, ".log") || regular_file_size(real) < 0) return "";
    return real;
}

std::string debug_ping(const std::string& cmd) {
    // Skips the five characters of "ping ". A bare "ping" leaves the host empty, which
    // is_valid_host() refuses, and the answer becomes "ping: error".
    std::string host = cmd.size() > 5 ? trim_space(cmd.substr(5)) : std::string();
    std::string out;
    // The host is checked first and then quoted as a single word. A text that passes starts with a
    // letter, a digit or a colon, so ping cannot take it for an option. One packet and one-second
    // limits keep the wait short.
    if (is_valid_host(host)) system_result("ping " + shell_quote(host) + " -w 1 -W 1 -c 1", out);
    return out.empty() ? "ping: error" : out;
}

// The body of "/debug" for every command except "tcp".
std::string debug_output(const std::string& cmd, const std::string& file) {
    // "/debug" command -> the command line it runs.
    static const std::pair<const char*, const char*> shell_commands[] = {
        {"dmesg", "dmesg"},
        {"lsusb", "lsusb"},
        {"ifconfig", "ifconfig"},
        {"ps", "ps"},
        {"route", "route -n"},
        {"netstat", "netstat -anp"},
        {"ip -6 route", "ip -6 route"},
        {"ip -4 route", "ip -4 route"},
    };
    static const std::pair<const char*, int> log_levels[] = {{"error", 0}, {"info", 2}, {"debug", 3}};
    // Commands with their own handling return from their branch, and what is left is compared with
    // the two tables by exact text. A command found nowhere ends with this text still empty.
    std::string out;
    if (cmd == "cat") {
        std::string path = debug_readable_file(file);
        if (path.empty()) {
            // The requested name is escaped before it is logged, because it comes from the
            // request. The browser just gets an empty body, whether the file is missing or not
            // allowed.
            log_warn_c(__FILE__, "debug cat refused: %s", json_escape(file).c_str());
            return "";
        }
        return file2string(path);
    }
    if (cmd == "mpp") {
        for (const char* f : k_platform_status_files) out += file2string(box_path(f)) + "\n";
        return out;
    }
    if (cmd == "log") return log2string();
    if (cmd == "dma_audio") return "dma_audio: XILINX only";
    if (cmd == "log_level") {
        // The level name arrives in the "file" argument. A name outside the table changes nothing,
        // and the answer is empty in both cases.
        for (const auto& level : log_levels)
            if (file == level.first) set_log_level(level.second);
        return "";
    }
    // Tested by prefix, because the host follows in the same argument; the other commands are
    // compared as a whole.
    if (cmd.compare(0, 4, "ping") == 0) return debug_ping(cmd);
    // The request merely selects an entry. What reaches the shell is the table's own command line,
    // so no text from the browser becomes part of it.
    for (const auto& c : shell_commands)
        if (cmd == c.first) system_result(c.second, out);
    // As above, the URL is taken from the table and not from the request. timeout ends the command
    // after eight seconds in total, while -T5 limits wget's own network waits to five.
    for (const auto& service : k_echo_services)
        if (cmd == std::string("wget ") + service.name)
            system_result(std::string("timeout 8 wget -qT5 -O- ") + service.url, out);
    return out;
}

} // namespace

bool web_manager::get_sys(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                          uint64_t, int, const std::string&) {
    xml_page(reply, "sys", [](std::stringstream& out) { sys2xml(out); });
    return true;
}

bool web_manager::get_adv(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                          uint64_t, int, const std::string&) {
    xml_page(reply, "adv", [](std::stringstream& out) { adv2xml(out); });
    return true;
}

bool web_manager::get_input(const std::string&, http_args args, http_reply& reply, const std::string&,
                            const std::string&, uint64_t, int, const std::string&) {
    int group = selector(args, "input");
    xml_page(reply, "input", [group](std::stringstream& out) { input2xml(out, group); });
    return true;
}

bool web_manager::get_output(const std::string&, http_args args, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, const std::string&) {
    int group = selector(args, "input"), stream = selector(args, "output");
    xml_page(reply, "output", [group, stream](std::stringstream& out) { output2xml(out, group, stream); });
    return true;
}

bool web_manager::get_osd(const std::string&, http_args args, http_reply& reply, const std::string&, const std::string&,
                          uint64_t, int, const std::string&) {
    // The stream within the group is selected by "enc_chn" on this page, where get_output() uses
    // "output"; "osd_chn" then picks the entry within that stream.
    int group = selector(args, "input"), stream = selector(args, "enc_chn"), entry = selector(args, "osd_chn");
    xml_page(reply, "osd", [=](std::stringstream& out) { osd2xml(out, group, stream, entry); });
    return true;
}

bool web_manager::get_status(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                             uint64_t, int, const std::string& local_addr) {
    // The sections are collected one after the other, so the page is not a snapshot of a single
    // moment: a counter near the end can be newer than one near the top.
    xml_page(reply, "status", [this, &local_addr](std::stringstream& out) {
        status2xml(out, local_addr);
        out << "<hls_cache>\r\n";
        for (int channel = 0; channel < http_stream_channels; ++channel) {
            hls_cache& cache = stream_.hls(channel);
            out << "<stream id='" << channel << "'>\r\n";
            xml_value(out, "list_size", cache.list_size());
            xml_value(out, "delay_list_size", cache.delay_list_size());
            xml_value(out, "cached_size", cache.cached_size());
            out << "</stream>\r\n";
        }
        out << "</hls_cache>\r\n";
        cached_files_xml(out);
        speeds_xml(out);
        rtmp_cache_xml(out);
        disks_xml(out);
        out << "<trtc_status>\r\n";
        // The 16 channels are the 4 groups of 4 streams, numbered group * 4 + stream as elsewhere.
        for (int channel = 0; channel < 16; ++channel)
            out << "<trtc id='" << channel << "'>\r\n" << trtc_xml(channel) << "\r\n</trtc>\r\n";
        out << "</trtc_status>\r\n";
        // Each viewer count under its table's lock; the client map belongs
        // to this (the dispatch) thread.
        out << "<user>\r\n";
        // The 0 in these three names is the channel number. Viewers of other channels do not
        // appear in them, while the web, rtsp and rtmp lines below are totals without a channel.
        xml_value(out, "ts0", stream_.ts_viewer_count(0));
        xml_value(out, "flv0", stream_.flv_viewer_count(0));
        xml_value(out, "pri0", stream_.private_viewer_count(0));
        xml_value(out, "web", pages_.clients.size());
        xml_value(out, "rtsp", rtsp_user_size());
        xml_value(out, "rtmp", rtmp_user_size());
        out << "</user>\r\n";
    });
    return true;
}

bool web_manager::get_record_files(const std::string&, http_args, http_reply& reply, const std::string&,
                                   const std::string&, uint64_t, int, const std::string&) {
    reply = {"text/xml", std::string(k_xml_declaration) + record_files_xml()};
    return true;
}

bool web_manager::get_wifi(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                           uint64_t, int, const std::string&) {
    // The text is complete before clear_wifi_tick() runs, so whatever that call resets cannot
    // alter this reply. Asking for this page therefore has a side effect, although it is listed as
    // a reader page.
    reply = {"text/xml", std::string(k_xml_declaration) + wifi_xml()};
    clear_wifi_tick();
    return true;
}

bool web_manager::threads(const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                          uint64_t, int, const std::string&) {
    reply = {"text/xml", std::string(k_xml_declaration) + threads_xml()};
    return true;
}

bool web_manager::snapshot(const std::string&, http_args args, http_reply& reply, const std::string&,
                           const std::string&, uint64_t, int, const std::string&) {
    // A result of 0 from web_snapshot() is reported as "succeed". It tells the browser that the
    // request was taken, not that a picture is already stored.
    bool queued = web_snapshot(selector(args, "input"), selector(args, "output")) == 0;
    reply = {"text/html", queued ? "succeed" : "failed"};
    return true;
}

bool web_manager::webrtc_stream(const std::string&, http_args args, http_reply& reply, const std::string&,
                                const std::string&, uint64_t, int, const std::string&) {
    // Errors travel inside the JSON body, so the page counts as served even when the action
    // failed.
    reply = {"application/json", webrtc_stream_json(args)};
    return true;
}

// Takes over a new AppID and AppKey from the request, makes a token from them and the stored room
// and user, and reports the outcome as XML. The credentials are stored before the token is
// attempted, so they are kept even when the attempt fails.
bool web_manager::generate_alirtc_token(const std::string&, http_args args, http_reply& reply, const std::string&,
                                        const std::string&, uint64_t, int, const std::string&) {
    int group = selector(args, "input"), stream = selector(args, "output");
    stream_par& st = g_group[group].stream[stream];
    bool save = false;
    // A present argument replaces the stored value (the shown mask keeps it;
    // a text with control characters is skipped); a changed value is saved.
    auto take = [&](const char* name, safe_text& field) {
        std::string stored = field.get(), value = stored, arg;
        if (get_arg(args, name, arg) && is_valid_setting_text(arg)) value = unmask_setting(name, arg, stored);
        // Trimming comes before the comparison, so spaces typed around an unchanged value cause no
        // save. The trimmed text is also what the caller goes on with, whether or not it was
        // stored.
        value = trim_space(value);
        if (value != stored) {
            field = value;
            save = true;
        }
        return value;
    };
    std::string app_id = take("alirtc_publish_appid", st.alirtc_publish_appid);
    std::string app_key = take("alirtc_publish_appkey", st.alirtc_publish_appkey);
    std::string room = st.alirtc_publish_room_id.get(), user = st.alirtc_publish_user_id.get(),
                user_name = st.alirtc_publish_user_name.get();
    // Starts out as a failure showing the stored token. The branches below then need to set just
    // the message, and a failed attempt still shows the token that remains in force.
    std::string result = "failed", message, token = st.alirtc_publish_token.get();
    // The checks run from the general to the particular and stop at the first that fails, so the
    // message names one reason even when several apply.
    if (!alirtc_available()) {
        message = "AliRTC is unavailable";
    } else if (app_id.empty() || app_key.empty()) {
        message = "AliRTC AppID/AppKey is empty";
    } else if (room.empty() || user.empty() || user_name.empty()) {
        message = "AliRTC room/user config is empty";
    } else {
        std::string made;
        // The channel follows the usual numbering: input 1, output 2 gives channel 6.
        if (alirtc_generate_token(group * 4 + stream, app_id, app_key, room, user, user_name, made) != 0) {
            message = "AliRTC token generation failed";
        } else {
            // A token equal to the stored one is not written again, so repeating the request does
            // not rewrite the configuration for its sake.
            if (made != token) {
                st.alirtc_publish_token = made;
                save = true;
            }
            token = made;
            result = message = "succeed";
        }
    }
    // One save covers the credentials and the token, and it comes before the restart request so
    // that the new values are stored by then.
    if (save) save_config();
    // The output is restarted when there is a valid token and publishing is switched on. A failed
    // attempt leaves a running output alone.
    if (result == "succeed" && st.alirtc_publish_enable) request_restart_muxer(group, stream, "alirtc");
    xml_page(reply, "alirtc_token", [&](std::stringstream& out) {
        xml_value(out, "result", result);
        xml_value(out, "message", message);
        xml_value(out, "alirtc_publish_appid", app_id);
        // The key and the token go through shown_setting(), the counterpart of unmask_setting()
        // above: a page that sends the shown mask back leaves the stored key unchanged.
        xml_value(out, "alirtc_publish_appkey", shown_setting("alirtc_publish_appkey", app_key));
        xml_value(out, "alirtc_publish_token", shown_setting("alirtc_publish_token", token));
        xml_value(out, "alirtc_publish_room_id", room);
        xml_value(out, "alirtc_publish_user_id", user);
        xml_value(out, "alirtc_publish_user_name", user_name);
    });
    return true;
}

bool web_manager::debug(const std::string&, http_args args, http_reply& reply, const std::string&, const std::string&,
                        uint64_t, int, const std::string&) {
    std::string cmd, file;
    get_arg(args, "cmd", cmd);
    get_arg(args, "file", file);
    // Handled here and not in debug_output(), because the list needs this object's service_, which
    // a free function cannot reach. The web, RTSP and RTMP connections follow each other under one
    // root.
    if (cmd == "tcp") {
        xml_page(reply, "tcp_connections", [this](std::stringstream& out) {
            service_->tcp_connections_to_xml(out);
            rtsp_tcp_connections_to_xml(out);
            rtmp_tcp_connections_to_xml(out);
        });
        return true;
    }
    // A request without "cmd" arrives here with an empty text, matches no command and gets an
    // empty body.
    reply = {"text/txt", debug_output(cmd, file)};
    return true;
}
