#pragma once
// The web server's request handling: the page table and one http_client per
// connection, which assembles requests from received bytes, enforces the size
// limits, decides on the login, dispatches to a page and otherwise serves a
// static file or a download. Runs on the TCP service's dispatch thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "body_budget.h"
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
// A url-encoded form body up to this size may carry the login ("user",
// "pass"): the login is then decided once the body is whole.
constexpr uint64_t k_max_form_login_body_bytes = 65536;

// The memory all upload bodies of the process hold at once: an upload takes
// its declared body at its headers and keeps the share until its file is
// written, so uploads never hold more than one upload limit together.
body_budget& upload_budget();

// ---------------------------------------------------------------- uploads

constexpr size_t k_max_upload_name = 255;       // bytes of the part's file name
constexpr uint64_t k_max_logo_bytes = 1536000;  // an uploaded logo file
constexpr uint64_t k_upload_reserve = 102400;   // free bytes left on the target's file system

// The file of an upload body: the part named "upgrade".
struct multipart_file {
    std::string file_name;   // as sent
    std::string short_name;  // after its last "\\", then after its last "/"
    uint64_t offset = 0;     // of the file's first byte in the body
    uint64_t length = 0;
};

// Finds the file in `size` body bytes of a request with `boundary`. 0, or -1
// (no "upgrade" part), -2 (file name unclosed, over k_max_upload_name bytes
// or broken by a line end), -3 (no empty line after the part's headers), -4
// (no closing boundary). Never looks outside the bytes given.
int multipart_find_file(const uint8_t* body, uint64_t size, const std::string& boundary, multipart_file& out);

// The target path of an uploaded file by its short name (case-sensitive
// rules), 0; or -6 for a name without a target, -9 for a logo over
// k_max_logo_bytes.
int upload_target(const std::string& short_name, uint64_t length, std::string& target);

// True when the file system of `target` keeps k_upload_reserve bytes free
// after `length` more.
bool upload_fits(const std::string& target, uint64_t length);

// Web root: current_dir() + "/web/"; tests point it elsewhere.
// A request path with repeated slashes and "." segments folded away.
std::string normal_web_path(const std::string& path);
std::string web_root();
void set_web_root(const std::string& dir);

// A record download ("/disk/...") or one of the fixed downloads (the
// configuration copies, the firmware package): always behind the login.
bool download_path(const std::string& path);

// Size of a regular file, -1 when it cannot be examined or is not one.
int64_t regular_file_size(const std::string& path);

class http_service;

class http_client {
public:
    // Requests are dispatched to the pages of `table`, which also tells what
    // each path is (http_service).
    http_client(uint64_t id, http_service& table, int port, tcp_service& service, digest_nonces& nonces,
                body_budget& bodies);

    void on_recv(uint64_t id, axis::shared_buffer& data);
    // True: go on. False: answered with 431 or 413 and closing.
    bool check_limits_and_maybe_close();
    // Body bytes this connection holds from the server's budget.
    uint64_t held_body_bytes() const { return hold_.bytes(); }
    // Drops the finished request; true when nothing is left to parse.
    bool session_ok();
    // Basic, Digest (with an issued nonce) or the WS-Security token of an
    // ONVIF request; http_no_auth passes everything.
    bool check_auth();
    // The same without http_no_auth, for the configuration downloads.
    bool operator_logged_in();
    void send_file(const std::string& path);
    // A record file of the record directory, by its checked name.
    void send_record_file(const std::string& file, bool head);

    static bool is_uk_rar(const std::string& name);
    static bool is_public_key(const std::string& name);
    static bool is_private_key(const std::string& name);

    // Exempt from the login by its path alone (style sheets, stream paths...).
    bool login_exempt(const std::string& path) const;
    // The request in progress is a HEAD: its reply is the head alone.
    bool head_only() const { return method_ == "HEAD"; }

    // The reply of an upload: the header, one "." per call and on the final
    // call the rest of the 16384-byte body.
    void response_multipart(bool final);
    // An upload's body bytes have come: progress and reply, and once the body
    // is whole the file is handed on and the request finished.
    bool multipart_form_data();
    // The body is whole: picks the file out and hands it to the writer. 0, or
    // the negative progress code of the rejection.
    int multipart_form_write();

private:
    // What happens to the body of the request in progress.
    enum class body_mode {
        hold,     // kept whole (within the budget) until the request is served
        upload,   // an accepted upload: kept (within the upload budget) for its writer
        discard,  // a body of no use (refused, or for a path that reads none): dropped as it arrives
    };

    void send_status_close(const char* reply);
    void send_401();
    // A refused login: 429 when it was refused unchecked, else the challenge.
    void refuse_login();
    // The credentials the request presents (Authorization, a WS-Security
    // token, with `query_login` also "user" and "pass"), checked unless its
    // address guessed wrong too often (login_guard): then `throttled_`.
    // `honour_no_auth`: http_no_auth lets everything pass.
    bool checked_login(bool query_login, bool honour_no_auth);
    void send_403();
    void send_404();
    // Headers are complete: request line, limits, and for a request with a
    // body the login and the body's fate. False when the connection is closing.
    bool begin_request();
    // Method, target and the one decoded, normalised path. False (answered
    // with 400, closing) for a request line that cannot be served.
    bool read_request_line(const std::string& head);
    // Login decision of a parsed request: exemptions, "user"/"pass", check_auth.
    bool request_allowed();
    // The login of this request travels in its body (a SOAP envelope, or a
    // small url-encoded form sent to a management page).
    bool login_in_body() const;
    // The request would change the device (a writer page, an upload, an
    // ONVIF Set operation) and a page of another site made the browser send
    // it: refused with 403 and logged. True when refused.
    bool refuse_cross_site();
    // Headers and body are all here: decide (when not yet done) and answer.
    void finish_request();
    // A body for a path that reads none: answered now, the body dropped.
    void answer_before_body();
    void answer();
    // The rest of the request's body is dropped as it arrives.
    void discard_body();
    // An upload whose request line cannot be parsed: its progress code.
    void refuse_upload_line(const std::string& head);
    // Discarded body bytes: true once the body has passed.
    bool pass_body();
    // Takes what the upload body still lacks from `n` bytes; returns how many.
    size_t take_upload_bytes(const char* p, size_t n);
    // The headers of an accepted upload: its memory, "100 Continue", progress.
    bool begin_upload();
    void dispatch();
    void reset_request();
    // A request that is arriving keeps a minimum pace (tcp_set_pace).
    void keep_pace();

    uint64_t id_;
    std::string request_;
    std::string method_;
    std::string target_;  // as the request line has it (the Digest "uri")
    std::string path_;
    http_args args_;
    uint64_t header_len_ = 0;
    uint64_t content_len_ = 0;
    std::string content_type_;
    std::string boundary_;
    std::string session_id_;
    http_service& table_;
    std::string user_;
    std::string password_;
    int progress_count_ = 0;
    tcp_service& service_;
    int port_;
    std::string local_addr_;
    std::string peer_addr_;
    digest_nonces& nonces_;
    body_budget& bodies_;
    body_hold hold_;
    // Set once a closing reply (400, 413, 431, 503) went out: the rest of the
    // input is ignored.
    bool closing_ = false;
    bool pacing_ = false; // the service watches the pace of a request
    // The login of the request in progress, once decided.
    bool decided_ = false;
    bool allowed_ = false;
    bool credentials_ok_ = false;  // check_auth verified the credentials themselves
    bool throttled_ = false;       // the login was refused unchecked (login_guard)
    // A Digest answer was right but its nonce is no longer known: the next
    // challenge says "stale=true", so the client answers it without asking
    // its user again.
    bool stale_ = false;
    body_mode body_ = body_mode::hold;
    uint64_t body_left_ = 0;  // discarded or upload bytes still to come
    // The body of the upload in progress, its length so far and its share of
    // the upload budget (passed on to the writer with the file).
    axis::shared_buffer upload_;
    uint64_t upload_fill_ = 0;
    std::shared_ptr<body_hold> upload_hold_;
};

// What a page is to the request cycle.
enum class page_role {
    reader, // a management page: login, form body
    writer, // a management page that changes the device: also refused
            // when another site's page made the browser send it
    viewer, // a live stream: login-free while it is a stream path, no body
};

// The page table.
class http_service {
public:
    std::map<uint64_t, std::unique_ptr<http_client>> clients;

    // The first registration of a path wins.
    void add_page(const std::string& path, page_handler handler, page_role role = page_role::reader);
    // Matched as a substring of the path, keys in ascending order; stream
    // pages (playlists, segments).
    void add_pattern_page(const std::string& part, page_handler handler);
    bool on_page(const std::string& path, http_args args, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t id, int port, const std::string& local_addr);
    bool has_page(const std::string& path) const { return pages_.count(path) != 0; }
    // A management page (not a stream's): the only requests whose body is read.
    bool management_page(const std::string& path) const;
    bool viewer_page(const std::string& path) const;
    bool writer_page(const std::string& path) const;
    // The request in progress on connection `id` is a HEAD (a page that
    // queues its own reply sends the head alone and starts nothing).
    bool head_request(uint64_t id) const;
    digest_nonces& nonces() { return nonces_; }
    body_budget& bodies() { return bodies_; }

private:
    struct page {
        page_handler handler;
        page_role role;
    };
    const page* find(const std::string& path) const;
    std::map<std::string, page> pages_;
    std::map<std::string, page_handler> pattern_pages_;
    digest_nonces nonces_;
    body_budget bodies_{k_max_held_body_bytes, k_max_peer_body_bytes};
};
