#pragma once
// The TCP server framework: up to two plain and two HTTPS listeners, one
// thread per connection, process-wide connection ids, and one dispatch thread
// per service that makes every call into the server's user.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/thread/thread.hpp>

#include "buffer_tcp.h"
#include "shared_buffer.h"
#include "simple_tcp.h"

// A server's user. Every call arrives on the service's dispatch thread.
class tcp_handle {
public:
    // `port` is the configured port of the listener that accepted.
    virtual void on_tcp_accept(unsigned id, int port) = 0;
    virtual void on_tcp_close(unsigned id) = 0;
    // At most 16384 bytes; text1 the peer address, text2 the local one, pts the id.
    virtual void on_tcp_recv(unsigned id, axis::shared_buffer& data) = 0;
};

class tcp_service {
public:
    virtual void service_set_handle(tcp_handle* handle) = 0;
    // Ports of 0 are not opened; false when nothing listens.
    virtual bool service_start(int port1, int port2, int https_port1, int https_port2) = 0;
    virtual void service_stop() = 0;
    // Shares the buffer's bytes, no copy.
    virtual void tcp_send(unsigned id, axis::shared_buffer& data) = 0;
    // Copies the four ranges once and queues that one buffer on every id.
    virtual void tcp_send(const std::set<unsigned>& ids, const void* p1, size_t l1, const void* p2, size_t l2,
                          const void* p3, size_t l3, const void* p4, size_t l4, int droppable) = 0;
    // Queues that one buffer (its bytes shared, its flags in meta) on every id.
    virtual void tcp_send(const std::set<unsigned>& ids, const axis::shared_buffer& data) {
        for (unsigned id : ids) {
            axis::shared_buffer b = data;
            tcp_send(id, b);
        }
    }
    // Queues `first` and then `second` back to back on every id (nothing
    // else between them; both or neither), the bytes of each shared. The
    // ids are distinct; a list, as a live sender builds them every frame.
    virtual void tcp_send(const std::vector<unsigned>& ids, const axis::shared_buffer& first,
                          const axis::shared_buffer& second) {
        axis::shared_buffer both(first.data(), first.length());
        if (!both.append(second.data(), second.length())) return;
        both.meta[TCP_META_DROPPABLE] = second.meta[TCP_META_DROPPABLE];
        for (unsigned id : ids) {
            axis::shared_buffer b = both;
            tcp_send(id, b);
        }
    }
    virtual void tcp_send(unsigned id, const void* p1, size_t l1, const void* p2 = nullptr, size_t l2 = 0,
                          const void* p3 = nullptr, size_t l3 = 0, const void* p4 = nullptr, size_t l4 = 0) = 0;
    // As above, and the connection closes once the buffer is sent.
    virtual void tcp_send_close(unsigned id, const void* p1, size_t l1, const void* p2 = nullptr, size_t l2 = 0,
                                const void* p3 = nullptr, size_t l3 = 0, const void* p4 = nullptr,
                                size_t l4 = 0) = 0;
    // length -1: to the end of the file.
    virtual void tcp_send_file(unsigned id, const std::string& head, const std::string& path, long long offset,
                               long long length) = 0;
    virtual void tcp_send_file_close(unsigned id, const std::string& head, const std::string& path,
                                     long long offset, long long length) = 0;
    // As above, from a file the caller opened and checked, never opened again
    // by its name (`path` only names it in messages): a name that changes
    // meanwhile cannot change what is sent.
    virtual void tcp_send_open_file_close(unsigned id, const std::string& head, const std::string& path,
                                          std::shared_ptr<FILE> file, long long length) = 0;
    virtual void tcp_stop(unsigned id) = 0;
    virtual void tcp_stop_all() = 0;
    virtual void tcp_set_context(unsigned id, const tcp_connection_context& context) = 0;
    // Time limits in milliseconds, 0 for none, so that clients cannot hold a
    // slot without using it. The first limit applies to connections accepted
    // afterwards, from accept until the server sets another limit. An idle
    // limit counts from the last byte received or sent; a deadline from when
    // it is set, whatever the client sends meanwhile. Either replaces the
    // limits in force.
    // A service with a first limit faces the network: one peer address holds
    // at most k_share_per_address of its connections, whatever they do, so
    // no host can take every slot.
    virtual void service_set_first_limit(int ms) = 0;
    virtual void tcp_set_idle_limit(unsigned id, int ms) = 0;
    virtual void tcp_set_deadline(unsigned id, int ms) = 0;
    // The connection became a live viewer: its limits stay until the first
    // buffer of a send to a set or list of connections (a live stream's) is
    // queued on it; from then on it has none.
    virtual void tcp_set_viewer(unsigned id) = 0;
    // A request is being received: from now on, after `grace_ms`, at least
    // `rate` bytes a second must have arrived on average, or the connection
    // ends; rate 0 ends the rule. The other limits leave it as it is.
    virtual void tcp_set_pace(unsigned id, int grace_ms, int rate) = 0;
    // Appends one <conn> record per active and remembered closed connection.
    virtual void tcp_connections_to_xml(std::ostream& out) = 0;
    virtual ~tcp_service() = default;
};

class accept_service : public tcp_service, public notify_service {
public:
    accept_service() = default;
    ~accept_service() override;

    void service_set_handle(tcp_handle* handle) override;
    bool service_start(int port1, int port2, int https_port1, int https_port2) override;
    void service_stop() override;
    void tcp_send(unsigned id, axis::shared_buffer& data) override;
    void tcp_send(const std::set<unsigned>& ids, const void* p1, size_t l1, const void* p2, size_t l2,
                  const void* p3, size_t l3, const void* p4, size_t l4, int droppable) override;
    void tcp_send(const std::set<unsigned>& ids, const axis::shared_buffer& data) override;
    void tcp_send(const std::vector<unsigned>& ids, const axis::shared_buffer& first,
                  const axis::shared_buffer& second) override;
    void tcp_send(unsigned id, const void* p1, size_t l1, const void* p2 = nullptr, size_t l2 = 0,
                  const void* p3 = nullptr, size_t l3 = 0, const void* p4 = nullptr, size_t l4 = 0) override;
    void tcp_send_close(unsigned id, const void* p1, size_t l1, const void* p2 = nullptr, size_t l2 = 0,
                        const void* p3 = nullptr, size_t l3 = 0, const void* p4 = nullptr,
                        size_t l4 = 0) override;
    void tcp_send_file(unsigned id, const std::string& head, const std::string& path, long long offset,
                       long long length) override;
    void tcp_send_file_close(unsigned id, const std::string& head, const std::string& path, long long offset,
                             long long length) override;
    void tcp_send_open_file_close(unsigned id, const std::string& head, const std::string& path,
                                  std::shared_ptr<FILE> file, long long length) override;
    void tcp_stop(unsigned id) override;
    void tcp_stop_all() override;
    void tcp_set_context(unsigned id, const tcp_connection_context& context) override;
    void service_set_first_limit(int ms) override { first_limit_ms_ = ms; }
    void tcp_set_idle_limit(unsigned id, int ms) override;
    void tcp_set_deadline(unsigned id, int ms) override;
    void tcp_set_viewer(unsigned id) override;
    void tcp_set_pace(unsigned id, int grace_ms, int rate) override;
    void tcp_connections_to_xml(std::ostream& out) override;

    void notify_close_mt(unsigned id) override;
    void notify_recv_mt(unsigned id, axis::shared_buffer& data) override;
    bool recv_should_pause() override;

    // Received bytes queued for the user and not yet delivered.
    int64_t pending_recv_bytes() const { return pending_recv_bytes_; }
    size_t connection_count() { return conns_.size(); }

    // The process-wide id generator: even ids from 100, shared by all services.
    struct id_generator {
        unsigned next = 100;
        std::recursive_mutex lock;
    };
    static id_generator m_idg;
    static unsigned take_id();

    static constexpr size_t k_max_connections = 300;
    static constexpr int64_t k_pause_bytes = 262144;
    // Room for an NVR that pulls all 16 streams, each in up to four ways,
    // over one service (the reverse-proxy tunnel's clients all arrive from
    // the loopback address: one peer).
    static constexpr unsigned k_share_per_address = 64;

private:
    struct closed_tcp_connection {
        tcp_connection_snapshot snapshot;
        int64_t close_time = 0;
    };

    // One line of a kind of refusal at most every k_refusal_log_ms, with the
    // refusals not logged since the last one.
    struct refusal_log {
        uint64_t next_ms = 0;
        unsigned unlogged = 0;
    };
    // The connection has ended: its peer's share has room again.
    void end_share_locked(buffer_tcp& c);
    // Drops a handle of the caller's. A connection that ended meanwhile may
    // be left with this last handle: it joins the release list, so that its
    // object is destroyed on the dispatch thread, never on the caller's (the
    // stream pump's, say).
    void let_go(shared_buffer_tcp& c);
    template <typename F>
    void with_connection(unsigned id, F f);

    bool open_listener(int index, int port);
    void accept_thread_loop(int index);
    void mt2st_thread_loop();
    void waker_thread_loop();
    void queue_notification(int kind, unsigned id, const axis::shared_buffer* data);
    bool dispatch_one();
    void send_buffer(unsigned id, axis::shared_buffer& data);
    // Queues on every id with `queue` (one connection's enqueue_no_wake) and
    // leaves the kicks owed to the waker.
    template <typename Ids, typename Queue>
    void fan_out(const Ids& ids, Queue queue);
    static axis::shared_buffer join_ranges(const void* p1, size_t l1, const void* p2, size_t l2, const void* p3,
                                           size_t l3, const void* p4, size_t l4);

    simple_tcp listeners_[4];
    int ports_[4] = {0, 0, 0, 0};
    axis::sync_unordered_map<unsigned, shared_buffer_tcp> conns_;
    // Under conns_.lock: connections by peer address (with a first limit).
    std::unordered_map<std::string, unsigned> shares_;
    refusal_log full_log_, share_log_; // the accept threads', under conns_.lock
    std::deque<closed_tcp_connection> history_;
    std::mutex history_lock_;
    std::list<shared_buffer_tcp> release_;
    std::mutex release_lock_;
    std::atomic<bool> running_{false};
    std::atomic<int> first_limit_ms_{0};
    bool https_held_ = false;
    boost::thread threads_[5];  // accept 0..3, dispatch
    tcp_handle* user_ = nullptr;
    std::deque<axis::shared_buffer> events_;
    std::mutex events_lock_;
    std::condition_variable events_cv_;
    std::atomic<int64_t> pending_recv_bytes_{0};
    std::atomic<int> live_conns_{0};  // connection threads that may still call back
    // Kicks owed by multi-connection sends (buffer_tcp::kick). A thread of
    // their own gives them, so handing a packet to many viewers costs the
    // sender one queue push per viewer, and viewers that keep up get it
    // written without a wake-up of their own threads.
    struct tcp_kick_owed {
        shared_buffer_tcp conn;
        int what;
    };
    std::vector<tcp_kick_owed> wakes_;
    std::mutex wakes_lock_;
    std::condition_variable wakes_cv_;
    bool waker_on_ = false;  // guarded by wakes_lock_
    boost::thread waker_;
};

// What the web, RTSP and RTMP servers allow a client: its first request (or
// handshake) within 10 s of the accept, and at most 60 s of silence between
// requests while it is no live viewer. A request that is still arriving
// after 20 s must keep coming at 500 bytes a second on average.
constexpr int k_tcp_first_request_ms = 10000;
constexpr int k_tcp_idle_request_ms = 60000;
constexpr int k_tcp_request_grace_ms = 20000;
constexpr int k_tcp_request_min_rate = 500;

// A server freed `bytes` of a connection's buffers. The allocator keeps freed
// memory for the process; once a MiB is owed, a dispatch thread gives it back
// to the system, at most once a second.
void tcp_memory_freed(size_t bytes);

tcp_service* new_tcp_service();
void del_tcp_service(tcp_service* service);
