#include "http_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bmp_read.h"
#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "http_up_progress.h"
#include "log.h"
#include "login_guard.h"
#include "onvif.h"
#include "redact.h"

namespace {

const char* const k_431 = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const k_413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const k_403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
const char* const k_429 = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";
const char* const k_404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
const char* const k_400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const k_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const k_100 = "HTTP/1.1 100 Continue\r\n\r\n";
const char* const k_progress_head = "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\nContent-Type: text/html\r\n\r\n";
constexpr int k_progress_body = 16384;

std::mutex g_root_lock;
std::string g_root_override;

bool begins_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The request line's target begins with "/onvif/".
bool is_onvif_request(const std::string& request) {
    size_t sp = request.find(' ');
    return sp != std::string::npos && sp < request.find("\r\n") && request.compare(sp + 1, 7, "/onvif/") == 0;
}

const char* content_type_of(const std::string& file) {
    static const std::pair<const char*, const char*> table[] = {
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".js", "application/x-javascript; charset=utf-8"},
        {".ts", "video/mp2t"},
        {".mp4", "video/mp4"},
        {".m4s", "application/octet-stream"},
        {".ini", "application/octet-stream"},
        {".rar", "application/octet-stream"},
    };
    for (const auto& t : table)
        if (contains(file, t.first)) return t.second;
    return "*/*";
}

// "../" removal repeats until none is left: "/..././x" becomes "/x".
void remove_dot_dot(std::string& path) {
    size_t p;
    while ((p = path.find("../")) != std::string::npos) {
        std::string out;
        size_t from = 0;
        while ((p = path.find("../", from)) != std::string::npos) {
            out.append(path, from, p - from);
            from = p + 3;
        }
        out.append(path, from, std::string::npos);
        path.swap(out);
    }
}

} // namespace

std::string web_root() {
    std::lock_guard<std::mutex> g(g_root_lock);
    if (!g_root_override.empty()) return g_root_override;
    return current_dir() + "/web/";
}

void set_web_root(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_root_lock);
    g_root_override = dir;
}

bool download_path(const std::string& path) {
    if (begins_with(path, "/disk/")) return true;
    const std::string name = normal_web_path(path);
    return name == "/box.ini" || name == "/box_persistent.ini" || name == "/up.rar" || name == "/up.bin";
}

int64_t regular_file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return (int64_t)st.st_size;
}

body_budget& upload_budget() {
    // Uploads need a login at their headers: no share per peer. Never
    // destroyed: a writer thread still running at exit gives its share back
    // after the statics are gone.
    static body_budget* budget = new body_budget(k_max_upload_bytes);
    return *budget;
}

// ---------------------------------------------------------------- upload parts

namespace {

const uint8_t* find_bytes(const uint8_t* from, const uint8_t* end, const std::string& what) {
    if (from >= end) return nullptr;
    return static_cast<const uint8_t*>(memmem(from, (size_t)(end - from), what.data(), what.size()));
}

std::string after_last(const std::string& text, char sep) {
    size_t p = text.rfind(sep);
    return p == std::string::npos ? text : text.substr(p + 1);
}

} // namespace

int multipart_find_file(const uint8_t* body, uint64_t size, const std::string& boundary, multipart_file& out) {
    static const std::string disposition = "Content-Disposition: form-data; name=\"upgrade\"; filename=";
    const uint8_t* end = body + size;
    const uint8_t* found = find_bytes(body, end, disposition);
    if (found == nullptr) return -1;
    const uint8_t* name = found + disposition.size();
    if (name >= end || *name != '"') return -2;
    ++name;
    // The name ends at its closing quote on the same line, within bounds.
    const uint8_t* limit = name + std::min<uint64_t>((uint64_t)(end - name), k_max_upload_name + 1);
    const uint8_t* quote = name;
    while (quote < limit && *quote != '"' && *quote >= 0x20 && *quote != 0x7f) ++quote;
    if (quote >= limit || *quote != '"') return -2;
    out.file_name.assign(name, quote);
    out.short_name = after_last(after_last(out.file_name, '\\'), '/');
    const uint8_t* data = find_bytes(quote, end, "\r\n\r\n");
    if (data == nullptr) return -3;
    data += 4;
    // The line end and "--" before the boundary belong to the delimiter.
    const uint8_t* close = find_bytes(data, end, "\r\n--" + boundary);
    if (close == nullptr) return -4;
    out.offset = (uint64_t)(data - body);
    out.length = (uint64_t)(close - data);
    return 0;
}

int upload_target(const std::string& name, uint64_t length, std::string& target) {
    const bool rar_or_bin = end_with(name, ".rar") || end_with(name, ".bin");
    if (begins_with(name, "up") && rar_or_bin) {
        target = config_dir() + "up.rar";
    } else if (name == "load") {
        target = config_dir() + "load";
    } else if (begins_with(name, "logo")) {
        if (!is_osd_logo_png_filename(name) && !is_osd_logo_bmp_filename(name) && !is_osd_logo_jpg_filename(name)) {
            log_error_c(__FILE__, "unsupported logo file %s", printable(name, 256).c_str());
            return k_up_bad_name;
        }
        if (length > k_max_logo_bytes) {
            log_error_c(__FILE__, "image file size exceeds limit");
            return k_up_logo_size;
        }
        target = tmp_dir() + name;
    } else if (name == "box.ini" || name == "box_persistent.ini") {
        target = config_dir() + name;
    } else if (name == "uImage" || name == "mtd_debug") {
        target = tmp_dir() + name;
    } else if (http_client::is_uk_rar(name)) {
        target = update_package_target();
    } else if (http_client::is_public_key(name)) {
        target = public_key_file();
    } else if (http_client::is_private_key(name)) {
        target = private_key_file();
    } else {
        log_error_c(__FILE__, "unsupported file %s", printable(name, 256).c_str());
        return k_up_bad_name;
    }
    return 0;
}

bool upload_fits(const std::string& target, uint64_t length) {
    const uint64_t free_bytes = dir_freespace_byte(target.substr(0, target.rfind('/') + 1).c_str());
    return free_bytes >= k_upload_reserve && free_bytes - k_upload_reserve >= length;
}

// ---------------------------------------------------------------- page table

void http_service::add_page(const std::string& path, page_handler handler, page_role role) {
    pages_.emplace(path, page{std::move(handler), role});
}

void http_service::add_pattern_page(const std::string& part, page_handler handler) {
    pattern_pages_.emplace(part, std::move(handler));
}

const http_service::page* http_service::find(const std::string& path) const {
    auto it = pages_.find(path);
    return it == pages_.end() ? nullptr : &it->second;
}

bool http_service::management_page(const std::string& path) const {
    const page* p = find(path);
    return p != nullptr && p->role != page_role::viewer;
}

bool http_service::viewer_page(const std::string& path) const {
    const page* p = find(path);
    return p != nullptr && p->role == page_role::viewer;
}

bool http_service::writer_page(const std::string& path) const {
    const page* p = find(path);
    return p != nullptr && p->role == page_role::writer;
}

bool http_service::head_request(uint64_t id) const {
    auto it = clients.find(id);
    return it != clients.end() && it->second->head_only();
}

bool http_service::on_page(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                           const std::string& password, uint64_t id, int port, const std::string& local_addr) {
    auto it = pages_.find(path);
    if (it != pages_.end())
        return it->second.handler(path, std::move(args), reply, user, password, id, port, local_addr);
    for (auto& p : pattern_pages_)
        if (path.find(p.first) != std::string::npos)
            return p.second(path, std::move(args), reply, user, password, id, port, local_addr);
    return false;
}

// ---------------------------------------------------------------- client

http_client::http_client(uint64_t id, http_service& table, int port, tcp_service& service, digest_nonces& nonces,
                         body_budget& bodies)
    : id_(id), table_(table), service_(service), port_(port), nonces_(nonces), bodies_(bodies) {}

bool http_client::is_uk_rar(const std::string& name) {
    return begins_with(name, "uk") && (end_with(name, ".rar") || end_with(name, ".bin"));
}
bool http_client::is_public_key(const std::string& name) {
    return begins_with(name, "public") && (end_with(name, ".crt") || end_with(name, ".pem"));
}
bool http_client::is_private_key(const std::string& name) {
    return begins_with(name, "private") && (end_with(name, ".key") || end_with(name, ".pem"));
}

void http_client::reset_request() {
    args_.clear();
    header_len_ = 0;
    content_len_ = 0;
    progress_count_ = 0;
    boundary_.clear();
    content_type_.clear();
    session_id_.clear();
    method_.clear();
    target_.clear();
    path_.clear();
    hold_.release();
    decided_ = false;
    allowed_ = false;
    credentials_ok_ = false;
    throttled_ = false;
    stale_ = false;
    body_ = body_mode::hold;
    body_left_ = 0;
    upload_ = axis::shared_buffer();
    upload_fill_ = 0;
    upload_hold_.reset();
}

bool http_client::session_ok() {
    uint64_t n = header_len_ + content_len_;
    if (n < header_len_ || n == UINT64_MAX)
        request_.clear();
    else
        request_.erase(0, (size_t)std::min<uint64_t>(n, request_.size()));
    bool done = request_.empty() || header_len_ == 0;
    reset_request();
    return done;
}

void http_client::send_status_close(const char* reply) {
    // A file job of length 0 sends the reply after everything queued before
    // it and then ends the connection at once (a close-after-send buffer would
    // leave it open until the peer goes).
    service_.tcp_send_file_close((unsigned)id_, reply, current_dir(), 0, 0);
    session_ok();
    request_.clear();
    closing_ = true;
}

bool http_client::check_limits_and_maybe_close() {
    if (header_len_ == 0) {
        // Bytes before the blank line, or everything when it has not come yet.
        size_t window = std::min(request_.size(), k_max_header_bytes + 4);
        size_t blank = request_.find("\r\n\r\n");
        size_t head = (blank == std::string::npos || blank >= window) ? request_.size() : blank;
        if (head > k_max_header_bytes) {
            log_warn_c(__FILE__, "request headers over %zu bytes", k_max_header_bytes);
            send_status_close(k_431);
            return false;
        }
        return true;
    }
    if (content_len_ == 0) return true;
    uint64_t limit = content_type_ == "multipart/form-data" ? k_max_upload_bytes : k_max_body_bytes;
    if (is_onvif_request(request_)) limit = k_max_onvif_body_bytes;
    if (content_len_ > limit || request_.size() > header_len_ + limit) {
        log_warn_c(__FILE__, "request body of %llu bytes refused", (unsigned long long)content_len_);
        send_status_close(k_413);
        return false;
    }
    return true;
}

void http_client::send_401() {
    std::string reply = "HTTP/1.1 401 UNAUTHORIZED\r\nServer: box\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"";
    reply += k_http_realm;
    reply += "\", nonce=\"" + nonces_.issue() + "\"";
    if (stale_) reply += ", stale=true";
    reply += "\r\n";
    reply += "Content-Type: text/html\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
    service_.tcp_send((unsigned)id_, reply.data(), reply.size());
}

void http_client::refuse_login() {
    if (throttled_)
        service_.tcp_send((unsigned)id_, k_429, strlen(k_429));
    else
        send_401();
}

void http_client::send_403() { service_.tcp_send((unsigned)id_, k_403, strlen(k_403)); }

void http_client::send_404() { service_.tcp_send((unsigned)id_, k_404, strlen(k_404)); }

bool http_client::login_exempt(const std::string& path) const {
    // The stream login covers every live stream kind: continuous streams,
    // pictures, playlists (the master playlist too) and the fMP4
    // initialisation segments. HLS media segments stay free: players fetch
    // them by the names the playlist gave them, often without its login.
    if (__atomic_load_n(&g_sys.httpts_password_enable, __ATOMIC_SEQ_CST) &&
        (table_.viewer_page(path) || end_with(path, ".m3u8") || end_with(path, ".mp4")))
        return false;
    if (!begins_with(path, "/disk/")) {
        static const char* const exts[] = {".ts",  ".xml", ".htm", ".html", ".swf", ".jpg", ".png",
                                           ".gif", ".css", ".js",  ".ico",  ".m4s", ".mp4", ".m3u8"};
        for (const char* e : exts)
            if (end_with(path, e)) return true;
    }
    if (path == "/" && is_edge(request_)) return true;
    if (contains(path, "/onvif/") && g_sys.onvif_password_enable == 0) return true;
    // A stream path frees only what serves that stream: a stream page, or
    // the fMP4 playlist file. Whatever a stream setting says, a management
    // page, a static file or a download keeps its own login rule.
    if (table_.management_page(path) || download_path(path)) return false;
    const bool viewer = table_.viewer_page(path);
    for (int g = 0; g < 4; g++)
        for (int s = 0; s < 4; s++) {
            const output_par& o = g_group[g].stream[s];
            if (o.http_hls_fmp4_enable && path == o.http_hls_fmp4_uri.get()) return true;
            if (!viewer) continue;
            for (const safe_text* uri : {&o.http_ts_uri, &o.http_flv_uri, &o.http_jpg_uri, &o.http_mjpg_uri,
                                         &o.http_hls_uri, &o.http_fmp4_uri, &o.http_private_uri})
                if (path == uri->get()) return true;
        }
    return false;
}

namespace {

// Basic, Digest or WS-Security credentials of one request against the
// configured login; fills the client's user and password. A Digest answer
// counts only for the target it was computed for, with a nonce this server
// issued, and only once (its "nc" must rise). A right answer whose nonce is
// no longer known sets `stale`.
bool verify_credentials(const std::string& request, const std::string& method, const std::string& target,
                        const http_args& args, digest_nonces& nonces, std::string& user, std::string& password,
                        bool& stale) {
    std::string auth = authorization_field(request);
    if (!auth.empty() && is_basic_authorization(auth)) {
        if (!basic_authorization_field_assign(auth, user, password)) return false;
        return check_pass_strict(user, password);
    }
    if (!auth.empty()) {
        std::string uri, nc, cnonce, qop;
        http_digest_authorization_field_assign(auth, user, uri, nc, cnonce, qop, password);
        std::string nonce = find_line(auth, "nonce");
        if (uri != target) return false;
        if (!nonces.known(nonce)) {
            stale = !nonce.empty() && http_digest_check(method, nonce, uri, nc, cnonce, qop, password);
            return false;
        }
        return http_digest_check(method, nonce, uri, nc, cnonce, qop, password) && nonces.take_count(nonce, nc);
    }
    std::string xml;
    if (request.find("/onvif/") != std::string::npos && get_arg(args, "xml", xml)) return onvif_request_login(xml);
    return false;
}

// The request-target as sent: between the first and second space of the
// request line.
std::string request_target(const std::string& head) {
    size_t eol = head.find("\r\n");
    size_t sp1 = head.find(' ');
    if (sp1 == std::string::npos || sp1 >= eol) return "";
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 >= eol) return "";
    return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

bool has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string lower(std::string text) {
    for (char& c : text) c = (char)tolower((unsigned char)c);
    return text;
}

std::string trim_blanks(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// A header of the request head, its name in any case.
bool header_any_case(const std::string& head, const char* name, std::string& value) {
    const size_t len = strlen(name);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const size_t line = at + 2;
        if (head.size() > line + len && head[line + len] == ':' && strncasecmp(head.c_str() + line, name, len) == 0) {
            const size_t end = head.find("\r\n", line);
            value = trim_blanks(
                head.substr(line + len + 1, end == std::string::npos ? std::string::npos : end - line - len - 1));
            return true;
        }
    }
    return false;
}

// The media type of a Content-Type value, parameters and case aside.
bool type_is(const std::string& content_type, const char* type) {
    return lower(trim_blanks(content_type.substr(0, content_type.find(';')))) == type;
}

bool form_body(const std::string& content_type) { return type_is(content_type, "application/x-www-form-urlencoded"); }

bool form_type_is(const std::string& head, const char* type) {
    std::string value;
    return header_any_case(head, "Content-Type", value) && type_is(value, type);
}

// "host[:port]" (an IPv6 literal in brackets) into its host and port.
void split_authority(const std::string& authority, std::string& host, std::string& port) {
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    } else {
        host = authority;
        port.clear();
    }
}

// The request names, in its Origin or Referer, a site other than its own
// Host (or a site it cannot name, as "null"), or the browser's fetch
// metadata say another site's page sent it: that holds even for a
// navigation that carries neither Origin nor Referer. `named` gets that
// header.
bool from_other_site(const std::string& head, std::string& named) {
    std::string fetch_site;
    if (header_any_case(head, "Sec-Fetch-Site", fetch_site)) {
        const std::string site = lower(fetch_site);
        if (site == "cross-site" || site == "same-site") {
            named = "Sec-Fetch-Site: " + fetch_site;
            return true;
        }
    }
    std::string own;
    const bool has_host = header_any_case(head, "Host", own);
    for (const char* header : {"Origin", "Referer"}) {
        std::string value;
        if (!header_any_case(head, header, value)) continue;
        named = value;
        const size_t sep = value.find("://");
        if (!has_host || sep == std::string::npos) return true;
        const std::string scheme = lower(value.substr(0, sep));
        std::string authority = value.substr(sep + 3);
        authority = lower(authority.substr(0, authority.find_first_of("/?#")));
        const size_t at = authority.rfind('@');
        if (at != std::string::npos) authority.erase(0, at + 1);
        // A port left out is the scheme's own.
        const std::string usual = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
        std::string host, port, own_host, own_port;
        split_authority(authority, host, port);
        split_authority(lower(own), own_host, own_port);
        if (port.empty()) port = usual;
        if (own_port.empty()) own_port = usual;
        if (host.empty() || host != own_host || port != own_port) return true;
    }
    return false;
}

// A Content-Length that is no plain decimal number ("-1", "12abc", empty).
bool bad_content_length(const std::string& head) {
    std::string value;
    if (!header_field(head, "Content-Length", value)) return false;
    value = trim_blanks(value);
    return value.empty() || value.find_first_not_of("0123456789") != std::string::npos;
}

// The refusal of a request whose end another parser on its way (a proxy)
// could place elsewhere: Content-Length headers that differ (400), or a
// Transfer-Encoding, which no request here ever needs: 400 beside a
// Content-Length, else 501. Null when the framing is plain.
const char* framing_refusal(const std::string& head) {
    static const char* const k_501 = "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string length;
    bool lengths_differ = false, has_length = false, chunks = false;
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
        const size_t line = at + 2, colon = head.find(':', line), end = head.find("\r\n", line);
        if (colon == std::string::npos || colon > end) continue;
        const std::string name = lower(head.substr(line, colon - line));
        if (name == "transfer-encoding") chunks = true;
        if (name != "content-length") continue;
        const std::string value = trim_blanks(head.substr(colon + 1, end - colon - 1));
        lengths_differ |= has_length && value != length;
        has_length = true;
        length = value;
    }
    if (lengths_differ || (chunks && has_length)) return k_400;
    return chunks ? k_501 : nullptr;
}

// The "id" of a request line that the parser refused, as far as it can be
// read: what follows the method up to the next blank or the line end.
std::string upload_id_in_line(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) return "";
    const std::string url = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    http_args args;
    parse_query_args(url, args);
    std::string id;
    get_arg(args, "id", id);
    return id;
}

} // namespace

bool http_client::check_auth() { return checked_login(false, true); }

bool http_client::operator_logged_in() {
    // A Digest answer counts once: the one check_auth took stands.
    return credentials_ok_ || checked_login(true, false);
}

bool http_client::checked_login(bool query_login, bool honour_no_auth) {
    if (honour_no_auth && g_sys.http_no_auth) return true;
    std::string u, p, xml;
    const bool in_query = query_login && get_arg(args_, "user", u) && get_arg(args_, "pass", p);
    const bool in_soap = request_.find("/onvif/") != std::string::npos && get_arg(args_, "xml", xml) &&
                         xml.find("Password") != std::string::npos;
    // A request without credentials guesses nothing: it gets its challenge.
    if (!in_query && !in_soap && authorization_field(request_).empty()) return false;
    login_guard& guard = login_guard::get();
    if (!guard.may_check(peer_addr_, monotonic_millisecond())) {
        throttled_ = true;
        return false;
    }
    credentials_ok_ = (in_query && check_pass_strict(u, p)) ||
                      verify_credentials(request_, method_, target_, args_, nonces_, user_, password_, stale_);
    if (!credentials_ok_) guard.failed(peer_addr_, monotonic_millisecond());
    return credentials_ok_;
}

bool http_client::request_allowed() {
    onvif_table table;
    if (g_sys.onvif_mode == 0 && g_sys.onvif_enable && onvif_table_of_path(path_, table)) {
        // Decided by the operation the responder will run.
        std::string xml;
        get_arg(args_, "xml", xml);
        if (!onvif_needs_login(table, xml)) return true;
    } else if (login_exempt(path_)) {
        return true;
    }
    return checked_login(true, true);
}

bool http_client::login_in_body() const {
    return is_onvif_request(request_) || (form_body(content_type_) && content_len_ <= k_max_form_login_body_bytes);
}

bool http_client::refuse_cross_site() {
    bool changes = content_type_ == "multipart/form-data" || table_.writer_page(path_);
    onvif_table table;
    std::string xml;
    if (!changes && table_.management_page(path_) && onvif_table_of_path(path_, table) && get_arg(args_, "xml", xml))
        changes = onvif_changes_device(table, xml);
    std::string named;
    if (!changes || !from_other_site(request_.substr(0, (size_t)header_len_), named)) return false;
    log_warn_c(__FILE__, "cross-site request refused: %s from %s", printable(path_, 256).c_str(),
               printable(named, 256).c_str());
    send_403();
    return true;
}

void http_client::dispatch() {
    http_reply reply;
    bool handled = table_.on_page(path_, args_, reply, user_, password_, id_, port_, local_addr_);
    if (!handled) {
        send_file(path_);
        return;
    }
    // The page queued its own reply (a live stream lifts the idle limit itself).
    if (reply.first == "octet") return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.second.size()) +
                       "\r\nContent-Type: " + reply.first + "\r\n\r\n";
    service_.tcp_send((unsigned)id_, head.data(), head.size(), reply.second.data(),
                      head_only() ? 0 : reply.second.size());
}

bool http_client::read_request_line(const std::string& head) {
    std::string raw_path;
    target_ = request_target(head);
    if (target_.empty() || !request_line_assign(head, method_, raw_path, args_)) {
        log_warn_c(__FILE__, "bad request line on %u", (unsigned)id_);
        refuse_upload_line(head);
        send_status_close(k_400);
        return false;
    }
    // One spelling of the path for the login, its exemptions and the file
    // opened: decoded once, "../" removed, slashes and "." folded. A control
    // character (a NUL above all) would let the C string that opens a file
    // differ from the text that was judged.
    std::string path = percent_decode(raw_path);
    if (has_control(target_) || has_control(path)) {
        log_warn_c(__FILE__, "control character in request target on %u", (unsigned)id_);
        refuse_upload_line(head);
        send_status_close(k_400);
        return false;
    }
    remove_dot_dot(path);
    path_ = normal_web_path(path);
    return true;
}

bool http_client::begin_request() {
    // From now on the client is no stranger: it may take its time over the
    // body and stay for further requests, within the idle limit.
    service_.tcp_set_idle_limit((unsigned)id_, k_tcp_idle_request_ms);
    body_complete(request_, header_len_, content_len_, content_type_, boundary_, session_id_);
    const std::string head = request_.substr(0, (size_t)header_len_);
    if (!read_request_line(head)) return false;
    if (bad_content_length(head)) {
        log_warn_c(__FILE__, "bad Content-Length on %u", (unsigned)id_);
        send_status_close(k_400);
        return false;
    }
    if (const char* refusal = framing_refusal(head)) {
        log_warn_c(__FILE__, "ambiguous request length on %u", (unsigned)id_);
        send_status_close(refusal);
        return false;
    }
    if (!check_limits_and_maybe_close()) return false;
    const bool upload = content_type_ == "multipart/form-data" && !boundary_.empty();
    if (content_len_ == 0 && !upload) return true;
    if (refuse_cross_site()) {
        discard_body();
        return true;
    }
    // Only a management page reads a body: any other path is answered now
    // and its body dropped as it comes, never held.
    if (!upload && !table_.management_page(path_)) {
        answer_before_body();
        return true;
    }
    // The login is known from the headers: a refused body is never kept.
    // Uploads check the login itself, whatever the path.
    if (upload || !login_in_body()) {
        decided_ = true;
        allowed_ = upload ? check_auth() : request_allowed();
        if (!allowed_) {
            log_request_line(method_, target_, true);
            if (upload) {
                log_error_c(__FILE__, "multipart/form-data auth failed");
                http_up_progress(session_id_, k_up_login);
            }
            refuse_login();
            discard_body();
            return true;
        }
    }
    if (upload) return begin_upload();
    if (!hold_.take(bodies_, content_len_, peer_addr_)) {
        log_warn_c(__FILE__, "request bodies held reach their limit, refusing %u", (unsigned)id_);
        send_status_close(k_503);
        return false;
    }
    return true;
}

void http_client::answer_before_body() {
    answer();
    discard_body();
}

// Decides the login now unless the headers already did, then answers.
void http_client::answer() {
    if (!decided_) {
        decided_ = true;
        allowed_ = request_allowed();
    }
    log_request_line(method_, target_, !allowed_);
    if (allowed_)
        dispatch();
    else
        refuse_login();
}

void http_client::discard_body() {
    body_ = body_mode::discard;
    body_left_ = content_len_;
    request_.erase(0, (size_t)header_len_);
}

void http_client::refuse_upload_line(const std::string& head) {
    if (!form_type_is(head, "multipart/form-data")) return;
    log_error_c(__FILE__, "multipart/form-data request line not found");
    http_up_progress(session_id_.empty() ? upload_id_in_line(head) : session_id_, k_up_bad_request);
}

bool http_client::pass_body() {
    uint64_t n = std::min<uint64_t>(body_left_, request_.size());
    request_.erase(0, (size_t)n);
    body_left_ -= n;
    if (body_left_ > 0) return false;
    reset_request();
    return true;
}

bool http_client::begin_upload() {
    log_request_line(method_, target_, false);
    std::string expect;
    const bool wants_continue =
        header_field(request_.substr(0, (size_t)header_len_), "Expect", expect) && strcasecmp(expect.c_str(), "100-continue") == 0;
    request_.erase(0, (size_t)header_len_);
    if (content_len_ == 0) {
        // Nothing to store: the usual reply, no progress code.
        response_multipart(false);
        response_multipart(true);
        reset_request();
        return true;
    }
    auto hold = std::make_shared<body_hold>();
    if (!hold->take(upload_budget(), content_len_) || !upload_.resize(content_len_)) {
        log_warn_c(__FILE__, "upload bodies held reach %llu bytes, refusing %u",
                   (unsigned long long)upload_budget().cap(), (unsigned)id_);
        http_up_progress(session_id_, k_up_failed);
        send_status_close(k_503);
        return false;
    }
    upload_hold_ = std::move(hold);
    body_ = body_mode::upload;
    body_left_ = content_len_;
    // A client that waits for leave to send its body gets it now.
    if (wants_continue) service_.tcp_send((unsigned)id_, k_100, strlen(k_100));
    multipart_form_data();
    return true;
}

size_t http_client::take_upload_bytes(const char* p, size_t n) {
    size_t used = (size_t)std::min<uint64_t>(n, body_left_);
    if (used == 0) return 0;
    memcpy(upload_.data() + upload_fill_, p, used);
    upload_fill_ += used;
    body_left_ -= used;
    multipart_form_data();
    return used;
}

void http_client::response_multipart(bool final) {
    std::string out;
    if (progress_count_ == 0) out = k_progress_head;
    if (final) {
        out.append((size_t)(k_progress_body - progress_count_), '.');
        progress_count_ = k_progress_body;
    } else if (k_progress_body - progress_count_ >= 32) {
        out += '.';
        progress_count_++;
    }
    service_.tcp_send((unsigned)id_, out.data(), out.size());
}

bool http_client::multipart_form_data() {
    if (body_left_ > 0) {
        http_up_progress(session_id_, (int)(upload_fill_ * 100 / content_len_ / 2));
        response_multipart(false);
        return false;
    }
    http_up_progress(session_id_, 50);
    int code = multipart_form_write();
    if (code < 0) http_up_progress(session_id_, code);
    response_multipart(true);
    reset_request();
    return true;
}

int http_client::multipart_form_write() {
    multipart_file file;
    int code = multipart_find_file(upload_.data(), upload_fill_, boundary_, file);
    if (code == k_up_failed || code == k_up_name_open) {
        log_error_c(__FILE__, "multipart/form-data upgrade file name not found");
        return code;
    }
    log_info_c(__FILE__, "filename:%s", printable(file.file_name, 256).c_str());
    log_info_c(__FILE__, "shortname:%s", printable(file.short_name, 256).c_str());
    if (code == k_up_no_data) {
        log_error_c(__FILE__, "multipart/form-data begin boundary not found");
        return code;
    }
    if (code == k_up_no_end) {
        log_error_c(__FILE__, "multipart/form-data end boundary not found");
        return code;
    }
    std::string target;
    code = upload_target(file.short_name, file.length, target);
    if (code != 0) return code;
    if (!upload_fits(target, file.length)) {
        log_error_c(__FILE__, "storage space not enough for file %s", target.c_str());
        return k_up_no_space;
    }
    upload_file f;
    f.bytes = upload_;
    f.offset = file.offset;
    f.length = file.length;
    f.hold = upload_hold_;
    return thread_write_file(session_id_, target, f);
}

void http_client::finish_request() {
    if (content_len_ > 0) {
        // Now the body's arguments too; this request's bytes only, a
        // pipelined successor is not its body.
        std::string one = request_.substr(0, (size_t)(header_len_ + content_len_));
        std::string method, path;
        args_.clear();
        request_line_assign(one, method, path, args_);
    }
    if (refuse_cross_site()) return;
    answer();
}

void http_client::keep_pace() {
    const bool arriving = !closing_ && (!request_.empty() || header_len_ > 0 || body_left_ > 0);
    if (arriving == pacing_) return;
    pacing_ = arriving;
    service_.tcp_set_pace((unsigned)id_, k_tcp_request_grace_ms, arriving ? k_tcp_request_min_rate : 0);
}

void http_client::on_recv(uint64_t, axis::shared_buffer& data) {
    if (closing_) return;
    // However this ends, a request still arriving keeps its pace.
    struct pace_keeper {
        http_client& c;
        ~pace_keeper() { c.keep_pace(); }
    } pace{*this};
    if (!data.text2.empty()) local_addr_ = data.text2;
    if (!data.text1.empty()) peer_addr_ = data.text1;
    const char* bytes = reinterpret_cast<const char*>(data.data());
    size_t n = data.length();
    if (body_ == body_mode::upload) {
        // Straight into the upload's body: its one copy in memory.
        size_t used = take_upload_bytes(bytes, n);
        bytes += used;
        n -= used;
        if (body_ == body_mode::upload) return;
    }
    request_.append(bytes, n);
    for (;;) {
        if (body_ == body_mode::upload) {
            request_.erase(0, take_upload_bytes(request_.data(), request_.size()));
            if (body_ == body_mode::upload) return;
            continue;
        }
        if (body_ == body_mode::discard) {
            if (!pass_body()) return;
            continue;
        }
        if (header_len_ == 0) {
            if (!check_limits_and_maybe_close()) return;
            if (request_.find("\r\n\r\n") == std::string::npos) return;
            if (!begin_request()) return;
            continue;
        }
        if (request_.size() - header_len_ < content_len_) {
            check_limits_and_maybe_close();
            return;
        }
        finish_request();
        if (closing_ || session_ok()) return;
    }
}

// ---------------------------------------------------------------- static files

std::string normal_web_path(const std::string& path) {
    std::string out;
    if (path.empty() || path[0] != '/') out = "/";  // always rooted
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            while (i < path.size() && path[i] == '/') ++i;
            if (path.compare(i, 2, "./") == 0 || (i + 1 == path.size() && path[i] == '.')) {
                i += 1;
                continue;
            }
            out += '/';
        } else {
            out += path[i++];
        }
    }
    return out;
}

void http_client::send_file(const std::string& path) {
    std::string file = web_root() + path;
    const bool head = method_ == "HEAD";
    bool config_copy = false;
    if (begins_with(path, "/disk/")) {
        std::string name = path.substr(6);
        if (!is_safe_record_filename(name)) {
            log_warn_c(__FILE__, "invalid disk file request %s", path.c_str());
            send_404();
            return;
        }
        send_record_file(disk_dir() + name, head);
        return;
    } else {
        // Compare names in one spelling: "//box.ini" and "/./box.ini" open the
        // same file as "/box.ini" and must meet the same rules.
        const std::string name = normal_web_path(path);
        file = web_root() + name;
        if (name == "/box.ini" || name == "/box_persistent.ini") {
            // The download copies of the configuration lie in the web
            // directory: never serve them as ordinary static files.
            if (!g_sys.firmware_download) {
                log_warn_c(__FILE__, "configuration download is off");
                send_404();
                return;
            }
            file = tmp_dir() + "web" + name;
            config_copy = true;
        } else if (g_sys.firmware_download && (name == "/up.rar" || name == "/up.bin")) {
            file = config_dir() + "obj.rar";
        }
        if (contains(path, ".m3u8")) {
            for (int g = 0; g < 4; g++)
                for (int s = 0; s < 4; s++) {
                    const output_par& o = g_group[g].stream[s];
                    if (o.http_hls_fmp4_enable && o.http_hls_fmp4_uri.get() == path) file = fmp4_dir() + path;
                }
        } else if (contains(path, ".m4s") || contains(path, ".mp4")) {
            file = fmp4_dir() + path;
        }
    }
    // The configuration holds every secret of the device: only for an
    // operator who really logged in, whatever http_no_auth says.
    if (config_copy && !operator_logged_in()) {
        log_warn_c(__FILE__, "configuration download refused without login");
        refuse_login();
        return;
    }
    FILE* f = fopen(file.c_str(), "rb");
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
        // A directory opens too but is no file to serve.
        fclose(f);
        f = nullptr;
    }
    if (!f) {
        log_info_c(__FILE__, "not find file %s", file.c_str());
        send_404();
        return;
    }
    log_debug_c(__FILE__, "send file %s", file.c_str());
    const char* type = content_type_of(file);
    if (!contains(file, ".rar") && !contains(file, ".bin") && !head) {
        std::string content;
        std::vector<char> block(204800);
        size_t n;
        while ((n = fread(block.data(), 1, block.size(), f)) > 0) content.append(block.data(), n);
        fclose(f);
        std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                             "\r\nContent-Type: " + type + "\r\n\r\n";
        service_.tcp_send((unsigned)id_, header.data(), header.size(), content.data(), content.size());
        return;
    }
    if (fseeko(f, 0, SEEK_END) != 0) {
        log_error_c(__FILE__, "seek file %s fail", file.c_str());
        fclose(f);
        send_404();
        return;
    }
    long long length = (long long)ftello(f);
    fclose(f);
    if (length < 0) {
        log_error_c(__FILE__, "tell file %s fail", file.c_str());
        send_404();
        return;
    }
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                               "\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
    if (head)
        service_.tcp_send_close((unsigned)id_, header.data(), header.size());
    else
        service_.tcp_send_file_close((unsigned)id_, header, file, 0, length);
}

void http_client::send_record_file(const std::string& file, bool head) {
    uint64_t size = 0;
    std::shared_ptr<FILE> f = open_record_download(file, size);
    if (!f) {
        log_info_c(__FILE__, "not a record file %s", file.c_str());
        send_404();
        return;
    }
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n"
                               "Connection: close\r\n\r\n";
    if (head)
        service_.tcp_send_close((unsigned)id_, header.data(), header.size());
    else
        service_.tcp_send_open_file_close((unsigned)id_, header, file, std::move(f), (long long)size);
}
