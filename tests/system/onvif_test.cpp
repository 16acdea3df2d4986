// The built-in ONVIF responder of the real program, asked by a standard SOAP
// client (python3-zeep with the test support's WSDL subset and a WS-Security
// UsernameToken digest) on two of the group addresses, added to loopback in
// the test's own network namespace: the device facts and stream URIs follow
// the address reached, and ffprobe decodes every URI it hands out. Then
// libonvif's onvif-util from a LAN of its own: it finds box by WS-Discovery
// and reads it through the web port.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "box_process.h"
#include "onvif_box.h"
#include "onvif_wsdl.h"
#include "sandbox_net.h"

namespace {

// Asks one address and prints "key=value" lines.
const char* const kClient = R"(device = signed.create_service(DB, base + 'device_service')
media = signed.create_service(MB, base + 'Media')

info = device.GetDeviceInformation()
print('manufacturer=%s' % info.Manufacturer)
print('serial=%s' % info.SerialNumber)
caps = device.GetCapabilities(Category=['All'])
print('device_xaddr=%s' % caps.Device.XAddr)
print('media_xaddr=%s' % caps.Media.XAddr)
for p in media.GetProfiles():
    uri = media.GetStreamUri(StreamSetup={'Stream': 'RTP-Unicast', 'Transport': {'Protocol': 'RTSP'}},
                             ProfileToken=p.token)
    print('profile=%s %s %s' % (p.token, p.Name, uri.Uri))
try:
    plain.create_service(DB, base + 'device_service').SetHostname(Name='unsigned')
    print('unsigned_set=done')
except Exception as e:
    print('unsigned_set=refused %s' % type(e).__name__)
device.SetHostname(Name='cam-' + host.replace('.', '-'))
print('signed_set=done')
print('hostname=%s' % device.GetHostname().Name)
print('scopes=%s' % ' '.join(s.ScopeItem for s in device.GetScopes()))
print('services=%s' % ' '.join(s.Namespace for s in device.GetServices(IncludeCapability=False)))
try:
    media.GetSnapshotUri(ProfileToken='QProfile0')
    print('snapshot=answered')
except Fault as e:
    print('snapshot=fault %s' % ' '.join(c.localname for c in e.subcodes))
)";

std::map<std::string, std::string> parse_lines(const std::string& out, std::vector<std::string>& profiles) {
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (line.compare(0, eq, "profile") == 0)
            profiles.push_back(line.substr(eq + 1));
        else
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

TEST(OnvifSystem, ZeepOnTwoGroupAddresses) {
    std::string why;
    if (!in_test_sandbox(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    std::string out;
    ASSERT_EQ(run_client("ip addr add 198.51.100.8/32 dev lo && ip addr add 198.51.100.10/32 dev lo", &out), 0) << out;

    const int http = free_tcp_port();
    int rtsp = free_tcp_port();
    while (rtsp == http) rtsp = free_tcp_port();
    std::map<std::string, std::string> ini = onvif_box_ini(http, rtsp, 0, "zeep-pass",
                                                           {{"onvif_password_enable", "0"},
                                                            {"onvif_virtual_address_enable", "1"},
                                                            {"ip0", "198.51.100.8"},
                                                            {"mac0", "00:08:08:0a:1b:66"}});
    // Group 2's first stream is wider: ffprobe tells the groups apart by it.
    ini["g2_s0_venc_prefer_width"] = "384";
    ini["g2_s0_venc_prefer_height"] = "216";
    box_process box(ini);
    small_onvif_inputs(box.root());
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("vb size:801Mbyte", 30000)) << box.log();

    const std::string dir = make_temp_dir("onvif_zeep");
    write_text_file(dir + "/onvif.wsdl", k_onvif_test_wsdl);
    write_text_file(dir + "/client.py", std::string(k_onvif_zeep_prologue) + kClient);

    struct reach {
        const char* host;
        const char* serial;
        int group;
        const char* width;
    } reaches[] = {
        {"198.51.100.8", "0008080A1B66", 0, "320"},  // the port's own address is group 0's
        {"198.51.100.10", "0008080A1B68", 2, "384"}, // group 2's virtual address and MAC
    };
    for (const reach& r : reaches) {
        SCOPED_TRACE(r.host);
        out.clear();
        ASSERT_EQ(run_client("/usr/bin/python3 " + dir + "/client.py " + dir + "/onvif.wsdl " + r.host + " " +
                                 std::to_string(http) + " zeep-pass",
                             &out, 120),
                  0)
            << out << box.log();
        std::vector<std::string> profiles;
        auto kv = parse_lines(out, profiles);
        EXPECT_EQ(kv["manufacturer"], "Morvale");
        EXPECT_EQ(kv["serial"], r.serial);
        const std::string web = "http://" + std::string(r.host) + ":" + std::to_string(http);
        EXPECT_EQ(kv["device_xaddr"], web + "/onvif/services");
        EXPECT_EQ(kv["media_xaddr"], web + "/onvif/Media");
        EXPECT_EQ(kv["unsigned_set"], "refused TransportError") << out;
        EXPECT_EQ(kv["signed_set"], "done") << out;
        std::string name = "cam-" + std::string(r.host);
        for (char& ch : name)
            if (ch == '.') ch = '-';
        EXPECT_EQ(kv["hostname"], name);
        EXPECT_NE(kv["scopes"].find(" onvif://www.onvif.org/name/" + kv["hostname"] + " "), std::string::npos) << out;
        EXPECT_EQ(kv["services"].compare(0, 39, "http://www.onvif.org/ver10/device/wsdl "), 0) << out;
        // Not implemented here: a fault, not an empty success.
        EXPECT_EQ(kv["snapshot"], "fault ActionNotSupported") << out;

        // Every group's first stream is offered; each URI names the group reached.
        ASSERT_EQ(profiles.size(), 4u) << out;
        for (int g = 0; g < 4; ++g) {
            std::string expected = "QProfile" + std::to_string(g * 4) + " Stream" + std::to_string(g * 4) + " rtsp://" +
                                   r.host + ":" + std::to_string(rtsp) + "/" + std::to_string(r.group * 4);
            EXPECT_EQ(profiles[(size_t)g], expected);
        }
        std::string uri = profiles[0].substr(profiles[0].rfind(' ') + 1);
        std::string probe;
        ASSERT_EQ(run_client("ffprobe -v error -rtsp_transport tcp -select_streams v -read_intervals %+#5 "
                             "-count_frames -show_entries stream=codec_name,width,nb_read_frames -of csv=p=0 " +
                                 uri,
                             &probe, 40),
                  0)
            << probe;
        EXPECT_EQ(probe, std::string("h264,") + r.width + ",5\n") << uri;
    }
    // The signed Set through .10 came last and was saved.
    EXPECT_NE(read_text_file(box.root() + "/box/box.ini").find("\nhostname:cam-198-51-100-10\n"), std::string::npos);

    // Envelopes as other SOAP stacks write them; a request of another page's
    // table is the receiver's fault.
    struct raw {
        const char* body;
        const char* path;
        const char* expected;
    } raws[] = {
        {"\r\n  <SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Body>"
         "<tds:GetHostname/></SOAP-ENV:Body></SOAP-ENV:Envelope>",
         "device_service", "200 <tds:GetHostnameResponse>"},
        {"<soapenv:Envelope xmlns:soapenv=\"http://www.w3.org/2003/05/soap-envelope\"><soapenv:Body>"
         "<trt:GetProfiles/></soapenv:Body></soapenv:Envelope>",
         "Media", "200 <trt:GetProfilesResponse>"},
        {"<?xml version=\"1.0\"?><s:Envelope><s:Body><tds:GetCapabilities/></s:Body></s:Envelope>", "Media",
         "500 <SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"},
    };
    for (const raw& q : raws) {
        write_text_file(dir + "/request.xml", q.body);
        std::string status;
        ASSERT_EQ(run_client("curl -s -S -m 10 -o " + dir +
                                 "/reply.xml -w '%{http_code}' -H 'Content-Type: "
                                 "application/soap+xml' --data-binary @" +
                                 dir + "/request.xml http://198.51.100.10:" + std::to_string(http) + "/onvif/" + q.path,
                             &status),
                  0);
        const std::string expected = q.expected;
        EXPECT_EQ(status, expected.substr(0, 3)) << q.body;
        EXPECT_NE(read_text_file(dir + "/reply.xml").find(expected.substr(4)), std::string::npos) << q.body;
    }
    box.stop();
    remove_tree(dir);
}

// Commands of one onvif-util session and what each must print.
const char* const kUtilCommands = "get capabilities\nget profiles\nget rtsp\nget video\nget time\nget network\nquit\n";

TEST(OnvifSystem, OnvifUtilFindsAndReadsBoxOnTheWebPort) {
    client_netns lan;
    std::string why;
    if (!lan.ok(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    // onvif-util probes by multicast and does not hear its own host: it
    // runs on a LAN of its own, box's eth0 at the far end.
    ASSERT_TRUE(lan.link("eth0", "10.44.0.8/24", "veth0", "10.44.0.2/24", &why)) << why;
    ASSERT_TRUE(lan.ip("route add default via 10.44.0.8", &why)) << why;
    ASSERT_TRUE(ip_here("route add default via 10.44.0.2", &why)) << why;

    const int http = free_tcp_port();
    int rtsp = free_tcp_port();
    while (rtsp == http) rtsp = free_tcp_port();
    box_process box(onvif_box_ini(http, rtsp, 0, "util-pass",
                                  {{"onvif_password_enable", "1"},
                                   {"ip0", "10.44.0.8"},
                                   {"netmask0", "255.255.255.0"},
                                   {"gateway0", "10.44.0.2"},
                                   {"mac0", "02:44:00:0a:1b:66"}}));
    small_onvif_inputs(box.root());
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    std::string sockets;
    for (int i = 0; i < 100 && sockets.find(":3702 ") == std::string::npos; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sockets.clear();
        run_client("ss -ulnH", &sockets);
    }
    ASSERT_NE(sockets.find(":3702 "), std::string::npos) << sockets << box.log();

    // One session signs every request with the same nonce and a new time.
    std::string out;
    ASSERT_EQ(
        lan.run(std::string("printf '") + kUtilCommands + "' | onvif-util -u admin -p util-pass 10.44.0.8", &out, 120),
        0)
        << out << box.log();
    EXPECT_NE(out.find("found host: 10.44.0.8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("successfully connected to host\n"), std::string::npos) << out;
    EXPECT_NE(out.find("serial: 0244000a1b66\n"), std::string::npos) << out;
    for (int g = 0; g < 4; ++g)
        EXPECT_NE(out.find("Token " + std::to_string(g) + ": QProfile" + std::to_string(g * 4) + "\n"),
                  std::string::npos)
            << out;
    EXPECT_NE(out.find("rtsp://10.44.0.8:" + std::to_string(rtsp) + "/0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Resolution: 320 x 180\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Time Set By: Manual\n"), std::string::npos) << out;
    // The one operation of its list box does not implement comes back as a
    // fault it names; nothing else fails.
    EXPECT_NE(out.find("ERROR: get network default gateway - ter:ActionNotSupported"), std::string::npos) << out;
    size_t errors = 0;
    for (size_t p = out.find("ERROR"); p != std::string::npos; p = out.find("ERROR", p + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << out;
    EXPECT_EQ(box.log().find("already used"), std::string::npos) << box.log();
    box.stop();
}

} // namespace
