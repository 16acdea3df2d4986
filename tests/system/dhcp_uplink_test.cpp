// The wired port, its DHCP client and the uplink refresh with real programs,
// inside the sandbox's private network namespace: busybox udhcpc (started by
// the wired LAN code through the shell runner) against busybox udhcpd at the
// far end of a veth pair whose other end lies in a namespace of its own.
#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <thread>

#include "board/dhcp_script.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "link.h"
#include "local_addr.h"
#include "log_capture.h"
#include "net_config.h"
#include "route_manager.h"
#include "sandbox_net.h"
#include "shell.h"

namespace {

using lines = std::vector<std::string>;
using clock_type = std::chrono::steady_clock;

int64_t mtime_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

int g_discover = 0;

// The in-process parts of box: settings, the runtime directory's script,
// udhcpc on PATH (busybox applets go by their name).
void prepare_box() {
    test_box_root();
    default_config();
    g_sys.lan[0].ifname = "eth0";
    g_sys.lan[0].mac = "02:00:00:00:46:01";
    g_sys.lan[0].dhcp_enable = 1;
    g_sys.lan[1].enable = 0;
    g_sys.mtu_size = 1480;
    g_sys.route_order = 0;
    g_sys.g4_dev_exist = g_sys.g4_enable = 0;
    g_sys.wifi_dev_exist = g_sys.wifi_enable = 0;
    g_sys.onvif_mode = 0;
    g_sys.hostname = "encoder";
    ASSERT_EQ(sim_lay_udhcpc_script(runtime_dir()), 0);
    busybox_applets_on_path({"udhcpc"});
    adaptor_manager::get().reset();
    route_manager_calls_get().restart_discover_respond = [] { ++g_discover; };
}

}  // namespace

TEST(DhcpUplink, LeaseRenewalRouteOrderAndClientStop) {
    std::string why;
    if (!sandboxed(why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    if (run_client("command -v busybox") != 0) GTEST_SKIP() << "busybox (udhcpc, udhcpd) not installed";
    prepare_box();
    dhcp_server server(test_box_root() + "/dhcpd", "eth0", "10.77.0");
    const std::string ip_file = tmp_dir() + "eth0_dhcp_ip";

    // Start-up applies the static settings, then starts the client.
    execute(true);
    net_config();
    ASSERT_TRUE(wait_until([&] { return file_exist(ip_file); }, 20000)) << server.log();
    std::string leased = read_text_file(ip_file);
    ASSERT_EQ(leased.substr(0, 10), "10.77.0.10") << leased;
    leased.pop_back();  // the line feed
    EXPECT_EQ(read_text_file(tmp_dir() + "eth0_dhcp_mask"), "255.255.255.0\n");
    EXPECT_EQ(read_text_file(tmp_dir() + "eth0_dhcp_route"), "10.77.0.1\n");
    EXPECT_EQ(read_text_file(tmp_dir() + "eth0_dhcp_dns"), "10.77.0.53\n10.77.0.54\n");

    // The refresh puts the lease on the port, with the MTU, route and DNS.
    adaptor_update();
    EXPECT_NE(sh("ip -o -4 addr show dev eth0").find("inet " + leased + "/24"), std::string::npos);
    EXPECT_NE(sh("ip -o link show dev eth0").find(" mtu 1480 "), std::string::npos);
    EXPECT_EQ(default_route(), "via 10.77.0.1 dev eth0");
    EXPECT_EQ(read_text_file(box_path("/etc/resolv.conf")), "nameserver 10.77.0.53\nnameserver 10.77.0.54\n");
    EXPECT_EQ(sys_route(), "10.77.0.1");
    EXPECT_EQ(guess_gw("eth0"), "10.77.0.1");
    EXPECT_EQ(link("eth0"), 1);
    EXPECT_EQ(g_discover, 1);

    // A renewal rewrites the same lease: nothing runs, discovery stays.
    const pid_t client = get_dhcp_pid("eth0");
    ASSERT_GT(client, 0);
    const int64_t before = mtime_of(ip_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // times are whole seconds
    shell_clear_journal();
    kill(client, SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return mtime_of(ip_file) > before; }, 10000)) << server.log();
    adaptor_update();
    EXPECT_EQ(shell_journal(), lines{});
    EXPECT_EQ(g_discover, 1);

    // Route order 1 with a static Wi-Fi profile: the default route moves to
    // the station's gateway, and back with route order 0.
    sh("ip link add wlan0 type veth peer name wlan0p && ip addr add 192.168.50.10/24 dev wlan0 && "
       "ip link set wlan0 up && ip link set wlan0p up");
    g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
    g_sys.ap[0].dhcp_enable = 0;
    g_sys.ap[0].ip = "192.168.50.10";
    g_sys.ap[0].gateway = "192.168.50.1";
    g_sys.route_order = 1;
    external_update();
    adaptor_update();
    EXPECT_EQ(default_route(), "via 192.168.50.1 dev wlan0");
    g_sys.route_order = 0;
    external_update();
    adaptor_update();
    EXPECT_EQ(default_route(), "via 10.77.0.1 dev eth0");
    EXPECT_EQ(g_discover, 3);

    // A pid file naming a process that is no client of the interface: spared,
    // and the stale file goes. Then the port's own client is stopped.
    const pid_t other = spawn({"sleep", "30"});
    write_text_file(tmp_dir() + "pid_eth9", std::to_string(other) + "\n");
    write_text_file(tmp_dir() + "pid_wlan0", std::to_string(client) + "\n");  // serves eth0, not wlan0
    kill_dhcp_thread("eth9");
    kill_dhcp_thread("wlan0");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(process_ended(other));
    EXPECT_FALSE(process_ended(client));
    EXPECT_FALSE(file_exist(tmp_dir() + "pid_eth9"));
    EXPECT_FALSE(file_exist(tmp_dir() + "pid_wlan0"));
    stop(other);

    kill_dhcp_thread("eth0");
    EXPECT_TRUE(wait_until([&] { return process_ended(client); }, 5000));
    EXPECT_TRUE(shell_ran("kill " + std::to_string(client)));
    execute(false);
}

TEST(DhcpUplink, ConnectTimeoutOnAnUnansweredAddress) {
    std::string why;
    if (!sandboxed(why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    // Nothing answers for 10.78.0.2 behind tv0: the connect waits in vain.
    sh("ip link add tv0 type veth peer name tv1 && ip addr add 10.78.0.1/24 dev tv0 && "
       "ip link set tv0 up && ip link set tv1 up");
    std::string reason;
    auto start = clock_type::now();
    EXPECT_FALSE(tcp_connect_timeout("10.78.0.2", 80, 300, &reason));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    EXPECT_EQ(reason, "timeout");
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1500);

    // A name that cannot be resolved (no resolver is reachable from here)
    // gives the resolver's own text.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo("box-test.invalid", "80", &hints, &res);
    if (res) freeaddrinfo(res);
    ASSERT_NE(rc, 0);
    EXPECT_FALSE(tcp_connect_timeout("box-test.invalid", 80, 300, &reason));
    EXPECT_EQ(reason, gai_strerror(rc));

    // Link state follows the far end.
    EXPECT_EQ(link("tv0"), 1);
    sh("ip link set tv1 down");
    EXPECT_TRUE(wait_until([] { return link("tv0") == 0; }, 2000));
}

TEST(DhcpUplink, StartupStepsOnTestInterfaces) {
    std::string why;
    if (!sandboxed(why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    test_box_root();
    default_config();
    // (veth pairs: this kernel may have no dummy interfaces)
    sh("ip link add mac0 type veth peer name mac0p && ip link set mac0 address 02:1a:2b:3c:4d:5e && "
       "ip link add gw0 type veth peer name gw0p && ip addr add 192.168.1.168/24 dev gw0 && ip link set gw0 up");
    execute(false);  // journalled only
    capture_log("net_config");
    shell_clear_journal();

    // The MAC it already has, in other letter case: the port stays up.
    change_mac("02:1A:2B:3C:4D:5E", "mac0");
    EXPECT_EQ(shell_journal(), lines{});
    change_mac("02:1a:2b:3c:4d:5f", "mac0");
    EXPECT_EQ(shell_journal(),
              (lines{"ifconfig mac0 down", "ifconfig mac0 hw ether 02:1a:2b:3c:4d:5f", "ifconfig mac0 up"}));
    EXPECT_EQ(count_captured("mac0:02:1A:2B:3C:4D:5E->02:1a:2b:3c:4d:5f"), 1u);

    // No gateway set on a port at 192.168.1.168: 192.168.1.1, kept.
    shell_clear_journal();
    g_sys.lan[0].gateway = "0.0.0.0";
    change_route(0, "gw0");
    EXPECT_EQ(shell_journal(),
              (lines{"route del default gw 0.0.0.0 dev gw0", "route add default gw 192.168.1.1 dev gw0"}));
    EXPECT_EQ(g_sys.lan[0].gateway.get(), "192.168.1.1");
    unsigned long addr = 0;
    ASSERT_TRUE(local_addr(addr, "gw0"));
    EXPECT_EQ(ip2str(addr), "192.168.1.168");
}
