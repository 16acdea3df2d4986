/*
 * Runs the TCP service over loopback sockets and checks what its user is told, what its clients
 * receive and what its connection records say. The fixture ties one echo_user to one service;
 * accepts, receives and closes reach echo_user as callbacks, which it stores as events under a
 * lock, and tests wait on those events instead of sleeping where they can. Clients are plain
 * blocking sockets or TLS clients with a test certificate. The handler must be set before the
 * service starts, and the service must be stopped before the handler goes away. Drop threshold, id
 * generator and trust store belong to the process, so tests that change them depend on their being
 * put back.
 */
#include "tcp_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "https_tls.h"
#include "test_pki.h"

namespace {

// One callback as seen by the user. The port is filled for accepts and the bytes for receives;
// otherwise they stay 0 and empty.
struct event {
    char kind;  // 'a' accept, 'r' receive, 'c' close
    unsigned id;
    int port;
    std::string bytes;
};

// Echoes what it receives unless told to stay silent or to block.
class echo_user : public tcp_handle {
public:
    // Needed for the echo, so it must be set before the first bytes arrive.
    tcp_service* svc = nullptr;
    // A plain flag that callbacks read. The tests that clear it do so before their first client
    // connects.
    bool echo = true;
    // Atomic because a test flips it while a callback is spinning on it.
    std::atomic<bool> block{false};

    void on_tcp_accept(unsigned id, int port) override { add({'a', id, port, ""}); }
    void on_tcp_close(unsigned id) override { add({'c', id, 0, ""}); }
    void on_tcp_recv(unsigned id, axis::shared_buffer& data) override {
        while (block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The service hands over the connection id in the buffer's pts field as well as in the
        // argument; both must agree.
        EXPECT_EQ(data.pts, id);
        // Recorded before the echo is sent, so a client that has read its echo can rely on the
        // event being in the list.
        add({'r', id, 0, std::string(reinterpret_cast<char*>(data.data()), data.length())});
        if (echo) svc->tcp_send(id, data);
    }

    // Returns false if the condition does not hold within ms. The predicate runs with lock_ held,
    // so it must use the vector it is given: calling events(), count() or received() from it would
    // lock the same non-recursive mutex again.
    bool wait_for(const std::function<bool(const std::vector<event>&)>& pred, int ms = 5000) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(events_); });
    }
    // Returns a copy, so a caller can walk it without the lock while callbacks go on adding.
    std::vector<event> events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    size_t count(char kind) {
        size_t n = 0;
        for (const auto& e : events())
            if (e.kind == kind) ++n;
        return n;
    }
    // Joins the pieces in the order they were delivered, so comparing the result with a payload
    // finds both lost and reordered bytes.
    std::string received(unsigned id) {
        std::string s;
        for (const auto& e : events())
            if (e.kind == 'r' && e.id == id) s += e.bytes;
        return s;
    }
    // Gives 0 when nothing was accepted. It names the caller's own client only if the caller has
    // first waited for that accept and nobody else is connecting.
    unsigned last_accepted() {
        unsigned id = 0;
        for (const auto& e : events())
            if (e.kind == 'a') id = e.id;
        return id;
    }

private:
    // The lock is released before the notify, so a woken waiter does not run straight into a held
    // mutex.
    void add(const event& e) {
        {
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<event> events_;
};

// From 127.0.0.1, or from another loopback address (`from` 2 for 127.0.0.2).
int connect_to(int port, int rcvbuf = 0, int from = 1) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the receive window is negotiated from it during the handshake. A
    // small value makes a client that does not read fill up early.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    // Turns a read that would hang into an error after 5 seconds, so a failing test ends.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != 1) {
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns fewer than n bytes if the peer closes, an error occurs or the receive timeout passes. It
// does not read past n, so later bytes stay in the socket for the next call.
std::string read_exact(int fd, size_t n) {
    std::string s;
    char buf[65536];
    while (s.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - s.size()), 0);
        if (r <= 0) break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

// Collects bytes until recv returns 0 or an error; a receive timeout counts as an error and ends
// it too.
std::string read_to_end(int fd) {
    std::string s;
    char buf[65536];
    ssize_t r;
    while ((r = recv(fd, buf, sizeof(buf), 0)) > 0) s.append(buf, static_cast<size_t>(r));
    return s;
}

void send_all(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        // MSG_NOSIGNAL makes writing to a closed connection an error instead of a SIGPIPE that
        // would end the test program. Some tests go on sending to clients the service has already
        // closed.
        ssize_t r = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (r <= 0) return;
        at += static_cast<size_t>(r);
    }
}

std::string xml_of(tcp_service* s) {
    std::stringstream out;
    s->tcp_connections_to_xml(out);
    return out.str();
}

std::string conn_record(const std::string& xml, unsigned id) {
    // Looks for the id first and then widens to the enclosing conn element, backwards to its start
    // and forwards to its end. The 7 added below is the length of "</conn>". An unknown id gives
    // an empty string.
    std::string key = "<id>" + std::to_string(id) + "</id>";
    size_t at = xml.find(key);
    if (at == std::string::npos) return "";
    size_t begin = xml.rfind("<conn>", at);
    size_t end = xml.find("</conn>", at);
    return xml.substr(begin, end + 7 - begin);
}

// Gives the text of the first element with that name, or an empty string. On a whole document this
// means the first record, which the history test uses to find the newest one.
std::string field(const std::string& record, const std::string& name) {
    std::smatch m;
    if (std::regex_search(record, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return m[1];
    return "";
}

const test_pki& pki() {
    // Made at the first use and then shared, so the keys are generated once per run of the
    // program.
    static test_pki p = make_test_pki(make_temp_dir("svcpki"));
    return p;
}

class TcpService : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        // Several tests lower this process-wide limit to 50; setting it here gives each fixture
        // test the same start.
        g_sys.net_packet_drop_threshold = 5000;
        g_sys.https_private_pass = "";
        user.reset(new echo_user());
        svc = new_tcp_service();
        user->svc = svc;
        // Done before any service_start, so that no connection can arrive without a handler.
        svc->service_set_handle(user.get());
    }
    void TearDown() override {
        // Stopping comes first because callbacks use the handler, which lives until the fixture is
        // destroyed. This also runs after tests that stopped the service themselves or whose start
        // failed, so service_stop has to cope with a service that is not running.
        svc->service_stop();
        del_tcp_service(svc);
        for (int fd : fds) close(fd);
    }
    // Must run before a start with a TLS port, since the start reads these files to build its TLS
    // context. The void return type is required by the ASSERT inside.
    static void install_certificate() {
        mkdir(config_dir().c_str(), 0755);
        ASSERT_TRUE(pki().ok);
        write_text_file(public_key_file(), read_text_file(pki().server_cert));
        write_text_file(private_key_file(), read_text_file(pki().server_key));
    }
    int client(int port, int rcvbuf = 0, int from = 1) {
        int fd = connect_to(port, rcvbuf, from);
        // Remembered for TearDown. Tests that call connect_to directly close their sockets
        // themselves.
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // Reaches counters of the implementation that the tests cannot read through the tcp_service
    // pointer, such as connection_count() and pending_recv_bytes().
    accept_service* impl() { return dynamic_cast<accept_service*>(svc); }

    std::unique_ptr<echo_user> user;
    tcp_service* svc = nullptr;
    std::vector<int> fds;
};

TEST_F(TcpService, EchoOverPlainAndTlsPortsWithIdsAndPorts) {
    install_certificate();
    int p1 = free_tcp_port(), p2 = free_tcp_port(), hp = free_tcp_port();
    // The first two ports are plain and the last two speak TLS; a port of 0 is left out.
    ASSERT_TRUE(svc->service_start(p1, p2, hp, 0));

    int a = client(p1);
    send_all(a, "hello one");
    EXPECT_EQ(read_exact(a, 9), "hello one");
    int b = client(p2);
    send_all(b, "hello two");
    EXPECT_EQ(read_exact(b, 9), "hello two");

    std::string out;
    // The sleep keeps the client's input open after the text. Without it openssl would see end of
    // input at once and might leave before the echo came back. The verify option makes an
    // untrusted certificate end in a failing exit code.
    int rc = run_client("(printf 'ping-tls'; sleep 1) | openssl s_client -verify_return_error -CAfile '" +
                            pki().ca_cert + "' -connect localhost:" + std::to_string(hp) + " 2>&1",
                        &out, 20);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ping-tls"), std::string::npos) << out;

    // One close is enough to wait for: the TLS client has exited, while the two plain clients stay
    // connected.
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) {
        int closes = 0;
        for (const auto& e : ev) closes += e.kind == 'c';
        return closes >= 1;
    }));
    std::map<unsigned, int> ports;
    for (const auto& e : user->events())
        if (e.kind == 'a') ports[e.id] = e.port;
    ASSERT_EQ(ports.size(), 3u);
    std::vector<int> seen;
    unsigned prev = 0;
    // The map runs through the ids in rising order. As ids grow with each accept, this is also the
    // order in which the clients connected, so the ports must come out as p1, p2, hp.
    for (const auto& kv : ports) {
        EXPECT_EQ(kv.first % 2, 0u);
        EXPECT_GE(kv.first, 100u);
        EXPECT_GT(kv.first, prev);
        prev = kv.first;
        seen.push_back(kv.second);
    }
    EXPECT_EQ(seen, (std::vector<int>{p1, p2, hp}));
    // The TLS peer's bytes reached the user decrypted, with the addresses.
    unsigned tls_id = ports.rbegin()->first;
    EXPECT_EQ(user->received(tls_id), "ping-tls");
}

// Larger TLS traffic both ways: many records per read, partial writes.
TEST_F(TcpService, TlsEchoOfManyRecords) {
    install_certificate();
    // Lets this process's TLS clients accept the test certificate. It is set back to null at the
    // end because later tests share the setting.
    tls_set_trust_store(pki().ca_cert.c_str());
    int hp = free_tcp_port();
    ASSERT_TRUE(svc->service_start(0, 0, 0, hp));
    simple_tcp c;
    ASSERT_TRUE(c.connect("127.0.0.1", hp));
    c.tls = tls_client_conn_new(c.sock, "127.0.0.1");
    ASSERT_NE(c.tls, nullptr);
    ASSERT_EQ(tls_handshake(c.tls), TLS_OK);
    std::string payload(300000, '\0');
    // The pattern repeats after 251 bytes, which does not divide the block size: the second block
    // starts with 65536 % 251 = 25, so swapped blocks would be noticed.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
    // One TLS connection is never used by two threads at once: the client
    // writes a block of several records, then reads its echo, on one thread.
    const size_t block = 65536;
    std::string back;
    char buf[16384];
    // Goes on while the echo has caught up with what was sent and stops at the first short one,
    // which the comparison below then reports. The 300000 bytes take four full blocks and one of
    // 37856.
    for (size_t sent = 0; sent < payload.size() && back.size() == sent;) {
        size_t n = std::min(block, payload.size() - sent);
        ASSERT_TRUE(c.send(payload.data() + sent, static_cast<int>(n)));
        sent += n;
        while (back.size() < sent) {
            int got = c.recv(buf, sizeof(buf));
            if (got <= 0) break;
            back.append(buf, static_cast<size_t>(got));
        }
    }
    EXPECT_TRUE(back == payload) << back.size();
    EXPECT_EQ(user->events()[0].port, hp);
    c.clear();
    tls_set_trust_store(nullptr);
}

// Ids come from one process-wide generator; it wraps back to 100.
TEST_F(TcpService, IdsAreEvenAndSharedAcrossServicesAndWrap) {
    // Declared in the test, so the second service must be stopped and deleted before the end of
    // this scope, where its handler is destroyed.
    echo_user other_user;
    tcp_service* other = new_tcp_service();
    other_user.svc = other;
    other->service_set_handle(&other_user);
    int p = free_tcp_port(), q = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    ASSERT_TRUE(other->service_start(q, 0, 0, 0));
    client(p);
    // Each client is waited for before the next connects. Otherwise the accept threads of the two
    // services could take ids in either order and the exact differences below would not hold.
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 1; }));
    client(q);
    ASSERT_TRUE(other_user.wait_for([](const std::vector<event>& ev) { return ev.size() >= 1; }));
    client(p);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 2; }));
    unsigned first = user->events()[0].id, second = other_user.events()[0].id, third = user->events()[1].id;
    EXPECT_EQ(second, first + 2);
    EXPECT_EQ(third, second + 2);
    other->service_stop();
    del_tcp_service(other);

    unsigned saved;
    {
        // The generator is changed under its own lock, and the old value is saved to be put back
        // at the end.
        std::lock_guard<std::recursive_mutex> g(accept_service::m_idg.lock);
        saved = accept_service::m_idg.next;
        accept_service::m_idg.next = 0xfffffffdu;
    }
    // The odd start value is moved up to the even 0xfffffffe. Two more would overflow 32 bits to
    // 0, so counting resumes at 100, the lowest id, and then goes on with 102.
    EXPECT_EQ(accept_service::take_id(), 0xfffffffeu);
    EXPECT_EQ(accept_service::take_id(), 100u);
    EXPECT_EQ(accept_service::take_id(), 102u);
    std::lock_guard<std::recursive_mutex> g(accept_service::m_idg.lock);
    // Puts the counter back, so that later tests still see ids that rise with each accept.
    accept_service::m_idg.next = saved;
}

TEST_F(TcpService, AcceptPrecedesEveryReceiveAndClose) {
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        int fd = connect_to(p);
        send_all(fd, "x");
        // Closes without waiting for the accept, so the service may meet a client that is already
        // gone when it starts to serve it.
        close(fd);
    }
    ASSERT_TRUE(user->wait_for(
        [&](const std::vector<event>& ev) {
            int c = 0;
            for (const auto& e : ev) c += e.kind == 'c';
            return c == n;
        },
        10000));
    // Builds one string of event kinds per id, for example "arc". Only the ends and the counts are
    // checked, because the bytes may come in any number of receives or get lost in the quick
    // close.
    std::map<unsigned, std::string> order;
    for (const auto& e : user->events()) order[e.id] += e.kind;
    ASSERT_EQ(order.size(), static_cast<size_t>(n));
    for (const auto& kv : order) {
        EXPECT_EQ(kv.second.front(), 'a') << kv.first << " " << kv.second;
        EXPECT_EQ(kv.second.back(), 'c') << kv.first << " " << kv.second;
        EXPECT_EQ(std::count(kv.second.begin(), kv.second.end(), 'a'), 1);
        EXPECT_EQ(std::count(kv.second.begin(), kv.second.end(), 'c'), 1);
    }
}

TEST_F(TcpService, The301stConnectionIsRefused) {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Both ends of each connection live in this process, so 300 clients need over 600 descriptors.
    // The soft limit is raised where the hard limit allows it.
    if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    for (int i = 0; i < 300; ++i) ASSERT_GE(client(p), 0) << i;
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 300; }, 20000));
    // Starts after the 300 are in, so it captures the refusals.
    log_capture logs;
    // However many keep coming: each is closed at once, one line is logged.
    for (int i = 0; i < 20; ++i) {
        int extra = client(p);
        ASSERT_GE(extra, 0);
        char c;
        // 0 means an orderly close; a service that merely ignored the client would give -1 after
        // the timeout.
        EXPECT_EQ(recv(extra, &c, 1, 0), 0) << i; // closed at once by the service
    }
    EXPECT_EQ(logs.count("max connections (300) reached, rejecting new connection"), 1u);
    EXPECT_EQ(impl()->connection_count(), 300u);
    EXPECT_EQ(user->count('a'), 300u);  // the refused one never reaches the user
    // Tries the first and the 300th client. fds holds the refused ones as well, so fds.back()
    // would be one of those.
    for (int fd : {fds.front(), fds[299]}) {
        send_all(fd, "still");
        EXPECT_EQ(read_exact(fd, 5), "still");
    }
}

// With a first limit, one peer address holds at most 64 connections in any
// state: more from it are closed at once (one line logged), others are
// served, a connection that was served still counts, and one that has ended
// makes room again.
TEST_F(TcpService, OneAddressHoldsAShareOfConnections) {
    // 20 seconds, long enough for the silent crowd not to be closed by the limit while the test
    // runs.
    svc->service_set_first_limit(20000);
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    log_capture logs;
    std::vector<int> crowd;
    for (int i = 0; i < 64; ++i) crowd.push_back(client(p, 0, 2));
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 64; }, 20000));
    // Accepting and then closing is what a refusal looks like from outside: connect succeeds and
    // the first read returns 0.
    auto refused = [&](int from) {
        int fd = client(p, 0, from);
        char c;
        return fd >= 0 && recv(fd, &c, 1, 0) == 0;
    };
    auto admitted = [&](int from) {
        // Counted before connecting, so the new accept cannot be missed. The predicate counts by
        // itself, since count() would take the lock that is already held.
        size_t before = user->count('a');
        return client(p, 0, from) >= 0 && user->wait_for([&](const std::vector<event>& ev) {
            return size_t(std::count_if(ev.begin(), ev.end(), [](const event& e) { return e.kind == 'a'; })) > before;
        });
    };
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(refused(2)) << i;
    EXPECT_EQ(logs.count("127.0.0.2 holds 64 connections, rejecting new connection"), 1u);
    EXPECT_EQ(user->count('a'), 64u);
    int other = client(p);
    send_all(other, "served");
    EXPECT_EQ(read_exact(other, 6), "served");
    // Served, viewing or waiting: the crowd's connections all count.
    std::vector<unsigned> ids;
    for (const auto& e : user->events())
        if (e.kind == 'a') ids.push_back(e.id);
    // The accept events are in order, so these ids belong to the crowd and not to the later
    // client. Each is put into a different state, and none of these may free a place.
    svc->tcp_set_idle_limit(ids[0], 60000);
    svc->tcp_set_idle_limit(ids[1], 0);
    svc->tcp_set_deadline(ids[2], 60000);
    svc->tcp_set_viewer(ids[3]);
    send_all(crowd[4], "request");
    // Two receives: "served" from the other client and "request" from the crowd.
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const event& e) { return e.kind == 'r'; }) >= 2;
    }));
    EXPECT_TRUE(refused(2));
    // Ending one leaves 63 connections. The next client is therefore let in as the 64th, and the
    // one after it is refused again.
    svc->tcp_stop(ids[5]);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const event& e) { return e.kind == 'c'; }) >= 1;
    }));
    EXPECT_TRUE(admitted(2));
    EXPECT_TRUE(refused(2));
}

// A deadline closes a client whatever it sends meanwhile; a pace closes one
// whose request trickles and spares one that keeps up or was released from
// it; a viewer keeps its idle limit until a live send (to a set of
// connections) reaches it, and a reply to it alone does not count.
TEST_F(TcpService, DeadlinePaceAndViewerLimits) {
    svc->service_set_first_limit(20000);
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    log_capture logs;
    // One row per client: the limit to set once its id is known, how it behaves, and whether the
    // service should have closed it. The socket and id are filled in when it connects.
    struct client_case {
        const char* name;
        std::function<void(unsigned)> limit;
        // One byte per step is about 5 a second, below the required 1000. 64 bytes are about 320 a
        // second, above the required 100.
        size_t bytes_per_step; // sent every 200 ms; 0: silent
        bool closed;
        int fd = -1;
        unsigned id = 0;
    } cases[] = {
        {"deadline, talking", [&](unsigned id) { svc->tcp_set_deadline(id, 1500); }, 1, true},
        {"trickling request", [&](unsigned id) { svc->tcp_set_pace(id, 500, 1000); }, 1, true},
        {"request that keeps up", [&](unsigned id) { svc->tcp_set_pace(id, 500, 100); }, 64, false},
        {"request released from its pace",
         [&](unsigned id) {
             svc->tcp_set_pace(id, 500, 1000);
             // Zeros lift the pace again, so this silent client must survive although it is far
             // below the 1000 set just before.
             svc->tcp_set_pace(id, 0, 0);
         },
         0, false},
        {"viewer without its stream",
         [&](unsigned id) {
             svc->tcp_set_idle_limit(id, 1500);
             // Being marked as a viewer does not lift the idle limit by itself, so this one is
             // closed after 1.5 seconds.
             svc->tcp_set_viewer(id);
         },
         0, true},
        {"viewer with a reply only",
         [&](unsigned id) {
             svc->tcp_set_idle_limit(id, 1500);
             svc->tcp_set_viewer(id);
             // Uses the overload for a single id, which counts as a reply and leaves the idle
             // limit in force.
             svc->tcp_send(id, "reply", 5);
         },
         0, true},
        {"viewer its stream reached",
         [&](unsigned id) {
             svc->tcp_set_idle_limit(id, 1500);
             svc->tcp_set_viewer(id);
             // The explicit set selects the overload for many connections; a send through it lifts
             // the idle limit even with one id in the set.
             svc->tcp_send(std::set<unsigned>{id}, "live", 4, nullptr, 0, nullptr, 0, nullptr, 0, 0);
         },
         0, false},
    };
    for (auto& c : cases) {
        const size_t before = user->count('a');
        c.fd = client(p);
        ASSERT_GE(c.fd, 0);
        // Waiting for this client's accept makes sure that last_accepted() returns its id and not
        // that of the row before.
        ASSERT_TRUE(user->wait_for([&](const std::vector<event>& ev) {
            return size_t(std::count_if(ev.begin(), ev.end(), [](const event& e) { return e.kind == 'a'; })) > before;
        }));
        c.id = user->last_accepted();
        c.limit(c.id);
    }
    // Four seconds of talk.
    auto start = std::chrono::steady_clock::now();
    // Well past the limits of 1500 ms, so a client that should be closed has had time to be, and
    // one that should stay has shown that it does.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
        for (auto& c : cases)
            if (c.bytes_per_step) send_all(c.fd, std::string(c.bytes_per_step, 'x'));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto& c : cases) {
        pollfd pf{c.fd, POLLIN, 0};
        bool ended = false;
        char buf[64];
        // Clients expected to be closed get up to 3 seconds more; the others are only looked at,
        // without waiting. The loop first reads waiting data such as "reply" or "live", because
        // the close is seen only behind it.
        while (poll(&pf, 1, c.closed ? 3000 : 0) > 0) {
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                // Only a read of 0 counts as a close by the service; an error ends the loop
                // without setting the flag.
                ended = n == 0;
                break;
            }
        }
        EXPECT_EQ(ended, c.closed) << c.name;
    }
    EXPECT_TRUE(logs.contains("no progress in 1500 ms, closing"));
    EXPECT_TRUE(logs.contains("request arrives at under 1000 bytes a second, closing"));
    EXPECT_TRUE(logs.contains("idle for 1500 ms, closing"));
}

TEST_F(TcpService, BlockedUserThrottlesReadingThenCatchesUp) {
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    int fd = client(p);
    // The accept is awaited before the user is blocked, so the accept is not part of what is being
    // held up.
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 1; }));
    user->block = true;
    const size_t total = 2 * 1024 * 1024;
    std::string payload(total, '\0');
    // The low bits repeat after 256 bytes, so the shifted index adds 1 every 4096 bytes;
    // neighbouring 4096-byte blocks then differ and a swap would show.
    for (size_t i = 0; i < total; ++i) payload[i] = static_cast<char>(i * 131 + (i >> 12));
    // Needs its own thread: once the service stops reading, the socket buffers fill and the send
    // blocks.
    std::thread writer([&] { send_all(fd, payload); });
    int64_t peak = 0;
    for (int i = 0; i < 60; ++i) {
        peak = std::max(peak, impl()->pending_recv_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(peak, accept_service::k_pause_bytes);  // it did read up to the limit...
    // A read that starts just under the limit can add up to 16384 bytes, which is the overshoot
    // allowed here.
    EXPECT_LE(peak, accept_service::k_pause_bytes + 16384);  // ...and no further
    // Must come before the join. The writer cannot finish until the user lets the service read on.
    user->block = false;
    writer.join();
    ASSERT_TRUE(user->wait_for(
        [&](const std::vector<event>& ev) {
            size_t n = 0;
            for (const auto& e : ev) n += e.bytes.size();
            return n >= total;
        },
        10000));
    unsigned id = user->events()[0].id;
    EXPECT_TRUE(user->received(id) == payload);  // nothing lost, nothing reordered
}

// The enqueue policy on a connection that is not sending.
TEST(BufferTcp, QueueLimitsAndDropReasons) {
    // Low enough for the 60 small buffers below to pass it. The second part goes back to 5000, so
    // that there the byte size and not the number of buffers decides.
    g_sys.net_packet_drop_threshold = 50;
    uint32_t dropped_before = g_sys.net_packet_dropped;
    {
        buffer_tcp c;
        axis::shared_buffer b;
        b.resize(100);
        // A buffer is dropped once more than 50 are waiting: 51 stay, which is 5100 bytes, and 9
        // are dropped, which is 900 bytes.
        for (int i = 0; i < 60; ++i) c.enqueue(b);
        tcp_connection_snapshot s;
        c.get_snapshot(s);
        EXPECT_EQ(s.queue_packets, 51u);
        EXPECT_EQ(s.queue_bytes, 5100u);
        EXPECT_EQ(s.dropped_packets, 9);
        EXPECT_EQ(s.dropped_bytes, 900);
        EXPECT_EQ(s.last_drop_reason, 1);
        // The process-wide counter may already hold drops from other tests, so the difference is
        // compared.
        EXPECT_EQ(g_sys.net_packet_dropped - dropped_before, 9u);
        std::stringstream x;
        tcp_connection_to_xml(x, s, "active", 0);
        EXPECT_NE(x.str().find("<last_drop_reason>queue_packets</last_drop_reason>\r\n"), std::string::npos);
    }
    g_sys.net_packet_drop_threshold = 5000;
    {
        buffer_tcp c;
        axis::shared_buffer big;
        big.resize(1024 * 1024);
        for (int i = 0; i < 4; ++i) c.enqueue(big);  // 4 MiB, not droppable: all queued
        axis::shared_buffer small;
        small.resize(1000);
        axis::shared_buffer droppable = small;
        // The mark belongs to this handle: small, from which it was copied, is still queued as an
        // ordinary buffer. Behind 4 MiB the marked one is dropped with reason 2 and the other
        // becomes the fifth in the queue.
        droppable.meta[TCP_META_DROPPABLE] = 1;
        c.enqueue(droppable);
        c.enqueue(small);
        tcp_connection_snapshot s;
        c.get_snapshot(s);
        EXPECT_EQ(s.queue_packets, 5u);
        EXPECT_EQ(s.dropped_packets, 1);
        EXPECT_EQ(s.last_drop_reason, 2);
    }
}

TEST_F(TcpService, StalledViewerDropsAtSmallThresholdWhileOthersReceiveEverything) {
    g_sys.net_packet_drop_threshold = 50;
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    // Connects first and is not read from again. Its small receive buffer makes the service's
    // writes stall soon.
    int stalled = client(p, 4096);
    int reader = client(p);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 2; }));
    std::set<unsigned> ids;
    for (const auto& e : user->events()) ids.insert(e.id);
    // The stalled client connected first, so the first event carries its id.
    unsigned stalled_id = user->events()[0].id;
    std::string chunk(65536, 'v');
    const int n = 400;
    std::atomic<size_t> got{0};
    // Reads while the main thread sends; got is atomic because the sender uses it to pace itself.
    std::thread rd([&] {
        char buf[65536];
        ssize_t r;
        while (got < chunk.size() * n && (r = recv(reader, buf, sizeof buf, 0)) > 0) got += size_t(r);
    });
    for (int i = 0; i < n; ++i) {
        svc->tcp_send(ids, chunk.data(), chunk.size(), nullptr, 0, nullptr, 0, nullptr, 0, 0);
        // The reader keeps up, however busy the machine: it never falls 30
        // chunks behind, well within the threshold, while the stalled one does.
        auto behind = [&] { return size_t(i + 1) * chunk.size() > got + 30 * chunk.size(); };
        // Waits in steps of 5 ms, at most 2000 times per chunk, so a reader that has stopped
        // cannot hold the test for ever in this step.
        for (int w = 0; w < 2000 && behind(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rd.join();
    EXPECT_EQ(got.load(), chunk.size() * n) << xml_of(svc);
    std::string rec = conn_record(xml_of(svc), stalled_id);
    ASSERT_FALSE(rec.empty());
    EXPECT_GT(std::stoll(field(rec, "dropped_packets")), 0);
    // The threshold of 50 plus the one buffer that is still let in when exactly 50 are waiting.
    EXPECT_LE(std::stoll(field(rec, "queue_packets")), 51);
    EXPECT_EQ(field(rec, "last_drop_reason"), "queue_packets");
    (void)stalled;
}

// Multi-connection sends leave the wake-ups of sleeping connection threads to
// the service: every buffer still reaches every viewer in order, and a viewer
// idle past the long read wait gets a new one at once, not when the wait ends.
TEST_F(TcpService, FanOutWakesSleepingViewers) {
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    const int viewers = 8;
    std::vector<int> c;
    for (int i = 0; i < viewers; ++i) c.push_back(client(p));
    ASSERT_TRUE(user->wait_for([&](const std::vector<event>& ev) { return ev.size() >= viewers; }));
    std::set<unsigned> ids;
    for (const auto& e : user->events()) ids.insert(e.id);

    const int n = 300;
    // Each message is a five-digit number and 97 letters, 102 bytes, so 300 of them make 30600
    // bytes per viewer, and a swap or a gap shows in the numbers.
    std::string body(97, 'b'), expect;
    std::vector<std::string> got(viewers);
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i) {
        char seq[8];
        snprintf(seq, sizeof(seq), "%05d", i);
        expect += std::string(seq, 5) + body;
    }
    // v is captured by value because the loop changes it. got already has its full size, so each
    // thread writes a string of its own.
    for (int v = 0; v < viewers; ++v) readers.emplace_back([&, v] { got[v] = read_exact(c[v], expect.size()); });
    for (int i = 0; i < n; ++i) {
        char seq[8];
        snprintf(seq, sizeof(seq), "%05d", i);
        // Number and body go as two pieces of one send. The last argument alternates between 0 and
        // 1, and messages sent either way must arrive.
        svc->tcp_send(ids, seq, 5, body.data(), body.size(), nullptr, 0, nullptr, 0, i % 2);
        // Bursts and gaps: the threads fall asleep between some buffers only.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (auto& t : readers) t.join();
    for (int v = 0; v < viewers; ++v) EXPECT_EQ(got[v], expect) << "viewer " << v;

    // Idle through the short passes into the 1 s read waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto t0 = std::chrono::steady_clock::now();
    svc->tcp_send(ids, "late", 4, nullptr, 0, nullptr, 0, nullptr, 0, 0);
    for (int v = 0; v < viewers; ++v) EXPECT_EQ(read_exact(c[v], 4), "late");
    // Half a second is less than the 1 s read wait, so all eight can have the buffer in time only
    // if their threads were woken.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500))
        << "the buffer waited out the idle read wait";
}

// A viewer that reads nothing costs the others nothing: they get every buffer
// before the next is sent (no write waits on its full socket, which would
// stall for the 5 s send limit), and of all the buffers sent it holds no
// more than its queue limit.
TEST_F(TcpService, SlowViewerNeitherDelaysOthersNorHoldsMoreThanItsQueue) {
    g_sys.net_packet_drop_threshold = 50;
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    client(p, 4096);  // the slow viewer
    // These two read at full speed. The slow client connected before them, so the first event
    // carries its id.
    std::vector<int> readers_fd = {client(p), client(p)};
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 3; }));
    std::set<unsigned> ids;
    for (const auto& e : user->events()) ids.insert(e.id);
    const unsigned slow_id = user->events()[0].id;

    const size_t size = 65536;
    const int n = 300;
    std::vector<std::atomic<size_t>> got(readers_fd.size());
    std::vector<std::thread> readers;
    for (size_t r = 0; r < readers_fd.size(); ++r)
        readers.emplace_back([&, r] {
            char buf[65536];
            ssize_t k;
            while (got[r] < size * n && (k = recv(readers_fd[r], buf, sizeof buf, 0)) > 0) got[r] += size_t(k);
        });
    // Keeps a handle on each buffer, so that its use count can tell at the end whether a queue
    // still holds it.
    std::vector<axis::shared_buffer> sent;
    auto slowest_step = std::chrono::steady_clock::duration::zero();
    size_t most_queued = 0;
    for (int i = 0; i < n; ++i) {
        axis::shared_buffer b;
        ASSERT_TRUE(b.resize(size));
        memset(b.data(), 'a' + i % 26, size);
        sent.push_back(b);
        auto t0 = std::chrono::steady_clock::now();
        svc->tcp_send(ids, b);
        auto everyone_has_it = [&] {
            for (auto& g : got)
                if (g < size * (i + 1)) return false;
            return true;
        };
        // Sending goes on only when both readers have this buffer, so the time per step shows any
        // delay that the slow viewer causes.
        for (int w = 0; w < 10000 && !everyone_has_it(); ++w) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(everyone_has_it()) << "buffer " << i;
        slowest_step = std::max(slowest_step, std::chrono::steady_clock::now() - t0);
        if (i % 25 == 0) {
            std::string q = field(conn_record(xml_of(svc), slow_id), "queue_packets");
            if (!q.empty()) most_queued = std::max(most_queued, size_t(std::stoul(q)));
        }
    }
    for (auto& t : readers) t.join();
    // Below the 5 s send limit: a single write waiting on the full socket would make one step
    // longer than this.
    EXPECT_LT(slowest_step, std::chrono::seconds(3));
    // A writer takes a buffer off the queue just after the socket took its
    // bytes, so the readers may have them a moment before that.
    for (unsigned id : ids) {
        if (id == slow_id) continue;
        bool emptied = false;
        for (int w = 0; w < 1000 && !emptied; ++w) {
            emptied = field(conn_record(xml_of(svc), id), "queue_packets") == "0";
            if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(emptied) << id;
    }
    // What still holds a buffer besides this test: the slow viewer's queue only.
    size_t held = 0;
    // The test holds one reference itself, so a count above 1 means that a queue still has the
    // buffer.
    for (auto& b : sent) held += b.use_count() > 1;
    EXPECT_LE(held, 51u);
    EXPECT_LE(most_queued, 51u);
    std::string rec = conn_record(xml_of(svc), slow_id);
    ASSERT_FALSE(rec.empty());
    EXPECT_GT(std::stoll(field(rec, "dropped_packets")), 0);
    EXPECT_EQ(field(rec, "last_drop_reason"), "queue_packets");
}

// Every buffer reaches every viewer whole and in order while the ways it is
// written alternate: at once by the waker (or by the caller for one id),
// partly and the rest by the connection's thread, or all by the thread while
// a viewer pauses reading. A TLS viewer is written by its thread only.
TEST_F(TcpService, FanOutKeepsOrderWhileWritePathsAlternate) {
    install_certificate();
    tls_set_trust_store(pki().ca_cert.c_str());
    int p = free_tcp_port(), hp = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, hp, 0));
    user->echo = false;
    // The clients connect one after another, each awaited, so that three accepts are known to have
    // happened before the ids are collected.
    int steady = client(p);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 1; }));
    int bursty = client(p, 8192);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 2; }));
    simple_tcp t;
    ASSERT_TRUE(t.connect("127.0.0.1", hp));
    t.tls = tls_client_conn_new(t.sock, "127.0.0.1");
    ASSERT_NE(t.tls, nullptr);
    ASSERT_EQ(tls_handshake(t.tls), TLS_OK);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 3; }));
    std::set<unsigned> ids;
    for (const auto& e : user->events()) ids.insert(e.id);

    const int n = 600;
    std::vector<std::string> parts;
    std::string expect;
    for (int i = 0; i < n; ++i) {
        char head[16];
        snprintf(head, sizeof head, "<%06d>", i);
        // An 8-character number tag and a body of changing length: part 0 has no body, part 1 has
        // 7919 bytes and part 4 has 31676 % 30000 = 1676. Small parts tend to fit the socket at
        // once, large ones may be written in pieces.
        parts.push_back(head + std::string(size_t(i) * 7919 % 30000, char('a' + i % 26)));
        expect += parts.back();
    }
    // Readers that pause now and then let their queues fill and drain.
    auto pausing_read = [&](const std::function<int(char*, int)>& rd) {
        std::string s;
        char buf[32768];
        size_t since_pause = 0;
        while (s.size() < expect.size()) {
            // Asks for no more than is still missing, so the loop ends at the exact length and
            // does not block on a read for bytes that will not come.
            int k = rd(buf, int(std::min(sizeof buf, expect.size() - s.size())));
            if (k <= 0) break;
            s.append(buf, size_t(k));
            // After each 256 KiB the reader sleeps 20 ms, which lets the service's queue for it
            // build up and then drain.
            if ((since_pause += size_t(k)) >= 262144) {
                since_pause = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return s;
    };
    std::string got_steady, got_bursty, got_tls;
    std::thread r1([&] { got_steady = read_exact(steady, expect.size()); });
    std::thread r2([&] {
        got_bursty = pausing_read([&](char* b, int l) { return int(recv(bursty, b, size_t(l), 0)); });
    });
    // Until the join below, this thread alone uses the TLS client.
    std::thread r3([&] { got_tls = pausing_read([&](char* b, int l) { return t.recv(b, l); }); });
    for (int i = 0; i < n; ++i) {
        const std::string& part = parts[size_t(i)];
        // Mixes sends to one id with sends to the set. The parts must keep their order across both
        // ways of sending.
        if (i % 7 == 3) {
            for (unsigned id : ids) svc->tcp_send(id, part.data(), part.size());
        } else {
            // The first 8 bytes are the tag, so the part is sent as two pieces, the second of
            // which is empty for part 0.
            svc->tcp_send(ids, part.data(), 8, part.data() + 8, part.size() - 8, nullptr, 0, nullptr, 0, 0);
        }
        if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r1.join();
    r2.join();
    r3.join();
    EXPECT_TRUE(got_steady == expect) << got_steady.size() << " of " << expect.size();
    EXPECT_TRUE(got_bursty == expect) << got_bursty.size() << " of " << expect.size();
    EXPECT_TRUE(got_tls == expect) << got_tls.size() << " of " << expect.size();
    std::string xml = xml_of(svc);
    for (unsigned id : ids) {
        std::string rec = conn_record(xml, id);
        // A send in two pieces counts as one packet here. The 600 sends stay below the fixture's
        // threshold of 5000, so nothing may be dropped for queue length.
        EXPECT_EQ(field(rec, "sent_packets"), std::to_string(n)) << rec;
        EXPECT_EQ(field(rec, "sent_bytes"), std::to_string(expect.size())) << rec;
        EXPECT_EQ(field(rec, "queue_bytes"), "0") << rec;
    }
    t.clear();
    tls_set_trust_store(nullptr);
}

// A prepared buffer goes to many viewers without a copy of its own; ids that
// are not (or no longer) connected are skipped.
TEST_F(TcpService, SharedBufferFanOut) {
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    int a = client(p), b = client(p);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 2; }));
    std::set<unsigned> ids = {1};  // never a connection id (those are even, from 100)
    for (const auto& e : user->events()) ids.insert(e.id);
    const std::string text = "one buffer, many queues";
    axis::shared_buffer buf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The same buffer is queued three times for each viewer, and sending must not change or use it
    // up.
    for (int i = 0; i < 3; ++i) svc->tcp_send(ids, buf);
    for (int fd : {a, b}) EXPECT_EQ(read_exact(fd, text.size() * 3), text + text + text);
}

// A pair (a small head and a shared body) is queued as one: a viewer that
// falls behind loses whole pairs, never a head without its body.
TEST_F(TcpService, PairsAreQueuedAndDroppedWhole) {
    g_sys.net_packet_drop_threshold = 50;
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    int stalled = client(p, 4096);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 1; }));
    // A vector of ids this time, which tcp_send also takes.
    const std::vector<unsigned> ids = {user->events()[0].id};
    const size_t body_size = 16384;
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        // 'H', seven digits and the closing zero; the buffer built from it takes the 8 characters
        // without the zero.
        char head[9];
        snprintf(head, sizeof head, "H%07d", i);
        axis::shared_buffer h(reinterpret_cast<const uint8_t*>(head), 8);
        axis::shared_buffer b;
        ASSERT_TRUE(b.resize(body_size));
        memset(b.data(), 'a' + i % 26, body_size);
        svc->tcp_send(ids, h, b);
    }
    // Everything the viewer gets is whole pairs in rising order.
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd pf{stalled, POLLIN, 0};
        // Reading starts after all pairs were sent, so the viewer has been stalled throughout. One
        // second without data is taken as the end.
        if (poll(&pf, 1, 1000) <= 0) break;
        ssize_t r = recv(stalled, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, size_t(r));
    }
    // Whole pairs are 8 + 16384 = 16392 bytes each; any remainder would mean a head or body on its
    // own.
    ASSERT_EQ(got.size() % (8 + body_size), 0u) << got.size();
    int last = -1;
    for (size_t at = 0; at < got.size(); at += 8 + body_size) {
        ASSERT_EQ(got[at], 'H');
        int i = std::stoi(got.substr(at + 1, 7));
        // Rising, not consecutive: gaps are the dropped pairs.
        EXPECT_GT(i, last);
        last = i;
        EXPECT_EQ(got.substr(at + 8, body_size), std::string(body_size, char('a' + i % 26))) << i;
    }
    std::string rec = conn_record(xml_of(svc), *ids.begin());
    ASSERT_FALSE(rec.empty());
    const long long dropped = std::stoll(field(rec, "dropped_packets"));
    EXPECT_GT(dropped, 0);
    // A pair counts as two packets, so an odd number would mean that half a pair was dropped. With
    // the queue drained, sent and dropped together make 400 for the 200 pairs.
    EXPECT_EQ(dropped % 2, 0);
    EXPECT_EQ(std::stoll(field(rec, "sent_packets")) + dropped, 2 * n);
}

TEST_F(TcpService, FileSendRanges) {
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    std::string path = make_temp_dir("tcpfile") + "/data.bin";
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) ^ (i >> 8));
    write_text_file(path, content);

    // A length of -1 means up to the end of the file. The whole file of 200000 bytes needs three
    // reads of 65536 and one for the rest, which with the head makes 5 packets; the last 10 bytes
    // need one read.
    struct {
        long long offset, length;
        std::string expect;
        long long packets;  // head + file reads
    } cases[] = {
        {100, 1000, content.substr(100, 1000), 2},
        {0, -1, content, 1 + 4},  // 65536-byte reads
        {199990, -1, content.substr(199990), 2},
    };
    size_t accepted = 0;
    // Events pile up over the whole test, so the expected number of accepts grows with each new
    // client. The inner function copies n, because it outlives this call.
    auto accepts_reach = [&](size_t n) {
        return [n](const std::vector<event>& ev) {
            size_t a = 0;
            for (const auto& e : ev) a += e.kind == 'a';
            return a >= n;
        };
    };
    for (const auto& c : cases) {
        int fd = client(p);
        ASSERT_TRUE(user->wait_for(accepts_reach(++accepted)));
        unsigned id = user->last_accepted();
        svc->tcp_send_file_close(id, "HEAD\r\n", path, c.offset, c.length);
        EXPECT_TRUE(read_to_end(fd) == "HEAD\r\n" + c.expect) << c.offset << "/" << c.length;
        // The record is read after the close was reported, when its counters no longer change.
        ASSERT_TRUE(user->wait_for([&](const std::vector<event>& ev) {
            for (const auto& e : ev)
                if (e.kind == 'c' && e.id == id) return true;
            return false;
        }));
        std::string rec = conn_record(xml_of(svc), id);
        EXPECT_EQ(field(rec, "sent_packets"), std::to_string(c.packets));
        // 6 is the length of "HEAD\r\n".
        EXPECT_EQ(field(rec, "sent_bytes"), std::to_string(6 + c.expect.size()));
    }

    // Without the close flag the connection stays open; a missing file closes it.
    int fd = client(p);
    ASSERT_TRUE(user->wait_for(accepts_reach(++accepted)));
    unsigned id = user->last_accepted();
    svc->tcp_send_file(id, "", path, 0, 10);
    EXPECT_EQ(read_exact(fd, 10), content.substr(0, 10));
    // Queued behind the file, so it also shows that the connection still works after a file send.
    svc->tcp_send(id, "more", 4);
    EXPECT_EQ(read_exact(fd, 4), "more");
    log_capture logs;
    svc->tcp_send_file(id, "", path + ".missing", 0, -1);
    EXPECT_EQ(read_to_end(fd), "");
    EXPECT_TRUE(logs.contains("open file(" + path + ".missing) fail"));

    // A file handed over open is sent from its descriptor, whatever its name
    // points at by the time the connection's thread sends it.
    fd = client(p);
    ASSERT_TRUE(user->wait_for(accepts_reach(++accepted)));
    id = user->last_accepted();
    std::shared_ptr<FILE> opened(fopen(path.c_str(), "rb"), fclose);
    ASSERT_TRUE(opened);
    write_text_file(path + ".other", "other");
    // The name now leads to the file holding "other", while the open stream still refers to the
    // old content.
    ASSERT_EQ(rename((path + ".other").c_str(), path.c_str()), 0);
    svc->tcp_send_open_file_close(id, "HEAD\r\n", path, opened, -1);
    // Gives up the test's own reference, so the file stays open only if the service keeps a share
    // of it until it is sent.
    opened.reset();
    EXPECT_TRUE(read_to_end(fd) == "HEAD\r\n" + content);
}

TEST_F(TcpService, SilentTlsClientIsDroppedAfterHandshakeDeadline) {
    install_certificate();
    int hp = free_tcp_port();
    ASSERT_TRUE(svc->service_start(0, 0, hp, 0));
    log_capture logs;
    auto t0 = std::chrono::steady_clock::now();
    int fd = connect_to(hp);
    timeval tv{10, 0};
    // connect_to sets 5 seconds, too close to the expected deadline: the client's own timeout
    // could come first and look like a failure.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    EXPECT_GE(waited, 4.5);
    EXPECT_LE(waited, 7.5);
    // The user sees an accept and a close even though the handshake did not finish, so the accept
    // is reported without waiting for it.
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 2; }));
    EXPECT_EQ(user->events()[0].kind, 'a');
    EXPECT_EQ(user->events()[0].port, hp);
    EXPECT_EQ(user->events()[1].kind, 'c');
    EXPECT_TRUE(logs.contains("SSL setup failed for connection from ::ffff:127.0.0.1:"));
    EXPECT_TRUE(logs.contains("https tls_handshake failed(result=1"));
}

// A client that sends nothing is closed once the first limit passes; one
// whose user set an idle limit is closed after that much silence; one whose
// user lifted the limit stays however long it is silent.
TEST_F(TcpService, FirstAndIdleLimitsCloseSilentClients) {
    svc->service_set_first_limit(1500);
    int port = free_tcp_port();
    ASSERT_TRUE(svc->service_start(port, 0, 0, 0));
    log_capture logs;
    int silent = connect_to(port);
    int viewer = connect_to(port);
    int idler = connect_to(port);
    ASSERT_TRUE(silent >= 0 && viewer >= 0 && idler >= 0);
    send_all(viewer, "v");
    send_all(idler, "i");
    // Both talkers must have been heard before their limits are set, since their ids are found
    // through the bytes they sent.
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) {
        int r = 0;
        for (const auto& e : ev) r += e.kind == 'r';
        return r == 2;
    }));
    for (const auto& e : user->events()) {
        if (e.kind != 'r') continue;
        // 0 lifts the limit for the viewer; the other client gets 2 seconds. The silent one sent
        // nothing and so keeps the first limit.
        svc->tcp_set_idle_limit(e.id, e.bytes == "v" ? 0 : 2000);
    }
    auto t0 = std::chrono::steady_clock::now();
    timeval tv{20, 0};
    // Longer than the limits under test, so the reads end by the service's close and not by the
    // client's timeout.
    for (int fd : {silent, idler}) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(read_to_end(silent), "");
    EXPECT_EQ(read_to_end(idler), "i");  // its echo, then the close
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The idle limit of 2 s was set just before t0, so the lower bound leaves some room.
    EXPECT_GE(waited, 1.5);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) {
        int c = 0;
        for (const auto& e : ev) c += e.kind == 'c';
        return c == 2;
    }, 10000));
    EXPECT_TRUE(logs.contains("no request in time, closing"));
    EXPECT_TRUE(logs.contains("idle for 2000 ms, closing"));
    // The viewer outlived both limits and is still served.
    send_all(viewer, "w");
    // The first echo was not read until now, so both letters arrive together.
    EXPECT_EQ(read_exact(viewer, 2), "vw");
    EXPECT_EQ(impl()->connection_count(), 1u);
    for (int fd : {silent, viewer, idler}) close(fd);
}

TEST_F(TcpService, ConnectionRecordsAndClosedHistory) {
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    int fd = client(p);
    // 22 bytes, which come back as the echo; this is the sent_bytes value expected further down.
    send_all(fd, "GET /live HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 2; }));
    unsigned id = user->events()[0].id;
    EXPECT_EQ(user->events()[1].kind, 'r');
    tcp_connection_context ctx;
    ctx.protocol = "http";
    ctx.request = "GET";
    ctx.uri = "/live?a=<b>";
    ctx.stream_id = 5;
    ctx.group = 1;
    ctx.stream = 1;
    svc->tcp_set_context(id, ctx);
    tcp_connection_context uri_only;
    uri_only.uri = "/other";
    svc->tcp_set_context(id, uri_only);  // no request: only the uri changes
    read_exact(fd, 22);
    std::string rec;
    // The counters move just after the bytes left.
    for (int i = 0; i < 100 && field(rec, "sent_bytes") != "22"; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rec = conn_record(xml_of(svc), id);
    }
    const char* order[] = {"state", "id", "peer_ip", "peer_port", "self_ip", "self_port", "protocol", "request",
                           "stream_id", "group", "stream", "uri", "connected_seconds", "closed_seconds_ago",
                           "sent_packets", "sent_bytes", "dropped_packets", "dropped_bytes", "queue_packets",
                           "queue_bytes", "last_drop_reason"};
    size_t at = 0;
    for (const char* name : order) {
        // Searches on from the previous element, so a field that is present but out of order fails
        // as well.
        size_t next = rec.find(std::string("<") + name + ">", at);
        ASSERT_NE(next, std::string::npos) << name << "\n" << rec;
        at = next;
    }
    EXPECT_EQ(field(rec, "state"), "active");
    EXPECT_EQ(field(rec, "peer_ip"), "::ffff:127.0.0.1");
    EXPECT_EQ(field(rec, "self_port"), std::to_string(p));
    EXPECT_EQ(field(rec, "protocol"), "http");
    EXPECT_EQ(field(rec, "request"), "GET");
    EXPECT_EQ(field(rec, "uri"), "/other");
    EXPECT_EQ(field(rec, "stream_id"), "5");
    EXPECT_EQ(field(rec, "sent_bytes"), "22");
    EXPECT_EQ(field(rec, "last_drop_reason"), "none");

    // Closed connections are remembered, newest first, at most 64.
    close(fd);
    // This socket has just been closed here. Leaving its number in the list would make TearDown
    // close it again, by then perhaps as someone else's descriptor.
    fds.clear();
    auto closes_reach = [](int n) {
        return [n](const std::vector<event>& ev) {
            int c = 0;
            for (const auto& e : ev) c += e.kind == 'c';
            return c >= n;
        };
    };
    ASSERT_TRUE(user->wait_for(closes_reach(1)));
    EXPECT_EQ(field(conn_record(xml_of(svc), id), "state"), "closed");
    // These close quickly and overlap, so their order in the history is not known; with the first
    // client they make 67 closes.
    for (int i = 0; i < 66; ++i) close(connect_to(p));
    ASSERT_TRUE(user->wait_for(closes_reach(67), 10000));
    // Opened when the others have ended, so it is surely both the last accepted and the newest in
    // the history.
    close(connect_to(p));  // closes last of all
    ASSERT_TRUE(user->wait_for(closes_reach(68), 10000));
    std::string xml = xml_of(svc);
    size_t records = 0;
    for (size_t pos = 0; (pos = xml.find("<state>closed</state>", pos)) != std::string::npos; ++pos) ++records;
    EXPECT_EQ(records, 64u);
    EXPECT_EQ(xml.find("<state>active</state>"), std::string::npos);
    // The first client has 67 newer ones after it and only 64 are kept.
    EXPECT_TRUE(conn_record(xml, id).empty());  // pushed out
    EXPECT_EQ(field(xml, "id"), std::to_string(user->last_accepted()));  // newest first
}

// With no descriptor left, accept fails on every call while the client waits
// in the backlog: the accept thread must pause, not spin.
TEST_F(TcpService, FailedAcceptDoesNotSpinWhenDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors (a pipe to probe memory):
    // with none left they report the probe's failure as a fault of ours.
    GTEST_SKIP() << "needs every descriptor, which the sanitizer runtime uses too";
#endif
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    // Created before the descriptors run out; afterwards the client could not get a socket.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // A low limit keeps the number of descriptors to fill small.
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Copies descriptor 0 until the limit is reached, so that accept has none left to return.
    for (int d; (d = dup(0)) >= 0;) fillers.push_back(d);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds without an accept, because the kernel completes the connection in the backlog.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

    // User and system time of the whole process. The main thread sleeps meanwhile, so a spinning
    // accept thread would add about 0.5 s.
    auto cpu = [] {
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    double c0 = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double used = cpu() - c0;
    // Descriptors and limit are given back before the check, so that reporting a failure, and the
    // accept awaited below, have descriptors to use.
    for (int d : fillers) close(d);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(used, 0.15) << "CPU seconds in 0.5 s of failing accepts";
    // Once descriptors are free again the waiting client is taken.
    EXPECT_TRUE(user->wait_for([](const std::vector<event>& ev) { return !ev.empty(); }));
    close(fd);
}

// The last reads of an ending connection stop within a bound even when the
// peer never stops sending.
TEST_F(TcpService, EndingDrainIsBoundedAgainstAPeerThatKeepsSending) {
    int p = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, 0, 0));
    user->echo = false;
    std::string path = make_temp_dir("tcpdrain") + "/small.txt";
    write_text_file(path, "bye");
    int fd = client(p);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return !ev.empty(); }));
    unsigned id = user->events()[0].id;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::string chunk(16384, 's');
        while (!stop && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    // Gives the sender time to get its stream going before the connection is told to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    // Sends the 3-byte file and then ends the connection, while the peer is still sending.
    svc->tcp_send_file_close(id, "", path, 0, -1);
    bool closed = user->wait_for(
        [&](const std::vector<event>& ev) {
            for (const auto& e : ev)
                if (e.kind == 'c' && e.id == id) return true;
            return false;
        },
        8000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    // The sender may be blocked inside send, where it does not look at the flag; the shutdown
    // makes that call return, so the join can finish.
    shutdown(fd, SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(closed);
    EXPECT_LT(took, 4.0);
}

TEST_F(TcpService, StartFailures) {
    log_capture logs;
    // With no port given there is nothing to listen on, and the start counts as failed.
    EXPECT_FALSE(svc->service_start(0, 0, 0, 0));
    mkdir(config_dir().c_str(), 0755);
    unlink(public_key_file().c_str());
    // The TLS port is the only one asked for, so losing it for lack of a certificate makes the
    // whole start fail.
    EXPECT_FALSE(svc->service_start(0, 0, free_tcp_port(), 0));
    EXPECT_TRUE(logs.contains("https disabled because TLS context init failed"));
    EXPECT_EQ(https_get_tls_ctx(), nullptr);

    simple_tcp taken;
    int p = free_tcp_port();
    // A listener on "::" holds the port, and the service must fail on it with its IPv6 attempt and
    // then with the IPv4 one, logging both.
    ASSERT_TRUE(taken.listen_v6("::", p));
    logs.clear();
    EXPECT_FALSE(svc->service_start(p, 0, 0, 0));
    EXPECT_TRUE(logs.contains("ipv6 bind " + std::to_string(p) + " failed!"));
    EXPECT_TRUE(logs.contains("ipv4 bind " + std::to_string(p) + " failed!"));
    taken.clear();
}

TEST_F(TcpService, StopClosesConnectionsAndReleasesHttpsContext) {
    install_certificate();
    int p = free_tcp_port(), hp = free_tcp_port();
    ASSERT_TRUE(svc->service_start(p, 0, hp, 0));
    EXPECT_NE(https_get_tls_ctx(), nullptr);
    int fd = client(p);
    ASSERT_TRUE(user->wait_for([](const std::vector<event>& ev) { return ev.size() >= 1; }));
    svc->service_stop();
    // Checked without waiting: when service_stop returns, the close callback must already have
    // run, so the handler can then be destroyed.
    EXPECT_EQ(user->count('c'), 1u);  // delivered before stop returned
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    // The context was there while the service ran; stopping must take it away again, or a later
    // start could meet the old one.
    EXPECT_EQ(https_get_tls_ctx(), nullptr);
}

} // namespace
