// LAN discovery of the real program, asked by real peers in a client network
// namespace joined to box's by veth pairs ("eth0" and the second port
// "eth2"): a python3 WS-Discovery client (multicast and unicast probes, read
// back with an XML parser), the 184-byte broadcast search and address change,
// python3-zeroconf resolving the web service by mDNS, and ONVIF's switches
// changed while box runs, each side then asked with curl and a probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "sandbox_net.h"
#include "config.h"
#include "discover.h"
#include "mdns.h"
#include "mdns_responder.h"
#include "test_pki.h"

namespace {

// Prints one line per datagram received; see the commands at the end.
const char* const kClient = R"PY(import socket, struct, sys, time
import xml.etree.ElementTree as ET

def collect(s, seconds):
    out = []
    end = time.time() + seconds
    while True:
        left = end - time.time()
        if left <= 0:
            return out
        s.settimeout(left)
        try:
            out.append(s.recvfrom(65536))
        except socket.timeout:
            return out

def text(root, local):
    for e in root.iter():
        if e.tag.split('}')[-1] == local:
            return (e.text or '').strip()
    return '-'

PROBE = ('<?xml version="1.0" encoding="UTF-8"?>'
         '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
         '<e:Header><w:MessageID>%s</w:MessageID>'
         '<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>'
         '<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/%s</w:Action></e:Header>'
         '<e:Body><d:%s><d:Types>dn:NetworkVideoTransmitter</d:Types></d:%s></e:Body></e:Envelope>')

def wsd(local, dest, message_id, kind, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((local, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
    s.sendto((PROBE % (message_id, kind, kind, kind)).encode(), (dest, 3702))
    for data, (host, port) in collect(s, seconds):
        root = ET.fromstring(data)
        print('reply %s %d %s %s %s %s %s' % (host, port, text(root, 'MessageID'), text(root, 'RelatesTo'),
                                            text(root, 'Address'), text(root, 'XAddrs'), text(root, 'Types')))

def packet(cmd, dev_id, ip, mask, gw, new_ip, new_mask, new_gw, mac):
    ip4 = lambda t: struct.unpack('>I', socket.inet_aton(t))[0]
    body = struct.pack('<11I', cmd, dev_id, 0, ip4(ip), ip4(mask), ip4(gw), ip4(new_ip), ip4(new_mask), ip4(new_gw), 0, 0)
    body += bytes(int(x, 16) for x in mac.split(':'))
    return body + bytes(184 - len(body))

def broadcast(data, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(('', 0))
    s.sendto(data, ('255.255.255.255', 34462))
    for data, (host, port) in collect(s, seconds):
        if len(data) != 184:
            print('length %d' % len(data))
            continue
        f = struct.unpack('<11I', data[:44])
        ip = lambda v: socket.inet_ntoa(struct.pack('>I', v))
        print('packet %s cmd=%d id=%d model=%d ip=%s mask=%s gw=%s new=%d http=%d rtsp=%d mac=%s name=%s' % (
            host, f[0], f[1], f[2], ip(f[3]), ip(f[4]), ip(f[5]), f[6] | f[7] | f[8], f[9], f[10],
            ':'.join('%02x' % b for b in data[44:50]), data[56:].split(b'\0')[0].decode()))

cmd = sys.argv[1]
if cmd in ('probe', 'hello'):
    wsd(sys.argv[2], sys.argv[3], sys.argv[4], 'Probe' if cmd == 'probe' else 'Hello', float(sys.argv[5]))
elif cmd == 'search':
    broadcast(packet(100, 0, '0.0.0.0', '0.0.0.0', '0.0.0.0', '0.0.0.0', '0.0.0.0', '0.0.0.0', '00:00:00:00:00:00'), 1.0)
    broadcast(packet(100, 0, '0.0.0.0', '0.0.0.0', '0.0.0.0', '0.0.0.0', '0.0.0.0', '0.0.0.0', '00:00:00:00:00:00')[:183], 0.5)
elif cmd == 'set':
    broadcast(packet(102, int(sys.argv[2]), *sys.argv[3:10]), 0.3)
)PY";

const char* const kZeroconf = R"PY(import sys
from zeroconf import Zeroconf, ServiceInfo, IPVersion
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
for kind, wait in (('_http._tcp.local.', 8000), ('_https._tcp.local.', 1500)):
    info = ServiceInfo(kind, sys.argv[2] + '.' + kind)
    if info.request(zc, wait):
        print('%s port=%d addresses=%s server=%s' % (kind, info.port, ','.join(info.parsed_addresses()), info.server))
    else:
        print('%s unresolved' % kind)
zc.close()
)PY";

struct reply {
    std::string host, message_id, relates_to, address, xaddrs, types;
    int port = 0;
};

std::vector<reply> parse_replies(const std::string& out) {
    std::vector<reply> list;
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
        if (word != "reply") continue;
        reply r;
        in >> r.host >> r.port >> r.message_id >> r.relates_to >> r.address >> r.xaddrs >> r.types;
        list.push_back(r);
    }
    return list;
}

std::vector<std::string> lines_with(const std::string& out, const std::string& head) {
    std::vector<std::string> found;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0) found.push_back(line);
    return found;
}

const char* const kMac = "02:44:00:0a:1b:66";
const char* const kEndpoint = "urn:uuid:99e68065-39b6-cd88-b8ea-0244000a1b66";

// Box on 10.44.0.8 (eth0) and 10.45.0.8 (eth2); the peers on .2 of each.
class DiscoverSystem : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!lan_.ok(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
        ASSERT_TRUE(lan_.link("eth0", "10.44.0.8/24", "veth0", "10.44.0.2/24", &why)) << why;
        ASSERT_TRUE(lan_.link("eth2", "10.45.0.8/24", "veth2", "10.45.0.2/24", &why)) << why;
        ASSERT_TRUE(lan_.ip("route add default via 10.44.0.8", &why)) << why;
        ASSERT_TRUE(ip_here("route add default via 10.44.0.2", &why)) << why;
        dir_ = make_temp_dir("discover");
        write_text_file(dir_ + "/client.py", kClient);
        write_text_file(dir_ + "/zc.py", kZeroconf);
    }
    void TearDown() override {
        if (!dir_.empty()) remove_tree(dir_);
    }

    std::map<std::string, std::string> settings() {
        http_ = free_tcp_port();
        return {{"http_port1", std::to_string(http_)},
                {"http_port2", "8086"},
                {"http_port2_enable", "0"},
                {"https_port1_enable", "0"},
                {"https_port2_enable", "0"},
                {"rtsp_port1", std::to_string(free_tcp_port())},
                {"rtsp_port2", "8554"},
                {"rtsp_port2_enable", "0"},
                {"onvif_enable", "1"},
                {"onvif_mode", "0"},
                {"onvif_virtual_address_enable", "1"},
                {"ip0", "10.44.0.8"},
                {"netmask0", "255.255.255.0"},
                {"gateway0", "10.44.0.2"},
                {"ip1", "10.45.0.8"},
                {"mac0", kMac},
                {"hostname", "Test-Box_7"}};
    }

    // Starts box with eth2 on its board; waits for the web port and the
    // discovery sockets (each bound about 1 s after start).
    void start(box_process& box) {
        board_interface(box.root(), "eth2", "02:44:00:0a:1b:77");
        ASSERT_TRUE(box.start());
        ASSERT_TRUE(wait_for_tcp_port(http_, 60000)) << box.log();
        for (const char* bound : {":3702 ", ":34462 ", ":5353 "}) {
            std::string sockets;
            for (int i = 0; i < 100 && sockets.find(bound) == std::string::npos; ++i) {
                if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sockets.clear();
                run_client("ss -ulnH", &sockets);
            }
            ASSERT_NE(sockets.find(bound), std::string::npos) << bound << "\n" << sockets << box.log();
        }
    }

    std::string client(const std::string& args, int timeout_s = 30) {
        std::string out;
        EXPECT_EQ(lan_.run("/usr/bin/python3 " + dir_ + "/client.py " + args, &out, timeout_s), 0) << out;
        return out;
    }

    client_netns lan_;
    std::string dir_;
    int http_ = 0;
};

TEST_F(DiscoverSystem, ProbesSearchAndMdnsFromTheLan) {
    box_process box(settings());
    start(box);
    const std::string web = ":" + std::to_string(http_) + "/onvif/device_service";
    // Group 1 and 2 of the pool (.9, .10) are on eth0; group 3 (.11) is not,
    // so its bind fails and it gets no reply.
    std::string why;
    ASSERT_TRUE(ip_here("addr add 10.44.0.9/24 dev eth0", &why)) << why;
    ASSERT_TRUE(ip_here("addr add 10.44.0.10/24 dev eth0", &why)) << why;

    // A multicast probe with a "urn:uuid:" id.
    const std::string id = "urn:uuid:4c7a2b1e-0000-4000-8000-00000000c0de";
    std::vector<reply> replies = parse_replies(client("probe 10.44.0.2 239.255.255.250 " + id + " 1.5"));
    ASSERT_EQ(replies.size(), 12u) << box.log();  // four replies, three copies each
    std::map<std::string, std::vector<reply>> by_id;
    for (const reply& r : replies) {
        EXPECT_EQ(r.relates_to, id);
        EXPECT_EQ(r.types, "tdn:NetworkVideoTransmitter");
        EXPECT_EQ(r.message_id.compare(0, 5, "uuid:"), 0) << r.message_id;
        by_id[r.message_id].push_back(r);
    }
    ASSERT_EQ(by_id.size(), 4u);
    std::set<std::string> seen;
    for (auto& kv : by_id) {
        ASSERT_EQ(kv.second.size(), 3u);
        const reply& r = kv.second[0];
        for (const reply& copy : kv.second) EXPECT_EQ(copy.xaddrs, r.xaddrs);
        seen.insert(r.host + ":" + std::to_string(r.port) + " " + r.address + " " + r.xaddrs);
    }
    const std::set<std::string> expected = {
        "10.44.0.8:3702 " + std::string(kEndpoint) + " http://10.44.0.8" + web,
        "10.44.0.9:3704 urn:uuid:99e68065-39b6-cd88-b8ea-0244000a1b67 http://10.44.0.9" + web,
        "10.44.0.10:3705 urn:uuid:99e68065-39b6-cd88-b8ea-0244000a1b68 http://10.44.0.10" + web,
        "10.44.0.8:3702 " + std::string(kEndpoint) + " http://10.45.0.8" + web,  // second port
    };
    EXPECT_EQ(seen, expected);

    // A Hello is no probe: nothing comes back.
    EXPECT_TRUE(parse_replies(client("hello 10.44.0.2 239.255.255.250 uuid:1-2-3 1.0")).empty());

    // The main responder is one dual-stack socket (the group reached it);
    // the second port's own socket answers a probe sent to it.
    std::string sockets;
    run_client("ss -ulnH", &sockets);
    EXPECT_NE(sockets.find(" *:3702 "), std::string::npos) << sockets;
    EXPECT_NE(sockets.find(" 10.45.0.8:3702 "), std::string::npos) << sockets;
    std::set<std::string> second;
    for (const reply& r : parse_replies(client("probe 10.45.0.2 10.45.0.8 uuid:77 1.2")))
        if (r.host == "10.45.0.8") second.insert(r.xaddrs);
    EXPECT_EQ(second, (std::set<std::string>{"http://10.44.0.8" + web, "http://10.45.0.8" + web}));

    // The search: answered to the sender and as a broadcast; 183 bytes: nothing.
    std::string out = client("search");
    std::vector<std::string> packets = lines_with(out, "packet ");
    const std::string answer = "packet 10.44.0.8 cmd=101 id=0 model=1440 ip=10.44.0.8 mask=255.255.255.0 "
                               "gw=10.44.0.2 new=0 http=8086 rtsp=8554 mac=" + std::string(kMac) + " name=Test-Box_7";
    EXPECT_EQ(packets, (std::vector<std::string>{answer, answer})) << out;
    EXPECT_TRUE(lines_with(out, "length").empty()) << out;

    // Re-addressing is off by default: refused and logged with the sender.
    client("set 0 10.44.0.8 255.255.255.0 10.44.0.2 10.44.0.77 255.255.255.0 10.44.0.2 " + std::string(kMac));
    EXPECT_TRUE(box.wait_for_log("from 10.44.0.2 refused: broadcast_set_ip_enable is off", 30000)) << box.log();
    EXPECT_TRUE(box.running());

    // mDNS: the label's web service, its port and address; no HTTPS records
    // while HTTPS is off.
    out.clear();
    ASSERT_EQ(lan_.run("/usr/bin/python3 " + dir_ + "/zc.py 10.44.0.2 Test-Box7", &out, 60), 0) << out;
    EXPECT_NE(out.find("_http._tcp.local. port=" + std::to_string(http_) +
                       " addresses=10.44.0.8 server=test-box7.local."),
              std::string::npos)
        << out << box.log();
    EXPECT_NE(out.find("_https._tcp.local. unresolved"), std::string::npos) << out;
    EXPECT_NE(box.log().find("hostname Test-Box7"), std::string::npos);
    EXPECT_NE(box.log().find("mdns responder started"), std::string::npos);
    EXPECT_EQ(box.log().find("discover: "), std::string::npos) << "no socket warnings";
    box.stop();
}

TEST_F(DiscoverSystem, AddressChangeOnlyWithTheKey) {
    auto ini = settings();
    ini["broadcast_set_ip_enable"] = "1";
    box_process box(ini);
    start(box);
    const std::string ident = "0 10.44.0.8 255.255.255.0 10.44.0.2 ";
    // A gateway outside the new subnet is refused; another MAC is not us.
    client("set " + ident + "10.44.0.77 255.255.255.0 10.9.0.1 " + kMac);
    EXPECT_TRUE(box.wait_for_log("refused: gateway outside the subnet", 30000)) << box.log();
    client("set " + ident + "10.44.0.77 255.255.255.0 10.44.0.2 02:44:00:0a:1b:99");
    // The valid change is saved and the device reboots (the process ends).
    client("set " + ident + "10.44.0.77 255.255.255.0 10.44.0.1 " + kMac);
    EXPECT_EQ(box.wait_exit(10000), 0) << box.log();
    EXPECT_NE(box.log().find("new ip:10.44.0.77 mask:255.255.255.0 gw:10.44.0.1"), std::string::npos);
    EXPECT_NE(box.log().find("set address asked by 10.44.0.2"), std::string::npos);
    EXPECT_EQ(box.log().find("02:44:00:0a:1b:99"), std::string::npos);
    const std::string ini_text = "\n" + read_text_file(box.root() + "/box/box.ini");
    EXPECT_NE(ini_text.find("\nip0:10.44.0.77\n"), std::string::npos);
    EXPECT_NE(ini_text.find("\ngateway0:10.44.0.1\n"), std::string::npos);
}

// GetSystemDateAndTime as a SOAP client posts it; an unsigned request both
// sides answer.
const char* const kGetClock =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<s:Body><GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";

// One side asked with curl (the request in dir/clock.xml): "clock" (a
// GetSystemDateAndTime answer), "empty" (200 without a body), "refused"
// (nothing listens), else the status code.
std::string ask_clock(int port, const std::string& dir) {
    std::string code;
    run_client("curl -s -m 5 -o " + dir + "/reply -w '%{http_code}' -H 'Content-Type: application/soap+xml' " +
                   "--data-binary @" + dir + "/clock.xml http://127.0.0.1:" + std::to_string(port) +
                   "/onvif/device_service",
               &code, 10);
    const std::string body = read_text_file(dir + "/reply");
    if (code == "000") return "refused";
    if (code != "200") return code;
    if (body.empty()) return "empty";
    const bool clock = body.find("GetSystemDateAndTimeResponse") != std::string::npos &&
                       body.find("UTCDateTime>") != std::string::npos;
    return clock ? "clock" : "200 " + body;
}

std::string device_service(int port) { return "http://10.44.0.8:" + std::to_string(port) + "/onvif/device_service"; }

// Started in library mode, every change of the ONVIF switches made on the
// settings pages applies while box runs: after each one the web port, the
// library's old and new ports and a WS-Discovery probe from the LAN show who
// serves now, each within 10 s.
TEST_F(DiscoverSystem, OnvifSwitchesApplyLive) {
    const int web = free_tcp_port(), p1 = free_tcp_port(), p2 = free_tcp_port();
    ASSERT_TRUE(web != p1 && web != p2 && p1 != p2);
    box_process box({{"http_port1", std::to_string(web)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(free_tcp_port())},
                     {"rtsp_port2_enable", "0"},
                     {"onvif_enable", "1"},
                     {"onvif_mode", "1"},
                     {"onvif_port", std::to_string(p1)},
                     {"onvif_password_enable", "0"},
                     {"ip0", "10.44.0.8"},
                     {"netmask0", "255.255.255.0"},
                     {"mac0", kMac}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n) write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf", "present=0\n");
    write_text_file(dir_ + "/clock.xml", kGetClock);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(web, 60000)) << box.log();

    const struct step {
        const char* what;
        const char* page; // nullptr: the start
        std::string query;
        std::string web_lib1_lib2; // ask_clock of the web port, the first and the second library port
        int probe_port;            // the port of the device service a probe finds, 0: not probed
    } steps[] = {
        {"start in mode 1", nullptr, "", "404 clock refused", p1},
        {"mode 1 -> 0", "/set_adv", "onvif_mode=0", "clock refused refused", web},
        {"mode 0 -> 2", "/set_adv", "onvif_mode=2", "404 clock refused", p1},
        {"off", "/set_sys", "onvif_enable=0", "404 refused refused", 0},
        {"on", "/set_sys", "onvif_enable=1", "404 clock refused", 0},
        {"port moved", "/set_sys", "onvif_port=" + std::to_string(p2), "404 refused clock", p2},
        {"mode 0, off", "/set_adv", "onvif_mode=0&onvif_enable=0", "empty refused refused", 0},
        {"on again", "/set_adv", "onvif_enable=1", "clock refused refused", web},
        {"mode 0 -> 1", "/set_adv", "onvif_mode=1", "404 refused clock", p2},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.page) {
            std::string reply;
            run_client("curl -s -m 10 'http://127.0.0.1:" + std::to_string(web) + st.page +
                           "?user=admin&pass=cujeg&" + st.query + "'",
                       &reply, 15);
            ASSERT_EQ(reply, "succeed");
        }
        std::string seen;
        wait_until(
            [&] {
                seen = ask_clock(web, dir_) + " " + ask_clock(p1, dir_) + " " + ask_clock(p2, dir_);
                return seen == st.web_lib1_lib2;
            },
            10000);
        EXPECT_EQ(seen, st.web_lib1_lib2) << box.log();
        if (st.probe_port == 0) continue;
        // Whoever serves answers a probe with its own device service; the
        // other side stays silent. Replies come after up to 500 ms, and a
        // responder started now binds after 1 s: a few probes.
        const std::set<std::string> wanted = {device_service(st.probe_port)};
        std::set<std::string> found;
        for (int attempt = 0; attempt < 6 && found != wanted; ++attempt) {
            found.clear();
            const std::string probe = "probe 10.44.0.2 239.255.255.250 uuid:" + std::to_string(attempt) + " 1.5";
            for (const reply& r : parse_replies(client(probe))) found.insert(r.xaddrs);
        }
        EXPECT_EQ(found, wanted) << box.log();
    }
    EXPECT_TRUE(box.running());
    box.stop();
}

// In-process: after a restart the responder answers again from a fresh socket.
TEST_F(DiscoverSystem, RestartRebindsWithinTwoSeconds) {
    test_box_root();
    default_config();
    g_sys.onvif_enable = 1;
    g_sys.onvif_mode = 0;
    g_sys.lan[0].ip = "10.44.0.8";
    g_sys.lan[0].mac = kMac;
    g_sys.lan[1].enable = 0;
    g_sys.http_port1 = 8080;
    discover& d = discover::get();
    log_capture logs;
    start_discover_respond();
    auto answered = [&](const std::string& id) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            std::vector<reply> r = parse_replies(client("probe 10.44.0.2 10.44.0.8 " + id + " 0.8"));
            if (!r.empty()) return r.size() == 3 && r[0].xaddrs == "http://10.44.0.8:8080/onvif/device_service";
        }
        return false;
    };
    EXPECT_TRUE(answered("uuid:first"));
    const unsigned before = d.sockets_opened();
    const auto t0 = std::chrono::steady_clock::now();
    restart_discover_respond();
    while (d.sockets_opened() == before && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(d.sockets_opened(), before + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_TRUE(answered("uuid:second"));
    // TTL and group on the dual-stack socket, both times.
    EXPECT_EQ(logs.count("failed"), 0u);
    d.stop();
}

const char* const kListener = R"PY(import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('224.0.0.251') + socket.inet_aton(sys.argv[1]))
open(sys.argv[2] + '.ready', 'w').close()
s.settimeout(90)
out = open(sys.argv[2], 'w')
while True:
    data, (host, port) = s.recvfrom(2000)
    print('%s %d id=%d flags=%x answers=%d' % ((host, port) + struct.unpack('>HHxxH', data[:8])), file=out, flush=True)
)PY";

// In-process: the responder's start, reload and stop with their log lines;
// an announcement reaches the LAN at each start.
TEST_F(DiscoverSystem, MdnsStartReloadStop) {
    test_box_root();
    default_config();
    g_sys.hostname = "studio";
    g_sys.lan[0].ip = "10.44.0.8";
    g_sys.mdns_enable = 1;
    write_text_file(dir_ + "/listen.py", kListener);
    const std::string heard = dir_ + "/heard";
    const pid_t listener = lan_.spawn({"/usr/bin/python3", dir_ + "/listen.py", "10.44.0.2", heard});
    // The ready mark is an empty file: its existence is the sign.
    ASSERT_TRUE(wait_until([&] { return access((heard + ".ready").c_str(), F_OK) == 0 || process_ended(listener); },
                           60000));
    ASSERT_EQ(access((heard + ".ready").c_str(), F_OK), 0) << "the listener ended before it joined the group";
    log_capture logs;
    start_mdns();
    EXPECT_TRUE(mdns_responder_running());
    reload_mdns();
    EXPECT_TRUE(mdns_responder_running());
    EXPECT_EQ(logs.count("mdns responder started"), 2u);
    EXPECT_EQ(logs.count("mdns responder stopped"), 1u);
    std::string text;
    wait_until(
        [&] {
            text = read_text_file(heard);
            return std::count(text.begin(), text.end(), '\n') >= 2;
        },
        60000);
    const std::string announcement = "10.44.0.8 5353 id=0 flags=8400 answers=5\n";
    EXPECT_EQ(text, announcement + announcement);
    stop(listener);

    g_sys.mdns_enable = 0;
    reload_mdns();
    EXPECT_FALSE(mdns_responder_running());
    EXPECT_EQ(logs.count("mdns responder stopped"), 2u);
    EXPECT_EQ(logs.count("hostname studio"), 3u);
    stop_mdns();  // already stopped: nothing more
    EXPECT_EQ(logs.count("mdns responder stopped"), 2u);
}

// Asks for argv[2] ("<name>.local", type A) argv[3] times, 100 ms apart, from
// argv[1] and prints every response with its time since the first query.
const char* const kQuerier = R"PY(import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('224.0.0.251') + socket.inet_aton(sys.argv[1]))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
name = b''.join(bytes([len(l)]) + l.encode() for l in sys.argv[2].split('.')) + b'\0'
count = int(sys.argv[3])
start = time.monotonic()
sent = 0
while True:
    now = time.monotonic() - start
    if sent < count and now >= sent * 0.1:
        sent += 1
        s.sendto(struct.pack('>HHHHHH', sent, 0, 1, 0, 0, 0) + name + struct.pack('>HH', 1, 1), ('224.0.0.251', 5353))
        continue
    left = (sent * 0.1 if sent < count else (count - 1) * 0.1 + 2.0) - now
    if sent >= count and left <= 0:
        break
    s.settimeout(max(left, 0.001))
    try:
        data, (host, port) = s.recvfrom(2000)
    except socket.timeout:
        continue
    if len(data) >= 12 and data[2] & 0x80:
        print('answer %d id=%d' % (int((time.monotonic() - start) * 1000), struct.unpack('>H', data[:2])[0]))
)PY";

// In-process: a burst of queries gets one multicast a second, the last query
// still answered.
TEST_F(DiscoverSystem, MdnsAnswersOnceASecond) {
    test_box_root();
    default_config();
    g_sys.hostname = "studio";
    g_sys.lan[0].ip = "10.44.0.8";
    g_sys.mdns_enable = 1;
    write_text_file(dir_ + "/query.py", kQuerier);
    start_mdns();
    std::string out;
    const int queries = 25; // over 2.4 s
    ASSERT_EQ(
        lan_.run("/usr/bin/python3 " + dir_ + "/query.py 10.44.0.2 studio.local " + std::to_string(queries), &out, 60),
        0)
        << out;
    stop_mdns();
    std::vector<int> at;
    std::vector<int> ids;
    std::istringstream in(out);
    std::string word, id;
    int ms = 0;
    while (in >> word >> ms >> id) {
        at.push_back(ms);
        ids.push_back(std::stoi(id.substr(3)));
    }
    ASSERT_GE(at.size(), 2u) << out;
    EXPECT_LE(at.size(), 4u) << out; // not one per query
    int closest = 1000000;
    for (size_t i = 1; i < at.size(); ++i) closest = std::min(closest, at[i] - at[i - 1]);
    EXPECT_GE(closest, 900) << out;
    EXPECT_GT(at.back(), (queries - 1) * 100) << "the last query is answered too\n" << out;
    EXPECT_EQ(ids.front(), 1) << out;
}

}  // namespace
