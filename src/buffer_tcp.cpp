#include "buffer_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <ctime>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "config.h"
#include "current_dir.h"
#include "https_tls.h"
#include "log.h"
#include "tcp_service.h"
#include "thread_registry.h"
#include "xml_writer.h"

namespace {

constexpr int k_recv_size = 16384;
constexpr int k_file_chunk = 65536;
// The ending drain of a closing connection: bounded so a peer that keeps
// sending cannot hold the thread.
constexpr int k_drain_ms = 1000;
constexpr int k_drain_bytes = 65536;
constexpr size_t k_thread_stack = 256 * 1024;
// Writes one kick makes at most before it leaves the rest to the thread, so
// one connection cannot hold the waker.
constexpr int k_kick_rounds = 4;
// Bytes one write offers at most. Buffers leave the queue only once the
// write returns, so what a single write carries counts as queued while the
// viewer may already be reading it: kept small, a viewer that keeps up is
// never counted behind, even when the writer is held up after its write.
constexpr size_t k_send_bytes = 256 * 1024;

void address_text(const sockaddr_storage& ss, std::string& ip, int& port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        port = ntohs(a->sin6_port);
    } else if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
        port = ntohs(a->sin_port);
    } else {
        port = 0;
    }
    ip = buf;
}

void count_sent(std::atomic<int64_t>& packets, std::atomic<int64_t>& bytes, uint64_t n) {
    ++g_sys.net_packet_sent;
    ++packets;
    bytes += static_cast<int64_t>(n);
}

size_t pending_bytes(const struct iovec* iov, int n) {
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += iov[i].iov_len;
    return total;
}

} // namespace

shared_buffer_tcp new_shared_buffer_tcp() {
    return std::make_shared<buffer_tcp>();
}

buffer_tcp::buffer_tcp() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

buffer_tcp::~buffer_tcp() {
    stop();
    bool ended = true;
    if (thread_.joinable()) {
        if (thread_.get_id() == boost::this_thread::get_id()) {
            thread_.detach();  // a last handle dropped on the connection's own thread
        } else if (!thread_.timed_join(boost::posix_time::seconds(1))) {
            LOGE("buffer_tcp thread is running, detaching");
            thread_.detach();
            ended = false;
        }
    }
    // A thread that never started leaves its socket to us; a detached one keeps it.
    if (ended && socket.is_open()) {
        std::lock_guard<std::mutex> g(sock_lock_);
        socket.clear();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
}

void buffer_tcp::attach(int fd, bool https) {
    std::lock_guard<std::mutex> g(sock_lock_);
    socket.sock = fd;
    socket.https = https;
}

bool buffer_tcp::start() {
    {
        std::lock_guard<std::recursive_mutex> g(info_lock_);
        connect_time_ = static_cast<int64_t>(time(nullptr));
    }
    // A stop may come between the accept notification and this start: it
    // must not be undone, the thread then only closes the connection.
    running_ = true;
    if (stop_requested_) running_ = false;
    try {
        boost::thread::attributes attrs;
        attrs.set_stack_size(k_thread_stack);
        thread_ = boost::thread(attrs, [this] { thread_loop(); });
    } catch (const std::exception& e) {
        LOGE("tcp thread start failed: %s", e.what());
        running_ = false;
        return false;
    }
    return true;
}

void buffer_tcp::stop() {
    stop_requested_ = true;
    running_ = false;
    {
        std::lock_guard<std::mutex> g(sock_lock_);
        if (socket.is_open()) ::shutdown(socket.sock, SHUT_RDWR);
    }
    wake();
}

void buffer_tcp::wake() {
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t r = write(wake_fd_, &one, sizeof(one));
        (void)r;
    }
}

void buffer_tcp::wake_if_sleeping() {
    // The plain load keeps the cache line shared while the thread is busy.
    if (sleeping_.load() && sleeping_.exchange(false)) wake();
}

void buffer_tcp::enqueue(const axis::shared_buffer& data) {
    kick(enqueue_no_wake(data));
}

void buffer_tcp::kick(int what) {
    if (what == TCP_KICK_WAKE) {
        wake();
        return;
    }
    if (what != TCP_KICK_FLUSH) return;
    bool left = false;
    {
        std::unique_lock<std::recursive_mutex> g(queue_.lock);
        flush_owed_ = false;
        if (queue_.items.empty() || writer_ != WRITER_NONE) return;  // written, or another writer is at it
        if (direct_ok_ && file_jobs_open_ == 0) {
            // Never waits: a viewer that keeps up costs one system call here
            // instead of a wake-up, a poll and a send on its own thread.
            // What is queued during the write goes out in a further round.
            writer_ = WRITER_KICK;
            for (int round = 0; round < k_kick_rounds && !queue_.items.empty(); ++round) {
                struct iovec iov[k_send_batch];
                int n = fill_iov(iov);
                const size_t want = pending_bytes(iov, n);
                ssize_t w = 0;
                if (want > 0) {
                    msghdr m{};
                    m.msg_iov = iov;
                    m.msg_iovlen = static_cast<size_t>(n);
                    g.unlock();
                    w = ::sendmsg(socket.sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
                    g.lock();
                }
                if (w < 0) break;  // full or failed: the thread's own send meets it
                int done = 0;
                sent_from_iov(iov, n, done, static_cast<uint64_t>(w));
                if (static_cast<size_t>(w) < want) break;
            }
            writer_ = WRITER_NONE;
        }
        left = !queue_.items.empty();
    }
    // The rest is the thread's to write.
    if (left) wake_if_sleeping();
}

int buffer_tcp::enqueue_no_wake(const axis::shared_buffer& data, const axis::shared_buffer* then, bool live) {
    // Any thread queues here while "/set_adv" may change the setting.
    uint64_t threshold = __atomic_load_n(&g_sys.net_packet_drop_threshold, __ATOMIC_SEQ_CST);
    const axis::shared_buffer& last = then ? *then : data;
    const uint64_t added = then ? 2 : 1;
    const uint64_t bytes = data.length() + (then ? then->length() : 0);
    int reason = 0;
    {
        std::lock_guard<std::recursive_mutex> g(queue_.lock);
        if (queue_.count + added - 1 > threshold)
            reason = 1;
        else if (last.meta[TCP_META_DROPPABLE] != 0 && queued_bytes_ > k_tcp_droppable_bytes)
            reason = 2;
        if (reason == 0) {
            queue_.items.push_back(data);
            if (then) queue_.items.push_back(*then);
            queue_.count += added;
            queued_bytes_ += static_cast<int64_t>(bytes);
            if (live && until_live_.load(std::memory_order_relaxed)) lift_limits();
            // The caller may write it out itself; one flush owed covers
            // every buffer queued until it runs.
            if (writer_ == WRITER_KICK && last.meta[TCP_META_CLOSE_AFTER_SEND] == 0)
                return TCP_KICK_NONE;  // the writing kick takes it in its next round, or wakes the thread
            if (direct_ok_ && writer_ == WRITER_NONE && file_jobs_open_ == 0 &&
                last.meta[TCP_META_CLOSE_AFTER_SEND] == 0) {
                if (flush_owed_) return TCP_KICK_NONE;
                flush_owed_ = true;
                return TCP_KICK_FLUSH;
            }
        }
    }
    if (reason != 0) {
        g_sys.net_packet_dropped += added;
        dropped_packets_ += static_cast<int64_t>(added);
        dropped_bytes_ += static_cast<int64_t>(bytes);
        last_drop_reason_ = reason;
        return TCP_KICK_NONE;
    }
    return sleeping_.load() && sleeping_.exchange(false) ? TCP_KICK_WAKE : TCP_KICK_NONE;
}

bool buffer_tcp::send_file(const std::string& head, const std::string& path, long long offset, long long length,
                           int close, std::shared_ptr<FILE> file) {
    file_send_job job;
    job.path = path;
    job.file = std::move(file);
    job.head.assign(head.data(), head.size());
    job.close = close;
    job.offset = offset;
    job.length = length;
    {
        // Buffers queued from now on wait for the job: no direct write may
        // slip into the file's bytes.
        std::lock_guard<std::recursive_mutex> q(queue_.lock);
        ++file_jobs_open_;
    }
    {
        std::lock_guard<std::recursive_mutex> g(jobs_lock_);
        jobs_.push_back(std::move(job));
    }
    wake_if_sleeping();
    return true;
}

void buffer_tcp::set_context(const tcp_connection_context& c) {
    std::lock_guard<std::recursive_mutex> g(info_lock_);
    if (!c.protocol.empty()) ctx_.protocol = c.protocol;
    if (!c.request.empty()) {
        ctx_.request = c.request;
        ctx_.uri = c.uri;
        ctx_.stream_id = c.stream_id;
        ctx_.group = c.group;
        ctx_.stream = c.stream;
    } else if (!c.uri.empty()) {
        ctx_.uri = c.uri;
    }
}

void buffer_tcp::get_snapshot(tcp_connection_snapshot& out) {
    {
        std::lock_guard<std::recursive_mutex> g(info_lock_);
        out.id = id;
        out.peer_ip = peer_ip_;
        out.peer_port = peer_port_;
        out.self_ip = self_ip_;
        out.self_port = self_port_;
        out.protocol = ctx_.protocol;
        out.request = ctx_.request;
        out.uri = ctx_.uri;
        out.stream_id = ctx_.stream_id;
        out.group = ctx_.group;
        out.stream = ctx_.stream;
        int64_t now = static_cast<int64_t>(time(nullptr));
        out.connected_seconds = (connect_time_ < 1 || connect_time_ > now) ? 0 : now - connect_time_;
    }
    out.sent_packets = sent_packets_;
    out.sent_bytes = sent_bytes_;
    out.dropped_packets = dropped_packets_;
    out.dropped_bytes = dropped_bytes_;
    out.queue_packets = static_cast<unsigned>(queue_.size());
    int64_t q = queued_bytes_;
    out.queue_bytes = q < 0 ? 0u : static_cast<unsigned>(q > 0xffffffffLL ? 0xffffffffLL : q);
    out.last_drop_reason = last_drop_reason_;
}

void buffer_tcp::set_first_limit(int ms) {
    std::lock_guard<std::mutex> g(limits_lock_);
    first_deadline_ms_ = ms > 0 ? monotonic_millisecond() + static_cast<uint64_t>(ms) : 0;
}

void buffer_tcp::set_idle_limit(int ms) {
    std::lock_guard<std::mutex> g(limits_lock_);
    last_active_ms_ = monotonic_millisecond();
    idle_limit_ms_ = ms > 0 ? ms : 0;
    first_deadline_ms_ = 0;
    deadline_ms_ = 0;
    until_live_ = false;
}

void buffer_tcp::set_deadline(int ms) {
    std::lock_guard<std::mutex> g(limits_lock_);
    deadline_ms_ = ms > 0 ? monotonic_millisecond() + static_cast<uint64_t>(ms) : 0;
    deadline_length_ms_ = ms;
    idle_limit_ms_ = 0;
    first_deadline_ms_ = 0;
    until_live_ = false;
}

void buffer_tcp::set_viewer() {
    std::lock_guard<std::mutex> g(limits_lock_);
    until_live_ = true;
}

void buffer_tcp::lift_limits() {
    std::lock_guard<std::mutex> g(limits_lock_);
    // A server that set a limit since the viewer began has the last word.
    if (!until_live_) return;
    until_live_ = false;
    first_deadline_ms_ = 0;
    idle_limit_ms_ = 0;
    deadline_ms_ = 0;
}

void buffer_tcp::set_pace(int grace_ms, int rate) {
    std::lock_guard<std::mutex> g(limits_lock_);
    pace_start_ms_ = monotonic_millisecond();
    pace_grace_ms_ = grace_ms > 0 ? grace_ms : 0;
    paced_bytes_ = 0;
    pace_rate_ = rate > 0 ? rate : 0;
}

bool buffer_tcp::out_of_time() {
    uint64_t first = first_deadline_ms_;
    int idle = idle_limit_ms_;
    uint64_t deadline = deadline_ms_;
    int rate = pace_rate_;
    if (first == 0 && idle == 0 && deadline == 0 && rate == 0) return false;
    uint64_t now = monotonic_millisecond();
    if (first != 0 && now >= first) {
        LOGW("tcp %u: no request in time, closing", id);
        return true;
    }
    if (idle > 0 && now - last_active_ms_ >= static_cast<uint64_t>(idle)) {
        LOGW("tcp %u: idle for %d ms, closing", id, idle);
        return true;
    }
    if (deadline != 0 && now >= deadline) {
        LOGW("tcp %u: no progress in %d ms, closing", id, static_cast<int>(deadline_length_ms_));
        return true;
    }
    const uint64_t paced_from = pace_start_ms_ + static_cast<uint64_t>(pace_grace_ms_);
    if (rate > 0 && now > paced_from && paced_bytes_ < (now - paced_from) * static_cast<uint64_t>(rate) / 1000) {
        LOGW("tcp %u: request arrives at under %d bytes a second, closing", id, rate);
        return true;
    }
    return false;
}

bool buffer_tcp::jobs_pending() {
    std::lock_guard<std::recursive_mutex> g(jobs_lock_);
    return !jobs_.empty();
}

bool buffer_tcp::wait(bool want_read, int ms) {
    if (ms > 0) {
        // Announce the sleep before looking for work: an enqueuer either sees
        // the flag and wakes us, or queued before the look below.
        sleeping_.store(true);
        if (!running_ || thread_has_queue() || jobs_pending()) {
            sleeping_.store(false);
            ms = 0;
        }
    }
    if (ms == 0 && !want_read) return false;
    struct pollfd p[2];
    int n = 0;
    if (want_read) p[n++] = {socket.sock, POLLIN, 0};
    int w = -1;
    if (ms > 0) {
        w = n;
        p[n++] = {wake_fd_, POLLIN, 0};
    }
    int r = ::poll(p, static_cast<nfds_t>(n), ms);
    if (w >= 0) {
        sleeping_.store(false);
        if (p[w].revents & POLLIN) {
            uint64_t v;
            while (read(wake_fd_, &v, sizeof(v)) > 0) {
            }
        }
    }
    return want_read && r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool buffer_tcp::setup() {
    sockaddr_storage peer{}, self{};
    socklen_t plen = sizeof(peer), slen = sizeof(self);
    std::string pip, sip;
    int pport = 0, sport = 0;
    if (getpeername(socket.sock, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) address_text(peer, pip, pport);
    if (getsockname(socket.sock, reinterpret_cast<sockaddr*>(&self), &slen) == 0) address_text(self, sip, sport);
    {
        std::lock_guard<std::recursive_mutex> g(info_lock_);
        peer_ip_ = pip;
        peer_port_ = pport;
        self_ip_ = sip;
        self_port_ = sport;
    }
    LOGI("tcp: self:%s,%d  peer:%s,%d", sip.c_str(), sport, pip.c_str(), pport);

    int one = 1, idle = 60, intvl = 5, cnt = 2;
    setsockopt(socket.sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(socket.sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(socket.sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    setsockopt(socket.sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
    struct timeval tv = {5, 0};
    setsockopt(socket.sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(socket.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct linger lg = {1, 15};
    setsockopt(socket.sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));

    if (!socket.https) return true;
    bool ok = false;
    tls_ctx* ctx = https_get_tls_ctx();
    if (ctx == nullptr) {
        LOGE("https TLS context is invalid");
    } else {
        tls_conn* conn = tls_conn_new(ctx, socket.sock, true);
        if (conn == nullptr) {
            LOGE("https tls_conn_new failed!");
            tls_clear_error();
        } else {
            // Non-blocking while shaking hands, so the 5 s limit holds even
            // against a peer that trickles bytes.
            int flags = fcntl(socket.sock, F_GETFL, 0);
            fcntl(socket.sock, F_SETFL, flags | O_NONBLOCK);
            uint64_t deadline = monotonic_millisecond() + 5000;
            tls_result r;
            for (;;) {
                r = tls_handshake(conn);
                if (r == TLS_OK || !running_) break;
                if ((r != TLS_WANT_READ && r != TLS_WANT_WRITE) || monotonic_millisecond() >= deadline) break;
                socket.wait_tls_io(r, 1);
            }
            fcntl(socket.sock, F_SETFL, flags);
            if (r == TLS_OK) {
                socket.tls = conn;
                const char* name = tls_cipher(conn);
                LOGI("SSL connection using %s", name ? name : "unknown");
                ok = true;
            } else {
                simple_tcp::log_tls_failure(conn, "tls_handshake", r);
                tls_free(conn);
            }
        }
    }
    if (!ok) LOGE("SSL setup failed for connection from %s:%d", pip.c_str(), pport);
    return ok;
}

bool buffer_tcp::read_once(bool& got) {
    got = false;
    // Decrypted bytes already held by TLS are read at once. The wait ends
    // early when input or work arrives, so an idle connection thread wakes
    // about once a second and never to poll.
    if ((socket.tls == nullptr || tls_pending(socket.tls) <= 0) && !wait(true, 1000))
        return true;
    // A plain socket is read at the size waiting: a 16 KB block per read,
    // alive until the dispatch thread has handled it, would spread touched
    // pages over this thread's malloc arena.
    int want = k_recv_size;
    int waiting = 0;
    if (socket.tls == nullptr && ioctl(socket.sock, FIONREAD, &waiting) == 0 && waiting > 0 && waiting < want)
        want = waiting;
    axis::shared_buffer buf;
    if (!buf.resize(static_cast<uint64_t>(want))) return true;
    int n = socket.recv(buf.data(), want);
    if (n <= 0) return false;
    buf.resize(static_cast<uint64_t>(n));
    last_active_ms_ = monotonic_millisecond();
    paced_bytes_ += static_cast<uint64_t>(n);
    {
        std::lock_guard<std::recursive_mutex> g(info_lock_);
        buf.text1 = peer_ip_;
        buf.text2 = self_ip_;
    }
    owner->notify_recv_mt(id, buf);
    got = true;
    return true;
}

int buffer_tcp::fill_iov(struct iovec* iov) {
    int n = 0;
    size_t bytes = 0;
    for (auto it = queue_.items.begin(); it != queue_.items.end() && n < k_send_batch; ++it, ++n) {
        iov[n] = {it->data(), static_cast<size_t>(it->length())};
        if (n == 0) {
            iov[0].iov_base = static_cast<uint8_t*>(iov[0].iov_base) + head_sent_;
            iov[0].iov_len -= head_sent_;
        } else if (bytes + iov[n].iov_len > k_send_bytes) {
            break;
        }
        bytes += iov[n].iov_len;
    }
    return n;
}

void buffer_tcp::sent_from_iov(struct iovec* iov, int n, int& done, uint64_t r) {
    if (r > 0) last_active_ms_ = monotonic_millisecond();
    // Complete buffers leave the queue and count as sent.
    while (done < n && r >= iov[done].iov_len) {
        r -= iov[done].iov_len;
        axis::shared_buffer& b = queue_.items.front();
        const uint64_t len = b.length();
        queued_bytes_ -= static_cast<int64_t>(len);
        head_sent_ = 0;
        count_sent(sent_packets_, sent_bytes_, len);
        if (b.meta[TCP_META_CLOSE_AFTER_SEND] != 0) close_after_send_seen_ = 1;
        queue_.items.pop_front();
        --queue_.count;
        ++done;
    }
    if (r > 0) {
        iov[done].iov_base = static_cast<uint8_t*>(iov[done].iov_base) + r;
        iov[done].iov_len -= r;
        head_sent_ += r;
    }
}

bool buffer_tcp::thread_has_queue() {
    std::lock_guard<std::recursive_mutex> g(queue_.lock);
    return !queue_.items.empty() && writer_ != WRITER_KICK;
}

bool buffer_tcp::send_queue() {
    struct iovec iov[k_send_batch];
    for (;;) {
        int n;
        {
            std::lock_guard<std::recursive_mutex> g(queue_.lock);
            if (queue_.items.empty() || writer_ == WRITER_KICK) {
                // A kick that leaves bytes behind wakes us for them.
                if (writer_ == WRITER_THREAD) writer_ = WRITER_NONE;
                return true;
            }
            // The buffers stay queued (and their bytes alive) until written;
            // only the writer of the moment removes them.
            writer_ = WRITER_THREAD;
            n = fill_iov(iov);
        }
        int done = 0;
        while (done < n) {
            uint64_t r;
            if (socket.tls != nullptr) {
                // TLS records are written one buffer at a time.
                if (iov[done].iov_len > 0x7fffffffu ||
                    !socket.send(iov[done].iov_base, static_cast<int>(iov[done].iov_len)))
                    return false;
                r = iov[done].iov_len;
            } else if (pending_bytes(iov + done, n - done) == 0) {
                r = 0;  // empty buffers only
            } else {
                msghdr m{};
                m.msg_iov = iov + done;
                m.msg_iovlen = static_cast<size_t>(n - done);
                // The socket takes what fits now, and those buffers leave the
                // queue at once: a viewer that keeps up is never counted
                // behind by a batch still inside one long send. A socket with
                // no room for as long as a blocking send would wait (5 s)
                // ends the connection as that send would.
                ssize_t w = ::sendmsg(socket.sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    pollfd p{socket.sock, POLLOUT, 0};
                    const int ready = ::poll(&p, 1, 5000);
                    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
                    continue;
                }
                if (w <= 0) return false;
                r = static_cast<uint64_t>(w);
            }
            std::lock_guard<std::recursive_mutex> g(queue_.lock);
            sent_from_iov(iov, n, done, r);
        }
    }
}

int buffer_tcp::do_send_file() {
    file_send_job job;
    {
        std::lock_guard<std::recursive_mutex> g(jobs_lock_);
        if (jobs_.empty()) return 0;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    struct job_closer {
        buffer_tcp& c;
        ~job_closer() {
            std::lock_guard<std::recursive_mutex> g(c.queue_.lock);
            --c.file_jobs_open_;
        }
    } closer{*this};
    if (job.head.length() > 0) {
        if (!socket.send(job.head.data(), static_cast<int>(job.head.length()))) return -1;
        count_sent(sent_packets_, sent_bytes_, job.head.length());
    }
    if (!job.file) {
        if (FILE* opened = fopen(job.path.c_str(), "rbe")) job.file.reset(opened, fclose);
    }
    FILE* f = job.file.get();
    if (f == nullptr) {
        LOGE("open file(%s) fail", job.path.c_str());
        return -1;
    }
    if (job.offset > 0 && fseeko(f, static_cast<off_t>(job.offset), SEEK_SET) != 0) {
        LOGE("seek file(%s) fail", job.path.c_str());
        return -1;
    }
    std::unique_ptr<char[]> chunk(new char[k_file_chunk]);
    int64_t remaining = job.length;
    while (running_ && remaining != 0) {
        size_t want = remaining < 0 || remaining > k_file_chunk ? k_file_chunk : static_cast<size_t>(remaining);
        size_t got = fread(chunk.get(), 1, want, f);
        if (got == 0) break;
        if (!socket.send(chunk.get(), static_cast<int>(got))) return -1;
        count_sent(sent_packets_, sent_bytes_, got);
        last_active_ms_ = monotonic_millisecond();
        if (remaining > 0) remaining -= static_cast<int64_t>(got);
        if (got < want) break;
    }
    if (ferror(f) != 0) {
        LOGE("read file(%s) fail", job.path.c_str());
        return -1;
    }
    return job.close ? 1 : 0;
}

void buffer_tcp::finish(bool graceful) {
    const int64_t held = queued_bytes_;
    for (;;) {
        // No caller writes from now on: the descriptor is about to close.
        // A kick already writing still uses it and the queued bytes; its
        // write never blocks, so this wait is short.
        std::unique_lock<std::recursive_mutex> g(queue_.lock);
        direct_ok_ = false;
        if (writer_ != WRITER_KICK) {
            queue_.items.clear();
            queue_.count = 0;
            head_sent_ = 0;
            break;
        }
        g.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    queued_bytes_ = 0;
    // A viewer that stopped reading leaves its queue's memory to the allocator.
    if (held >= (1 << 20)) tcp_memory_freed(static_cast<size_t>(held));
    if (socket.tls != nullptr) {
        tls_result r = tls_shutdown(socket.tls);
        if (r == TLS_WANT_READ || r == TLS_WANT_WRITE) tls_shutdown(socket.tls);
    }
    if (socket.is_open()) {
        ::shutdown(socket.sock, SHUT_WR);
        uint64_t deadline = monotonic_millisecond() + k_drain_ms;
        int drained = 0;
        char scrap[512];
        while (drained < k_drain_bytes) {
            uint64_t now = monotonic_millisecond();
            if (now >= deadline) break;
            struct pollfd p = {socket.sock, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
            ssize_t n = ::recv(socket.sock, scrap, sizeof(scrap), MSG_DONTWAIT);
            if (n <= 0) break;
            drained += static_cast<int>(n);
        }
        tls_free(socket.tls);
        socket.tls = nullptr;
        tls_clear_error();
        if (!graceful) {
            // Stopped or failed: a peer that reads nothing must not hold this
            // thread in close() for the linger time; the kernel still ends the
            // connection in the background.
            struct linger off = {0, 0};
            setsockopt(socket.sock, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        }
        std::lock_guard<std::mutex> g(sock_lock_);
        int fd = socket.sock;
        ::close(fd);
        LOGI("closesocket %d", fd);
        socket.sock = -1;
    }
    socket.ipv6 = false;
}

void buffer_tcp::thread_loop() {
    signal(SIGPIPE, SIG_IGN);
    bool ok = setup();
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> g(info_lock_);
        name = "tcp_" + peer_ip_;
    }
    thread_register(name, true);
    if (!ok) running_ = false;
    if (ok && socket.tls == nullptr) {
        // TLS writes stay on this thread; plain ones may be made by senders.
        std::lock_guard<std::recursive_mutex> g(queue_.lock);
        direct_ok_ = true;
    }
    int idle = 0;
    bool graceful = ok;
    while (running_) {
        if (out_of_time()) {
            graceful = false;
            break;
        }
        bool job_waits;
        {
            std::lock_guard<std::recursive_mutex> g(jobs_lock_);
            job_waits = !jobs_.empty();
        }
        bool paused = owner->recv_should_pause();
        bool got = false;
        if (!paused && !job_waits && !read_once(got)) break;
        if (thread_has_queue()) {
            if (!send_queue()) {
                graceful = false;
                break;
            }
            idle = 0;
            continue;
        }
        if (job_waits) {
            int r = do_send_file();
            if (r < 0) graceful = false;
            if (r != 0) break;
            idle = 0;
            continue;
        }
        if (got) {
            idle = 0;
            continue;
        }
        wait(false, paused ? 2 : 50);
        ++idle;
        if (idle > 500 && close_after_send_seen_) break;
    }
    // A stop asked by another thread cleared running before we got here.
    if (!running_) graceful = false;
    running_ = false;
    finish(graceful);
    owner->notify_close_mt(id);
    thread_unregister(true);
}

void tcp_connection_to_xml(std::ostream& out, const tcp_connection_snapshot& s, const char* state,
                           int64_t closed_seconds_ago) {
    out << "<conn>\r\n";
    xml_value(out, "state", state);
    xml_value(out, "id", s.id);
    xml_value(out, "peer_ip", s.peer_ip);
    xml_value(out, "peer_port", s.peer_port);
    xml_value(out, "self_ip", s.self_ip);
    xml_value(out, "self_port", s.self_port);
    xml_value(out, "protocol", s.protocol);
    xml_value(out, "request", s.request);
    xml_value(out, "stream_id", s.stream_id);
    xml_value(out, "group", s.group);
    xml_value(out, "stream", s.stream);
    xml_value(out, "uri", s.uri);
    xml_value(out, "connected_seconds", s.connected_seconds);
    xml_value(out, "closed_seconds_ago", closed_seconds_ago);
    xml_value(out, "sent_packets", s.sent_packets);
    xml_value(out, "sent_bytes", s.sent_bytes);
    xml_value(out, "dropped_packets", s.dropped_packets);
    xml_value(out, "dropped_bytes", s.dropped_bytes);
    xml_value(out, "queue_packets", s.queue_packets);
    xml_value(out, "queue_bytes", s.queue_bytes);
    xml_value(out, "last_drop_reason",
              s.last_drop_reason == 1 ? "queue_packets" : s.last_drop_reason == 2 ? "queue_bytes" : "none");
    out << "</conn>\r\n";
}
