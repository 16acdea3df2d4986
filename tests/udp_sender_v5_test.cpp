/*
 * Checks the UDP sender end to end over loopback, together with the helpers that decide its
 * pacing. A sender is bound, given a destination and then a flow; a rate of 0 or below sends
 * directly on the caller's thread, while a positive rate queues datagrams for one service thread
 * shared by the senders. That thread starts with the first such sender and ends when the last is
 * cleared. The packet counters in g_sys are shared too, so tests compare differences, and the
 * fixture resets the remembered kernel checks before each test.
 */
#include "udp_sender_v5.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "shell.h"
#include "support/box_process.h"
#include "support/udp_receiver.h"
#include "thread_registry.h"
#include "udp_send_service.h"

namespace {

class udp_sender_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        // Seven transport packets of 188 bytes make up one datagram, and this count enters the
        // start quantity and interval worked out in the tests.
        g_sys.ts_once = 7;
        g_sys.rtp_multicast = 0;
        g_sys.udp_sock_buf_size = 0;
        // The results of the kernel support checks are remembered, so without this a test would
        // see the answer of an earlier one.
        reset_udp_support_checks();
        shell_clear_script();
        shell_clear_journal();
        // Without the module list ETF is off by default. The ETF test writes the list itself
        // before it calls set_flow().
        remove_file("/proc/modules");
        write_file("/sys/class/net/eth0/speed", "1000\n");
    }
    // Creates the parent directory first, taking everything before the last slash, because the
    // test root need not contain it yet.
    static void write_file(const std::string& appliance_path, const std::string& text) {
        std::string p = box_path(appliance_path);
        run_client("mkdir -p '" + p.substr(0, p.rfind('/')) + "'");
        write_text_file(p, text);
    }
    static void remove_file(const std::string& appliance_path) { unlink(box_path(appliance_path).c_str()); }
};

TEST_F(udp_sender_test, immediate_mode_sends_on_the_callers_thread_and_starts_no_service) {
    udp_receiver rx;
    // Both pairs mean no pacing: a negative rate even with the flag set, and a rate of 0 without
    // it.
    for (auto flow : {std::make_pair(-1, true), std::make_pair(0, false)}) {
        udp_sender_v5 s;
        ASSERT_TRUE(s.bind(nullptr, 0));
        s.set_multicast("127.0.0.1", rx.port, 1);
        s.set_flow(flow.first, flow.second);
        EXPECT_FALSE(s.pacing());
        EXPECT_EQ(s.rate(), 0);
        // Checked before anything is sent, so the datagram that arrives below can only have left
        // on this thread.
        EXPECT_FALSE(udp_send_service::instance().is_running());
        s.enqueue_send("abc", 3);
        auto got = rx.read(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], "abc");
    }
}

TEST_F(udp_sender_test, a_datagram_with_its_own_destination_goes_there) {
    udp_receiver rx;
    udp_sender_v5 s;
    ASSERT_TRUE(s.bind(nullptr, 0));
    s.set_flow(0, false);
    // set_multicast() is never called here, so the address given with the datagram is the only one
    // it can use.
    s.enqueue_send("xyz", 3, "127.0.0.1", rx.port);
    auto got = rx.read(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "xyz");
}

TEST_F(udp_sender_test, paced_sender_without_etf_waits_for_fifty_milliseconds_of_datagrams) {
    udp_receiver rx;
    udp_sender_v5 s;
    ASSERT_TRUE(s.bind(nullptr, 0));
    s.set_multicast("127.0.0.1", rx.port, 1);
    s.set_flow(20000000, true);
    EXPECT_FALSE(s.etf_enabled());
    // 20000000 / 10528 is 1899 datagrams a second, and a twentieth of that, rounded down, is 94.
    EXPECT_EQ(s.start_quantity(), 94u);  // 20 Mbit/s / (7 * 1504 bit) / 20
    std::string d(1316, 'x');
    for (int i = 0; i < 93; ++i) s.enqueue_send(d.data(), static_cast<int>(d.size()));
    // One short of the start quantity, so 150 ms must pass in silence. The next datagram completes
    // it and releases all 94, not just itself.
    EXPECT_TRUE(rx.read(1, 150).empty()) << "sent before the start quantity was queued";
    s.enqueue_send(d.data(), static_cast<int>(d.size()));
    EXPECT_EQ(rx.read(94).size(), 94u);
    s.clear();
}

TEST_F(udp_sender_test, etf_interval_is_the_time_of_one_datagram_at_the_rate) {
    // Both queue modules are listed, which is what lets set_flow() turn ETF on. The file must be
    // written before that call.
    write_file("/proc/modules", "sch_fq 16384 0 - Live 0x0\nsch_etf 16384 0 - Live 0x0\n");
    udp_receiver rx;
    udp_sender_v5 s;
    ASSERT_TRUE(s.bind(nullptr, 0));
    s.set_multicast("127.0.0.1", rx.port, 1);
    s.set_flow(20000000, true);
    ASSERT_TRUE(s.etf_enabled());
    // 1316 bytes at 2500000 bytes per second take 526400 ns. With ETF each datagram can carry its
    // own send time, so no start quantity has to build up first.
    EXPECT_EQ(s.etf_interval_ns(), 7ull * 188 * 1000000000 / 2500000);
    EXPECT_EQ(s.start_quantity(), 0u);
    // On loopback without the qdisc the kernel sends at once; all arrive.
    for (int i = 0; i < 20; ++i) s.enqueue_send("etf", 3);
    EXPECT_EQ(rx.read(20).size(), 20u);
    s.clear();
}

// On a gigabit link the interval shrinks as the flow grows, from 789 at 10 Mbit/s to 263 at 30 and
// 20 at 40. On a 100 Mbit/s link it stays at 10 up to and including 90 Mbit/s and is 0 just above.
TEST_F(udp_sender_test, spacing_interval_follows_link_speed_and_flow) {
    struct row {
        const char* speed;
        unsigned rate;
        uint32_t interval;
    } rows[] = {
        {"1000", 10000000, 789}, {"1000", 40000000, 20}, {"1000", 30000000, 263},
        {"100", 10000000, 10},   {"100", 90000000, 10},  {"100", 90001000, 0},
    };
    for (const row& r : rows) {
        write_file("/sys/class/net/eth0/speed", r.speed);
        // A new check for each row, made after the speed file is written, so no row works with the
        // link speed of the row before.
        simple_throttle_check c;
        c.set_limit(r.rate);
        EXPECT_EQ(c.interval, r.interval) << r.speed << " Mbit/s, " << r.rate << " bit/s";
    }
}

// In mode 1 the 12-byte RTP header is not counted, so 1328 becomes 1316, and a 28-byte datagram
// counts as nothing. Length 200 is left whole in the same mode, and modes 0 and 3 change no
// length.
TEST_F(udp_sender_test, counted_length_in_rtp_mode) {
    EXPECT_EQ(udp_counted_length(1328, 1), 1316u);
    EXPECT_EQ(udp_counted_length(28, 1), 0u);
    EXPECT_EQ(udp_counted_length(200, 1), 200u);
    EXPECT_EQ(udp_counted_length(1328, 0), 1328u);
    EXPECT_EQ(udp_counted_length(28, 3), 28u);
}

TEST_F(udp_sender_test, destination_decides_membership_or_broadcast) {
    EXPECT_FALSE(is_joinable_multicast("224.0.0.251"));
    EXPECT_TRUE(is_joinable_multicast("224.0.1.0"));
    EXPECT_TRUE(is_joinable_multicast("239.1.1.1"));
    EXPECT_TRUE(is_joinable_multicast("239.255.255.255"));
    EXPECT_FALSE(is_joinable_multicast("240.0.0.1"));
    EXPECT_FALSE(is_joinable_multicast("127.0.0.1"));
    for (const char* t : {"1.2.3.4", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(is_dotted_ipv4(t)) << t;
    for (const char* t : {"1.2.3", "1.2.3.256", "1.2.3.4.", "a.b.c.d", "", "1..2.3", "localhost"})
        EXPECT_FALSE(is_dotted_ipv4(t)) << t;
}

TEST_F(udp_sender_test, host_name_destination_is_resolved) {
    udp_sender_v5 s;
    ASSERT_TRUE(s.bind(nullptr, 0));
    s.set_multicast("localhost", 5000, 1);
    EXPECT_EQ(s.destination_host(), "127.0.0.1");
    // An empty host drops the whole call, port included, so the port stays 5000 and not 6000.
    s.set_multicast("", 6000, 1);  // ignored
    EXPECT_EQ(s.destination_port(), 5000);
}

TEST_F(udp_sender_test, full_queue_drops_and_counts) {
    udp_sender_v5 s;
    ASSERT_TRUE(s.bind(nullptr, 0));
    s.set_multicast("127.0.0.1", 9, 1);
    // Paced, far from its start quantity: nothing leaves while we fill it.
    g_sys.ts_once = 1;
    s.set_flow(2000000000, true);
    ASSERT_GT(s.start_quantity(), udp_queue_limit);
    uint32_t dropped = g_sys.udp_packet_dropped;
    for (size_t i = 0; i < udp_queue_limit; ++i) s.enqueue_send("q", 1);
    EXPECT_EQ(s.queued(), udp_queue_limit);
    EXPECT_EQ(g_sys.udp_packet_dropped.load(), dropped);
    // One beyond the limit: the new datagram is the one refused, the queue keeps its length, and
    // the drop counter rises by one.
    s.enqueue_send("q", 1);
    EXPECT_EQ(s.queued(), udp_queue_limit);
    EXPECT_EQ(g_sys.udp_packet_dropped.load(), dropped + 1);
    uint32_t unsent = g_sys.udp_packet_unsent;
    s.clear();
    // The unsent counter tracks datagrams still waiting, so clear() must take off what it throws
    // away. Otherwise the total would stay too high after the sender is gone.
    EXPECT_EQ(g_sys.udp_packet_unsent.load(), unsent - udp_queue_limit);
}

TEST_F(udp_sender_test, a_datagram_that_fails_counts_as_dropped_not_sent) {
    udp_sender_v5 s;
    ASSERT_TRUE(s.bind(nullptr, 0));
    // No default destination: every send fails.
    s.set_flow(100000000, false);
    uint32_t sent = g_sys.udp_packet_sent, dropped = g_sys.udp_packet_dropped;
    for (int i = 0; i < 5; ++i) s.enqueue_send("f", 1);
    // Waits at most one second (200 times 5 ms) for the thread to empty the queue. Failed
    // datagrams must leave it too, or the queue would never drain.
    for (int i = 0; i < 200 && s.queued() > 0; ++i) usleep(5000);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(g_sys.udp_packet_sent.load(), sent);
    EXPECT_EQ(g_sys.udp_packet_dropped.load(), dropped + 5);
    s.clear();
}

TEST_F(udp_sender_test, service_thread_runs_real_time_on_core_three_and_ends_with_the_last_sender) {
    // Core 3 exists only with at least four processors, so the simulation is told there are four
    // whatever the machine has.
    device::sim::sched().set_cpu_count(4);
    // Earlier tests started service threads as well, and their entries would satisfy the checks
    // below.
    device::sim::sched().clear_journal();
    udp_sender_v5 a, b;
    ASSERT_TRUE(a.bind(nullptr, 0));
    ASSERT_TRUE(b.bind(nullptr, 0));
    a.set_flow(1000000, false);
    b.set_flow(1000000, false);
    EXPECT_TRUE(udp_send_service::instance().is_running());
    EXPECT_EQ(udp_send_service::instance().sender_count(), 2u);
    bool rt = false;
    // The thread may not have set its policy yet when set_flow() returns, so the journal is polled
    // for up to a second.
    for (int i = 0; i < 100 && !rt; ++i) {
        for (const std::string& line : device::sim::sched().journal())
            if (line.find("policy=" + std::to_string(SCHED_RR) + " priority=50") != std::string::npos) rt = true;
        if (!rt) usleep(10000);
    }
    EXPECT_TRUE(rt);
    bool core3 = false;
    for (const std::string& line : device::sim::sched().journal())
        if (line.find("affinity") != std::string::npos && line.find("cores=3") != std::string::npos) core3 = true;
    EXPECT_TRUE(core3) << "no affinity call for core 3 alone";
    // The first clear must leave the thread running for the other sender; only the second may end
    // it.
    a.clear();
    EXPECT_TRUE(udp_send_service::instance().is_running());
    b.clear();
    EXPECT_FALSE(udp_send_service::instance().is_running());
    // Puts back the simulation's own setting, so later tests are not held to four processors.
    device::sim::sched().set_cpu_count(0);
}

// Context switches of a thread so far (voluntary ones: its sleeps).
long voluntary_switches(int tid) {
    std::string status = read_text_file("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 24);
}

TEST_F(udp_sender_test, service_thread_sleeps_while_no_sender_has_data_and_wakes_for_a_datagram) {
    udp_receiver rx;
    udp_sender_v5 s;
    ASSERT_TRUE(s.bind(nullptr, 0));
    s.set_multicast("127.0.0.1", rx.port, 1);
    s.set_flow(10000000, false);
    int tid = 0;
    for (int i = 0; i < 100 && tid == 0; ++i) {
        // The kernel thread id is needed for /proc, and the registry gives it by name. The thread
        // registers itself a little after it starts, hence the retries.
        for (auto& e : g_ids.snapshot())
            if (e.second.name == "udp_send_service") tid = e.first;
        if (tid == 0) usleep(10000);
    }
    ASSERT_NE(tid, 0);
    // Lets the start-up work settle, so that its switches are not counted as idle wake-ups.
    usleep(50000);
    long before = voluntary_switches(tid);
    usleep(500000);
    long after = voluntary_switches(tid);
    // Polling every 100 us would wake thousands of times.
    EXPECT_LT(after - before, 50);
    auto t0 = std::chrono::steady_clock::now();
    s.enqueue_send("wake", 4);
    ASSERT_EQ(rx.read(1).size(), 1u);
    // A sleeping thread must be woken by the enqueue itself. Relying on a long timeout would keep
    // the switch count low but fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    s.clear();
}

TEST_F(udp_sender_test, clear_under_load_never_sends_on_a_closed_socket) {
    udp_receiver rx;
    for (int round = 0; round < 20; ++round) {
        udp_sender_v5 s;
        ASSERT_TRUE(s.bind(nullptr, 0));
        s.set_multicast("127.0.0.1", rx.port, 1);
        // At 500 Mbit/s one datagram of 10528 bits takes about 21 us, so 2000 need some 42 ms. The
        // clear after 200 us therefore comes while much of the queue is still waiting.
        s.set_flow(500000000, false);
        std::string d(1316, 'c');
        for (int i = 0; i < 2000; ++i) s.enqueue_send(d.data(), static_cast<int>(d.size()));
        usleep(200);
        s.clear();
        EXPECT_EQ(s.socket_fd(), -1);
        // clear() has to take the sender off the service before it returns, since the object is
        // destroyed at the end of each round.
        EXPECT_EQ(udp_send_service::instance().sender_count(), 0u);
    }
}

TEST_F(udp_sender_test, fq_query_runs_the_system_tc_not_one_from_the_temporary_directory) {
    // The scripted answer names fq as the root queue of eth0, which is what the check looks for.
    shell_script("tc -s qdisc show dev eth0", 0, "qdisc fq 8001: root refcnt 2\n");
    EXPECT_TRUE(check_fq_support());
    EXPECT_TRUE(check_fq_support());  // remembered
    std::vector<std::string> j = shell_journal();
    // One command for two calls: the second answer came from memory and ran nothing.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0], "tc -s qdisc show dev eth0");
    EXPECT_EQ(j[0].find(tmp_dir()), std::string::npos);
    reset_udp_support_checks();
    shell_clear_script();
    // With the memory reset and no scripted answer the query finds no fq, and the check reports
    // false.
    EXPECT_FALSE(check_fq_support());
}

} // namespace
