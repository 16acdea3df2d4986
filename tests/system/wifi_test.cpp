// The Wi-Fi station and access point with real programs, inside the test
// sandbox's private network namespace. "wlan0" is one end of a veth pair (no
// wireless device exists here); stand-ins for wpa_cli, wpa_supplicant,
// hostapd and iwlist lie in box's working directory, as on the device, and
// busybox udhcpc/udhcpd do the DHCP for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/dhcp_script.h"
#include "board/hostap_files.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "net_config.h"
#include "route_manager.h"
#include "sandbox_net.h"
#include "shell.h"
#include "wifi_status.h"

namespace {

using lines = std::vector<std::string>;

void put_script(const std::string& path, const std::string& text) {
    write_text_file(path, text);
    chmod(path.c_str(), 0755);
}

// A station joined to "Office": wpa_cli reports it with the interface's
// current address, as the real tool does. Its scan results are the rows of
// scan_rows in the working directory.
const char* const k_wpa_cli = R"(#!/bin/sh
dir=$(dirname "$0")
ifname=${1#-i}
case "$2" in
status)
    printf 'bssid=14:cc:20:5a:91:02\nfreq=2437\nssid=Office\nid=0\nmode=station\n'
    printf 'pairwise_cipher=CCMP\nkey_mgmt=WPA2-PSK\nwpa_state=COMPLETED\n'
    ip=$(ip -o -4 addr show dev "$ifname" | sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p' | tail -n 1)
    [ -n "$ip" ] && echo "ip_address=$ip"
    echo "address=02:00:00:00:57:01" ;;
scan) echo OK ;;
scan_r)
    echo 'bssid / frequency / signal level / flags / ssid'
    cat "$dir/scan_rows" ;;
bss) printf 'id=0\nbssid=%s\nfreq=2437\nlevel=-41\n' "$3" ;;
*) echo FAIL; exit 1 ;;
esac
)";

// Records its arguments and returns, as the real one does after -B.
const char* const k_recorder = "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit 0\n";

class Wifi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandboxed(why_)) GTEST_SKIP() << "needs the private network namespace: " << why_;
        if (run_client("command -v busybox") != 0) GTEST_SKIP() << "busybox (udhcpc, udhcpd) not installed";
        const std::string root = test_box_root();
        default_config();
        g_sys.lan[0].dhcp_enable = 0;
        g_sys.lan[0].gateway = "0.0.0.0";
        g_sys.g4_dev_exist = g_sys.g4_enable = 0;
        g_sys.wifi_ifname = "wlan0";
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
        g_sys.onvif_mode = 0;
        g_sys.hostname = "encoder";
        ASSERT_EQ(sim_lay_udhcpc_script(runtime_dir()), 0);
        ASSERT_EQ(sim_lay_hostap_files(runtime_dir()), 0);
        busybox_applets_on_path({"udhcpc", "udhcpd"});
        adaptor_manager::get().reset();
        wifi_manager_reset();
        wifi_status_reset();
        route_manager_calls& c = route_manager_calls_get();
        c.restart_discover_respond = [this] { ++discover_; };
        c.sleep_ms = [](unsigned) {};
        c.start_check_thread = [this] { ++threads_; };

        // box's working directory holds the Wi-Fi tools.
        work_ = root + "/work";
        mkdir(work_.c_str(), 0755);
        put_script(work_ + "/wpa_cli", k_wpa_cli);
        for (const char* tool : {"wpa_supplicant", "hostapd", "iwlist"}) put_script(work_ + "/" + tool, k_recorder);
        write_text_file(work_ + "/scan_rows", "14:cc:20:5a:91:02\t2437\t-41\t[WPA2-PSK-CCMP][ESS]\tOffice\n");
        ASSERT_EQ(chdir(work_.c_str()), 0);
        shell_clear_journal();
    }
    void TearDown() override {
        execute(false);
        route_manager_calls_get() = route_manager_default_calls();
    }

    static size_t ran(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& c : shell_journal()) n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    std::string why_, work_;
    int discover_ = 0, threads_ = 0;
};

} // namespace

TEST_F(Wifi, StationDhcpLeaseReachesTheUplinkRefresh) {
    g_sys.route_order = 1;
    g_sys.wifi_ap_mode = 0;
    g_sys.ap[0].essid = "Office";
    g_sys.ap[0].psk = "8 chars!";
    g_sys.ap[0].dhcp_enable = 1;
    dhcp_server server(test_box_root() + "/wifi_dhcpd", "wlan0", "10.88.0");
    const std::string ip_file = tmp_dir() + "wlan0_dhcp_ip";
    execute(true);

    // Start: interface up, configuration, supplicant from the working
    // directory, the check thread once.
    start_wifi_manager();
    EXPECT_EQ(threads_, 1);
    EXPECT_NE(sh("ip -o link show dev wlan0").find(",UP"), std::string::npos);
    EXPECT_EQ(read_text_file(work_ + "/wpa_supplicant.args"),
              "-Dnl80211 -iwlan0 -c " + tmp_dir() + "wpa_supplicant.conf -d -B\n");

    // The first cycle scans, lists the network and finds the station joined:
    // the profile's DHCP client gets a lease.
    bool linked = false;
    wifi_check_cycle(linked);
    EXPECT_TRUE(linked);
    EXPECT_NE(wifi_xml().find("<ssid>Office</ssid>"), std::string::npos);
    EXPECT_EQ(g_sys.wifi_index.load(), 0u);
    ASSERT_TRUE(wait_until([&] { return file_exist(ip_file); }, 60000)) << server.log();
    std::string leased = read_text_file(ip_file);
    ASSERT_EQ(leased.substr(0, 10), "10.88.0.10") << leased;
    leased.pop_back(); // the line feed

    // The refresh puts the lease on wlan0, routes through the station
    // (route order 1) with its subnet route, and restarts discovery.
    adaptor_update();
    EXPECT_NE(sh("ip -o -4 addr show dev wlan0").find("inet " + leased + "/24"), std::string::npos);
    EXPECT_EQ(default_route(), "via 10.88.0.1 dev wlan0");
    EXPECT_NE(sh("ip route show 10.88.0.0/24").find("dev wlan0"), std::string::npos);
    EXPECT_EQ(get_wifi_ip(), leased);
    EXPECT_EQ(get_wifi_route(), "10.88.0.1");
    EXPECT_NE(read_text_file(box_path("/etc/resolv.conf")).find("nameserver 10.88.0.53\nnameserver 10.88.0.54\n"),
              std::string::npos);
    EXPECT_EQ(discover_, 1);

    std::string state, ssid, address, freq, level;
    wifi_status(state, ssid, address, freq, level);
    EXPECT_EQ(lines({state, ssid, address, freq, level}), lines({"COMPLETED", "Office", leased, "2437", "-41"}));

    // The same network in the next cycle: no new client.
    const pid_t client = get_dhcp_pid("wlan0");
    ASSERT_GT(client, 0);
    shell_clear_journal();
    wifi_check_cycle(linked);
    EXPECT_EQ(ran("udhcpc "), 0u);
    EXPECT_EQ(ran("ifconfig wlan0 "), 0u);
    EXPECT_FALSE(process_ended(client));

    // Far more scan results than are read: the list ends within the limit,
    // and the tool still runs to its end.
    put_script(work_ + "/scan_rows.sh",
               "i=0; while [ $i -lt 4000 ]; do "
               "printf '14:cc:20:5a:91:02\\t2437\\t-41\\t[ESS]\\tNetwork %05d\\n' $i; i=$((i+1)); done\n");
    sh("sh " + work_ + "/scan_rows.sh > " + work_ + "/scan_rows");
    wifi_scan_r();
    const std::string xml = wifi_xml();
    EXPECT_NE(xml.find("<ssid>Network 00000</ssid>"), std::string::npos);
    EXPECT_EQ(xml.find("<ssid>Network 03999</ssid>"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 16), "</ap>\r\n</wifi>\r\n");

    kill_dhcp_thread("wlan0");
    EXPECT_TRUE(wait_until([&] { return process_ended(client); }, 30000));
}

TEST_F(Wifi, AccessPointServesAddressesFromTheShippedPool) {
    g_sys.wifi_ap_mode = 1;
    g_sys.wifi_hostap_essid = "Encoder 7";
    g_sys.wifi_hostap_psk = "40962713";
    g_sys.wifi_hostap_channel = 6;
    g_sys.wifi_hostap_hw_mode = "g";
    // A station in a namespace of its own asks for an address, for a minute:
    // the server may come late on a busy machine.
    const std::string dir = test_box_root() + "/station";
    mkdir(dir.c_str(), 0755);
    put_script(dir + "/lease.sh",
               "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip $subnet $router\" > " + dir + "/lease\nexit 0\n");
    peer_namespace station(dir, "wlan0", "sta0",
                           "ip link set lo up && ip link set sta0 up && exec busybox udhcpc -i sta0 -f -q -n -t 60 "
                           "-T 1 -s " +
                               dir + "/lease.sh >" + dir + "/udhcpc.log 2>&1");
    execute(true);

    start_wifi_manager();
    EXPECT_EQ(threads_, 0);
    EXPECT_EQ(read_text_file(work_ + "/hostapd.args"), "-B " + tmp_dir() + "hostapd.ini\n");
    EXPECT_NE(read_text_file(tmp_dir() + "hostapd.ini").find("\nssid=Encoder 7\n"), std::string::npos);
    EXPECT_NE(sh("ip -o -4 addr show dev wlan0").find("inet 192.168.8.8/24"), std::string::npos);

    // The whole line: the script's redirection makes the file before it writes.
    ASSERT_TRUE(wait_until([&] { return read_text_file(dir + "/lease").find('\n') != std::string::npos; }, 90000)) << read_text_file(dir + "/udhcpc.log");
    const std::string lease = read_text_file(dir + "/lease");
    unsigned host = 0;
    char rest[64] = "";
    ASSERT_EQ(sscanf(lease.c_str(), "192.168.8.%u %63[^\n]", &host, rest), 2) << lease;
    EXPECT_GE(host, 100u);
    EXPECT_LE(host, 199u);
    EXPECT_EQ(std::string(rest), "255.255.255.0 192.168.8.8");

    // The DHCP server keeps its files in the runtime directory.
    const pid_t server = atoi(read_text_file(runtime_dir() + "udhcpd.pid").c_str());
    ASSERT_GT(server, 0);
    stop(server);
}
