#pragma once
// One accepted connection of a TCP service: owns its socket (plain or TLS),
// runs its own thread that receives, sends the queue and streams files, and
// reports to its service, never to the server's user directly.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

struct iovec;

#include <boost/thread/thread.hpp>

#include "shared_buffer.h"
#include "simple_tcp.h"

// How a connection reports to its service (the service's second base).
class notify_service {
public:
    virtual void notify_close_mt(unsigned id) = 0;
    virtual void notify_recv_mt(unsigned id, axis::shared_buffer& data) = 0;
    virtual bool recv_should_pause() = 0;

protected:
    ~notify_service() = default;
};

// What a server records on a connection for the connection list.
struct tcp_connection_context {
    std::string protocol;
    std::string request;
    std::string uri;
    int stream_id = -1;
    int group = -1;
    int stream = -1;
};

struct tcp_connection_snapshot {
    unsigned id = 0;
    std::string peer_ip;
    int peer_port = 0;
    std::string self_ip;
    int self_port = 0;
    std::string protocol;
    std::string request;
    std::string uri;
    int stream_id = -1;
    int group = -1;
    int stream = -1;
    int64_t connected_seconds = 0;
    int64_t sent_packets = 0;
    int64_t sent_bytes = 0;
    int64_t dropped_packets = 0;
    int64_t dropped_bytes = 0;
    unsigned queue_packets = 0;
    unsigned queue_bytes = 0;
    int last_drop_reason = 0;
};

struct file_send_job {
    std::string path;
    std::shared_ptr<FILE> file; // already open: sent from here, `path` only names it
    axis::shared_buffer head;  // sent before the file, may be empty
    int close = 0;             // close the connection when done
    int64_t offset = 0;
    int64_t length = -1;       // -1: to the end of the file
};

// Flags carried by a queued buffer.
enum { TCP_META_CLOSE_AFTER_SEND = 4, TCP_META_DROPPABLE = 7 };
// What a caller of enqueue_no_wake owes the connection (kick()).
enum { TCP_KICK_NONE = 0, TCP_KICK_WAKE = 1, TCP_KICK_FLUSH = 2 };
// Droppable buffers are refused while more than this many bytes wait.
constexpr int64_t k_tcp_droppable_bytes = 3145728;

class buffer_tcp {
public:
    buffer_tcp();
    ~buffer_tcp();
    buffer_tcp(const buffer_tcp&) = delete;
    buffer_tcp& operator=(const buffer_tcp&) = delete;

    // Set by the accept thread before start().
    simple_tcp socket;
    unsigned id = 0;
    notify_service* owner = nullptr;
    // The service's own, under its connection map's lock: the peer address
    // whose share this connection counts against (empty: none).
    std::string share_peer;

    // Hands the accepted descriptor over (other threads may already call stop()).
    void attach(int fd, bool https);
    // Records the connect time, sets running and starts the thread.
    bool start();
    // Asks the thread to end: clears running and shuts the socket down.
    void stop();
    bool is_running() const { return running_; }

    // The service's tcp_send: queue limits and drops, never blocks.
    void enqueue(const axis::shared_buffer& data);
    // As enqueue, but leaves the rest to the caller: what it owes the
    // connection, TCP_KICK_NONE when nothing, to pass to one kick().
    // With `then`, that buffer follows `data` at once: both fit within the
    // limits and are queued together, or both are dropped. `live`: the
    // bytes are a live stream's (set_viewer).
    int enqueue_no_wake(const axis::shared_buffer& data, const axis::shared_buffer* then = nullptr, bool live = false);
    // TCP_KICK_WAKE wakes the sleeping thread. TCP_KICK_FLUSH writes the
    // queue without waiting when no one else writes the plain socket, and
    // leaves only what the socket did not take to the thread.
    void kick(int what);
    void wake();
    bool send_file(const std::string& head, const std::string& path, long long offset, long long length, int close,
                   std::shared_ptr<FILE> file = nullptr);
    void set_context(const tcp_connection_context& ctx);
    void get_snapshot(tcp_connection_snapshot& out);
    // Time limits, in milliseconds, 0 for none. The first limit runs from
    // accept until the server sets another (a client that never completes
    // its first request or handshake); an idle limit counts from the last
    // byte received or sent; a deadline from when it is set, whatever the
    // client sends meanwhile. An idle limit or a deadline replaces the
    // limits in force and any wait for live bytes.
    void set_first_limit(int ms);
    void set_idle_limit(int ms);
    void set_deadline(int ms);
    // A live viewer: the limits in force stay until the first live buffer
    // is queued (enqueue_no_wake with `live`); from then it has none.
    void set_viewer();
    // A request is being received: from now on, once `grace_ms` have
    // passed, at least `rate` bytes a second must have arrived on average;
    // rate 0 ends the rule. The other limits leave it as it is.
    void set_pace(int grace_ms, int rate);

private:
    void thread_loop();
    bool setup();
    bool read_once(bool& got);
    bool send_queue();
    // Queued bytes the thread may write now (none while a kick writes).
    bool thread_has_queue();
    // Under the queue lock: the iovecs of the first queued buffers, and the
    // bookkeeping once r bytes of them were written.
    static constexpr int k_send_batch = 64;
    int fill_iov(struct iovec* iov);
    void sent_from_iov(struct iovec* iov, int n, int& done, uint64_t r);
    int do_send_file();
    void finish(bool graceful);
    // Writes the wake descriptor only when the thread sleeps and nobody woke it yet.
    void wake_if_sleeping();
    bool jobs_pending();
    // A time limit has passed: logged, the connection must end.
    bool out_of_time();
    // The first live buffer of a viewer is queued: no limits from now on.
    void lift_limits();
    // Waits up to ms for the socket (when want_read) or a wake-up; a
    // timeout of 0 only polls. True when the socket has input.
    bool wait(bool want_read, int ms);

    axis::sync_list<axis::shared_buffer> queue_;
    // Guarded by queue_.lock. Who writes the socket: the thread, or a kick()
    // while direct_ok_ (plain socket set up, not yet closing), nobody else
    // writes and no file job is open. The writer of the moment owns the
    // head of the queue and writes it without the lock, so queueing never
    // waits for a system call; bytes go out in the order they were queued.
    enum { WRITER_NONE, WRITER_THREAD, WRITER_KICK };
    bool direct_ok_ = false;
    int writer_ = WRITER_NONE;
    bool flush_owed_ = false;
    int file_jobs_open_ = 0;
    uint64_t head_sent_ = 0;  // bytes of the first queued buffer already written
    std::deque<file_send_job> jobs_;
    std::recursive_mutex jobs_lock_;
    std::atomic<int64_t> queued_bytes_{0};
    boost::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    // Set while the thread sleeps in a wait with a timeout; the first enqueuer
    // that clears it writes the wake descriptor, so a sleep costs one wake-up
    // however many buffers arrive meanwhile.
    std::atomic<bool> sleeping_{false};
    int wake_fd_ = -1;
    std::mutex sock_lock_;  // stop() never shuts down a descriptor number being reused
    std::atomic<int> close_after_send_seen_{0};
    // The limits: written under limits_lock_, read by the thread without it.
    std::mutex limits_lock_;
    std::atomic<uint64_t> first_deadline_ms_{0};  // monotonic, 0: none
    std::atomic<int> idle_limit_ms_{0};
    std::atomic<uint64_t> last_active_ms_{0};
    std::atomic<uint64_t> deadline_ms_{0}; // monotonic, 0: none
    std::atomic<int> deadline_length_ms_{0};
    std::atomic<bool> until_live_{false};
    std::atomic<int> pace_rate_{0}; // bytes a second, 0: no pace
    std::atomic<int> pace_grace_ms_{0};
    std::atomic<uint64_t> pace_start_ms_{0};
    std::atomic<uint64_t> paced_bytes_{0}; // received since pace_start_ms_

    std::recursive_mutex info_lock_;
    std::string peer_ip_;
    int peer_port_ = 0;
    std::string self_ip_;
    int self_port_ = 0;
    int64_t connect_time_ = 0;
    tcp_connection_context ctx_;

    std::atomic<int64_t> sent_packets_{0};
    std::atomic<int64_t> sent_bytes_{0};
    std::atomic<int64_t> dropped_packets_{0};
    std::atomic<int64_t> dropped_bytes_{0};
    std::atomic<int> last_drop_reason_{0};
};

using shared_buffer_tcp = std::shared_ptr<buffer_tcp>;
shared_buffer_tcp new_shared_buffer_tcp();

// One "<conn>" record of the connection list.
void tcp_connection_to_xml(std::ostream& out, const tcp_connection_snapshot& s, const char* state,
                           int64_t closed_seconds_ago);
