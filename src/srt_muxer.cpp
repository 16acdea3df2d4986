/*
 * Sends a byte stream over SRT, either through one outgoing connection or to each caller that a
 * listening socket has accepted. open drops any earlier session, parses the URL and goes to
 * setup_client or setup_server; the latter starts an accept thread that fills the session's caller
 * set, which send then serves. output_mutex_ is held for the whole of open, send and close, so a
 * slow connect or send delays the others. callers_mutex guards only the set shared with the accept
 * thread and is taken after output_mutex_. The library itself is started and stopped by a count
 * over all muxers.
 */
#include "srt_muxer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <vector>

#include "config.h"
#include "log.h"
#include "redact.h"
#include "srt_set_opt.h"
#include "thread_registry.h"

// After log.h: the library's header defines syslog's LOG_* level macros.
#include <srt/srt.h>

namespace {

// Held across srt_startup and srt_cleanup too, so a second muxer's constructor cannot return while
// the first is still starting the library.
std::mutex g_sdk_mutex;
int g_sdk_users = 0;

constexpr int k_message_bytes = 1316;  // seven 188-byte MPEG-TS packets
constexpr int k_message_ttl_ms = 8000; // a message not sent by then is dropped
// Set on the caller's socket only: a remote end silent for this long counts as gone, and the next
// send then fails.
constexpr int k_peer_idle_ms = 3000;
constexpr int k_default_conntimeo_ms = 1500;
// The caller connects on its sending thread, which a stop waits for at most
// 5 s: a longer time-out from the URL is cut to that.
constexpr int k_max_conntimeo_ms = 5000;
constexpr int k_listen_backlog = 10;
constexpr int k_max_streamid = 512;
constexpr int k_critical_log_level = 2; // syslog's LOG_CRIT

// SRT keeps one last error per thread, and a later call may replace it. Take this copy before
// closing the socket that failed.
std::string last_error() {
    const char* e = srt_getlasterror_str();
    return e ? e : "";
}

// For options whose type is a 32-bit int or a flag; the library is given the size along with the
// value.
bool set_flag(int socket, SRT_SOCKOPT option, int value) {
    return srt_setsockflag(socket, option, &value, sizeof(value)) == 0;
}

// getaddrinfo for datagram sockets; null host: the wildcard address.
addrinfo* resolve(const char* host, int port, int family) {
    // getaddrinfo requires the hint fields that are not used to be zero or null, which the empty
    // braces ensure.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    if (!host) hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    // On success the caller owns the list and must release it with freeaddrinfo; on failure there
    // is nothing to free.
    if (getaddrinfo(host, service.c_str(), &hints, &result) != 0) return nullptr;
    return result;
}

// The URL as it may be logged: before its query, without user information.
std::string loggable_url(const char* url) {
    std::string u = url;
    return redact_url(u.substr(0, u.find('?')));
}

} // namespace

// With two muxers the count goes 1, 2, 1, 0: the library starts at the first step and is cleaned
// up at the last. A stop at zero changes nothing, so the count never becomes negative.
void srt_sdk_init(bool start) {
    std::lock_guard<std::mutex> g(g_sdk_mutex);
    if (start) {
        if (g_sdk_users++ == 0) {
            srt_startup();
            srt_setloglevel(k_critical_log_level);
        }
    } else if (g_sdk_users > 0 && --g_sdk_users == 0) {
        srt_cleanup();
    }
}

srt_muxer::srt_muxer() { srt_sdk_init(true); }

// The sockets must be closed before the count drops, because the last user's srt_cleanup takes the
// library away from under them.
srt_muxer::~srt_muxer() {
    close();
    srt_sdk_init(false);
}

int srt_muxer::open(bool listener, int channel, const char* url, int default_port) {
    std::lock_guard<std::mutex> g(output_mutex_);
    if (!url) return -1;
    close_locked(); // never leak an earlier session
    channel_ = channel;
    srt_options options;
    if (parse_srt_url(url, options) != 0) {
        LOGE("Error: Failed to parse SRT URL: %s", loggable_url(url).c_str());
        return -1;
    }
    // An unset TTL takes the device's UDP setting. This comes before the options are printed, so
    // the log shows the value that is really used.
    if (options.ipttl == -1) options.ipttl = static_cast<int>(g_sys.udp_ttl);
    print_srt_options(url, options);
    return listener ? setup_server(options, default_port) : setup_client(options);
}

// Runs with output_mutex_ held by open. The socket is stored early, so each later failure must
// both close it and put caller_socket_ back to 0, which send reads as "not open".
int srt_muxer::setup_client(srt_options& options) {
    if (options.host.empty() || options.port == -1) return -1;
    // An unset time-out becomes 1500 ms, 3000 stays as it is and 20000 is cut to 5000. This must
    // precede srt_set_opt, which hands the value to the socket.
    if (options.conntimeo == -1) options.conntimeo = k_default_conntimeo_ms;
    if (options.conntimeo > k_max_conntimeo_ms) options.conntimeo = k_max_conntimeo_ms;

    int s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) {
        LOGE("connect: %s", last_error().c_str());
        return -1;
    }
    caller_socket_ = s;
    // The transmission type goes first because setting it resets a group of options, latency among
    // them, to live-mode defaults. After srt_set_opt it would undo the URL's latency.
    set_flag(s, SRTO_TRANSTYPE, SRTT_LIVE);
    srt_set_opt(s, options); // a refused option never stops the connection
    set_flag(s, SRTO_PEERIDLETIMEO, k_peer_idle_ms);

    // A colon left in the host marks an IPv6 literal, since the parser has already split off the
    // port. Names and dotted addresses are looked up as IPv4 only.
    const int family = options.host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    addrinfo* ai = resolve(options.host.c_str(), options.port, family);
    if (!ai) {
        srt_close(s);
        caller_socket_ = 0;
        LOGE("incorrect server/peer address: %s:%d", options.host.c_str(), options.port);
        return -1;
    }
    // Blocking: waits up to the connection time-out.
    const int r = srt_connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    // Released before the result is checked, so both outcomes free the list.
    freeaddrinfo(ai);
    if (r == SRT_ERROR) {
        const std::string error = last_error();
        srt_close(s);
        caller_socket_ = 0;
        LOGE("connect: %s", error.c_str());
        return -1;
    }
    client_status_ = 0;
    LOGI("srt push %s:%d ok", options.host.c_str(), options.port);
    return 0;
}

// 0 bound, 1 the address could not be resolved, 2 an SRT call failed (error
// holds its text).
int srt_muxer::bind_family(int family, srt_options& options, int port, int& socket, std::string& error) {
    // Binds the wildcard address of one family. The socket parameter is written only on success;
    // on failure a socket created here is already closed, so the caller has nothing to release.
    addrinfo* ai = resolve(nullptr, port, family);
    if (!ai) return 1;
    int s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) {
        error = last_error();
        freeaddrinfo(ai);
        return 2;
    }
    bool ok = true;
    // An empty host takes IPv4 callers on the IPv6 socket as well.
    if (family == AF_INET6) ok = set_flag(s, SRTO_IPV6ONLY, options.host.find(':') != std::string::npos ? 1 : 0);
    // These options have to be in place before the bind, and the live type again before the URL's
    // own options.
    if (ok) {
        set_flag(s, SRTO_TRANSTYPE, SRTT_LIVE);
        srt_set_opt(s, options);
        ok = srt_bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != SRT_ERROR;
    }
    freeaddrinfo(ai);
    if (!ok) {
        error = last_error();
        srt_close(s);
        return 2;
    }
    socket = s;
    return 0;
}

// Tries IPv6 first because one such socket can serve both families, then IPv4 if the host text
// does not ask for IPv6. The host only decides the family, not the address that is bound.
int srt_muxer::setup_server(srt_options& options, int default_port) {
    const int port = options.port == -1 ? default_port : options.port;
    // The parser yields -1 or a valid port, so this check matters for default_port.
    if (port <= 0 || port > 65535) return -1;

    int s = 0;
    std::string error;
    int r = bind_family(AF_INET6, options, port, s, error);
    if (r != 0 && options.host.find(':') == std::string::npos) {
        if (r == 2)
            LOGW("srt_bind ipv6 failed: %s, fallback to ipv4", error.c_str());
        else
            LOGW("srt_bind ipv6 failed, fallback to ipv4");
        r = bind_family(AF_INET, options, port, s, error);
    }
    if (r != 0) {
        if (r == 2)
            LOGE("srt_bind error %s", error.c_str());
        else
            LOGE("illegal port number or port is busy.");
        return -1;
    }
    LOGI("srt_server is ready at port: %d", port);
    // The socket is not in a session yet, so close_locked could not find it: a failure has to
    // close it here.
    if (srt_listen(s, k_listen_backlog) == SRT_ERROR) {
        error = last_error();
        srt_close(s);
        LOGE("srt_listen error%s", error.c_str());
        return -1;
    }
    // The session is filled in completely before the thread starts, because the thread reads the
    // socket and the stream id without a lock. The lambda's copy of the pointer keeps the session
    // alive even for a detached thread.
    auto session = std::make_shared<listen_session>();
    session->socket = s;
    session->expected_streamid = options.streamid;
    session->running = true;
    session_ = session;
    accept_thread_ = std::make_shared<boost::thread>([session] { thread_do(session); });
    return 0;
}

// Static, and working on the session alone, so it touches no member of a muxer that may have been
// reopened meanwhile. Each caller passes the stream id check, is made non-blocking and only then
// joins the set.
void srt_muxer::thread_do(std::shared_ptr<listen_session> session) {
    thread_register("srt_accept", false);
    while (session->running) {
        sockaddr_storage peer{};
        // Set anew in each round, since srt_accept overwrites it with the length of the address it
        // stored.
        int peer_len = sizeof(peer);
        // Fails once the listening socket is closed: that ends the thread.
        const int s = srt_accept(session->socket, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (s == SRT_INVALID_SOCK) {
            LOGE("accept: %s, server:%d", last_error().c_str(), session->socket);
            break;
        }
        if (!session->expected_streamid.empty()) {
            char id[k_max_streamid + 1] = {};
            int id_len = sizeof(id);
            if (srt_getsockflag(s, SRTO_STREAMID, id, &id_len) != 0) {
                LOGE("failed to get streamid: %s", last_error().c_str());
                srt_close(s);
                continue;
            }
            // A length outside the buffer counts as an empty id. The expected id is not empty
            // here, so such a caller is refused.
            if (id_len < 0 || id_len > k_max_streamid) id_len = 0;
            // The value may be a publishing key: only its presence is logged.
            LOGD("srt streamid: %s", id_len > 0 ? "set" : "none");
            // The whole id must match, including case: with "cam1" expected, "cam10" and "Cam1"
            // are both turned away.
            if (session->expected_streamid != std::string(id, static_cast<size_t>(id_len))) {
                srt_close(s);
                continue;
            }
        }
        char host[NI_MAXHOST] = "?";
        char serv[NI_MAXSERV] = "?";
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), static_cast<socklen_t>(peer_len), host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
        LOGI("new connection: %s:%s", host, serv);
        // Viewers are fed on the stream pump, which must never wait.
        if (!set_flag(s, SRTO_SNDSYN, 0)) {
            LOGE("srt caller %d: %s", s, last_error().c_str());
            srt_close(s);
            continue;
        }
        // close_locked clears running before it takes this lock to close the listed callers. So a
        // new caller is either in the set by then and closed there, or sees running false and is
        // closed here.
        std::lock_guard<std::mutex> g(session->callers_mutex);
        if (session->running)
            session->callers.insert(s);
        else
            srt_close(s); // closed meanwhile: nobody would ever close it
    }
    thread_unregister(false);
}

// 3000 bytes go out as messages of 1316, 1316 and 368. After a failed message the rest is not
// tried, while those before it stay queued or sent; a length of 0 sends nothing and succeeds.
int srt_muxer::send_srt(int socket, const uint8_t* data, int len) {
    for (int off = 0; off < len; off += k_message_bytes) {
        const int n = len - off < k_message_bytes ? len - off : k_message_bytes;
        if (srt_sendmsg(socket, reinterpret_cast<const char*>(data) + off, n, k_message_ttl_ms, 0) == SRT_ERROR) {
            LOGE("srt_sendmsg failed!");
            // Stays at -1 until a new open connects. In listener mode it is -1 already, so a
            // failing viewer changes nothing.
            client_status_ = -1;
            return -1;
        }
    }
    return 0;
}

int srt_muxer::send(const uint8_t* data, int len) {
    std::lock_guard<std::mutex> g(output_mutex_);
    // A session and a caller socket never exist together, as open closes both before it sets up
    // one role.
    if (!session_) return caller_socket_ ? send_srt(caller_socket_, data, len) : -2;
    if (!session_->running) return -2;
    const SRT_SOCKSTATUS state = srt_getsockstate(session_->socket);
    if (state != SRTS_LISTENING) {
        LOGE("srt(%d) listener failed, state %d", channel_, static_cast<int>(state));
        return -1;
    }
    // Sending from a copy leaves the accept thread free to add callers meanwhile. Only send and
    // close_locked remove callers, both under output_mutex_, so the copied sockets are not closed
    // by another thread during the loop.
    std::vector<int> callers;
    {
        std::lock_guard<std::mutex> c(session_->callers_mutex);
        callers.assign(session_->callers.begin(), session_->callers.end());
    }
    for (int s : callers) {
        const SRT_SOCKSTATUS st = srt_getsockstate(s);
        // A socket in another state that is not connected is neither sent to nor dropped; the next
        // send looks at it again.
        bool drop = st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST;
        // A viewer that cannot take the bytes now (full buffer included) is
        // dropped alone; the others keep receiving.
        if (st == SRTS_CONNECTED && send_srt(s, data, len) != 0) {
            LOGW("srt(%d) drops caller %d", channel_, s);
            drop = true;
        }
        if (!drop) continue;
        srt_close(s);
        std::lock_guard<std::mutex> c(session_->callers_mutex);
        session_->callers.erase(s);
    }
    return 0;
}

// A viewer that has gone still counts until the next send notices its state.
size_t srt_muxer::caller_count() {
    std::lock_guard<std::mutex> g(output_mutex_);
    if (!session_) return 0;
    std::lock_guard<std::mutex> c(session_->callers_mutex);
    return session_->callers.size();
}

void srt_muxer::close() {
    std::lock_guard<std::mutex> g(output_mutex_);
    close_locked();
}

// Needs output_mutex_ held by the caller; open uses it directly because a std::mutex cannot be
// locked twice by one thread. The accept loop does not take that mutex, so waiting for it here
// cannot deadlock on it.
void srt_muxer::close_locked() {
    if (session_) {
        // Closing the listening socket is what wakes the thread from srt_accept; clearing running
        // alone would leave it blocked there until the next caller.
        srt_close(session_->socket);
        session_->running = false;
        if (accept_thread_ && accept_thread_->joinable() &&
            !accept_thread_->timed_join(boost::posix_time::milliseconds(2000))) {
            LOGW("srt(%d) thread is running, detaching", channel_);
            accept_thread_->detach();
        }
        accept_thread_.reset();
        std::lock_guard<std::mutex> c(session_->callers_mutex);
        for (int s : session_->callers) srt_close(s);
        session_->callers.clear();
        session_.reset();
    }
    if (caller_socket_) {
        srt_close(caller_socket_);
        caller_socket_ = 0;
    }
    client_status_ = -1;
}
