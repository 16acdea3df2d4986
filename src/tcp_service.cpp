/*
 * Runs up to four listeners, two plain and two TLS, and turns what happens on their connections
 * into events for one handler. Accept threads and connection threads only append to an event
 * queue; a single dispatch thread takes events off it and calls the handler, so those calls do not
 * overlap. Live connections sit in a map by id. A send to one id acts on that connection directly,
 * while a send to many queues on each and leaves the wake-ups to a waker thread. Connections are
 * shared handles, and a last handle is normally parked on a release list that the dispatch thread
 * empties.
 */
#include "tcp_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "current_dir.h"
#include "https_tls.h"
#include "log.h"
#include "thread_registry.h"

namespace {

// Event kinds, carried in meta[1]. Values 0 to 3 are a listener's index and mean an accept on it,
// so the other kinds must stay above 3.
enum { KIND_CLOSE = 4, KIND_RECV = 5 };
// Closed connections remembered for the XML report; the oldest goes first.
constexpr size_t k_history = 64;
// The dispatch loop trims the release list to this many entries when it has no event, so the
// newest ten stay until later closes push them out or the loop ends.
constexpr size_t k_release_keep = 10;
// How long a stop waits for its connections' closes (their threads may be
// slow to run on a busy system).
constexpr auto k_drain_time = std::chrono::seconds(3);
// A failed accept (no free descriptor, say) must not spin the thread.
constexpr int k_accept_retry_ms = 50;
// How long the waker lets sends to many viewers gather before it writes.
// Each write to a viewer wakes its player, and on a busy server those
// wake-ups cost more than the bytes: gathering for 50 ms (what an idle
// connection thread sleeps between passes) makes it one write for every
// two frames at 30 fps, and the pieces of one frame always one write.
// Replies to one connection do not wait for it.
constexpr auto k_gather_time = std::chrono::milliseconds(50);
// A flood of refused connections logs one line per kind in this time.
constexpr uint64_t k_refusal_log_ms = 10000;

// Freed buffers owed back to the system (tcp_memory_freed), and when that
// was last done: trimming walks every heap, so not more than once a second.
constexpr uint64_t k_trim_owed_bytes = 1 << 20;
constexpr uint64_t k_trim_every_ms = 1000;
std::atomic<uint64_t> g_memory_owed{0};
std::atomic<uint64_t> g_last_trim_ms{0};

// Runs on a dispatch thread when its queue is empty, so the trim does not come between waiting
// events. It does nothing until 1 MiB is owed and a second has passed since the last trim.
void give_back_memory() {
    if (g_memory_owed.load(std::memory_order_relaxed) < k_trim_owed_bytes) return;
    const uint64_t now = monotonic_millisecond();
    uint64_t last = g_last_trim_ms.load();
    if (now - last < k_trim_every_ms) return;
    // One dispatch thread of all the services trims.
    if (!g_last_trim_ms.compare_exchange_strong(last, now)) return;
    // Cleared before the trim, so that buffers freed while malloc_trim runs count towards the next
    // one.
    g_memory_owed = 0;
    malloc_trim(0);
}

// One IPv4 client is one address on a dual-stack listener and on a plain one.
std::string share_key(const std::string& peer) {
    // Drops the seven characters of the IPv4-mapped prefix. The test for a dot leaves an address
    // alone that has the prefix but no dotted IPv4 part.
    return peer.compare(0, 7, "::ffff:") == 0 && peer.find('.') != std::string::npos ? peer.substr(7) : peer;
}

// Numeric address of the peer without its port, or an empty string when getpeername fails or the
// family is neither IPv4 nor IPv6.
std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    char buf[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf));
        else if (ss.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf));
    }
    return buf;
}

} // namespace

// Only counts, so it is cheap on any thread; the trim itself comes later from give_back_memory.
void tcp_memory_freed(size_t bytes) { g_memory_owed += bytes; }

// One generator for all services of the process, so two services do not hand out the same id side
// by side.
accept_service::id_generator accept_service::m_idg;

// Hands out even numbers from 100 up. The lock is held over the whole search, so two accept
// threads cannot get the same number.
unsigned accept_service::take_id() {
    std::lock_guard<std::recursive_mutex> g(m_idg.lock);
    for (;;) {
        unsigned c = m_idg.next;
        if (c < 100) {
            m_idg.next = 101;
            return 100;
        }
        m_idg.next = c + 1;  // wraps to 0 after the 32-bit range, then restarts at 100
        // Odd values are passed over: after 100 the counter stands at 101, the next call skips it,
        // returns 102 and leaves 103.
        if (c % 2 == 0) return c;
    }
}

// The caller owns the result and gives it back through del_tcp_service.
tcp_service* new_tcp_service() {
    return new accept_service();
}

void del_tcp_service(tcp_service* service) {
    delete service;
}

// Waits at most 5 seconds (500 times 10 ms) for live_conns_ to reach zero, because notify_close_mt
// uses the members until it lowers that count.
accept_service::~accept_service() {
    if (running_) service_stop();
    // Connection threads report to this object until their last act: give
    // the stragglers of a stop time to end before the members go.
    for (int i = 0; i < 500 && live_conns_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> g(release_lock_);
    release_.clear();
}

// Not owned, and stored without a lock while the dispatch thread reads it, so set it before
// service_start and keep the handler alive until the service has stopped. With a null handler
// events are taken off the queue and dropped.
void accept_service::service_set_handle(tcp_handle* handle) {
    user_ = handle;
}

// Tries the IPv6 wildcard first and plain IPv4 only if that fails. The port is recorded first
// because dispatch_one reports ports_[index] with each accept.
bool accept_service::open_listener(int index, int port) {
    ports_[index] = port;
    simple_tcp& l = listeners_[index];
    if (!l.listen_v6("::", port)) {
        LOGE("ipv6 bind %d failed!", port);
        if (!l.listen("0.0.0.0", port)) {
            LOGE("ipv4 bind %d failed!", port);
            return false;
        }
    }
    // Slots 2 and 3 are the TLS ones; the accept loop hands this flag to attach for every
    // connection of the listener.
    l.https = index >= 2;
    return true;
}

// A port of 0 means that listener is not wanted. A port that cannot be opened is only logged; the
// result is false, with no thread started, when no listener at all is open.
bool accept_service::service_start(int port1, int port2, int https_port1, int https_port2) {
    if (port1) open_listener(0, port1);
    if (port2) open_listener(1, port2);
    if (https_port1 || https_port2) {
        if (https_ssl_init() != 0) {
            LOGE("https disabled because TLS context init failed");
        } else {
            bool any = false;
            if (https_port1) any = open_listener(2, https_port1) || any;
            // The call stands to the left of || so that this port is opened even when the first
            // one already succeeded.
            if (https_port2) any = open_listener(3, https_port2) || any;
            // The TLS context is kept only while a TLS listener uses it; https_held_ tells
            // service_stop that there is one to release.
            if (any)
                https_held_ = true;
            else
                https_ssl_uninit();
        }
    }
    bool listening = false;
    for (auto& l : listeners_) listening = listening || l.is_open();
    if (!listening) return false;

    // Must be set before the threads start: their loops end as soon as they see it false.
    running_ = true;
    for (int i = 0; i < 4; ++i)
        if (listeners_[i].is_open()) threads_[i] = boost::thread([this, i] { accept_thread_loop(i); });
    // Slot 4 is the dispatch thread; slots 0 to 3 match the listeners.
    threads_[4] = boost::thread([this] { mt2st_thread_loop(); });
    {
        std::lock_guard<std::mutex> g(wakes_lock_);
        // Set before the thread exists, since a waker that finds this false and nothing owed ends
        // at once.
        waker_on_ = true;
    }
    try {
        waker_ = boost::thread([this] { waker_thread_loop(); });
    } catch (const std::exception& e) {
        LOGE("tcp waker thread start failed: %s", e.what());  // senders then wake directly
        std::lock_guard<std::mutex> g(wakes_lock_);
        waker_on_ = false;
    }
    return true;
}

// Takes connections from one listener: each gets an id, is checked against the limits and entered
// in the map, its accept is queued, and only then does it get the socket and start.
void accept_service::accept_thread_loop(int index) {
    thread_register_id("accept" + std::to_string(index) + "_", static_cast<unsigned>(ports_[index]), false);
    simple_tcp& l = listeners_[index];
    while (running_) {
        // May block here; the shutdown of the listening socket in service_stop wakes it.
        int fd = l.accept();
        if (fd <= 0) {
            // Descriptor 0 is not used for a connection: it is closed and then handled like a
            // failed accept.
            if (fd == 0) ::close(fd);
            if (running_) std::this_thread::sleep_for(std::chrono::milliseconds(k_accept_retry_ms));
            continue;
        }
        // Accepted while a stop was under way: dropped before it has an id or is counted, so there
        // is nothing to undo or report.
        if (!running_) {
            ::close(fd);
            break;
        }
        unsigned id = take_id();
        shared_buffer_tcp c = new_shared_buffer_tcp();
        c->id = id;
        c->owner = this;
        c->socket.ipv6 = l.ipv6;
        // Before the accept notification: the user may set the idle limit at once.
        const int first_limit = first_limit_ms_;
        c->set_first_limit(first_limit);
        // The address is looked up only when a first limit is set; without one no share per
        // address is counted or enforced.
        const std::string peer = first_limit > 0 ? share_key(peer_text(fd)) : std::string();
        enum { ADMITTED, FULL, TAKEN_ID, PEER_SHARE } refused = ADMITTED;
        bool log_now = false;
        unsigned unlogged = 0;
        {
            // The limit checks and the insertion share one lock, so two accept threads cannot both
            // take the last free place.
            std::lock_guard<std::mutex> g(conns_.lock);
            auto u = first_limit > 0 ? shares_.find(peer) : shares_.end();
            if (conns_.items.size() >= k_max_connections) {
                refused = FULL;
            } else if (u != shares_.end() && u->second >= k_share_per_address) {
                refused = PEER_SHARE;
            } else if (!conns_.items.emplace(id, c).second) {
                // The id counter can wrap round to a number that a long-lived connection still
                // holds; emplace then leaves the old entry untouched.
                refused = TAKEN_ID;
            } else if (first_limit > 0) {
                // Counted only after the insertion succeeded. share_peer marks the connection as
                // holding a share, which end_share_locked gives back.
                ++shares_[peer];
                c->share_peer = peer;
            }
            if (refused == FULL || refused == PEER_SHARE) {
                refusal_log& r = refused == FULL ? full_log_ : share_log_;
                const uint64_t now = monotonic_millisecond();
                // Example: a line is logged at time t and seven more refusals of that kind come
                // before t + 10000. They are only counted, and the next refusal after that logs "7
                // more" and starts a new period.
                log_now = now >= r.next_ms;
                if (log_now) {
                    unlogged = r.unlogged;
                    r.unlogged = 0;
                    r.next_ms = now + k_refusal_log_ms;
                } else {
                    ++r.unlogged;
                }
            }
        }
        // Logged after the map lock is released, so that writing the log does not hold up sends
        // and closes.
        if (refused == FULL && log_now) {
            if (unlogged == 0)
                LOGE("max connections (%zu) reached, rejecting new connection", k_max_connections);
            else
                LOGE("max connections (%zu) reached, rejecting new connection (%u more since the last line)",
                     k_max_connections, unlogged);
        } else if (refused == PEER_SHARE && log_now) {
            if (unlogged == 0)
                LOGE("peer %s holds %u connections, rejecting new connection", peer.c_str(), k_share_per_address);
            else
                LOGE("peer %s holds %u connections, rejecting new connection (%u more since the last line)",
                     peer.c_str(), k_share_per_address, unlogged);
        } else if (refused == TAKEN_ID) {
            LOGE("tcp id %u already exists, rejecting new connection", id);
        }
        // A refused connection was never entered or counted, so closing the descriptor is enough
        // and the handler hears nothing of it.
        if (refused != ADMITTED) {
            ::close(fd);
            continue;
        }
        ++live_conns_;  // until its notify_close_mt has finished
        // The accept notification goes first: it precedes every receive and close of the id.
        queue_notification(index, id, nullptr);
        c->attach(fd, l.https);
        // A failed start takes the ordinary close path, so the map entry, the share and the live
        // count are undone and the handler gets a close after its accept.
        if (!c->start()) notify_close_mt(id);  // its destructor closes the socket
        let_go(c);
    }
    thread_unregister(false);
}

// The caller holds conns_.lock, which also guards shares_. An address whose count reaches zero is
// erased, so the table holds only addresses with connections; clearing share_peer makes a second
// call harmless.
void accept_service::end_share_locked(buffer_tcp& c) {
    if (c.share_peer.empty()) return;
    auto it = shares_.find(c.share_peer);
    if (it != shares_.end() && --it->second == 0) shares_.erase(it);
    c.share_peer.clear();
}

// Gives up one handle without destroying the connection on the calling thread. If two threads hold
// the last two handles, the first sees a count of 2 and resets, the second sees 1 and parks its
// handle for the dispatch thread.
void accept_service::let_go(shared_buffer_tcp& c) {
    if (!c) return;
    std::lock_guard<std::mutex> g(release_lock_);
    // Every other holder but the connection map drops its handle under this
    // lock too, so the count cannot fall behind our back.
    if (c.use_count() == 1)
        release_.push_back(std::move(c));
    else
        c.reset();
}

// Runs f on the connection with this id and does nothing when there is none, so callers may use an
// id that has just closed. The handle held here keeps the object alive while f runs, even if the
// connection leaves the map meanwhile.
template <typename F>
void accept_service::with_connection(unsigned id, F f) {
    shared_buffer_tcp c;
    if (!conns_.find(id, c)) return;
    f(*c);
    let_go(c);
}

// Packs an event into a buffer: the kind goes into meta[1] and the id into pts, over whatever
// stood there. Accepts and closes pass null and carry no data.
void accept_service::queue_notification(int kind, unsigned id, const axis::shared_buffer* data) {
    axis::shared_buffer n = data ? *data : axis::shared_buffer();
    n.meta[1] = kind;
    n.pts = id;
    // Counted before the event is visible; otherwise the dispatch thread could subtract the bytes
    // before they were added.
    if (kind == KIND_RECV) pending_recv_bytes_ += static_cast<int64_t>(n.length());
    {
        std::lock_guard<std::mutex> g(events_lock_);
        events_.push_back(n);
    }
    events_cv_.notify_one();
}

// Delivers the oldest event and returns false only when the queue was empty. The handler is called
// with no lock held here, so it may call back into the service to send or stop.
bool accept_service::dispatch_one() {
    axis::shared_buffer n;
    {
        std::lock_guard<std::mutex> g(events_lock_);
        if (events_.empty()) return false;
        n = events_.front();
        events_.pop_front();
    }
    unsigned id = static_cast<unsigned>(n.pts);
    int kind = n.meta[1];
    if (user_ == nullptr) {
        // Dropped data must still be subtracted, or recv_should_pause would in time stay true for
        // good.
        if (kind == KIND_RECV) pending_recv_bytes_ -= static_cast<int64_t>(n.length());
        return true;
    }
    if (kind >= 0 && kind <= 3) {
        user_->on_tcp_accept(id, ports_[kind]);
    } else if (kind == KIND_CLOSE) {
        user_->on_tcp_close(id);
    } else if (kind == KIND_RECV) {
        // Taken before the call because the handler receives the buffer itself and may change it;
        // the same amount that was added must come off.
        int64_t len = static_cast<int64_t>(n.length());
        user_->on_tcp_recv(id, n);
        // Subtracted after the handler returns, so data it is still working on counts towards the
        // pause.
        pending_recv_bytes_ -= len;
    }
    return true;
}

// The dispatch thread. Events come first; trimming the release list and giving back memory happen
// only when the queue is empty.
void accept_service::mt2st_thread_loop() {
    thread_register_id("mt2st_", static_cast<unsigned>(ports_[0]), false);
    while (running_) {
        if (dispatch_one()) continue;
        {
            // Dropping a handle here can destroy a connection while release_lock_ is held, so that
            // destructor must not take the same lock, as let_go and notify_close_mt do.
            std::lock_guard<std::mutex> g(release_lock_);
            while (release_.size() > k_release_keep) release_.pop_front();
        }
        give_back_memory();
        std::unique_lock<std::mutex> g(events_lock_);
        // The queue is checked again under its lock, so an event added since dispatch_one looked
        // is not slept over. The 10 ms limit brings the loop back to the clean-up and the running_
        // test without a notification.
        if (events_.empty() && running_) events_cv_.wait_for(g, std::chrono::milliseconds(10));
    }
    // Deliver the closes of the connections being stopped, within a bound.
    const auto drain_end = std::chrono::steady_clock::now() + k_drain_time;
    while (std::chrono::steady_clock::now() < drain_end) {
        while (dispatch_one()) {
        }
        bool events_empty;
        {
            std::lock_guard<std::mutex> g(events_lock_);
            events_empty = events_.empty();
        }
        if (events_empty && conns_.size() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Swapped out first, so that these connections are destroyed without holding release_lock_.
    std::list<shared_buffer_tcp> drop;
    {
        std::lock_guard<std::mutex> g(release_lock_);
        drop.swap(release_);
    }
    drop.clear();
    thread_unregister(false);
}

// Gives the kicks that fan_out leaves in wakes_. The lock is dropped while it gathers and while it
// kicks, so senders can go on adding.
void accept_service::waker_thread_loop() {
    thread_register_id("waker_", static_cast<unsigned>(ports_[0]), false);
    std::vector<tcp_kick_owed> batch;
    std::unique_lock<std::mutex> g(wakes_lock_);
    for (;;) {
        wakes_cv_.wait(g, [this] { return !wakes_.empty() || !waker_on_; });
        // Tested on emptiness and not on waker_on_, so kicks still owed at a stop are given before
        // the thread ends.
        if (wakes_.empty()) break;  // stopped and nothing owed
        // During a stop the gathering pause is skipped and the rest goes out at once.
        if (waker_on_) {
            g.unlock();
            std::this_thread::sleep_for(k_gather_time);
            g.lock();
        }
        // Takes everything gathered in one step and leaves an empty list, which is how the next
        // sender knows that it must notify.
        batch.swap(wakes_);
        g.unlock();
        for (auto& k : batch) k.conn->kick(k.what);
        {
            // A connection that ended meanwhile is destroyed on the dispatch
            // thread like every other; no new handle can appear once ours is
            // the only one.
            std::lock_guard<std::mutex> r(release_lock_);
            for (auto& k : batch)
                if (k.conn.use_count() == 1) release_.push_back(std::move(k.conn));
        }
        batch.clear();
        g.lock();
    }
    g.unlock();
    thread_unregister(false);
}

void accept_service::notify_recv_mt(unsigned id, axis::shared_buffer& data) {
    queue_notification(KIND_RECV, id, &data);
}

// The sum covers all connections of the service, both queued data and data in the handler, so one
// slow handler call can pause receiving on every connection.
bool accept_service::recv_should_pause() {
    return pending_recv_bytes_ > k_pause_bytes;
}

// Ends a connection for this service. It must run exactly once for each admitted connection: the
// close event and the lowering of live_conns_ happen even when the id is no longer in the map.
void accept_service::notify_close_mt(unsigned id) {
    shared_buffer_tcp c;
    {
        std::lock_guard<std::mutex> g(conns_.lock);
        auto it = conns_.items.find(id);
        if (it != conns_.items.end()) {
            // Moved out under the map lock, so from here on lookups of the id fail; the share goes
            // back under the same lock that admission checks it with.
            c = std::move(it->second);
            conns_.items.erase(it);
            end_share_locked(*c);
        }
    }
    if (c) {
        closed_tcp_connection closed;
        c->get_snapshot(closed.snapshot);
        closed.close_time = static_cast<int64_t>(time(nullptr));
        {
            std::lock_guard<std::mutex> g(history_lock_);
            // In the history before the close event is queued, so a handler that asks for the
            // report on a close finds the connection there.
            history_.push_back(std::move(closed));
            while (history_.size() > k_history) history_.pop_front();
        }
        // Destroyed later on the dispatch thread, never on its own thread:
        // no handle may stay behind on this one.
        std::lock_guard<std::mutex> g(release_lock_);
        release_.push_back(std::move(c));
    }
    queue_notification(KIND_CLOSE, id, nullptr);
    --live_conns_;  // the connection's last touch of this object
}

// Only asks the connection to stop; the map entry goes and the close event is queued in
// notify_close_mt.
void accept_service::tcp_stop(unsigned id) {
    with_connection(id, [](buffer_tcp& c) { c.stop(); });
}

// The ids are copied first because tcp_stop looks each one up in the map itself. One that closes
// in between is skipped.
void accept_service::tcp_stop_all() {
    std::vector<unsigned> ids;
    {
        std::lock_guard<std::mutex> g(conns_.lock);
        for (const auto& kv : conns_.items) ids.push_back(kv.first);
    }
    std::sort(ids.begin(), ids.end());
    for (unsigned id : ids) tcp_stop(id);
}

void accept_service::send_buffer(unsigned id, axis::shared_buffer& data) {
    with_connection(id, [&](buffer_tcp& c) { c.enqueue(data); });
}

void accept_service::tcp_send(unsigned id, axis::shared_buffer& data) {
    send_buffer(id, data);
}

// Joins up to four ranges into one buffer. A null pointer adds nothing, whatever its length:
// lengths 10, 0 and 5 with a null fourth give 15 bytes, the third range starting at offset 10.
axis::shared_buffer accept_service::join_ranges(const void* p1, size_t l1, const void* p2, size_t l2,
                                                const void* p3, size_t l3, const void* p4, size_t l4) {
    const void* p[4] = {p1, p2, p3, p4};
    size_t l[4] = {l1, l2, l3, l4};
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i)
        if (p[i]) total += l[i];
    axis::shared_buffer b;
    // When the memory cannot be had, nothing is copied and the buffer is returned as resize left
    // it.
    if (!b.resize(total)) return b;
    uint64_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == nullptr || l[i] == 0) continue;
        memcpy(b.data() + at, p[i], l[i]);
        at += l[i];
    }
    return b;
}

void accept_service::tcp_send(const std::set<unsigned>& ids, const void* p1, size_t l1, const void* p2,
                              size_t l2, const void* p3, size_t l3, const void* p4, size_t l4, int droppable) {
    if (ids.empty()) return;
    // One copy of the payload, shared by every connection's queue.
    axis::shared_buffer b = join_ranges(p1, l1, p2, l2, p3, l3, p4, l4);
    b.meta[TCP_META_DROPPABLE] = droppable ? 1 : 0;
    tcp_send(ids, b);
}

// Common path of the sends to many ids. It copies the handles under the map lock, queues on each
// connection without that lock, and then hands the owed kicks to the waker. Ids not in the map are
// skipped.
template <typename Ids, typename Queue>
void accept_service::fan_out(const Ids& ids, Queue queue) {
    if (ids.empty()) return;
    std::vector<shared_buffer_tcp> targets;
    targets.reserve(ids.size());
    {
        std::lock_guard<std::mutex> g(conns_.lock);
        for (unsigned id : ids) {
            auto it = conns_.items.find(id);
            if (it != conns_.items.end()) targets.push_back(it->second);
        }
    }
    if (targets.empty()) return;
    // Queue on every connection first; keep only those owed a kick, which
    // the waker thread gives so that the sender never writes a socket.
    std::vector<tcp_kick_owed> owed;
    owed.reserve(targets.size());
    for (auto& c : targets) {
        int what = queue(*c);
        if (what != TCP_KICK_NONE) owed.push_back({std::move(c), what});
    }
    // Handles moved into owed are empty by now and let_go ignores them; this gives up the ones
    // that need no kick.
    for (auto& c : targets) let_go(c);
    if (owed.empty()) return;
    {
        std::unique_lock<std::mutex> g(wakes_lock_);
        if (waker_on_) {
            // Only the sender that finds the list empty notifies. Later ones join a batch the
            // waker is already due to take, which saves a wake-up per send.
            bool was_empty = wakes_.empty();
            if (was_empty)
                wakes_.swap(owed);
            else
                for (auto& k : owed) wakes_.push_back(std::move(k));
            g.unlock();
            if (was_empty) wakes_cv_.notify_one();
            return;
        }
    }
    // Reached when the waker could not be started or has been told to stop: the sender gives the
    // kicks on its own thread.
    for (auto& k : owed) {
        k.conn->kick(k.what);
        let_go(k.conn);
    }
}

void accept_service::tcp_send(const std::set<unsigned>& ids, const axis::shared_buffer& b) {
    fan_out(ids, [&](buffer_tcp& c) { return c.enqueue_no_wake(b, nullptr, true); });
}

void accept_service::tcp_send(const std::vector<unsigned>& ids, const axis::shared_buffer& first,
                              const axis::shared_buffer& second) {
    fan_out(ids, [&](buffer_tcp& c) { return c.enqueue_no_wake(first, &second, true); });
}

void accept_service::tcp_send(unsigned id, const void* p1, size_t l1, const void* p2, size_t l2, const void* p3,
                              size_t l3, const void* p4, size_t l4) {
    // Joined inside the call, so an id that is gone costs no copy.
    with_connection(id, [&](buffer_tcp& c) { c.enqueue(join_ranges(p1, l1, p2, l2, p3, l3, p4, l4)); });
}

void accept_service::tcp_send_close(unsigned id, const void* p1, size_t l1, const void* p2, size_t l2,
                                    const void* p3, size_t l3, const void* p4, size_t l4) {
    with_connection(id, [&](buffer_tcp& c) {
        axis::shared_buffer b = join_ranges(p1, l1, p2, l2, p3, l3, p4, l4);
        // The wish to close travels as a mark on the data instead of a separate tcp_stop, which
        // would not be tied to these bytes.
        b.meta[TCP_META_CLOSE_AFTER_SEND] = 1;
        c.enqueue(b);
    });
}

void accept_service::tcp_send_file(unsigned id, const std::string& head, const std::string& path,
                                   long long offset, long long length) {
    with_connection(id, [&](buffer_tcp& c) { c.send_file(head, path, offset, length, 0); });
}

void accept_service::tcp_send_file_close(unsigned id, const std::string& head, const std::string& path,
                                         long long offset, long long length) {
    with_connection(id, [&](buffer_tcp& c) { c.send_file(head, path, offset, length, 1); });
}

// Sends from a file the caller has already opened, with offset 0. The reference to it is moved to
// the connection; if the id is gone it ends with the parameter.
void accept_service::tcp_send_open_file_close(unsigned id, const std::string& head, const std::string& path,
                                              std::shared_ptr<FILE> file, long long length) {
    shared_buffer_tcp c;
    if (conns_.find(id, c)) c->send_file(head, path, 0, length, 1, std::move(file));
}

void accept_service::tcp_set_context(unsigned id, const tcp_connection_context& context) {
    with_connection(id, [&](buffer_tcp& c) { c.set_context(context); });
}

void accept_service::tcp_set_idle_limit(unsigned id, int ms) {
    with_connection(id, [&](buffer_tcp& c) { c.set_idle_limit(ms); });
}

void accept_service::tcp_set_deadline(unsigned id, int ms) {
    with_connection(id, [&](buffer_tcp& c) { c.set_deadline(ms); });
}

void accept_service::tcp_set_viewer(unsigned id) {
    with_connection(id, [](buffer_tcp& c) { c.set_viewer(); });
}

void accept_service::tcp_set_pace(unsigned id, int grace_ms, int rate) {
    with_connection(id, [&](buffer_tcp& c) { c.set_pace(grace_ms, rate); });
}

// Lists live connections by rising id, then the closed ones, newest first. A connection that
// closes after the ids were copied is left out of the active part.
void accept_service::tcp_connections_to_xml(std::ostream& out) {
    std::vector<unsigned> ids;
    {
        std::lock_guard<std::mutex> g(conns_.lock);
        for (const auto& kv : conns_.items) ids.push_back(kv.first);
    }
    std::sort(ids.begin(), ids.end());
    for (unsigned id : ids) {
        with_connection(id, [&](buffer_tcp& c) {
            tcp_connection_snapshot s;
            c.get_snapshot(s);
            tcp_connection_to_xml(out, s, "active", 0);
        });
    }
    int64_t now = static_cast<int64_t>(time(nullptr));
    std::lock_guard<std::mutex> g(history_lock_);
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
        // Wall-clock time can be set back, so a close time in the future counts as 0 seconds ago:
        // closed at 1000, a clock of 1060 gives 60 and a clock of 990 gives 0.
        int64_t ago = (it->close_time <= 0 || it->close_time > now) ? 0 : now - it->close_time;
        tcp_connection_to_xml(out, it->snapshot, "closed", ago);
    }
}

// Stops in a fixed order: accepting, the connections, the waker, the accept threads, and last the
// dispatch thread, which needs the closes of the others to deliver. Each join waits at most 3
// seconds. Not for use from a handler, since it waits for the thread that runs the handlers.
void accept_service::service_stop() {
    running_ = false;
    // Wake the accept threads first; the descriptors close after the joins.
    for (auto& l : listeners_)
        if (l.is_open()) ::shutdown(l.sock, SHUT_RDWR);
    tcp_stop_all();
    events_cv_.notify_all();
    {
        std::lock_guard<std::mutex> g(wakes_lock_);
        // From here on fan_out gives its kicks itself, while the waker finishes what is already in
        // its list.
        waker_on_ = false;
    }
    wakes_cv_.notify_all();
    if (waker_.joinable() && !waker_.timed_join(boost::posix_time::seconds(3))) {
        LOGE("service thread is running, detaching");
        waker_.detach();
    }
    for (int i = 0; i < 5; ++i) {
        // Only after the joins of the four accept threads: closing earlier could free a descriptor
        // number for reuse while accept still works with it.
        if (i == 4)
            for (auto& l : listeners_) l.clear();
        if (!threads_[i].joinable()) continue;
        if (!threads_[i].timed_join(boost::posix_time::seconds(3))) {
            LOGE("service thread is running, detaching");
            threads_[i].detach();
        }
    }
    // Connections still in the map may be using TLS, so its context is kept and https_held_ stays
    // set.
    size_t left = conns_.size();
    if (left > 0) {
        LOGE("service_stop left %zu active tcp connections, skip https uninit", left);
    } else if (https_held_) {
        https_ssl_uninit();
        https_held_ = false;
    }
}
