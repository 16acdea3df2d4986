// The real program's XML pages read back by Python's XML reader while the
// radios, disks and files around the box carry hostile names: control
// characters, terminal escapes and bytes that are not UTF-8 come out as
// U+FFFD, normal names exactly as they are. The same pages show the secrets
// inside configured URLs masked, and the mask posted back keeps them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "disk_images.h"
#include "python_reader.h"

namespace {

const std::string R = "\xef\xbf\xbd"; // U+FFFD
const std::string M = "********";     // the pages' mask

// GetScopes, GetDeviceInformation and GetHostname to the built-in responder.
std::string soap(const std::string& operation) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
           "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><" +
           operation + " xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";
}

TEST(PageXml, HostileNamesAroundAndSecretsInUrls) {
    const int web = free_tcp_port();
    const std::string srt = "srt://127.0.0.1:9?mode=caller&passphrase=verysecret123&latency=200";
    const std::string rtmp = "rtmp://127.0.0.1:9/live/streamkey123?token=tok456&x=1";
    box_process box({{"http_port1", std::to_string(web)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(free_tcp_port())},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port_enable", "0"},
                     {"onvif_enable", "1"},
                     {"onvif_mode", "0"},
                     {"onvif_password_enable", "0"},
                     {"onvif_location", "city/Caf\xe9"},
                     {"wifi_enable", "1"},
                     {"storage_type", "1"},
                     {"g0_s0_srt_publish_enable", "1"},
                     {"g0_s0_srt_publish_uri", srt},
                     {"g0_s0_rtmp_publish_enable_0", "1"},
                     {"g0_s0_rtmp_publish_uri_0", rtmp}});
    const std::string board = box.root() + "/sim/board/";
    ASSERT_EQ(make_dirs(board + "net"), 0);
    ASSERT_EQ(make_dirs(board + "wifi"), 0);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf",
                        n == 0 ? "width=320\nheight=180\nfps=10\n" : "present=0\n");
    // A Wi-Fi module, the networks around it (as wpa_cli prints them,
    // escapes and all) and the station joined to one of them.
    write_text_file(board + "net/wlan0", "02:1a:11:f0:5c:21\n");
    write_text_file(board + "lsusb", read_text_file(std::string(BOX_SOURCE_DIR) + "/sim/board/fixtures/lsusb"));
    const struct {
        const char* printed; // by wpa_cli
        std::string shown;   // by the page
    } ssids[] = {
        {"Office", "Office"},
        {"Caf\\xc3\\xa9 Terrasse", "Caf\xc3\xa9 Terrasse"},
        {"Guest & <Visitors> \"5G\"", "Guest & <Visitors> \"5G\""},
        {"Evil\\x01\\x1b]0;x\\x07", "Evil" + R + R + "]0;x" + R},
        {"Caf\\xe9", "Caf" + R},
        {"Half\\xe4\\xb8", "Half" + R + R},
    };
    std::string scan = "bssid / frequency / signal level / flags / ssid\n";
    int n = 0;
    for (const auto& s : ssids)
        scan += "14:cc:20:5a:91:0" + std::to_string(n++) + "\t2437\t-41\t[ESS]\t" + s.printed + "\n";
    write_text_file(board + "wifi/scan_r", scan);
    write_text_file(board + "wifi/status", "wpa_state=COMPLETED\nssid=Caf\\xe9\nip_address=10.1.1.5\n");
    // A stick with a hostile model and serial, and record files of every kind
    // of name on it.
    const std::string work = make_temp_dir("page_xml");
    const std::string stick = work + "/sdb.img";
    ASSERT_TRUE(make_image(stick, 64 * mib));
    ASSERT_TRUE(sfdisk_image(stick, "label: dos\nstart=2048, type=c\n"));
    ASSERT_TRUE(mkfs_into(stick, "vfat", 1 * mib, 63 * mib));
    const std::string files = board + "block/sdb1.files/";
    ASSERT_EQ(make_dirs(files), 0);
    for (const char* name :
         {"20261217_115001_0.ts", "clip & <cut>.mp4", "bad\x01name.ts", "caf\xe9.ts", "esc\x1b[2J.ts"})
        write_text_file(files + name, "x");
    ASSERT_TRUE(plug_image(box.root(), "sdb", stick,
                           "bus=usb\nremovable\nmodel=St\x01ick\xff\nserial=AB\x1b" // ESC, then C
                           "C\n"));

    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(web, 60000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("mounted device: /dev/sdb1", 60000)) << box.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(web);
    auto get = [&](const std::string& page) {
        std::string body;
        run_client("curl -s -m 10 '" + base + page + (page.find('?') == std::string::npos ? "?" : "&") +
                       "user=admin&pass=cujeg'",
                   &body, 15);
        return body;
    };
    // The query values of the page as Python's XML reader sees them; a page
    // that is no XML fails the test unless `quiet`.
    auto read = [&](const std::string& page, const std::vector<std::string>& queries, bool quiet = false) {
        const std::string body = get(page);
        std::vector<std::string> v = read_with_python("xml", body, queries);
        EXPECT_TRUE(quiet || !v.empty()) << page << " is no XML:\n" << body;
        if (!v.empty()) v.erase(v.begin()); // the root tag
        v.resize(queries.size());
        return v;
    };

    EXPECT_EQ(read("/get_status", {"wifi/ssid", "disk_list/disk/model", "disk_list/disk/serial"}),
              (std::vector<std::string>{"Caf" + R, "St" + R + "ick" + R, "AB" + R + "C"}));
    EXPECT_EQ(read("/get_record_files", {"#file", "file[1]/name", "file[2]/name"}),
              (std::vector<std::string>{"2", "20261217_115001_0.ts", "clip & <cut>.mp4"}));
    EXPECT_EQ(read("/get_adv", {"onvif_location"}), std::vector<std::string>{"city/Caf" + R});
    for (const char* page : {"/get_sys", "/get_input?input=0", "/get_osd?input=0&enc_chn=0&osd_chn=0"}) read(page, {});
    for (const char* operation : {"GetScopes", "GetDeviceInformation", "GetHostname"}) {
        write_text_file(work + "/soap.xml", soap(operation));
        std::string body;
        run_client("curl -s -m 10 -H 'Content-Type: application/soap+xml' --data-binary @" + work + "/soap.xml " +
                       base + "/onvif/device_service",
                   &body, 15);
        EXPECT_NE(body.find(std::string(operation) + "Response"), std::string::npos) << body;
        EXPECT_FALSE(read_with_python("xml", body).empty()) << operation << " is no XML:\n" << body;
    }

    // URL secrets: masked wherever the URL shows, the rest of it as stored.
    const std::string srt_shown = "srt://127.0.0.1:9?mode=caller&passphrase=" + M + "&latency=200";
    const std::string rtmp_shown = "rtmp://127.0.0.1:9/live/" + M + "?token=" + M + "&x=" + M;
    EXPECT_EQ(read("/get_output?input=0&output=0", {"srt_publish_uri", "rtmp_publish_uri_0"}),
              (std::vector<std::string>{srt_shown, rtmp_shown}));
    EXPECT_EQ(read("/get_status", {"vi[1]/venc[1]/srt_publish_url0", "vi[1]/venc[1]/rtmp_publish_url_0"}),
              (std::vector<std::string>{srt_shown, rtmp_shown}));
    for (const char* page : {"/get_output?input=0&output=0", "/get_status"})
        for (const char* secret : {"verysecret123", "streamkey123", "tok456"})
            EXPECT_EQ(get(page).find(secret), std::string::npos) << page << " shows " << secret;
    // Posted back as shown: the stored URLs stay.
    std::string reply;
    run_client("curl -s -m 20 '" + base + "/set_output?user=admin&pass=cujeg&input=0&output=0' " +
                   "--data-urlencode 'srt_publish_uri=" + srt_shown +
                   "' --data-urlencode 'rtmp_publish_uri_0=" + rtmp_shown + "'",
               &reply, 30);
    EXPECT_EQ(reply, "succeed") << box.log();
    const std::string ini = read_text_file(box.root() + "/box/box.ini");
    EXPECT_NE(ini.find("\ng0_s0_srt_publish_uri:" + srt + "\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\ng0_s0_rtmp_publish_uri_0:" + rtmp + "\n"), std::string::npos) << ini;

    // The scan list comes with the station's first scan, some seconds after
    // the start.
    std::vector<std::string> wanted, queries;
    for (size_t i = 0; i < sizeof ssids / sizeof ssids[0]; ++i) {
        queries.push_back("ap[" + std::to_string(i + 1) + "]/ssid");
        wanted.push_back(ssids[i].shown);
    }
    std::vector<std::string> seen;
    for (int i = 0; i < 300 && seen != wanted; ++i, usleep(100000)) seen = read("/get_wifi", queries, true);
    EXPECT_EQ(read("/get_wifi", queries), wanted);
    EXPECT_TRUE(box.running());
    box.stop();
    remove_tree(work);
}

} // namespace
