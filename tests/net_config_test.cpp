// Wired LAN configuration through the shell journal (nothing is executed
// here), the DHCP client's pid file, the text forms and the TCP test.
#include "net_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "link.h"
#include "log_capture.h"
#include "loopback_listener.h"
#include "network_utils.h"
#include "shell.h"

namespace {

// Interface names nothing on the host carries: every query of them fails.
const char* const port_if = "boxt0";

// Each test starts from the default settings with a static first port and adjusts g_sys before it
// calls the function under test. What that function did is then read back from the shell journal,
// the captured log and the files under the box root. The table tests also call SetUp themselves,
// so it must stay repeatable within one test.
class NetConfig : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.lan[0].ifname = port_if;
        // With this MAC net_config() issues no down, hw ether and up commands, which is why only
        // the tests that set a real one expect them.
        g_sys.lan[0].mac = "00:00:00:00:00:00";
        // Several tests compare the whole journal, so the second port stays off unless a test is
        // about it.
        g_sys.lan[1].enable = 0;
        // A file left by an earlier test would defeat the check that dns_write() creates none.
        unlink(resolv().c_str());
        shell_clear_journal();
        shell_clear_script();
        capture_log("net_config");
    }
    // Scripted results are shared by the whole process, so an exit status such as the 7 of
    // DefaultRouteFallbacks must not reach a later test.
    void TearDown() override { shell_clear_script(); }

    static std::string resolv() { return box_path("/etc/resolv.conf"); }
};

std::vector<std::string> journal() { return shell_journal(); }

// The journal's commands that start with one of these words (the tables
// below list only the commands they are about).
std::vector<std::string> commands(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    // The result keeps the journal's order, not that of the prefixes, so the tables can check the
    // order in which commands ran.
    for (const std::string& c : shell_journal())
        for (const std::string& p : prefixes)
            if (c.compare(0, p.size(), p) == 0) {
                out.push_back(c);
                // A command that matches two of the prefixes is still listed once.
                break;
            }
    return out;
}

using lines = std::vector<std::string>;

}  // namespace

// The whole journal is compared, so an extra command or a changed order fails. The interface goes
// down before its MAC is set and comes up before it gets an address. The route comes last because
// the kernel takes a gateway only when it is reachable through an address already set.
TEST_F(NetConfig, StaticFirstPortInOrder) {
    g_sys.lan[0].mac = "02:1a:2b:3c:4d:5e";
    net_config();
    EXPECT_EQ(journal(), (lines{
                             "ifconfig boxt0 down",
                             "ifconfig boxt0 hw ether 02:1a:2b:3c:4d:5e",
                             "ifconfig boxt0 up",
                             "ifconfig boxt0 192.168.1.168 netmask 255.255.255.0",
                             "route del default gw 0.0.0.0 dev boxt0",
                             "route add default gw 192.168.1.1 dev boxt0",
                         }));
    EXPECT_EQ(read_text_file(resolv()), "nameserver 8.8.8.8\nnameserver 192.168.1.1\n");
    EXPECT_EQ(count_captured("ifconfig boxt0 hw ether 02:1a:2b:3c:4d:5e"), 1u);
    EXPECT_EQ(count_captured("ifconfig boxt0 down"), 0u);  // not logged
}

// A port whose interface is not there is set without an error line (the
// same MAC left alone is the DHCP uplink system test's, on a real interface).
TEST_F(NetConfig, MacOfAMissingInterfaceIsSetWithoutAnError) {
    capture_log();
    change_mac("02:1a:2b:3c:4d:5e", port_if);
    EXPECT_EQ(commands({"ifconfig"}),
              (lines{"ifconfig boxt0 down", "ifconfig boxt0 hw ether 02:1a:2b:3c:4d:5e", "ifconfig boxt0 up"}));
    EXPECT_EQ(count_captured("[error]"), 0u);
}

// Both ports ask for DHCP, yet the static address is still set on eth1 and the default route is
// still added on boxt0. The clients end in "&" because udhcpc would otherwise hold up the caller.
TEST_F(NetConfig, DhcpPortsStartTheirClients) {
    g_sys.lan[0].dhcp_enable = 1;
    // The blank and the quote test the shell quoting: the quoted text is closed, an escaped quote
    // is added and the text is opened again, which gives 'enc o'\''der' once the C++ escapes are
    // removed.
    g_sys.hostname = "enc o'der";
    g_sys.lan[1].enable = 1;
    g_sys.lan[1].dev_exist = 1;
    g_sys.lan[1].ifname = "";
    g_sys.lan[1].mac = "00:00:00:00:00:00";
    g_sys.lan[1].dhcp_enable = 1;
    net_config();
    const std::string tmp = tmp_dir();
    // The ifconfig commands are left out of this list; the one that matters for the second port is
    // checked on its own below.
    EXPECT_EQ(commands({"udhcpc", "route"}),
              (lines{
                  "route del default gw 0.0.0.0 dev boxt0",
                  "route add default gw 192.168.1.1 dev boxt0",
                  "udhcpc -i boxt0 -s " + tmp + "udhcpc.script -p " + tmp + "pid_boxt0 -x hostname:'enc o'\\''der' &",
                  // the second port: its own client, no default route
                  "udhcpc -i eth1 -s " + tmp + "udhcpc.script -p " + tmp + "pid_eth1 -x hostname:'enc o'\\''der' &",
              }));
    EXPECT_TRUE(shell_ran("ifconfig eth1 192.168.0.168 netmask 255.255.255.0"));
}

// The number after the colon tells the two kinds apart: the additional address is boxt0:0, and
// pool entry n is boxt0:(n + 1), so entry 1 with .169 becomes boxt0:2. Entry 0 is the port's own
// address and gets no alias.
TEST_F(NetConfig, AliasAndVirtualAddresses) {
    struct row {
        const char* name;
        // Runs on top of the defaults, so a row names just the settings that differ from them.
        std::function<void()> set;
        lines aliases;  // every "ifconfig boxt0:" command
    };
    const row rows[] = {
        {"alias", [] { g_sys.lan[0].additional_enable = 1, g_sys.lan[0].additional_ip = "10.0.0.5",
                       g_sys.lan[0].additional_mask = "255.0.0.0"; },
         {"ifconfig boxt0:0 10.0.0.5 netmask 255.0.0.0"}},
        {"alias equal to the address", [] { g_sys.lan[0].additional_enable = 1,
                                            g_sys.lan[0].additional_ip = "192.168.1.168"; },
         {}},
        {"alias off", [] { g_sys.lan[0].additional_enable = 0, g_sys.lan[0].additional_ip = "10.0.0.5"; }, {}},
        {"alias 0.0.0.0", [] { g_sys.lan[0].additional_enable = 1, g_sys.lan[0].additional_ip = "0.0.0.0"; }, {}},
        // the pool holds .168 to .171; .168 is the port's own address
        {"virtual, static port", [] { g_sys.onvif_virtual_address_enable = 1; },
         {"ifconfig boxt0:2 192.168.1.169 netmask 255.255.255.0", "ifconfig boxt0:3 192.168.1.170 netmask 255.255.255.0",
          "ifconfig boxt0:4 192.168.1.171 netmask 255.255.255.0"}},
        {"virtual, alias equal to the address",
         [] { g_sys.onvif_virtual_address_enable = 1, g_sys.lan[0].additional_enable = 1,
              g_sys.lan[0].additional_ip = "192.168.1.168"; },
         {"ifconfig boxt0:2 192.168.1.169 netmask 255.255.255.0", "ifconfig boxt0:3 192.168.1.170 netmask 255.255.255.0",
          "ifconfig boxt0:4 192.168.1.171 netmask 255.255.255.0"}},
        {"virtual, DHCP port", [] { g_sys.onvif_virtual_address_enable = 1, g_sys.lan[0].dhcp_enable = 1; }, {}},
        {"virtual after an invalid alias",
         [] { g_sys.onvif_virtual_address_enable = 1, g_sys.lan[0].additional_enable = 1,
              g_sys.lan[0].additional_ip = "10.0.0.300"; },
         {}},
    };
    for (const row& r : rows) {
        // The framework runs SetUp once per test, not per row. Without this call an
        // additional_enable of 1 and the journal of one row would carry over into the next.
        SetUp();
        r.set();
        g_sys.lan[0].ifname = port_if;
        // The pool is derived from the first port's address, so it has to be built after the row's
        // settings and before change_ip() sets the virtual addresses.
        generate_onvif_address_pool();
        change_ip(0, port_if);
        EXPECT_EQ(commands({"ifconfig boxt0:"}), r.aliases) << r.name;
    }
}

// Each row spoils one value and expects one error line plus the commands that still run. A bad
// address or netmask drops the address command but not the route, a bad additional value leaves
// the main address in place, and a MAC of five bytes does not even take the interface down.
TEST_F(NetConfig, InvalidValuesAreLoggedAndSkipped) {
    struct row {
        const char* name;
        std::function<void()> set;
        const char* error;
        lines commands;  // every ifconfig/route command of the first port
    };
    const row rows[] = {
        {"MAC", [] { g_sys.lan[0].mac = "02:1a:2b:3c:4d"; }, "Invalid MAC address: 02:1a:2b:3c:4d",
         {"ifconfig boxt0 192.168.1.168 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev boxt0",
          "route add default gw 192.168.1.1 dev boxt0"}},
        {"address", [] { g_sys.lan[0].ip = "192.168.1.300"; }, "Invalid IP: 192.168.1.300",
         {"route del default gw 0.0.0.0 dev boxt0", "route add default gw 192.168.1.1 dev boxt0"}},
        {"netmask", [] { g_sys.lan[0].netmask = "255.0.255.0"; }, "Invalid netmask: 255.0.255.0",
         {"route del default gw 0.0.0.0 dev boxt0", "route add default gw 192.168.1.1 dev boxt0"}},
        {"additional address", [] { g_sys.lan[0].additional_enable = 1, g_sys.lan[0].additional_ip = "1.2.3"; },
         "Invalid additional IP: 1.2.3",
         {"ifconfig boxt0 192.168.1.168 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev boxt0",
          "route add default gw 192.168.1.1 dev boxt0"}},
        {"additional netmask",
         [] { g_sys.lan[0].additional_enable = 1, g_sys.lan[0].additional_ip = "10.0.0.5",
              g_sys.lan[0].additional_mask = "0.0.0.0"; },
         "Invalid additional netmask: 0.0.0.0",
         {"ifconfig boxt0 192.168.1.168 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev boxt0",
          "route add default gw 192.168.1.1 dev boxt0"}},
        // no address on the interface: the guessed gateway is 0.0.0.0, so
        // nothing more is tried
        {"gateway", [] { g_sys.lan[0].gateway = "192.168.1.1; reboot"; }, "Invalid gateway IP: 192.168.1.1; reboot",
         {"ifconfig boxt0 192.168.1.168 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev boxt0"}},
        {"IPv6 address", [] { g_sys.lan[0].ipv6_mode = 2, g_sys.lan[0].ipv6 = "fd00::g"; },
         "Invalid IPv6 address: fd00::g",
         {"ifconfig boxt0 192.168.1.168 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev boxt0",
          "route add default gw 192.168.1.1 dev boxt0"}},
        {"IPv6 gateway",
         [] { g_sys.lan[0].ipv6_mode = 2, g_sys.lan[0].ipv6 = "fd00::5", g_sys.lan[0].ipv6_gateway = "fe80::1 x"; },
         "Invalid IPv6 gateway: fe80::1 x",
         {"ifconfig boxt0 192.168.1.168 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev boxt0",
          "route add default gw 192.168.1.1 dev boxt0"}},
        {"IPv6 prefix 129",
         [] { g_sys.lan[0].ipv6_mode = 2, g_sys.lan[0].ipv6 = "fd00::5", g_sys.lan[0].ipv6_prefix_len = 129; },
         "Invalid IPv6 prefix length: 129",
         {"ifconfig boxt0 192.168.1.168 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev boxt0",
          "route add default gw 192.168.1.1 dev boxt0"}},
    };
    for (const row& r : rows) {
        SetUp();
        r.set();
        net_config();
        // The prefixes also cover "ifconfig boxt0 add" and "route -A inet6". The IPv6 rows
        // therefore show that one bad value stops both commands: with a bad gateway, the valid
        // fd00::5 is not added either.
        EXPECT_EQ(commands({"ifconfig", "route"}), r.commands) << r.name;
        EXPECT_EQ(count_captured(r.error), 1u) << r.name;
    }
}

// Mode 2 sets the address with its prefix length and then the route. The length 128 is the largest
// accepted, next to the 129 refused in the table above.
TEST_F(NetConfig, StaticIpv6) {
    g_sys.lan[0].ipv6_mode = 2;
    g_sys.lan[0].ipv6 = "fd00::5";
    g_sys.lan[0].ipv6_prefix_len = 64;
    g_sys.lan[0].ipv6_gateway = "fe80::1";
    change_ipv6(0, port_if);
    EXPECT_EQ(journal(), (lines{"ifconfig boxt0 add fd00::5/64", "route -A inet6 add default gw fe80::1 dev boxt0"}));
    shell_clear_journal();
    g_sys.lan[0].ipv6_gateway = "";  // the route command still runs
    g_sys.lan[0].ipv6_prefix_len = 128;
    change_ipv6(0, port_if);
    EXPECT_EQ(journal(), (lines{"ifconfig boxt0 add fd00::5/128", "route -A inet6 add default gw  dev boxt0"}));
    shell_clear_journal();
    // In mode 1 the same valid settings are still present but lead to no command.
    g_sys.lan[0].ipv6_mode = 1;
    change_ipv6(0, port_if);
    EXPECT_TRUE(journal().empty());
}

// change_route() first deletes the old default route, then tries the configured gateway, then one
// guessed from the interface's address. The broadcast host route is what remains when neither can
// be used.
TEST_F(NetConfig, DefaultRouteFallbacks) {
    // No gateway and no address: only the broadcast host route.
    g_sys.lan[0].gateway = "0.0.0.0";
    // boxt0 does not exist, so the guess has no address to work from and gives 0.0.0.0.
    change_route(0, port_if);
    EXPECT_EQ(journal(), (lines{"route del default gw 0.0.0.0 dev boxt0",
                                "route add -net 255.255.255.255 netmask 255.255.255.255 dev boxt0 metric 1"}));
    // A failed guess is not stored; the next step shows that a usable one is.
    EXPECT_EQ(g_sys.lan[0].gateway.get(), "0.0.0.0");

    // No gateway on a port with an address: its x.x.x.1, kept in the settings.
    shell_clear_journal();
    change_route(0, "lo");
    EXPECT_EQ(journal(),
              (lines{"route del default gw 0.0.0.0 dev lo", "route add default gw 127.0.0.1 dev lo"}));
    EXPECT_EQ(g_sys.lan[0].gateway.get(), "127.0.0.1");

    // A configured gateway that the kernel refuses: the guessed one next.
    shell_clear_journal();
    g_sys.lan[0].gateway = "10.9.9.9";
    // The script matches on the start of the command, so the device name can be left out. Any
    // command it does not match, such as the one for the guessed gateway, is unaffected.
    shell_script("route add default gw 10.9.9.9", 7);
    change_route(0, "lo");
    EXPECT_EQ(journal(), (lines{"route del default gw 0.0.0.0 dev lo", "route add default gw 10.9.9.9 dev lo",
                                "route add default gw 127.0.0.1 dev lo"}));
    EXPECT_EQ(route_add("0.0.0.0", "lo"), 0);
    // The shell's exit status is handed back as it is, and the scripted 7 still applies on this
    // second use.
    EXPECT_EQ(route_add("10.9.9.9", "lo"), 7);
    EXPECT_EQ(route_add("", "lo"), -1);

    // "eth1" gets no default route.
    shell_clear_journal();
    change_route(0, "eth1");
    EXPECT_EQ(journal(), (lines{"route del default gw 0.0.0.0 dev eth1"}));
}

TEST_F(NetConfig, ResolverFileAtStartup) {
    dns_write("", "1.1.1.1");
    EXPECT_FALSE(file_exist(resolv()));
    dns_write("10.0.0.53", "");
    EXPECT_EQ(read_text_file(resolv()), "nameserver 10.0.0.53\n");
    // A value that is no address never reaches the file.
    dns_write("8.8.8.8\tx", "fd00::53");
    EXPECT_EQ(read_text_file(resolv()), "nameserver fd00::53\n");
}

TEST_F(NetConfig, DhcpPidFile) {
    // This is the path that net_config() gives udhcpc with -p, so the reader and the command line
    // have to agree on it.
    const std::string pid_file = tmp_dir() + "pid_boxt0";
    struct row {
        std::string text;
        pid_t pid;
    };
    // Zero stands for no client. A negative number must not get through because kill() would take
    // it for a process group. 99999999999 does not fit a 32-bit pid_t, and forty digits do not fit
    // 64 bits either.
    for (const row& r : {row{"1234\n", 1234}, row{"", 0}, row{"abc", 0}, row{"-5", 0}, row{"99999999999", 0},
                         row{std::string(40, '7'), 0}}) {
        write_text_file(pid_file, r.text);
        EXPECT_EQ(get_dhcp_pid(port_if), r.pid) << r.text;
    }
    unlink(pid_file.c_str());
    EXPECT_EQ(get_dhcp_pid(port_if), 0);
}

// Process numbers are reused, so a pid file that outlives its client can name a stranger. Here
// that stranger is the test program itself, which would not reach the last checks if it were
// killed.
TEST_F(NetConfig, KillDhcpClientSparesOtherProcesses) {
    const std::string pid_file = tmp_dir() + "pid_boxt0";
    kill_dhcp_thread(port_if);  // no pid file: nothing
    EXPECT_TRUE(journal().empty());

    // The number now belongs to this test program: not a DHCP client, so
    // nothing is signalled and the stale file goes.
    write_text_file(pid_file, std::to_string(getpid()) + "\n");
    kill_dhcp_thread(port_if);
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(file_exist(pid_file));
}

TEST(NetConfigText, Forms) {
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(mac2string(mac), "00:1A:2B:3C:4D:5E");
    // inet_addr() gives the address in network byte order, the order in which ip2str() and ip2gw()
    // take it.
    const unsigned long addr = inet_addr("192.168.1.168");
    EXPECT_EQ(ip2str(addr), "192.168.1.168");
    // The gateway is the address with its last number set to 1: .168 becomes .1.
    EXPECT_EQ(ip2gw(addr), "192.168.1.1");
    EXPECT_EQ(guess_gw("lo"), "127.0.0.1");
    EXPECT_EQ(guess_gw("nosuchif0"), "0.0.0.0");
}

TEST(NetConfigLink, StateOfInterfaces) {
    capture_log("link");
    // This is the one-argument link() of link.h; the one in unistd.h takes two paths, so the
    // overloads do not clash. A missing interface counts as down and also leaves an error line.
    EXPECT_EQ(link("nosuchif0"), 0);
    EXPECT_EQ(count_captured("Cannot get link status: No such device"), 1u);
    EXPECT_EQ(link("lo"), 1);
}

// The reason is written on failure only, which the "untouched" text shows, and the pointer to it
// may be left out in both outcomes.
TEST(NetConfigTcp, ReachabilityOnLoopback) {
    loopback_listener l;
    std::string reason = "untouched";
    EXPECT_TRUE(tcp_connect_timeout("127.0.0.1", l.port, 300, &reason));
    EXPECT_EQ(reason, "untouched");
    EXPECT_TRUE(tcp_connect_timeout("127.0.0.1", l.port, 300));

    const int closed = free_tcp_port();
    // Loopback answers a connect to a closed port at once, so the refusal arrives well before the
    // 300 ms are over.
    EXPECT_FALSE(tcp_connect_timeout("127.0.0.1", closed, 300, &reason));
    EXPECT_EQ(reason, strerror(ECONNREFUSED));
    EXPECT_FALSE(tcp_connect_timeout("", closed, 300, &reason));
    EXPECT_EQ(reason, "empty host");
    EXPECT_FALSE(tcp_connect_timeout("", closed, 300));
    // On a host without IPv6 the connect would fail with some other error than a refusal.
    if (kernel_supports_ipv6()) {
        EXPECT_FALSE(tcp_connect_timeout("::1", closed, 300, &reason));
        EXPECT_EQ(reason, strerror(ECONNREFUSED));
    }
}

TEST(NetConfigTcp, WorksAboveTheSelectLimit) {
    // A busy process holds more than FD_SETSIZE descriptors; the test socket
    // then lies above it.
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // The 1100 descriptors held below need room next to those the program already has open.
    if (lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
    std::vector<int> held;
    while (held.size() < 1100) {
        // dup() returns the lowest free number, so the copies fill every gap and the last one is
        // the highest.
        int fd = dup(0);
        if (fd < 0) break;
        held.push_back(fd);
    }
    ASSERT_GT(held.back(), FD_SETSIZE);
    // Opened after the numbers are used up, so this socket and the one inside
    // tcp_connect_timeout() lie above FD_SETSIZE, where select() cannot watch them.
    loopback_listener l;
    std::string reason;
    EXPECT_TRUE(tcp_connect_timeout("127.0.0.1", l.port, 300, &reason)) << reason;
    for (int fd : held) close(fd);
    // The limit belongs to the whole process, so later tests get the old one back.
    setrlimit(RLIMIT_NOFILE, &lim);
}

namespace {

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it is neither accepted nor refused.
struct full_listener {
    // The backlog of 0 leaves room for one waiting connection, so the first of the four clients
    // fills the queue.
    loopback_listener server{0};
    std::vector<int> clients;
    full_listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server.port));
        // The kernel takes backlog + 1 connections.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because connect() would otherwise hang on the clients that no longer
            // fit.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // The clients stay open for as long as the listener is in use.
            clients.push_back(c);
        }
        // The handshakes finish in the background, and the queue has to be full before a test
        // connects.
        usleep(50000);
    }
    ~full_listener() {
        for (int c : clients) close(c);
    }
};

}  // namespace

TEST(NetConfigTcp, UnresolvableAndTimeOut) {
    std::string reason;
    // A label longer than 63 bytes fails inside the resolver: no query leaves the host.
    EXPECT_FALSE(tcp_connect_timeout(std::string(64, 'a') + ".invalid", 80, 300, &reason));
    EXPECT_EQ(reason, "Name or service not known");
    full_listener l;
    // A steady clock keeps a change of the system time out of the measurement.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(tcp_connect_timeout("127.0.0.1", l.server.port, 300, &reason));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(reason, "timeout");
    // The lower bound allows a little for timer rounding. The upper one shows that the 300 ms
    // limit ended the attempt, since the kernel by itself would repeat the SYN for much longer.
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1500);
}
