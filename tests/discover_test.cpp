/*
 * Checks the WS-Discovery responder from its text helpers up to real sockets. A datagram is first
 * classified as a probe to answer or not, its source is tested against the box's own addresses and
 * a rate limit, and the current settings are turned into one reply per address the box can be
 * reached at. The last tests send probes to respond() over loopback and make sure nothing starts
 * outside a sandbox. Several tests change the shared g_sys, so those that depend on more of it
 * reset it with default_config() first.
 */
#include "discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "box_process.h"
#include "config.h"
#include "network_utils.h"
#include "shell.h"
#include "test_pki.h"

namespace {

// The Action header names Probe whatever body_element is, so the Hello, Resolve and ProbeMatches
// cases are turned down for their body alone. The wsdd prefix used in one case is not declared
// here, and the probe is answered all the same.
std::string probe(const std::string& message_id, const std::string& body_element = "d:Probe",
                  const std::string& types = "<d:Types>dn:NetworkVideoTransmitter</d:Types>") {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
           "<s:Header><a:MessageID>" +
           message_id +
           "</a:MessageID><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>"
           "<s:Body><" +
           body_element + ">" + types + "</" + body_element + "></s:Body></s:Envelope>";
}

TEST(Discover, EndpointAddresses) {
    EXPECT_EQ(uuid("00:08:08:0A:1B:66"), "urn:uuid:99e68065-39b6-cd88-b8ea-0008080a1b66");
    // The Wi-Fi endpoint is also built from the MAC of lan[0]; b89a in place of b8ea keeps it
    // apart from the wired one. Upper case digits come out in lower case.
    g_sys.lan[0].mac = "02:AB:cd:00:00:01";
    EXPECT_EQ(wifi_uuid(), "urn:uuid:99e68065-39b6-cd88-b89a-02abcd000001");
    // Port 80 is the default of http and is left out; an IPv6 address needs brackets so that its
    // colons are not taken for the port's.
    EXPECT_EQ(wsd_device_service_url("192.168.1.168", 80), "http://192.168.1.168/onvif/device_service");
    EXPECT_EQ(wsd_device_service_url("192.168.1.168", 8080), "http://192.168.1.168:8080/onvif/device_service");
    EXPECT_EQ(wsd_device_service_url("fd00::1", 8080), "http://[fd00::1]:8080/onvif/device_service");
}

TEST(Discover, ClassifiesOnlyProbesWithAnIdWeEcho) {
    // 5 characters of "uuid:" and 123 of filler make 128, the longest id that is answered; one
    // more is refused.
    const std::string id128 = "uuid:" + std::string(123, 'a');
    struct {
        const char* name;
        std::string datagram;
        bool answered;
        std::string id;
    } cases[] = {
        {"probe", probe("uuid:1234-abcd"), true, "uuid:1234-abcd"},
        {"urn:uuid id kept as sent", probe("urn:uuid:5-6"), true, "urn:uuid:5-6"},
        {"blanks around the id", probe("\n  uuid:7 \t"), true, "uuid:7"},
        {"no Types", probe("uuid:8", "d:Probe", ""), true, "uuid:8"},
        {"empty Types", probe("uuid:9", "d:Probe", "<d:Types/>"), true, "uuid:9"},
        {"Device", probe("uuid:a", "d:Probe", "<d:Types>tds:Device</d:Types>"), true, "uuid:a"},
        {"both types, no prefix", probe("uuid:b", "Probe", "<Types>NetworkVideoTransmitter Device</Types>"), true,
         "uuid:b"},
        {"other prefix", probe("uuid:c", "wsdd:Probe", "<wsdd:Types>x:NetworkVideoTransmitter</wsdd:Types>"), true,
         "uuid:c"},
        {"128 characters", probe(id128), true, id128},
        {"129 characters", probe(id128 + "b"), false, ""},
        {"another type", probe("uuid:d", "d:Probe", "<d:Types>tds:Device tptz:PTZ</d:Types>"), false, ""},
        {"Hello", probe("uuid:e", "d:Hello"), false, ""},
        {"Resolve", probe("uuid:f", "d:Resolve"), false, ""},
        {"ProbeMatches", probe("uuid:f", "d:ProbeMatches"), false, ""},
        {"id without uuid", probe("1234"), false, ""},
        {"id with markup", probe("uuid:a&amp;b"), false, ""},
        {"id with a blank inside", probe("uuid:a b"), false, ""},
        {"no MessageID", probe("uuid:1").replace(probe("uuid:1").find("<a:MessageID>"), 31, ""), false, ""},
        {"cut short", probe("uuid:12").substr(0, 300), false, ""},
        {"uuid: and no end tag", "uuid:12345", false, ""},
        {"nothing", "", false, ""},
        {"DTD", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + probe("uuid:1"), false, ""},
    };
    for (auto& c : cases) {
        // The marker shows that a refused datagram leaves the caller's id untouched.
        std::string id = "unchanged";
        EXPECT_EQ(wsd_classify_probe(c.datagram, id), c.answered) << c.name;
        EXPECT_EQ(id, c.answered ? c.id : "unchanged") << c.name;
    }
}

TEST(Discover, OwnSourcesAndRateLimit) {
    const std::vector<std::string> own = {"192.168.1.168", "fd00::1"};
    // The responder's IPv6 socket reports IPv4 senders in the ::ffff: form, so both spellings must
    // match the plain address.
    EXPECT_TRUE(wsd_is_own_source("::ffff:192.168.1.168", own));
    EXPECT_TRUE(wsd_is_own_source("192.168.1.168", own));
    EXPECT_TRUE(wsd_is_own_source("fd00::1", own));
    // A shorter address that is a prefix of our own is another host, and an empty source matches
    // nothing, not even an empty entry.
    EXPECT_FALSE(wsd_is_own_source("::ffff:192.168.1.16", own));
    EXPECT_FALSE(wsd_is_own_source("", {""}));

    wsd_rate_limit limit;
    // Ten probes at 5000 to 5810 ms use up the source's share, so the eleventh at 5999 is refused
    // and one at 6000 passes again.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.allow("10.0.0.2", 5000 + i * 90));
    EXPECT_FALSE(limit.allow("10.0.0.2", 5999));
    EXPECT_TRUE(limit.allow("10.0.0.3", 5999));  // per source
    EXPECT_TRUE(limit.allow("10.0.0.2", 6000));  // the next second
    // A flood of sources: the table stays bounded; a later second starts over.
    int allowed = 0;
    // The 3000 names all differ, so the limit of ten per source plays no part: what stops the
    // count at 1024 is the size of the table.
    for (int i = 0; i < 3000; ++i) allowed += limit.allow("10.1." + std::to_string(i), 7000);
    EXPECT_EQ(allowed, 1024);  // the two sources of earlier seconds made room
    EXPECT_TRUE(limit.allow("10.9.9.9", 8000));
}

// The reply read back by a real XML parser.
TEST(Discover, ProbeMatchIsWellFormed) {
    const std::string reply = wsd_probe_match("uuid:m-1", "urn:uuid:r-2", uuid("00:08:08:0a:1b:66"),
                                              "city/A&B<C>", "http://192.168.1.168:8080/onvif/device_service");
    EXPECT_EQ(reply.find_first_of("\r\n\t"), std::string::npos);
    // Built whole, however long: a cut reply would be no XML at all.
    const std::string long_reply = wsd_probe_match("uuid:m", "uuid:r", "urn:e", std::string(5000, 'l'), "http://h");
    EXPECT_GT(long_reply.size(), 5000u);
    EXPECT_EQ(long_reply.compare(long_reply.size() - 20, 20, "</SOAP-ENV:Envelope>"), 0);
    const std::string dir = make_temp_dir("wsd");
    write_text_file(dir + "/reply.xml", reply);
    // The script prints the root's full tag and then the leaf elements, with the namespace cut off
    // at the brace. Malformed XML raises an error in the parser, which gives a non-zero exit and
    // fails the assertion below.
    write_text_file(dir + "/read.py",
                    "import sys, xml.etree.ElementTree as ET\n"
                    "root = ET.parse(sys.argv[1]).getroot()\n"
                    "print(root.tag)\n"
                    "for e in root.iter():\n"
                    "    if len(e) == 0: print('%s=%s' % (e.tag.split('}')[1], e.text))\n");
    std::string out;
    ASSERT_EQ(run_client("python3 " + dir + "/read.py " + dir + "/reply.xml", &out), 0) << out;
    remove_tree(dir);
    const std::string wsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
    // The location must come back as A&B<C>, exactly as passed in, which works only if the reply
    // escaped it.
    EXPECT_EQ(out, "{http://www.w3.org/2003/05/soap-envelope}Envelope\n"
                   "Action=http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches\n"
                   "MessageID=uuid:m-1\n"
                   "RelatesTo=urn:uuid:r-2\n"
                   "To=" + wsa + "/role/anonymous\n"
                   "Address=urn:uuid:99e68065-39b6-cd88-b8ea-0008080a1b66\n"
                   "Types=tdn:NetworkVideoTransmitter\n"
                   "Scopes=onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/audio_encoder "
                   "onvif://www.onvif.org/location/city/A&B<C> onvif://www.onvif.org/hardware/Varnix "
                   "onvif://www.onvif.org/name/Varnix\n"
                   "XAddrs=http://192.168.1.168:8080/onvif/device_service\n"
                   "MetadataVersion=10\n");
}

wsd_sources sample_sources() {
    wsd_sources s;
    s.ip = "192.168.1.168";
    s.mac = "00:08:08:0a:1b:66";
    s.virtual_addresses = true;
    const char* ips[4] = {"192.168.1.168", "192.168.1.169", "", "192.168.1.171"};
    // Group 3 has the port's own MAC in upper case while s.mac is in lower case, so finding it to
    // be the same takes a comparison that ignores case.
    const char* macs[4] = {"00:08:08:0A:1B:66", "00:08:08:0A:1B:67", "00:08:08:0A:1B:68", "00:08:08:0A:1B:66"};
    for (int g = 0; g < 4; ++g) {
        s.pool_ip[g] = ips[g];
        s.pool_mac[g] = macs[g];
    }
    s.ip1 = "192.168.0.168";
    s.wifi_ip = "0.0.0.0";
    s.location = "city/Morvale";
    s.http_port = 80;
    return s;
}

// 13 is the length of the opening tag. The text must contain the element; field() is the one that
// copes with a missing tag.
std::string xaddrs_of(const std::string& text) {
    size_t b = text.find("<wsdd:XAddrs>") + 13;
    return text.substr(b, text.find("</wsdd:XAddrs>") - b);
}

std::string field(const std::string& text, const std::string& element) {
    size_t b = text.find("<" + element + ">");
    if (b == std::string::npos) return "";
    b += element.size() + 2;
    return text.substr(b, text.find("</" + element + ">") - b);
}

TEST(Discover, SourcesFromTheSettings) {
    test_box_root();
    default_config();
    g_sys.lan[0].ip = "192.168.1.168";
    g_sys.lan[0].mac = "00:08:08:0a:1b:66";
    g_sys.onvif_virtual_address_enable = 1;
    g_sys.http_port1_enable = 0;
    g_sys.http_port2 = 8086;
    g_sys.http_port2_enable = 1;
    // The pool is derived from the settings above, so it is generated after them: group 1 gets the
    // address after 192.168.1.168. With port 1 disabled, the web port reported is port 2, 8086.
    generate_onvif_address_pool();
    wsd_sources s = wsd_current_sources();
    EXPECT_TRUE(s.virtual_addresses);
    EXPECT_EQ(s.pool_ip[1], "192.168.1.169");
    EXPECT_EQ(s.http_port, 8086);
    EXPECT_EQ(s.location, "city/Morvale");
    EXPECT_EQ(s.wifi_ip, "0.0.0.0");
    g_sys.lan[0].dhcp_enable = 1;  // a leased address: no virtual replies
    EXPECT_FALSE(wsd_current_sources().virtual_addresses);
}

TEST(Discover, OneReplyPerAddress) {
    const std::string ep = uuid("00:08:08:0a:1b:66"), wifi_ep = "urn:wifi";
    struct {
        const char* name;
        void (*change)(wsd_sources&);
        std::vector<std::string> expected;  // "XAddrs endpoint bind:port"
    } cases[] = {
        {"first port and group 1 (group 0 is the port's address, group 2 empty, group 3 the port's MAC)",
         [](wsd_sources&) {},
         {"http://192.168.1.168/onvif/device_service " + ep + " :0",
          "http://192.168.1.169/onvif/device_service urn:uuid:99e68065-39b6-cd88-b8ea-0008080a1b67 192.168.1.169:3704"}},
        {"virtual addresses off (DHCP)", [](wsd_sources& s) { s.virtual_addresses = false; },
         {"http://192.168.1.168/onvif/device_service " + ep + " :0"}},
        {"second port and Wi-Fi, web port 8080",
         [](wsd_sources& s) {
             s.virtual_addresses = false;
             s.phy1 = true;
             s.wifi_ip = "10.1.2.3";
             s.http_port = 8080;
         },
         {"http://192.168.1.168:8080/onvif/device_service " + ep + " :0",
          "http://192.168.0.168:8080/onvif/device_service " + ep + " :0",
          "http://10.1.2.3:8080/onvif/device_service urn:wifi :0"}},
        {"no address yet", [](wsd_sources& s) { s.ip.clear(), s.virtual_addresses = false; }, {}},
    };
    for (auto& c : cases) {
        wsd_sources s = sample_sources();
        c.change(s);
        std::vector<wsd_reply> replies = wsd_replies("uuid:probe", s, ep, wifi_ep);
        std::vector<std::string> got;
        std::set<std::string> ids;
        for (const wsd_reply& r : replies) {
            // " :0" at the end of an expected string means an empty bind address and port 0. Only
            // the virtual address asks to be sent from its own address, on port 3704.
            got.push_back(xaddrs_of(r.text) + " " + field(r.text, "wsa:Address") + " " + r.bind_address + ":" +
                          std::to_string(r.bind_port));
            EXPECT_EQ(field(r.text, "wsa:RelatesTo"), "uuid:probe");
            ids.insert(field(r.text, "wsa:MessageID"));
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(ids.size(), replies.size()) << c.name << ": every reply has its own MessageID";
    }
}

// respond() over loopback: a probe from 127.0.0.2 gets three copies after at
// most 500 ms; a Hello, a probe from our own address and probes while ONVIF
// is off get nothing.
TEST(Discover, RespondOnLoopback) {
    test_box_root();
    default_config();
    g_sys.onvif_enable = 1;
    g_sys.onvif_mode = 0;
    // With virtual addresses and the second port off, one address is left, so the three datagrams
    // counted below are copies of a single reply.
    g_sys.onvif_virtual_address_enable = 0;
    g_sys.lan[0].ip = "127.0.0.1";
    g_sys.lan[1].enable = 0;
    g_sys.http_port1 = 8080;

    discover_socket s;
    const int port = free_udp_port();
    // The mapped form lets the IPv6 socket take datagrams from the IPv4 clients below.
    ASSERT_TRUE(s.udp.bind_v6("::ffff:127.0.0.1", port, true));
    // The port stays 0, so the kernel picks one. The address is what matters: it decides whether
    // respond() sees a stranger or the box itself.
    auto client = [](const char* address) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    };
    auto send_to_responder = [&](int fd, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    // Serves for `ms` and counts what the client received.
    auto serve = [&](int fd, int ms, std::vector<std::string>* texts = nullptr) {
        int got = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_TRUE(discover::get().respond(s, "urn:ep", "urn:wifi"));
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                ++got;
                if (texts) texts->emplace_back(buf, size_t(n));
            }
        }
        return got;
    };
    const int peer = client("127.0.0.2");
    const auto t0 = std::chrono::steady_clock::now();
    send_to_responder(peer, probe("uuid:loop"));
    std::vector<std::string> texts;
    EXPECT_EQ(serve(peer, 1200, &texts), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    ASSERT_EQ(texts.size(), 3u);
    // The copies are the same text, MessageID included, so a client can tell repeats from new
    // answers.
    EXPECT_EQ(texts[0], texts[2]);
    EXPECT_EQ(xaddrs_of(texts[0]), "http://127.0.0.1:8080/onvif/device_service");

    send_to_responder(peer, probe("uuid:hello", "d:Hello"));
    const int self = client("127.0.0.1");
    send_to_responder(self, probe("uuid:own"));
    // 700 ms is longer than the greatest reply delay of 500 ms, so a late answer to the Hello
    // would still be counted.
    EXPECT_EQ(serve(peer, 700) + serve(self, 1), 0);
    // Either setting alone silences the responder: first ONVIF disabled with mode 0, then enabled
    // with mode 1.
    for (int off = 0; off < 2; ++off) {
        g_sys.onvif_enable = off == 0 ? 0 : 1;
        g_sys.onvif_mode = off == 0 ? 0 : 1;
        send_to_responder(peer, probe("uuid:off"));
        EXPECT_EQ(serve(peer, 300), 0) << off;
    }
    close(peer);
    close(self);
}

TEST(Discover, StaysOffOutsideASandbox) {
    if (lan_traffic_allowed()) GTEST_SKIP() << "this process may use the LAN";
    log_capture logs;
    start_discover_respond();
    start_discover_respond();
    EXPECT_EQ(logs.count("ws-discovery stays off: network namespace of the initial user namespace"), 1u);
    // The refusal comes before a socket is opened, not after.
    EXPECT_EQ(discover::get().sockets_opened(), 0u);
}

}  // namespace
