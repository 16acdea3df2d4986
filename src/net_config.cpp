/*
 * Applies the network settings held in `g_sys` by running ifconfig, route and udhcpc commands, and
 * offers text forms of addresses and a TCP connect probe. `net_config` drives the start-up: MAC,
 * IPv4 address, default route, IPv6, name servers and DHCP for port 0, then a shorter sequence for
 * port 1. The steps return nothing to it; a rejected value is logged and the next step still runs.
 * Most steps just read the settings, but `change_route` may write a guessed gateway back. The DHCP
 * functions are tied together by a pid file per interface.
 */
#include "net_config.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "front_panel.h"
#include "local_addr.h"
#include "log.h"
#include "route_manager.h"
#include "shell.h"
#include "system_util.h"
#include "validation.h"

namespace {

// Runs a command and logs it at info level first.
int run_logged(const std::string& cmd) {
    log_info_c(__FILE__, "%s", cmd.c_str());
    return box_system(cmd);
}

std::string dhcp_pid_file(const std::string& ifname) { return tmp_dir() + "pid_" + ifname; }

// Only a udhcpc started for this interface may be stopped: a pid file
// outlives its client, and the number may since belong to anything else.
bool is_dhcp_client_of(pid_t pid, const std::string& ifname) {
    // The program name alone is not enough, since each port may have its own udhcpc; the interface
    // after `-i` tells them apart.
    if (process_name(pid) != "udhcpc") return false;
    std::vector<std::string> args = process_args(pid);
    // `i + 1 < args.size()` leaves out a last argument with no value after it and also holds for
    // an empty list, where `size() - 1` would wrap around.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-i" && args[i + 1] == ifname) return true;
    return false;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Longer results are cut to 511 characters plus the terminator.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace

// ------------------------------------------------------------ start-up

void change_mac(const std::string& mac, const std::string& ifname) {
    // An all-zero setting leaves the port's hardware address as it is, without an error in the
    // log.
    if (mac == "00:00:00:00:00:00") return;
    if (!is_valid_mac_address(mac)) {
        log_error_c(__FILE__, "Invalid MAC address: %s", mac.c_str());
        return;
    }
    // A port whose interface is not there yet is simply set: nothing to
    // compare, and no failure to report.
    unsigned char current[6];
    if (if_nametoindex(ifname.c_str()) != 0 && local_mac(current, ifname)) {
        std::string now = mac2string(current);
        // Case is ignored because `mac2string` writes capitals while the setting may hold small
        // letters. Returning here spares a port that already has the address from being taken
        // down.
        if (strcasecmp(now.c_str(), mac.c_str()) == 0) return;
        log_info_c(__FILE__, "%s:%s->%s", ifname.c_str(), now.c_str(), mac.c_str());
    }
    // Many drivers refuse a new hardware address while the interface is up. Going down also drops
    // the interface's routes, so this has to come before the routes are set.
    box_system("ifconfig " + ifname + " down");
    run_logged("ifconfig " + ifname + " hw ether " + mac);
    box_system("ifconfig " + ifname + " up");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

// The MAC comes first because changing it restarts the interface. An invalid main address or
// netmask then ends the function before any address is set.
void change_ip(int port, const std::string& ifname) {
    lan_par& lan = g_sys.lan[port];
    change_mac(lan.mac, ifname);

    const std::string ip = lan.ip, netmask = lan.netmask;
    if (!is_valid_ipv4(ip)) {
        log_error_c(__FILE__, "Invalid IP: %s", ip.c_str());
        return;
    }
    if (!is_valid_netmask(netmask)) {
        log_error_c(__FILE__, "Invalid netmask: %s", netmask.c_str());
        return;
    }
    run_logged("ifconfig " + ifname + " " + ip + " netmask " + netmask);

    const std::string extra_ip = lan.additional_ip, extra_mask = lan.additional_mask;
    if (lan.additional_enable && extra_ip != "0.0.0.0" && extra_ip != ip) {
        if (!is_valid_ipv4(extra_ip)) {
            log_error_c(__FILE__, "Invalid additional IP: %s", extra_ip.c_str());
            return;
        }
        if (!is_valid_netmask(extra_mask)) {
            log_error_c(__FILE__, "Invalid additional netmask: %s", extra_mask.c_str());
            return;
        }
        run_logged("ifconfig " + ifname + ":0 " + extra_ip + " netmask " + extra_mask);
    }

    const std::string gateway = lan.gateway;
    led_ip(ip.c_str(), netmask.c_str(), gateway.c_str());

    // A virtual address equal to the port's own is served by that address.
    if (g_sys.onvif_virtual_address_enable && !lan.dhcp_enable) {
        // Aliases 1 to 4 leave `:0` to the additional address: n = 2 takes `virtual_addr[1]` and
        // sets it on `eth0:2`. Entries that are empty or invalid are skipped without a message.
        for (int n = 1; n <= 4; ++n) {
            const std::string v = g_sys.virtual_addr[n - 1].ip;
            if (v.empty() || v == ip || !is_valid_ipv4(v)) continue;
            run_logged(format("ifconfig %s:%d %s netmask %s", ifname.c_str(), n, v.c_str(), netmask.c_str()));
        }
    }
}

int route_add(const std::string& gateway, const std::string& ifname) {
    // No gateway counts as success, so the caller does not try its fallback; an invalid one gives
    // -1, otherwise the command's own result is returned.
    if (gateway == "0.0.0.0") return 0;
    if (!is_valid_ipv4(gateway)) {
        log_error_c(__FILE__, "Invalid gateway IP: %s", gateway.c_str());
        return -1;
    }
    return run_logged("route add default gw " + gateway + " dev " + ifname);
}

void change_route(int port, const std::string& ifname) {
    // The old default route goes first, or the new one could end up beside it. Having none to
    // delete makes the command fail, which is ignored.
    run_logged("route del default gw 0.0.0.0 dev " + ifname);
    if (ifname == "eth1") return;
    lan_par& lan = g_sys.lan[port];
    // No gateway configured: the usual x.x.x.1 of the port's subnet, kept
    // in the settings so the next save writes it.
    if (lan.gateway == "0.0.0.0") lan.gateway = guess_gw(ifname);
    const std::string gateway = lan.gateway;
    if (gateway != "0.0.0.0") {
        // The kernel refuses a gateway it cannot reach directly, such as one outside the port's
        // subnet. The second try then uses the guessed address, without storing it in the
        // settings.
        if (route_add(gateway, ifname) != 0) route_add(guess_gw(ifname), ifname);
    } else {
        // Without a default route, limited broadcasts still leave by this port.
        run_logged("route add -net 255.255.255.255 netmask 255.255.255.255 dev " + ifname + " metric 1");
    }
}

void change_ipv6(int port, const std::string& ifname) {
    const lan_par& lan = g_sys.lan[port];
    // Mode 2 alone sets a fixed address here. The checks below come before the first command, so a
    // value they reject leaves the interface untouched.
    if (lan.ipv6_mode != 2) return;
    const std::string addr = lan.ipv6, gateway = lan.ipv6_gateway;
    if (!is_valid_ipv6(addr)) {
        log_error_c(__FILE__, "Invalid IPv6 address: %s", addr.c_str());
        return;
    }
    if (!gateway.empty() && !is_valid_ipv6(gateway)) {
        log_error_c(__FILE__, "Invalid IPv6 gateway: %s", gateway.c_str());
        return;
    }
    if (lan.ipv6_prefix_len > 128) {
        log_error_c(__FILE__, "Invalid IPv6 prefix length: %d", int(lan.ipv6_prefix_len));
        return;
    }
    run_logged(format("ifconfig %s add %s/%d", ifname.c_str(), addr.c_str(), int(lan.ipv6_prefix_len)));
    run_logged("route -A inet6 add default gw " + gateway + " dev " + ifname);
}

void dns_write(const std::string& dns0, const std::string& dns1) {
    // Without a first server the existing file stays as it is, even when a second one is set.
    if (dns0.empty()) return;
    std::vector<std::string> servers{dns0};
    if (!dns1.empty()) servers.push_back(dns1);
    write_dns_file(servers);
}

void net_config() {
    lan_par& first = g_sys.lan[0];
    std::string ifname = first.ifname;
    if (ifname.empty()) ifname = "eth0";
    change_ip(0, ifname);
    // Needs the address set just before: `guess_gw` reads it from the interface, and a gateway is
    // reachable only through the port's subnet.
    change_route(0, ifname);
    change_ipv6(0, ifname);
    dns_write(g_sys.dns0, g_sys.dns1);
    // Started after the port's fixed settings, so that the commands above cannot overwrite what a
    // lease brings.
    if (first.dhcp_enable) dhcp_config(ifname);

    // The second port never carries the default route.
    lan_par& second = g_sys.lan[1];
    if (second.enable && second.dev_exist) {
        ifname = second.ifname;
        if (ifname.empty()) ifname = "eth1";
        change_ip(1, ifname);
        change_ipv6(1, ifname);
        if (second.dhcp_enable) dhcp_config(ifname);
    }
}

// ------------------------------------------------------------ DHCP client

void dhcp_config(const std::string& ifname) {
    // The trailing `&` lets the shell return at once, so the result does not tell whether a lease
    // was obtained. A client already running is not stopped here; that is left to
    // `kill_dhcp_thread`.
    run_logged("udhcpc -i " + ifname + " -s " + runtime_dir() + "udhcpc.script -p " + dhcp_pid_file(ifname) +
               " -x hostname:" + shell_quote(g_sys.hostname) + " &");
}

// Returns 0 when the file is missing, empty, not a number or out of range. Zero and negative
// numbers must not get through, as `kill` would take them for process groups; the upper bound is
// 4194304, the largest pid limit of Linux.
pid_t get_dhcp_pid(const std::string& ifname) {
    int fd = open(dhcp_pid_file(ifname).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[33];
    ssize_t n = read(fd, buf, 32);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    long pid = strtol(buf, nullptr, 10);
    return pid > 0 && pid < (1L << 22) ? pid_t(pid) : 0;
}

void kill_dhcp_thread(const std::string& ifname) {
    pid_t pid = get_dhcp_pid(ifname);
    if (pid == 0) return;
    if (!is_dhcp_client_of(pid, ifname)) {
        log_warn_c(__FILE__, "pid %d is no DHCP client of %s; stale pid file removed", int(pid), ifname.c_str());
#ifdef BOX_SIMULATED_BOARD
        if (box_root().empty()) return;  // the host's /tmp is not the board's
#endif
        unlink(dhcp_pid_file(ifname).c_str());
        return;
    }
    // Sends the default SIGTERM and does not wait for the client to end.
    run_logged(format("kill %d", int(pid)));
}

// ------------------------------------------------------------ text forms

std::string mac2string(const unsigned char mac[6]) {
    return format("%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string ip2str(unsigned long addr) {
    // The first number is the lowest byte, as an IPv4 address in network order reads on a
    // little-endian machine: 0x04030201 gives 1.2.3.4.
    return format("%d.%d.%d.%d", int(addr & 0xff), int((addr >> 8) & 0xff), int((addr >> 16) & 0xff),
                  int((addr >> 24) & 0xff));
}

std::string ip2gw(unsigned long addr) {
    // Replaces the last number by 1 whatever the netmask is, so 0x04030201 gives 1.2.3.1.
    return format("%d.%d.%d.1", int(addr & 0xff), int((addr >> 8) & 0xff), int((addr >> 16) & 0xff));
}

std::string guess_gw(const std::string& ifname) {
    unsigned long addr;
    // A port without an address yields the same text that `change_route` and `route_add` take as
    // no gateway.
    if (!local_addr(addr, ifname)) return "0.0.0.0";
    return ip2gw(addr);
}

// ------------------------------------------------------------ reachability

bool kernel_supports_ipv6() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

namespace {

std::string errno_text(int err) {
    char buf[128];
    // This is the GNU `strerror_r`, which may return a fixed text and leave `buf` unused, so the
    // returned pointer is what counts.
    return strerror_r(err, buf, sizeof buf);
}

// Waits for a non-blocking connect; 0 connected, else the error. poll, not
// select: the descriptor may lie above FD_SETSIZE in a busy process.
int wait_connected(int fd, int timeout_ms) {
    // The end time is fixed once, so a signal does not extend the wait: with 3000 ms and an
    // interruption after 1000, the next `poll` gets about 2000.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (n == 0) return ETIMEDOUT;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A failed connect also ends the `poll`, so readiness alone proves nothing; SO_ERROR tells
        // success (0) from refusal.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

// The limit holds for each address tried and excludes the name lookup: a host with two silent
// addresses and 3000 ms can take 6000 ms plus the lookup. `reason` may be null and is written on
// failure only.
bool tcp_connect_timeout(const std::string& host, int port, int timeout_ms, std::string* reason) {
    auto fail = [&](const std::string& why) {
        if (reason) *reason = why;
        return false;
    };
    if (host.empty()) return fail("empty host");
    if (timeout_ms < 0) timeout_ms = 0;

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Without IPv6 in the kernel, asking for IPv4 alone avoids attempts that could not even open a
    // socket.
    hints.ai_family = kernel_supports_ipv6() ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return fail(gai_strerror(rc));
    if (list == nullptr) return fail("connect failed");

    int last_error = 0;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            last_error = errno;
            close(fd);
            continue;
        }
        // Success at once is possible, for instance to the local host; EINPROGRESS is the usual
        // answer and leads to the timed wait.
        int err = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) err = wait_connected(fd, timeout_ms);
        // The connection is just a probe, so the socket is closed on success too. The outcome is
        // already in `err`, which `close` cannot change.
        close(fd);
        if (err == 0) {
            freeaddrinfo(list);
            return true;
        }
        last_error = err;
    }
    freeaddrinfo(list);
    // With several addresses, the error of the last one tried is reported.
    if (last_error == ETIMEDOUT) return fail("timeout");
    if (last_error == 0) return fail("connect failed");
    return fail(errno_text(last_error));
}
