// The system, advanced and command pages on the real program and the
// simulated board, seen from outside with curl: a refused password change
// still saves the host name (box.ini and the host-name seam) and keeps the
// old login; a new time zone shows in the log's clock at once; a refused
// deinterlacing value keeps the encoders running and a new one rebuilds the
// pipeline; an unlisted disk is never formatted. Every system command goes
// through the seams: box runs with a PATH whose first directory holds
// recording stand-ins for the programs the services name, and none of them
// is ever run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "box_process.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// A directory of stand-ins that note their own name in `record` when run.
std::string make_recording_path(const std::string& root, const std::string& record) {
    const std::string bin = root + "/fakebin";
    mkdir(bin.c_str(), 0755);
    for (const char* name :
         {"hostname", "killall",        "kill",      "mount",   "umount",     "sync",     "telnetd", "dropbear",
          "ntpd",     "frpc",           "remserial", "hwclock", "date",       "ifconfig", "udhcpc",  "udhcpd",
          "hostapd",  "wpa_supplicant", "ps",        "rm",      "mkfs.exfat", "fdisk",    "reboot"}) {
        const std::string path = bin + "/" + name;
        write_text_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + record + "'\n");
        chmod(path.c_str(), 0755);
    }
    return bin;
}

// Seconds east of UTC of the local time the log line starts with.
long log_offset(const std::string& line) {
    struct tm t = {};
    if (!strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return -1000000;
    const time_t as_utc = timegm(&t);
    return long(as_utc - time(nullptr));
}

std::string last_line_with(const std::string& log, const std::string& part) {
    const size_t at = log.rfind(part);
    if (at == std::string::npos) return "";
    const size_t begin = log.rfind('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
}

TEST(SettingsPages, AppliedThroughTheSeamsOnly) {
    const int http = free_tcp_port();
    box_process box({{"http_port1", std::to_string(http)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(free_tcp_port())},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port_enable", "0"},
                     {"deinterlacing_algorithm", "1"},
                     {"time_zone_minute", "0"},
                     {"time_zone", "0"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    mkdir((box.root() + "/sim/board").c_str(), 0755);
    mkdir((box.root() + "/sim/board/net").c_str(), 0755);
    write_text_file(box.root() + "/sim/board/net/wlan0", "02:00:00:00:00:07\n");
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf",
                        n == 0 ? "width=320\nheight=240\nfps=30\n" : "present=0\n");

    const std::string record = box.root() + "/executed";
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (make_recording_path(box.root(), record) + ":" + old_path).c_str(), 1);
    const bool started = box.start();
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(started);
    ASSERT_TRUE(box.wait_for_log("vb size:801Mbyte", 30000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(http, 60000));

    const std::string base = "http://127.0.0.1:" + std::to_string(http);
    auto get = [&](const std::string& page, const std::string& login, const std::string& query) {
        std::string reply;
        run_client("curl -s -m 10 '" + base + page + "?" + login + "&" + query + "'", &reply, 15);
        return reply;
    };
    const std::string admin = "user=admin&pass=cujeg";

    // a wrong old password: refused, everything else saved
    EXPECT_EQ(get("/set_sys", admin,
                  "old_password=wrong&html_password=newsecret&hostname=-My_Host--01-&wifi_hostap_essid=studio"),
              "failed");
    const std::string ini = read_text_file(box.root() + "/box/box.ini");
    EXPECT_NE(ini.find("\nhostname:MyHost-01\n"), std::string::npos);
    EXPECT_NE(ini.find("\nwifi_hostap_essid:studio\n"), std::string::npos);
    EXPECT_EQ(read_text_file(box.root() + "/etc/hostname"), "MyHost-01\n");
    EXPECT_NE(get("/get_sys", admin, "x=1").find("<hostname>MyHost-01</hostname>"), std::string::npos);
    EXPECT_EQ(get("/set_misc", "user=admin&pass=newsecret", "x=1").find("succeed"), std::string::npos);

    // a new time zone: the next log line already shows it
    ASSERT_EQ(get("/set_adv", admin, "time_zone_minute=345"), "succeed");
    get("/get_adv", admin, "probe=tz");
    const long offset = log_offset(last_line_with(box.log(), "probe=tz"));
    EXPECT_NEAR(offset, 345 * 60, 30) << box.log();

    // the input monitor's first reports reset the group once: let that pass
    const std::string pipeline = "vb size:801Mbyte", encoder = "group:3, stream:0, vi_framerate";
    size_t encoders = 0;
    for (int quiet = 0, i = 0; quiet < 15 && i < 150; ++i, usleep(100000)) {
        const size_t n = count_of(box.log(), encoder);
        quiet = n == encoders ? quiet + 1 : 0;
        encoders = n;
    }
    const size_t passes = count_of(box.log(), pipeline);

    // deinterlacing: a refused value keeps the encoders, a new one rebuilds the pipeline
    ASSERT_EQ(get("/set_adv", admin, "deinterlacing_algorithm=7"), "succeed");
    usleep(1500000);
    EXPECT_EQ(count_of(box.log(), encoder), encoders) << box.log();
    EXPECT_EQ(count_of(box.log(), pipeline), passes);
    ASSERT_EQ(get("/set_adv", admin, "deinterlacing_algorithm=2"), "succeed");
    for (int i = 0; i < 100 && count_of(box.log(), pipeline) == passes; ++i) usleep(100000);
    EXPECT_EQ(count_of(box.log(), pipeline), passes + 1) << box.log();
    EXPECT_NE(read_text_file(box.root() + "/box/box.ini").find("\ndeinterlacing_algorithm:2\n"), std::string::npos);

    // an unlisted device is never formatted
    EXPECT_EQ(get("/set_misc", admin, "format_disk=/dev/sda"), "failed");
    EXPECT_EQ(get("/set_time", admin, "format_disk=/dev/../dev/sda"), "failed");

    // services whose commands name programs: stopped, remounted, restarted
    // (telnet and SSH change only with the web password)
    EXPECT_EQ(get("/set_adv", admin,
                  "old_password=cujeg&read_only_file_system=1&telnetd_enable=2&sshd_enable=2&ntp_enable=1"
                  "&ntp_server=127.0.0.1"
                  "&remserial_baudrate=19200&frp_server_addr=127.0.0.1&mdns_enable=0"),
              "succeed");
    EXPECT_EQ(get("/set_misc", admin, "sync_time=1750000000&rm_record_file=1&mount_disk=1"), "succeed");
    EXPECT_TRUE(box.running());
    box.stop();
    EXPECT_NE(access(record.c_str(), F_OK), 0) << read_text_file(record);
}

} // namespace
