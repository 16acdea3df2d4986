// The built-in ONVIF responder of the real program, asked by a standard SOAP
// client (python3-zeep with the test support's WSDL subset and a WS-Security
// UsernameToken digest) on two of the group addresses, added to loopback in
// the test's own network namespace: the device facts and stream URIs follow
// the address reached, and ffprobe decodes every URI it hands out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "box_process.h"
#include "onvif_wsdl.h"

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
    std::map<std::string, std::string> ini = {{"http_port1", std::to_string(http)},
                                              {"http_port2_enable", "0"},
                                              {"https_port1_enable", "0"},
                                              {"https_port2_enable", "0"},
                                              {"rtsp_port1", std::to_string(rtsp)},
                                              {"rtsp_port2_enable", "0"},
                                              {"onvif_enable", "1"},
                                              {"onvif_mode", "0"},
                                              {"onvif_password_enable", "0"},
                                              {"onvif_virtual_address_enable", "1"},
                                              {"ip0", "198.51.100.8"},
                                              {"mac0", "00:08:08:0a:1b:66"},
                                              {"html_username", "admin"},
                                              {"html_password", "zeep-pass"}};
    // Group 2's first stream is wider: ffprobe tells the groups apart by it.
    for (int g = 0; g < 4; ++g) {
        const std::string s0 = "g" + std::to_string(g) + "_s0_";
        ini[s0 + "venc_width_height_same_as_input"] = "0";
        ini[s0 + "venc_prefer_width"] = g == 2 ? "384" : "320";
        ini[s0 + "venc_prefer_height"] = g == 2 ? "216" : "180";
    }
    box_process box(ini);
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf", "width=640\nheight=360\nfps=15\n");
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

    // A request of another page's table gets the 40-byte declaration alone.
    out.clear();
    ASSERT_EQ(run_client("curl -s -S -m 10 -H 'Content-Type: application/soap+xml' --data-binary "
                         "'<?xml version=\"1.0\"?><s:Envelope><s:Body><tds:GetCapabilities/></s:Body></s:Envelope>' "
                         "http://198.51.100.10:" +
                             std::to_string(http) + "/onvif/Media",
                         &out),
              0);
    EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    box.stop();
    remove_tree(dir);
}

} // namespace
