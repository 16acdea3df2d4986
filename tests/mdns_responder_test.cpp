/*
 * Tests the mDNS responder from its parts up to its start. Names are built and encoded, then used
 * in responses that an independent parser reads back and in query datagrams that the matcher
 * accepts or turns down. Ports and the announced address come from the global g_sys, so those
 * tests set the fields they depend on. The pacer is driven with explicit times instead of a clock,
 * and the last test checks that the responder does not start where LAN traffic is not allowed.
 */
#include "mdns_responder.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "box_process.h"
#include "config.h"
#include "shell.h"
#include "test_pki.h"

namespace {

// The result is in network byte order, as in_addr holds it, so it compares directly with what
// mdns_pick_ipv4 yields and can be handed to build_mdns_response unchanged.
uint32_t ipv4(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A name that can't be encoded is recorded as a failure, but the test carries on with whatever
// bytes there are.
std::vector<uint8_t> name_bytes(const std::string& name) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(encode_dns_name(name, out)) << name;
    return out;
}

// A query: header with this id and flags, then the questions (name, type,
// class IN with the unicast-response bit).
std::vector<uint8_t> query(uint16_t id, const std::vector<std::pair<std::string, uint16_t>>& questions,
                           uint8_t flags_high = 0) {
    // The twelve-byte DNS header, with numbers high byte first. The question count is written to
    // byte 5 alone, so a query built here can hold at most 255 questions; QueryMatching later
    // overwrites that byte.
    std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), flags_high, 0, 0, uint8_t(questions.size()), 0, 0,
                              0, 0, 0, 0};
    for (auto& qn : questions) {
        std::vector<uint8_t> n = name_bytes(qn.first);
        q.insert(q.end(), n.begin(), n.end());
        q.insert(q.end(), {uint8_t(qn.second >> 8), uint8_t(qn.second), 0x80, 1});
    }
    return q;
}

TEST(MdnsResponder, Names) {
    // The underscore is dropped, runs of dashes shrink to one and dashes at the ends go. The label
    // keeps its capitals while the full names are lower case. "!!!" leaves nothing, so the host
    // falls back to "encoder".
    mdns_name_set n = mdns_names("--My_Host--Name--");
    EXPECT_EQ(n.label, "MyHost-Name");
    EXPECT_EQ(n.host, "myhost-name.local");
    EXPECT_EQ(n.http_instance, "myhost-name._http._tcp.local");
    EXPECT_EQ(n.https_instance, "myhost-name._https._tcp.local");
    EXPECT_EQ(mdns_names("!!!").host, "encoder.local");

    // The vector starts with a 9 to show that encoding appends. "ab.c" becomes 2 a b, 1 c and a
    // closing 0.
    std::vector<uint8_t> out = {9};
    EXPECT_TRUE(encode_dns_name("ab.c", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 2, 'a', 'b', 1, 'c', 0}));
    // Refused are an empty name, an empty label in the middle or at the end, and a label of 64
    // characters, one over the DNS limit. The one-byte vector must keep its size, so a refused
    // name leaves no half-written bytes in a packet.
    for (const std::string& bad : {std::string(), std::string("a..b"), std::string("a."), std::string(64, 'x') + ".local"}) {
        std::vector<uint8_t> keep = {1};
        EXPECT_FALSE(encode_dns_name(bad, keep)) << bad;
        EXPECT_EQ(keep.size(), 1u);
    }
    EXPECT_TRUE(encode_dns_name(std::string(63, 'x') + ".local", out));
}

// The packet read back by python3-zeroconf's own DNS parser.
TEST(MdnsResponder, ResponseReadByZeroconf) {
    const std::string dir = make_temp_dir("mdns");
    // The script prints a header line, then per answer the name, type, class, cache-flush bit and
    // TTL, followed by whichever extra fields the record has. Text and address come out as hex. It
    // accepts answers both as a method and as a plain attribute, since zeroconf releases differ
    // there.
    write_text_file(dir + "/read.py",
                    "import sys\n"
                    "from zeroconf import DNSIncoming\n"
                    "m = DNSIncoming(open(sys.argv[1], 'rb').read())\n"
                    "print('id=%d response=%s aa=%s valid=%s' % (m.id, m.is_response(), bool(m.flags & 0x400),"
                    " m.valid))\n"
                    "for r in (m.answers() if callable(m.answers) else m.answers):\n"
                    "    extra = [str(getattr(r, k)) for k in ('alias', 'priority', 'weight', 'port', 'server')"
                    " if hasattr(r, k)]\n"
                    "    extra += [getattr(r, k).hex() for k in ('text', 'address') if hasattr(r, k)]\n"
                    "    print('|'.join([r.name, str(r.type), str(r.class_), str(r.unique), str(r.ttl)] + extra))\n");
    // Passes a packet through a file to the script and returns what it printed. The output is also
    // the failure message, so a Python traceback is visible when the exit code is not 0.
    auto read = [&](const std::vector<uint8_t>& packet) {
        write_text_file(dir + "/p.bin", std::string(packet.begin(), packet.end()));
        std::string out;
        EXPECT_EQ(run_client("/usr/bin/python3 " + dir + "/read.py " + dir + "/p.bin", &out), 0) << out;
        return out;
    };
    const mdns_name_set n = mdns_names("Studio-4");
    std::string out = read(build_mdns_response(0x1234, n, ipv4("192.168.1.168"), mdns_ports{8080, 8443}));
    EXPECT_EQ(out,
              "id=4660 response=True aa=True valid=True\n"
              "_services._dns-sd._udp.local.|12|1|False|120|_http._tcp.local.\n"
              "_services._dns-sd._udp.local.|12|1|False|120|_https._tcp.local.\n"
              "_http._tcp.local.|12|1|False|120|studio-4._http._tcp.local.\n"
              "_https._tcp.local.|12|1|False|120|studio-4._https._tcp.local.\n"
              "studio-4._http._tcp.local.|33|1|True|120|0|0|8080|studio-4.local.\n"
              "studio-4._http._tcp.local.|16|1|True|120|00\n"
              "studio-4._https._tcp.local.|33|1|True|120|0|0|8443|studio-4.local.\n"
              "studio-4._https._tcp.local.|16|1|True|120|00\n"
              "studio-4.local.|1|1|True|120|c0a801a8\n");
    // HTTPS off: its four records go and the count follows.
    out = read(build_mdns_response(0, n, ipv4("10.0.0.9"), mdns_ports{80, 0}));
    // Nine records become five in the same order, and a query id of 0 is passed through as it is.
    EXPECT_EQ(out,
              "id=0 response=True aa=True valid=True\n"
              "_services._dns-sd._udp.local.|12|1|False|120|_http._tcp.local.\n"
              "_http._tcp.local.|12|1|False|120|studio-4._http._tcp.local.\n"
              "studio-4._http._tcp.local.|33|1|True|120|0|0|80|studio-4.local.\n"
              "studio-4._http._tcp.local.|16|1|True|120|00\n"
              "studio-4.local.|1|1|True|120|0a000009\n");
    remove_tree(dir);
}

TEST(MdnsResponder, ServicePortsFollowTheWebSettings) {
    g_sys.http_port1 = 8080;
    // The first HTTP port is switched off, so the second, 8086, is the one announced.
    g_sys.http_port1_enable = 0;
    g_sys.http_port2 = 8086;
    g_sys.http_port2_enable = 1;
    g_sys.https_enable = 1;
    g_sys.https_port1 = 443;
    g_sys.https_port1_enable = 1;
    mdns_ports p = mdns_current_ports();
    EXPECT_EQ(p.http, 8086);
    EXPECT_EQ(p.https, 443);
    // With HTTPS on but both its ports off the result is 0, which build_mdns_response takes as
    // leaving the HTTPS records out.
    g_sys.https_port1_enable = 0;
    g_sys.https_port2_enable = 0;
    EXPECT_EQ(mdns_current_ports().https, 0);
    // The overall switch wins over an enabled port.
    g_sys.https_enable = 0;
    g_sys.https_port1_enable = 1;
    EXPECT_EQ(mdns_current_ports().https, 0);
    // HTTP has no such off state: with both ports disabled 80 is still announced.
    g_sys.http_port2_enable = 0;
    EXPECT_EQ(mdns_current_ports().http, 80);
}

TEST(MdnsResponder, ReadNameWithPointers) {
    // "a.b" at 0; "c" then a pointer to 0 at 5; a pointer to itself at 9.
    const std::vector<uint8_t> p = {1, 'a', 1, 'b', 0, 1, 'c', 0xC0, 0, 0xC0, 9};
    std::string name;
    size_t used = 0;
    // The last argument receives the bytes taken up at the starting offset, not those behind a
    // pointer. "a.b" uses 5 with its closing zero; "c" plus a two-byte pointer uses 4, though the
    // name goes on at offset 0. A caller needs this to find the field after the name.
    ASSERT_TRUE(mdns_read_name(p.data(), p.size(), 0, 0, name, used));
    EXPECT_EQ(name + " " + std::to_string(used), "a.b 5");
    ASSERT_TRUE(mdns_read_name(p.data(), p.size(), 5, 0, name, used));
    EXPECT_EQ(name + " " + std::to_string(used), "c.a.b 4");
    EXPECT_FALSE(mdns_read_name(p.data(), p.size(), 9, 0, name, used));  // loop
    EXPECT_FALSE(mdns_read_name(p.data(), p.size(), 11, 0, name, used)); // outside
    EXPECT_FALSE(mdns_read_name(p.data(), 3, 0, 0, name, used));         // label past the end
    // The top two bits of a length byte are 00 for a label and 11 for a pointer; 0x40 has 01,
    // which is neither.
    const std::vector<uint8_t> reserved = {0x40, 0};
    EXPECT_FALSE(mdns_read_name(reserved.data(), reserved.size(), 0, 0, name, used));
    // A pointer takes two bytes and the second is missing here.
    const std::vector<uint8_t> cut_pointer = {0xC0};
    EXPECT_FALSE(mdns_read_name(cut_pointer.data(), 1, 0, 0, name, used));

    // A chain of pointers: 16 are followed, 17 are not.
    auto chain = [](int pointers) {
        std::vector<uint8_t> c = {1, 'x', 0};
        for (int i = 0; i < pointers; ++i) {
            // The first pointer goes to "x" at offset 0 (3 - 3), the next to the pointer at 3 (5 -
            // 2), and so on, each to the one before it. With 17 pointers the vector has 37 bytes,
            // so offsets fit in the low byte.
            size_t target = c.size() - (i == 0 ? 3 : 2);
            c.push_back(0xC0);
            c.push_back(uint8_t(target));
        }
        return c;
    };
    std::vector<uint8_t> c16 = chain(16), c17 = chain(17);
    // Reading starts at the last pointer, so the whole chain has to be followed. Nothing loops or
    // leaves the buffer in either vector, which means the 17-pointer one fails on the count alone.
    EXPECT_TRUE(mdns_read_name(c16.data(), c16.size(), c16.size() - 2, 0, name, used));
    EXPECT_EQ(name, "x");
    EXPECT_FALSE(mdns_read_name(c17.data(), c17.size(), c17.size() - 2, 0, name, used));
}

TEST(MdnsResponder, QueryMatching) {
    const mdns_name_set n = mdns_names("Studio-4");
    // Types are 1 for A, 12 for PTR, 16 for TXT, 28 for AAAA, 33 for SRV and 255 for any. A known
    // name is not enough: the type must fit a record held under it, so AAAA for the host and SRV
    // for the service type go unanswered. Flags of 0x84 mark a response, and 11 bytes are one
    // short of a header.
    struct {
        const char* name;
        std::vector<uint8_t> datagram;
        bool https;
        bool answered;
    } cases[] = {
        {"host A", query(7, {{"studio-4.local", 1}}), false, true},
        {"host ANY", query(7, {{"studio-4.local", 255}}), false, true},
        {"host AAAA", query(7, {{"studio-4.local", 28}}), false, false},
        {"upper case", query(7, {{"STUDIO-4.Local", 1}}), false, true},
        {"service list", query(7, {{"_services._dns-sd._udp.local", 12}}), false, true},
        {"http PTR", query(7, {{"_http._tcp.local", 12}}), false, true},
        {"http SRV is no PTR", query(7, {{"_http._tcp.local", 33}}), false, false},
        {"instance SRV", query(7, {{"studio-4._http._tcp.local", 33}}), false, true},
        {"instance TXT", query(7, {{"studio-4._http._tcp.local", 16}}), false, true},
        {"https while off", query(7, {{"_https._tcp.local", 12}}), false, false},
        {"https while on", query(7, {{"_https._tcp.local", 12}}), true, true},
        {"second question", query(7, {{"other.local", 1}, {"studio-4.local", 1}}), false, true},
        {"other names", query(7, {{"other.local", 255}}), false, false},
        {"response bit", query(7, {{"studio-4.local", 1}}, 0x84), false, false},
        {"no questions", query(7, {}), false, false},
        {"short", std::vector<uint8_t>(11, 0), false, false},
    };
    for (auto& c : cases) {
        uint16_t id = 0;
        EXPECT_EQ(mdns_query_matches(c.datagram.data(), c.datagram.size(), n, c.https, id), c.answered) << c.name;
        // The id is compared just for answered queries; for the others its value is not part of
        // what is tested.
        if (c.answered) {
            EXPECT_EQ(id, 7) << c.name;
        }
    }
    // A question cut short, and a count promising more than there is.
    std::vector<uint8_t> q = query(7, {{"studio-4.local", 1}});
    uint16_t id;
    // Two bytes less cut off the class of the single question, although its name and type match.
    EXPECT_FALSE(mdns_query_matches(q.data(), q.size() - 2, n, false, id));
    std::vector<uint8_t> more = query(7, {{"other.local", 1}});
    // The count now says two. The one question present is for another host, so the matcher has to
    // go on to the second and finds the data at an end.
    more[5] = 2;
    EXPECT_FALSE(mdns_query_matches(more.data(), more.size(), n, false, id));
}

// One multicast a second at most: queries that come sooner are answered
// together when the second is up, with the first one's id.
TEST(MdnsResponder, PacerAnswersOnceASecond) {
    enum op { query, due, sent, wait, may };
    const struct {
        int64_t at;
        op what;
        uint16_t id;    // query: its id; due: the id answered
        int64_t result; // query, due, may: 1/0; wait: milliseconds
    } steps[] = {
        {0, may, 0, 1},      {0, sent, 0, 0},     {100, query, 1, 0},  {300, query, 2, 0},   {300, wait, 0, 700},
        {999, due, 0, 0},    {999, may, 0, 0},    {1000, due, 1, 1},   {1000, sent, 0, 0},   {1000, due, 0, 0},
        {1000, wait, 0, -1}, {1500, query, 3, 0}, {1900, query, 4, 0}, {1900, wait, 0, 100}, {2300, wait, 0, 0},
        {2300, due, 3, 1},   {2300, sent, 0, 0},  {3300, query, 5, 1}, {3300, sent, 0, 0},   {3800, may, 0, 0},
        {4300, may, 0, 1},
    };
    // One pacer goes through all steps, so their order matters. After sending at 0, query 1 at 100
    // is held and query 2 joins it; at 300 there are 700 ms left. At 1000 id 1 is handed out once,
    // and a second take finds nothing, with a wait of -1. An overdue answer gives a wait of 0, not
    // a negative number. Query 5, exactly a second after the send at 2300, may be answered at
    // once.
    mdns_pacer pacer;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << s.at << " step " << int(s.what));
        uint16_t id = 0;
        switch (s.what) {
        case query: EXPECT_EQ(pacer.query(s.at, s.id), s.result == 1); break;
        case due:
            EXPECT_EQ(pacer.take_due(s.at, id), s.result == 1);
            // The id is checked just when an answer was due.
            if (s.result == 1) {
                EXPECT_EQ(id, s.id);
            }
            break;
        case sent: pacer.sent(s.at); break;
        case wait: EXPECT_EQ(pacer.wait_ms(s.at), s.result); break;
        case may: EXPECT_EQ(pacer.may_send(s.at), s.result == 1); break;
        }
    }
}

TEST(MdnsResponder, AnnouncedAddress) {
    g_sys.lan[0].ifname = "lo";  // 127.0.0.1: not usable
    g_sys.lan[0].ip = "192.168.1.168";
    g_sys.lan[1].ifname = "nosuchif9";
    g_sys.lan[1].ip = "192.168.0.168";
    g_sys.lan[1].dev_exist = 0;
    uint32_t a = 0;
    // The loopback address is passed over and the configured one for the same port is taken. The
    // second port is out because its device is marked absent.
    ASSERT_TRUE(mdns_pick_ipv4(a));
    EXPECT_EQ(a, ipv4("192.168.1.168"));
    for (const char* unusable : {"0.0.0.0", "255.255.255.255", "127.0.0.5", "not an address"}) {
        g_sys.lan[0].ip = unusable;
        // With the first port's address unusable and the second absent there is nothing to
        // announce. Once the second exists, its configured address serves, even though no
        // interface has that name.
        EXPECT_FALSE(mdns_pick_ipv4(a)) << unusable;
        g_sys.lan[1].dev_exist = 1;
        ASSERT_TRUE(mdns_pick_ipv4(a)) << unusable;
        EXPECT_EQ(a, ipv4("192.168.0.168"));
        g_sys.lan[1].dev_exist = 0;
    }
    // g_sys is shared by the tests in this program, so the interface name must not stay on
    // loopback.
    g_sys.lan[0].ifname = "eth0";
}

TEST(MdnsResponder, StaysOffOutsideASandbox) {
    if (lan_traffic_allowed()) GTEST_SKIP() << "this process may use the LAN";
    // Capturing starts before the calls. The single "stays off" line covers both start and reload,
    // so the pair must not log it twice.
    log_capture logs;
    mdns_responder_start();
    mdns_responder_reload();
    EXPECT_FALSE(mdns_responder_running());
    EXPECT_EQ(logs.count("mdns responder stays off"), 1u);
    EXPECT_EQ(logs.count("mdns responder started"), 0u);
}

}  // namespace
