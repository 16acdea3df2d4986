#pragma once
// The web server's request handling: the page table and one http_client per
// connection, which assembles requests from received bytes, enforces the size
// limits, decides on the login, dispatches to a page and otherwise serves a
// static file or a download. Runs on the TCP service's dispatch thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "http_digest.h"
#include "separate_url.h"
#include "shared_buffer.h"
#include "tcp_service.h"

// (content type, body). Content type "octet": the page queued its own reply.
using http_reply = std::pair<std::string, std::string>;

// path, arguments, reply, user, password, connection id, local port, local
// address. True: handled; false: served by send_file.
using page_handler = std::function<bool(const std::string& path, http_args args, http_reply& reply,
                                        const std::string& user, const std::string& password, uint64_t id, int port,
                                        const std::string& local_addr)>;

// Limits of one request.
constexpr size_t k_max_header_bytes = 65536;
constexpr uint64_t k_max_body_bytes = 8388608;         // 8 MiB
constexpr uint64_t k_max_upload_bytes = 268435456;     // 256 MiB, multipart/form-data
constexpr uint64_t k_max_onvif_body_bytes = 65536;     // SOAP requests on "/onvif/" paths

// Web root: current_dir() + "/web/"; tests point it elsewhere.
// A request path with repeated slashes and "." segments folded away.
std::string normal_web_path(const std::string& path);
std::string web_root();
void set_web_root(const std::string& dir);

// Size of a regular file, -1 when it cannot be examined or is not one.
int64_t regular_file_size(const std::string& path);

class http_client {
public:
    http_client(uint64_t id, page_handler dispatcher, int port, tcp_service& service, digest_nonces& nonces);

    void on_recv(uint64_t id, axis::shared_buffer& data);
    // True: go on. False: answered with 431 or 413 and closing.
    bool check_limits_and_maybe_close();
    // Drops the finished request; true when nothing is left to parse.
    bool session_ok();
    // Basic, Digest (with an issued nonce) or the WS-Security token of an
    // ONVIF request; http_no_auth passes everything.
    bool check_auth();
    // The same without http_no_auth, for the configuration downloads.
    bool operator_logged_in();
    void send_file(const std::string& path);
    // Every received chunk of a multipart/form-data request whose login was
    // accepted at its headers. Returns what session_ok returns once the body
    // is complete, false (stop) while it is still arriving. Minimal form: no
    // upload writer yet, so the body is read and dropped and the request is
    // answered by its path.
    bool multipart_form_data();

    static bool is_uk_rar(const std::string& name);
    static bool is_public_key(const std::string& name);
    static bool is_private_key(const std::string& name);

    // Exempt from the login by its path alone (style sheets, stream paths...).
    bool login_exempt(const std::string& path) const;

private:
    void send_status_close(const char* reply);
    void send_401();
    void send_404();
    // Login decision of a parsed request: exemptions, "user"/"pass", check_auth.
    bool request_allowed();
    void dispatch();
    // Headers of a multipart request are complete: check its login now.
    void begin_upload();
    void reset_request();

    uint64_t id_;
    std::string request_;
    std::string method_;
    std::string path_;
    http_args args_;
    uint64_t header_len_ = 0;
    uint64_t content_len_ = 0;
    std::string content_type_;
    std::string boundary_;
    std::string session_id_;
    page_handler dispatcher_;
    std::string user_;
    std::string password_;
    int progress_count_ = 0;
    tcp_service& service_;
    int port_;
    std::string local_addr_;
    digest_nonces& nonces_;
    // Set once a 431/413 went out: the rest of the input is ignored.
    bool closing_ = false;
    // A multipart request in progress: body bytes still to come, and whether
    // its login passed.
    bool in_upload_ = false;
    bool upload_allowed_ = false;
    uint64_t upload_left_ = 0;
};

// The page table.
class http_service {
public:
    std::map<uint64_t, std::unique_ptr<http_client>> clients;

    // The first registration of a path wins.
    void add_page(const std::string& path, page_handler handler);
    // Matched as a substring of the path, keys in ascending order.
    void add_pattern_page(const std::string& part, page_handler handler);
    bool on_page(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool has_page(const std::string& path) const { return pages_.count(path) != 0; }
    digest_nonces& nonces() { return nonces_; }

private:
    std::map<std::string, page_handler> pages_;
    std::map<std::string, page_handler> pattern_pages_;
    digest_nonces nonces_;
};
