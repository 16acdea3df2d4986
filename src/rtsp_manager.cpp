/*
 * Holds the RTSP dialogue of TCP connections and delivers RTP packets to the sessions that play.
 * Bytes received on a connection go to its session object, which splits them into requests,
 * carries state from DESCRIBE through SETUP to PLAY, and answers through a small link interface
 * the server implements on top of its TCP service. PLAY enters the session in a shared receiver
 * map, and the packet path reads that map instead of the session objects. A packet goes to the
 * multicast group, then to UDP receivers, then to interleaved ones, whose packets may be gathered
 * until the frame ends. The session map and each gathering buffer have their own lock, because
 * requests and packets can arrive on different threads.
 */
#include "rtsp_manager.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>

#include "config.h"
#include "current_dir.h"
#include "frame_junction.h"
#include "http_digest.h"
#include "log.h"
#include "login_guard.h"
#include "muxer_sinks.h"
#include "network_utils.h"
#include "output_links.h"
#include "redact.h"
#include "rtsp_request.h"
#include "separate_url.h"
#include "ssxxx_comm_sys.h"
#include "sys.h"
#include "url_to_sdp.h"

// Null before start_rtsp_manager and again after stop_rtsp_manager. The free functions at the end
// test it, so outside that span they do nothing or return a fixed value.
rtsp_manager* g_rtsp_manager = nullptr;

namespace {

// Set when the unicast senders ended up on an IPv6 (dual-stack) socket: IPv4
// peers are then addressed in their mapped form, else in their plain form.
std::atomic<bool> g_udp_ipv6{false};

// Both forms are tested before anything changes: the prefix is added only to dotted IPv4 and
// removed only when dotted IPv4 follows its 7 characters. A true IPv6 peer passes unchanged.
std::string udp_address_of(const std::string& peer) {
    if (g_udp_ipv6 && is_dotted_ipv4(peer)) return "::ffff:" + peer;
    if (!g_udp_ipv6 && peer.compare(0, 7, "::ffff:") == 0 && is_dotted_ipv4(peer.substr(7))) return peer.substr(7);
    return peer;
}

// The generator is shared by all connections and is not thread-safe by itself, hence the lock. The
// remainder gives a decimal number of 1 to 11 digits, without leading zeros.
std::string random_session() {
    static std::mutex lock;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    return std::to_string(gen() % 100000000000ull);
}

// One issuer for all connections, built at the first call. Each session keeps the nonce it was
// given in nonce_.
digest_nonces& nonces() {
    static digest_nonces n;
    return n;
}

// The request's own session, else a new number.
std::string session_of(const rtsp_request& request) {
    const std::string* v = request.header("Session");
    if (v && !v->empty()) return *v;
    return random_session();
}

// The 16 channel ids are four groups of four streams: channel 6 is group 1, stream 2. Other ids,
// including the -1 of a session without a described channel, give null, which callers must test.
const stream_par* stream_of(int channel) {
    if (channel < 0 || channel > 15) return nullptr;
    return &g_group[channel / 4].stream[channel % 4];
}

// A descriptor that is not open or cannot be queried counts as IPv4, so peers are then addressed
// in plain form.
bool socket_is_ipv6(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    return fd > 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_INET6;
}

} // namespace

// The setting is read anew at each call, so a change counts from the next request or packet, also
// for sessions already playing.
rtsp_mode rtsp_stream_mode(int channel) {
    const stream_par* st = stream_of(channel);
    return st ? rtsp_mode_of(__atomic_load_n(&st->rtsp_enable, __ATOMIC_SEQ_CST)) : rtsp_mode::off;
}

// ---------------------------------------------------------------- session

rtsp_user::rtsp_user(rtsp_link* link, unsigned id, int udp_base_port)
    : link_(link), id_(id), udp_base_port_(udp_base_port) {}

// The head and the body are two sends in this order. The returned status is what keep_time later
// judges the request by.
rtsp_outcome rtsp_user::reply(const rtsp_request& request, int status, const std::vector<rtsp_header>& headers,
                              const std::string& body) {
    link_->send(id_, rtsp_reply_text(status, request.cseq, headers));
    if (!body.empty()) link_->send(id_, body);
    return rtsp_outcome{status, nullptr};
}

// Status 0 never equals the 200 that keep_time looks for, so an unanswered request does not count
// as a step towards playing.
rtsp_outcome rtsp_user::ignore(const rtsp_request& request, const char* reason) {
    log_debug_c(__FILE__, "rtsp %u: %s not answered: %s", id_, rtsp_method_name(request.method), reason);
    return rtsp_outcome{0, reason};
}

// TCP keeps no request boundaries: one call may bring half a request or several. The loop takes
// items until the splitter has no complete one left, and the rest waits in input_ for the next
// call.
void rtsp_user::on_recv(const char* data, size_t len, const std::string& peer) {
    if (stopped_) return;
    input_.append(data, len);
    rtsp_item item;
    for (;;) {
        rtsp_item_kind k = input_.next(item);
        if (k == rtsp_item_kind::request) {
            // Read before handle(), which may change playing_. keep_time recognises a play that
            // started, moved or ended by comparing the two values.
            const int was_playing = playing_;
            keep_time(item.request, handle(item.request, peer), was_playing);
        } else if (k == rtsp_item_kind::frame) {
            continue; // the client's receiver reports: nothing uses them
        } else if (k == rtsp_item_kind::bad) {
            log_warn_c(__FILE__, "rtsp %u: %s, closing", id_, item.error.c_str());
            // The buffered bytes cannot be framed any more. stopped_ makes on_recv drop whatever
            // still arrives before the connection is closed.
            input_.clear();
            stopped_ = true;
            link_->stop(id_);
            return;
        } else {
            return;
        }
    }
}

// Traced for channel 3: PLAY changes playing_ from -1 to 3 and sets the viewer's limits, a later
// GET_PARAMETER finds 3 and 3 and returns, and TEARDOWN finds -1 after 3 and starts a new
// deadline.
void rtsp_user::keep_time(const rtsp_request& request, const rtsp_outcome& done, int was_playing) {
    const bool first = !requested_;
    requested_ = true;
    if (playing_ >= 0) {
        // Keep-alives and a repeated PLAY of the same channel end here, so they do not alter the
        // limits set when the play began.
        if (playing_ == was_playing) return;
        // Interleaved packets share the connection: it is a viewer once they
        // come. Other transports' packets do not (the session then lives
        // with its connection, which keep-alive probes watch).
        if (transport_ == rtsp_transport::tcp) {
            link_->set_deadline(id_, k_tcp_idle_request_ms);
            link_->set_viewer(id_);
        } else {
            // Takes the place of the deadline set by an earlier step, which would otherwise end a
            // UDP or multicast viewer in the middle of its play.
            link_->set_idle_limit(id_, 0);
        }
        return;
    }
    // A SETUP is answered 200 only for a described channel.
    const bool step =
        done.status == 200 && (request.method == rtsp_method::describe || request.method == rtsp_method::setup);
    // playing_ is negative here, so was_playing >= 0 means that this very request ended the play.
    if (first || step || was_playing >= 0) link_->set_deadline(id_, k_tcp_idle_request_ms);
}

// Only DESCRIBE and PLAY need the peer: the first for counting wrong logins, the second as the
// destination of UDP packets.
rtsp_outcome rtsp_user::handle(const rtsp_request& request, const std::string& peer) {
    switch (request.method) {
    case rtsp_method::options: return handle_options(request);
    case rtsp_method::describe: return handle_describe(request, peer);
    case rtsp_method::setup: return handle_setup(request);
    case rtsp_method::set_parameter:
    case rtsp_method::get_parameter: return handle_setparameter(request);
    case rtsp_method::play: return handle_play(request, peer);
    case rtsp_method::teardown: return handle_teardown(request);
    case rtsp_method::heartbeat: return handle_heartbeat(request);
    case rtsp_method::unknown: break;
    }
    // The method text comes from the client as sent, so it is made printable before it enters the
    // log.
    log_error_c(__FILE__, "Rtsp Unknow %s", printable(request.method_text).c_str());
    return ignore(request, "unknown method");
}

rtsp_outcome rtsp_user::handle_options(const rtsp_request& request) {
    return reply(request, 200,
                 {{"Server", "Server Version 9.0.6"},
                  {"Public", "OPTIONS, DESCRIBE, PLAY, SETUP, SET_PARAMETER, GET_PARAMETER, TEARDOWN"}});
}

// Called from DESCRIBE alone. SETUP depends on it indirectly, since channel_ is set only after
// this has returned true.
bool rtsp_user::authorized(const rtsp_request& request, const std::string& peer) {
    if (!__atomic_load_n(&g_sys.httpts_password_enable, __ATOMIC_SEQ_CST)) return true;
    const std::string* header = request.header("Authorization");
    std::string value = header ? *header : std::string();
    // A client's first DESCRIBE normally carries no credentials. It is refused before the guard is
    // involved, so asking for the challenge is not counted as a wrong guess.
    if (value.empty()) return false;
    // The web login guessed here counts with the guesses at the web server.
    login_guard& guard = login_guard::get();
    if (!guard.may_check(peer, monotonic_millisecond())) return false;
    if (!credentials_right(request, value)) {
        // Reached only with credentials that were really checked: a peer the guard already holds
        // back returned above and adds no further failure.
        guard.failed(peer, monotonic_millisecond());
        return false;
    }
    return true;
}

// Basic credentials are compared directly. Anything else is read as a digest answer and must fit
// the nonce this connection was last given.
bool rtsp_user::credentials_right(const rtsp_request& request, const std::string& value) {
    if (is_basic_authorization(value)) {
        std::string user, password;
        return basic_authorization_field_assign(value, user, password) && check_pass(user, password);
    }
    std::string username, uri, nc, cnonce, qop, response;
    http_digest_authorization_field_assign(value, username, uri, nc, cnonce, qop, response);
    // Empty until the first 401 on this connection, so a digest answer prepared on another
    // connection is refused here.
    if (nonce_.empty()) return false;
    // An answer computed for another URL proves nothing about this one.
    if (uri != request.url) return false;
    // The method is part of what a digest covers. It can be fixed because DESCRIBE is the only
    // request that gets checked.
    return http_digest_check_rtsp("DESCRIBE", nonce_, uri, nc, cnonce, qop, response);
}

// Works in a fixed order: find the channel, check the login, and only then record channel_ and
// url_. A refused login therefore leaves an earlier description in place.
rtsp_outcome rtsp_user::handle_describe(const rtsp_request& request, const std::string& peer) {
    const std::string& url = request.url;
    if (url.empty()) return ignore(request, "no URL");
    std::string path = rtsp_url_path(url);
    std::string host = extract_rtsp_host(url);
    log_info_c(__FILE__, "rtsp:%s", printable(redact_url(path), 256).c_str());
    // A path that names no channel gives -1 and falls back to the configured default stream. If
    // that is -1 too, the request stays unanswered.
    int channel = url_to_chn(path, host);
    if (channel == -1) {
        channel = __atomic_load_n(&g_sys.rtsp_default_stream, __ATOMIC_SEQ_CST);
        if (channel == -1) return ignore(request, "unknown path and no default stream");
        // A default outside the channel ids is treated as none.
        if (channel < 0 || channel > 15) {
            log_warn_c(__FILE__, "rtsp_default_stream %d is no channel", channel);
            return ignore(request, "unknown path and no default stream");
        }
    }
    if (!authorized(request, peer)) {
        // Each 401 replaces the nonce, so only an answer to the latest challenge can match.
        nonce_ = nonces().issue();
        return reply(
            request, 401,
            {{"WWW-Authenticate", std::string("Digest realm=\"") + k_http_realm + "\", nonce=\"" + nonce_ + "\""},
             {"WWW-Authenticate", std::string("Basic realm=\"") + k_http_realm + "\""}});
    }
    // From here SETUP finds stream settings. url_ keeps the URL as received, while the log and the
    // connection's context get the redacted form.
    channel_ = channel;
    url_ = url;
    tcp_connection_context ctx;
    ctx.protocol = "rtsp";
    ctx.request = "rtsp-describe";
    ctx.uri = redact_url(url);
    ctx.stream_id = channel;
    ctx.group = channel / 4;
    ctx.stream = channel % 4;
    link_->set_context(id_, ctx);
    std::string sdp = chn_to_sdp(channel);
    if (rtsp_stream_mode(channel) == rtsp_mode::off) return reply(request, 404, {{"Content-Base", url}});
    return reply(
        request, 200,
        {{"Content-Base", url}, {"Content-Type", "application/sdp"}, {"Content-Length", std::to_string(sdp.size())}},
        sdp);
}

// Called once per track. Each call stores the port pair of its own track and leaves the other's
// alone, but transport_ is common to both, so the last accepted SETUP decides it.
rtsp_outcome rtsp_user::handle_setup(const rtsp_request& request) {
    // The track named by the URL: audio for "track1" without "track0".
    const std::string& url = request.url;
    // Video is the default: a URL naming neither track, or both, sets up the video.
    bool audio = url.find("track1") != std::string::npos && url.find("track0") == std::string::npos;
    const std::string* transport_value = request.header("Transport");
    rtsp_transport_header t = parse_rtsp_transport(transport_value ? *transport_value : std::string());
    std::string session = session_of(request);
    // Only the named track loses its ports. With -1 as its RTP port, push_rtp skips that track for
    // a UDP session.
    if (t.kind() == rtsp_transport::none) {
        (audio ? audio_rtp_ : video_rtp_) = -1;
        (audio ? audio_rtcp_ : video_rtcp_) = -1;
        return ignore(request, "no known transport");
    }
    // Without a described channel there are no stream settings to check the
    // transport against: refused like a transport the stream does not allow.
    const stream_par* st = stream_of(channel_);
    if (st == nullptr || rtsp_transport_refused(t, rtsp_stream_mode(channel_)))
        return reply(request, 461, {{"Session", session}});
    if (t.kind() == rtsp_transport::multicast) {
        // The group's ports come from the settings and replace those the client asked for. With
        // port 5000, video uses 5000 and 5001, audio 5002 and 5003.
        int p = static_cast<int>(st->rtsp_multicast_port);
        t.first = audio ? p + 2 : p;
        t.second = audio ? p + 3 : p + 1;
    }
    (audio ? audio_rtp_ : video_rtp_) = t.first;
    (audio ? audio_rtcp_ : video_rtcp_) = t.second;
    transport_ = t.kind();
    // For TCP these two numbers are the interleaved channel bytes, for UDP the client's ports, and
    // for multicast the group's ports.
    std::string pair = std::to_string(t.first) + "-" + std::to_string(t.second);
    std::string chosen;
    if (transport_ == rtsp_transport::tcp) {
        chosen = "RTP/AVP/TCP;unicast;interleaved=" + pair;
    } else if (transport_ == rtsp_transport::udp) {
        // Must match the order of the manager's senders_: video RTP, video RTCP, audio RTP, audio
        // RTCP on consecutive ports. With base 20080 an audio track is told 20082-20083.
        int server = udp_base_port_ + (audio ? 2 : 0);
        chosen = "RTP/AVP;unicast;client_port=" + pair + ";server_port=" + std::to_string(server) + "-" +
                 std::to_string(server + 1);
    } else {
        const int ttl = static_cast<int>(__atomic_load_n(&g_sys.udp_ttl, __ATOMIC_SEQ_CST));
        chosen = "RTP/AVP;multicast;destination=" + st->rtsp_multicast_ip.get() + ";ttl=" + std::to_string(ttl) +
                 ";port=" + pair;
    }
    return reply(request, 200, {{"Session", session}, {"Transport", chosen}});
}

rtsp_outcome rtsp_user::handle_play(const rtsp_request& request, const std::string& peer) {
    // Answered before the session is listed, so no packet overtakes the reply.
    rtsp_outcome done = reply(request, 200, {{"Session", session_of(request)}});
    // Without a described channel the reply stands alone: the session is not listed and no packets
    // follow.
    if (channel_ < 0 || channel_ > 15) return done;
    tcp_connection_context ctx;
    ctx.protocol = "rtsp";
    ctx.request = transport_ == rtsp_transport::tcp         ? "rtsp-tcp"
                  : transport_ == rtsp_transport::udp       ? "rtsp-udp"
                  : transport_ == rtsp_transport::multicast ? "rtsp-multicast"
                                                            : "rtsp";
    ctx.uri = redact_url(url_);
    ctx.stream_id = channel_;
    ctx.group = channel_ / 4;
    ctx.stream = channel_ % 4;
    link_->set_context(id_, ctx);
    // A session already playing keeps its entry, and is counted as a
    // multicast user only once. One described since plays that one instead:
    // a session is listed on one channel only.
    if (playing_ == channel_ && rtsp_map::get().contains(channel_, id_)) return done;
    // Gives up the old channel and its multicast user before the new ones are taken. For a session
    // that was not playing it does nothing.
    leave();
    rtpid r;
    r.id = id_;
    r.video_rtp = video_rtp_;
    r.video_rtcp = video_rtcp_;
    r.audio_rtp = audio_rtp_;
    r.audio_rtcp = audio_rtcp_;
    // UDP packets go to the host the RTSP connection came from, at the ports given in SETUP, and
    // in the address form the sending sockets need.
    r.address = udp_address_of(peer);
    r.transport = static_cast<int>(transport_);
    // A multicast viewer takes the group as it comes.
    r.wait_key_frame =
        (transport_ == rtsp_transport::multicast || __atomic_load_n(&g_sys.ts_over_rtsp, __ATOMIC_SEQ_CST) ||
         __atomic_load_n(&g_sys.audio_only, __ATOMIC_SEQ_CST))
            ? 0
            : 1;
    // Multicast goes to the group, on a stream with every transport as on a
    // multicast-only one. The user it takes is given back by the session
    // itself, whatever the stream's mode is by then.
    const rtsp_mode mode = rtsp_stream_mode(channel_);
    // multicast_ is set only when the group accepted the user. After a failure it stays -1, so
    // leave() gives back nothing that was never taken.
    if ((mode == rtsp_mode::multicast_only || (mode == rtsp_mode::all && transport_ == rtsp_transport::multicast)) &&
        rtsp_multicast::get().start_multicast(channel_ / 4, channel_ % 4, video_rtp_, video_rtcp_, audio_rtp_,
                                              audio_rtcp_) >= 0)
        multicast_ = channel_;
    // From this call on, packets for the channel can reach the session. playing_ records the same
    // channel so that leave() can take it off the list again.
    add_rtsp_user(channel_, r);
    playing_ = channel_;
    return done;
}

// Can be called repeatedly: both fields return to -1, so the close that follows a TEARDOWN finds
// nothing left to give back. The multicast user is tracked apart from playing_, because not every
// play takes one.
void rtsp_user::leave() {
    if (multicast_ >= 0) rtsp_multicast::get().stop_multicast(multicast_ / 4, multicast_ % 4);
    multicast_ = -1;
    if (playing_ >= 0) del_rtsp_user(playing_, id_);
    playing_ = -1;
}

rtsp_outcome rtsp_user::handle_teardown(const rtsp_request& request) {
    rtsp_outcome done = reply(request, 200);
    leave();
    return done;
}

// The parameters themselves are not read. The reply repeats the session number, which is enough
// for clients that use these requests as keep-alives.
rtsp_outcome rtsp_user::handle_setparameter(const rtsp_request& request) {
    return reply(request, 200, {{"Session", session_of(request)}});
}

rtsp_outcome rtsp_user::handle_heartbeat(const rtsp_request& request) { return handle_setparameter(request); }

// ---------------------------------------------------------------- server

rtsp_manager::rtsp_manager() : service_(new_tcp_service()) {
    service_->service_set_first_limit(k_tcp_first_request_ms);
}

// The service calls back into this object, so it is stopped while the members those callbacks use
// still exist, and deleted afterwards.
rtsp_manager::~rtsp_manager() {
    service_->service_stop();
    del_tcp_service(service_);
}

// A failure to listen is final, whereas missing UDP ports are only logged, since the other
// transports do not need them.
int rtsp_manager::start_manager(int port1, int port2) {
    service_->service_set_handle(this);
    // When both settings name the same port, the second is passed as 0, so that it is not opened
    // twice.
    if (!service_->service_start(port1, port2 == port1 ? 0 : port2, 0, 0)) return -1;
    // The range holds 25 groups of four, the first starting at 20080 and the last at 20176.
    int base = rtsp_bind_udp_ports(senders_, 20080, 20179);
    if (base < 0) {
        // RTP over TCP and multicast still work; UDP unicast viewers get nothing.
        log_error_c(__FILE__, "rtsp_udp_bind_port: no four free ports in 20080..20179");
        base = 20176;
    }
    for (auto& s : senders_) s.set_flow(-1, false);
    // Asked of the first sender only; the answer sets the form of peer addresses for all four.
    g_udp_ipv6 = socket_is_ipv6(senders_[0].socket_fd());
    udp_base_port_ = base;
    log_info_c(__FILE__, "rtsp_udp_bind_port:%d", base);
    return 0;
}

// A group counts only if all four ports could be bound. With first 20080 and last 20086 only 20080
// is tried, as the next group would need 20087.
int rtsp_bind_udp_ports(udp_sender_v5 (&senders)[4], int first, int last) {
    for (int base = first; base + 3 <= last; base += 4) {
        bool all = true;
        for (int i = 0; i < 4; ++i) {
            // Releases what the previous attempt bound, since a group may have failed after some
            // of its ports succeeded.
            senders[i].clear();
            // bind() stands before && so that it runs for each sender even after one has failed.
            all = senders[i].bind("::", base + i) && all;
        }
        if (all) return base;
    }
    return -1;
}

int rtsp_manager::stop_manager() {
    service_->service_stop();
    return 0;
}

int rtsp_manager::kick_all() {
    service_->tcp_stop_all();
    return 0;
}

void rtsp_manager::on_tcp_accept(unsigned id, int port) {
    log_info_c(__FILE__, "on_rtsp_accept %u, port:%d", id, port);
    tcp_connection_context ctx;
    ctx.protocol = "rtsp";
    service_->tcp_set_context(id, ctx);
    // rtsp_link is a private base, so this conversion is possible only inside the class. The
    // session keeps the plain pointer and does not own the manager.
    auto user = std::make_shared<rtsp_user>(static_cast<rtsp_link*>(this), id, udp_base_port_);
    std::lock_guard<std::mutex> g(users_lock_);
    users_.emplace(id, user);
}

// The session is taken out of the map under the lock, but leaves its channel after the lock is
// released, so users_lock_ is not held during calls into the receiver map and the multicast
// groups.
void rtsp_manager::on_tcp_close(unsigned id) {
    log_info_c(__FILE__, "on_rtsp_close %u", id);
    std::shared_ptr<rtsp_user> user;
    {
        std::lock_guard<std::mutex> g(users_lock_);
        auto it = users_.find(id);
        if (it != users_.end()) {
            user = it->second;
            users_.erase(it);
        }
    }
    if (user) user->leave();
    del_rtsp_user(id);
}

// The copied shared_ptr keeps the session alive should the connection be closed meanwhile. The
// lock covers only the lookup, so a long request does not hold up other connections. text1 is
// handed on as the peer's address.
void rtsp_manager::on_tcp_recv(unsigned id, axis::shared_buffer& data) {
    std::shared_ptr<rtsp_user> user;
    {
        std::lock_guard<std::mutex> g(users_lock_);
        auto it = users_.find(id);
        if (it == users_.end()) return;
        user = it->second;
    }
    user->on_recv(reinterpret_cast<const char*>(data.data()), data.size(), data.text1);
}

// Counts open connections, including those that have not asked for a play.
long rtsp_manager::user_size() {
    std::lock_guard<std::mutex> g(users_lock_);
    return static_cast<long>(users_.size());
}

void rtsp_manager::send(unsigned id, const std::string& bytes) { service_->tcp_send(id, bytes.data(), bytes.size()); }
void rtsp_manager::set_context(unsigned id, const tcp_connection_context& context) {
    service_->tcp_set_context(id, context);
}
void rtsp_manager::stop(unsigned id) { service_->tcp_stop(id); }
void rtsp_manager::set_idle_limit(unsigned id, int ms) { service_->tcp_set_idle_limit(id, ms); }
void rtsp_manager::set_deadline(unsigned id, int ms) { service_->tcp_set_deadline(id, ms); }
void rtsp_manager::set_viewer(unsigned id) { service_->tcp_set_viewer(id); }

// A pts of 0 opens the track's clock anew; any other value is handed to it as the time of the
// frame whose packets follow.
void rtsp_manager::rtp_start(int channel, bool is_video, unsigned long long pts) {
    if (channel < 0 || channel > 15) return;
    rtcp_track_clock& c = clocks_[channel][is_video ? 1 : 0];
    if (pts == 0)
        rtcp_clock_open(c);
    else
        rtcp_clock_frame(c, pts);
}

// Media packets pass through the track's clock unchanged in length and go out with the capture
// time, while RTCP is first adjusted to that clock. The frame's rtp_start has to come before its
// packets.
void rtsp_manager::push_packetised(int channel, bool is_video, unsigned char* packet, int length) {
    if (packet == nullptr || length <= 0 || length > 65535 || channel < 0 || channel > 15) return;
    const bool rtcp = rtp_is_rtcp(packet, length);
    rtcp_track_clock& clock = clocks_[channel][is_video ? 1 : 0];
    if (!rtcp) {
        rtcp_clock_packet(clock, packet, length, 0);
        // The capture time is passed on only once the clock is paired. Otherwise it is 0, which
        // push_rtp takes as unknown and starts no waiting audio on.
        push_rtp(channel, is_video, false, packet, length, true, clock.paired ? clock.pts : 0);
        return;
    }
    // The limit equals the size of the report buffer below, so the copy always fits.
    if (length > 1500) { // no sender report is that long
        push_rtp(channel, is_video, true, packet, length, true);
        return;
    }
    // A report is rewritten in a copy: the packetiser's bytes stay its own.
    unsigned char report[1500];
    memcpy(report, packet, static_cast<size_t>(length));
    // The offset that turns a capture time into wall time. With the wall clock at 9000000 and the
    // capture clock at 2000000 it is 7000000; it is signed because either clock may be ahead.
    const int64_t wall_minus_capture =
        static_cast<int64_t>(microsecond()) - static_cast<int64_t>(platform_capture_now());
    // A report the clock does not accept is dropped, not sent as it was.
    if (!rtcp_clock_packet(clock, report, length, wall_minus_capture)) return;
    push_rtp(channel, is_video, true, report, length, true);
}

// Serves the multicast group first, then UDP receivers one by one, then interleaved connections by
// channel byte. Lengths stop at 65535 because the interleaved header has 16 bits for them.
void rtsp_manager::push_rtp(int channel, bool is_video, bool is_rtcp, unsigned char* packet, int length, bool gather,
                            uint64_t captured) {
    // Packets of no channel must not reach channel 0's viewers.
    if (packet == nullptr || length <= 0 || length > 65535 || channel < 0 || channel > 15) return;
    const rtsp_mode mode = rtsp_stream_mode(channel);
    // The group runs while it has viewers: a multicast-only stream's, or
    // those of a stream with every transport that asked for multicast.
    if (mode == rtsp_mode::multicast_only || mode == rtsp_mode::all)
        rtsp_multicast::get().send(channel / 4, channel % 4, is_video, is_rtcp, packet, length);
    if (mode == rtsp_mode::multicast_only) return;
    // The channel's ready-made receiver list, shared: nothing is copied per packet.
    std::shared_ptr<const rtsp_receivers> r = rtsp_map::get().receivers(channel);
    if (r->sessions == 0) return;
    // The costlier look into the packet comes last and only while someone waits. start_waiting
    // returns the updated list, which replaces r so that this packet, the first of the key frame,
    // already reaches the sessions it starts.
    if (is_video && !is_rtcp && r->waiting != 0 && rtp_starts_key_frame(packet, length, running_video_codec(channel)))
        r = rtsp_map::get().start_waiting(channel, captured);
    // A started session's sound begins with what was captured with its
    // first picture or after: the two tracks begin together.
    if (!is_video && !is_rtcp && r->audio_waiting != 0 && captured != 0)
        r = rtsp_map::get().start_audio(channel, captured);
    for (const rtpid& u : r->udp) {
        if (is_video) {
            // A session still waiting for its key frame gets the video RTCP only.
            if (u.video_rtp == -1 || (u.wait_key_frame && !is_rtcp)) continue;
            // The sender decides the source port, so the index has to follow the server_port pairs
            // told in SETUP: 0 and 1 for video, 2 and 3 for audio, RTCP on the odd one.
            if (is_rtcp)
                senders_[1].enqueue_send(packet, length, u.address.c_str(), u.video_rtcp);
            else
                senders_[0].enqueue_send(packet, length, u.address.c_str(), u.video_rtp);
        } else {
            // Audio, its RTCP included, is held back until the session's picture has begun and
            // start_audio has cleared audio_from.
            if (u.wait_key_frame || u.audio_from != 0 || u.audio_rtp == -1) continue;
            if (is_rtcp)
                senders_[3].enqueue_send(packet, length, u.address.c_str(), u.audio_rtcp);
            else
                senders_[2].enqueue_send(packet, length, u.address.c_str(), u.audio_rtp);
        }
    }
    // Interleaved sessions get no RTCP; one shared buffer per channel byte.
    if (is_rtcp) return;
    // Each group pairs a channel byte with the connections that chose it; they all get identical
    // bytes.
    const auto& groups = is_video ? r->video_interleaved : r->audio_interleaved;
    rtp_gather& g = gather_[channel][is_video ? 1 : 0];
    std::lock_guard<std::mutex> hold(g.lock);
    // A frame comes as many packets: gathered, each viewer gets them as one
    // buffer and one write. Viewers that changed get what was gathered for
    // them first, so no packet goes twice or out of order.
    bool same = gather && g.pending.size() == groups.size();
    // Entry i of pending belongs to group i only while channel bytes and viewer sets agree. Any
    // difference, or a packet that is not to be gathered, empties pending first.
    for (size_t i = 0; same && i < groups.size(); ++i)
        same = g.pending[i].channel_byte == groups[i].first && g.pending[i].to == groups[i].second;
    if (!same) flush_gathered_locked(g);
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& group = groups[i];
        // The interleaved frame header: a dollar sign, the channel byte and the length with its
        // high byte first. A packet of 1400 bytes gives 5 and 120, as 5 * 256 + 120 = 1400.
        unsigned char head[4] = {'$', static_cast<unsigned char>(group.first),
                                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xFF)};
        if (!gather) {
            service_->tcp_send(group.second, head, 4, packet, static_cast<size_t>(length), nullptr, 0, nullptr, 0, 0);
            continue;
        }
        // pending is either in step with groups or has just been emptied, so entries are added in
        // group order and index i stays valid.
        if (g.pending.size() <= i) g.pending.push_back({group.first, axis::shared_buffer(), group.second});
        rtp_gathered& p = g.pending[i];
        // Room for a frame an eighth larger than the last, plus 4096 bytes: after 80000 bytes the
        // hint is 94096. This saves growing the buffer packet by packet.
        const uint64_t first = g.last_frame + g.last_frame / 8 + 4096;
        if (!p.bytes.append_gathering(head, 4, first) ||
            !p.bytes.append_gathering(packet, static_cast<uint64_t>(length), first)) {
            p.bytes = axis::shared_buffer();  // no memory: this frame's packets are lost, not half of one
            continue;
        }
        // A very large frame goes out in parts. The test follows a complete header and packet, so
        // no part ends inside a packet. The entry stays, empty, for the rest of the frame.
        if (p.bytes.length() >= k_rtp_gather_limit) {
            service_->tcp_send(p.to, p.bytes);
            p.bytes = axis::shared_buffer();
        }
    }
}

// The caller must hold g.lock. The bytes go to the viewers stored with them, not to the current
// list, so a viewer that has just joined gets nothing from before.
void rtsp_manager::flush_gathered_locked(rtp_gather& g) {
    for (rtp_gathered& p : g.pending) {
        // An entry already sent at the size limit may be empty. Skipping it also keeps last_frame
        // from falling to 0.
        if (p.bytes.length() == 0) continue;
        g.last_frame = p.bytes.length();
        // Viewers that lag keep frames queued: each holds only its bytes.
        p.bytes.shrink_to_fit();
        service_->tcp_send(p.to, p.bytes);
    }
    g.pending.clear();
}

// Hands out the gathered frame. Without this call its packets would wait until the viewers change,
// the size limit is reached or an ungathered packet comes.
void rtsp_manager::rtp_end(int channel, bool is_video) {
    if (channel < 0 || channel > 15) return;
    rtp_gather& g = gather_[channel][is_video ? 1 : 0];
    std::lock_guard<std::mutex> hold(g.lock);
    flush_gathered_locked(g);
}

// ---------------------------------------------------------------- free functions

void push_rtp_to_rtsp(int channel, bool is_video, unsigned char* packet, int length) {
    // No frame end is told for these packets, so they are pushed with gathering off and an unknown
    // capture time.
    if (g_rtsp_manager == nullptr) return;
    g_rtsp_manager->push_rtp(channel, is_video, rtp_is_rtcp(packet, length), packet, length);
}

namespace {
// The packetisers of the synchronising muxers, whose frame ends are told.
void gather_rtp(int channel, int is_video, unsigned char* packet, int length) {
    if (g_rtsp_manager) g_rtsp_manager->push_packetised(channel, is_video != 0, packet, length);
}
void rtp_frame_start(int channel, int is_video, unsigned long long pts) {
    if (g_rtsp_manager) g_rtsp_manager->rtp_start(channel, is_video != 0, pts);
}
void rtp_frame_end(int channel, int is_video) {
    if (g_rtsp_manager) g_rtsp_manager->rtp_end(channel, is_video != 0);
}
} // namespace

// A second call changes nothing. The manager and its sinks are set up before the ports are looked
// at, so they exist even when no port is enabled.
int start_rtsp_manager() {
    if (g_rtsp_manager) return 0;
    g_rtsp_manager = new rtsp_manager();
    // The packetisers' packets and descriptions come here from now on.
    muxer_sinks_get().rtp = gather_rtp;
    muxer_sinks_get().rtp_start = rtp_frame_start;
    muxer_sinks_get().rtp_end = rtp_frame_end;
    muxer_sinks_get().sdp = sdp_manager_push;
    output_links_get().push_rtp_to_rtsp = [](int channel, bool is_video, unsigned char* data, unsigned long len) {
        // The length is tested while still unsigned long; a larger one is dropped before the cast
        // to int could change its value.
        if (len <= 65535) push_rtp_to_rtsp(channel, is_video, data, static_cast<int>(len));
    };
    int port1 = 0, port2 = 0;
    // Either port may be used alone. With only the second enabled, port1 stays 0 and the service
    // is started with just port2.
    if (g_sys.rtsp_port1_enable) {
        port1 = static_cast<int>(g_sys.rtsp_port1);
        port2 = g_sys.rtsp_port2_enable ? static_cast<int>(g_sys.rtsp_port2) : 0;
    } else if (g_sys.rtsp_port2_enable) {
        port2 = static_cast<int>(g_sys.rtsp_port2);
    } else {
        return 0;
    }
    if (port1 == 0 && port2 == 0) return 0;
    if (g_rtsp_manager->start_manager(port1, port2) != 0) {
        log_error_c(__FILE__, "start manager failed");
        reboot_now();
    }
    log_info_c(__FILE__, "rtsp:%d, %d", port1, port2);
    return 0;
}

// The service stops first, while the manager its callbacks use is still whole. The pointer is
// cleared before the delete, and the registered sinks, which stay in place, then find null and
// return.
void stop_rtsp_manager() {
    if (g_rtsp_manager == nullptr) return;
    g_rtsp_manager->stop_manager();
    rtsp_manager* m = g_rtsp_manager;
    g_rtsp_manager = nullptr;
    delete m;
}

int rtsp_kick_all() { return g_rtsp_manager ? g_rtsp_manager->kick_all() : -1; }

long rtsp_user_size() { return g_rtsp_manager ? g_rtsp_manager->user_size() : 0; }

// Writes nothing at all while there is no manager, not even an empty element.
void rtsp_tcp_connections_to_xml(std::ostream& out) {
    if (g_rtsp_manager) g_rtsp_manager->service()->tcp_connections_to_xml(out);
}
