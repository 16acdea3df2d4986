/*
 * Turns DHCP lease files and settings into live network state: interface addresses, the resolver
 * file, one default route and the Wi-Fi subnet route. A refresh goes from file times through the
 * adaptors to the joined DNS text, then to the routes and the discovery restart, and stops early
 * when nothing changed or was requested. g_refresh serialises refreshes and is taken before
 * g_texts, which covers only short copies and is not held while a command runs. The Wi-Fi half
 * works in its own thread, sharing the last SSID, a force flag and a scan counter with whoever
 * starts or pokes it.
 */
#include "route_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config.h"
#include "current_dir.h"
#include "discover.h"
#include "front_panel.h"
#include "log.h"
#include "onvif_host.h"
#include "redact.h"
#include "remote_access.h"
#include "shell.h"
#include "thread_registry.h"
#include "validation.h"
#include "wifi_config.h"
#include "wifi_status.h"

namespace {

// Guards the texts of the adaptors and the manager: the refresh replaces
// them while web, discovery, reachability and display threads read them.
std::mutex g_texts;
// One refresh at a time (the supervision loop and the cellular drivers).
std::mutex g_refresh;
// Set without a lock and taken by the next refresh; several requests before that refresh collapse
// into one.
std::atomic<bool> g_refresh_pending{false};

// A lease file is a handful of short lines; anything beyond is not read.
const size_t lease_limit = 4096;

int run_logged(const std::string& cmd) {
    // Only the logged copy loses its trailing line feeds; the command runs exactly as passed.
    std::string shown = cmd;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    log_info_c(__FILE__, "%s", shown.c_str());
    return box_system(cmd);
}

// Modification time in whole seconds, -1 when the file is missing.
int64_t file_mtime(const std::string& path) {
    struct stat st;
    // Every stat failure counts as a missing file, so callers need only test for a negative time.
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtime);
}

std::string read_lease(const std::string& path) { return file2string(path, lease_limit); }

// The file's text when its time changed; missing file: empty text.
void refresh_lease(const std::string& path, int64_t& mtime, std::string& value) {
    int64_t t = file_mtime(path);
    if (t < 0) {
        // Time 0 makes a file that comes back count as changed, even when it carries the time
        // recorded before.
        value.clear();
        mtime = 0;
        return;
    }
    if (t == mtime) return;
    // Recorded before the read, so a rewrite in a later second during the read still shows as a
    // new time at the next call.
    mtime = t;
    value = read_lease(path);
}

// Removes line breaks everywhere, not just at the end. Two addresses on two lines therefore join
// into one text that is no address and fails the validity checks.
std::string no_line_breaks(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());
    return text;
}

std::string lan_ifname() {
    std::string name = g_sys.lan[0].ifname;
    return name.empty() ? "eth0" : name;
}

bool g4_on() { return g_sys.g4_dev_exist && g_sys.g4_enable; }
bool wifi_on() { return g_sys.wifi_dev_exist && g_sys.wifi_enable; }

// The active station profile; a number out of range selects the first.
const wifi_ap_par& wifi_profile() {
    // Loaded once, so the range check and the index use the same value even if the setting changes
    // in between.
    uint32_t index = g_sys.wifi_index.load();
    return g_sys.ap[index < 3 ? index : 0];
}

}  // namespace

// ------------------------------------------------------------ adaptor

void adaptor::set_adaptor(const std::string& ifname) {
    name = ifname;
    ip_file = tmp_dir() + ifname + "_dhcp_ip";
    mask_file = tmp_dir() + ifname + "_dhcp_mask";
    route_file = tmp_dir() + ifname + "_dhcp_route";
    dns_file = tmp_dir() + ifname + "_dhcp_dns";
    ip_mtime = mask_mtime = route_mtime = dns_mtime = 0;
}

bool adaptor::update() {
    // The address file gates the rest: the script writes it last.
    int64_t t = file_mtime(ip_file);
    if (t < 0) {
        // Forgotten, so a lease written again later is read again, even
        // within the same second.
        ip_mtime = 0;
        std::lock_guard<std::mutex> lock(g_texts);
        // Only the address is dropped, and the loss is not reported as a change: routes and DNS
        // stay as they are until a full refresh runs.
        ip.clear();
        return false;
    }
    if (t == ip_mtime) return false;
    ip_mtime = t;
    std::string new_ip = read_lease(ip_file);
    // Compared without g_texts because the texts are replaced only under g_refresh, which the
    // manager's update holds here. A renewal with the same address ends at this point and runs no
    // command.
    if (new_ip == ip) return false;

    // Starting from the present texts keeps the old value of a file whose time did not change. The
    // files are read into these copies so that readers of the texts do not wait on file access.
    std::string new_mask = mask, new_route = route, new_dns = dns;
    refresh_lease(mask_file, mask_mtime, new_mask);
    refresh_lease(route_file, route_mtime, new_route);
    refresh_lease(dns_file, dns_mtime, new_dns);
    {
        // All four texts change under one lock, so a reader holding it cannot see a new address
        // beside an old netmask.
        std::lock_guard<std::mutex> lock(g_texts);
        ip = new_ip;
        mask = new_mask;
        route = new_route;
        dns = new_dns;
    }

    // Stripped copies for the commands and the display; the stored texts keep their line feeds,
    // which the DNS list needs as separators.
    const std::string address = no_line_breaks(new_ip), netmask = no_line_breaks(new_mask),
                      gateway = no_line_breaks(new_route);
    // A lease that fails these checks is still stored and reported as a change, but its text does
    // not reach a command.
    if (!address.empty() && !netmask.empty() && is_valid_ipv4(address) && is_valid_netmask(netmask)) {
        run_logged("ifconfig " + name + " " + address + " netmask " + netmask);
        // The 4G modules' networks take no more than 1400 bytes.
        const bool own_mtu = name == lan_ifname() || name == g_sys.wifi_ifname.get();
        run_logged("ifconfig " + name + " mtu " + std::to_string(own_mtu ? g_sys.mtu_size : 1400u));
        if (name == lan_ifname()) route_manager_calls_get().led_ip(address.c_str(), netmask.c_str(), gateway.c_str());
    }
    return true;
}

// ------------------------------------------------------------ manager

adaptor_manager& adaptor_manager::get() {
    // Never destroyed: getters may be called by threads still running at exit.
    static adaptor_manager* manager = new adaptor_manager();
    return *manager;
}

// Takes both locks through reset(), so the first get() must not come from code that already holds
// one of them.
adaptor_manager::adaptor_manager() { reset(); }

void adaptor_manager::reset() {
    // Waits for a running refresh to end; taking the locks in the same order as update() avoids a
    // deadlock.
    std::lock_guard<std::mutex> refresh(g_refresh);
    std::lock_guard<std::mutex> lock(g_texts);
    for (adaptor* a : {&g4_, &wifi_, &lan_}) {
        a->ip.clear();
        a->mask.clear();
        a->route.clear();
        a->dns.clear();
    }
    g4_.set_adaptor(g_sys.g4_ifname);
    wifi_.set_adaptor("wlan0");
    lan_.set_adaptor(lan_ifname());
    dns_text_.clear();
    default_gw_.clear();
    g_refresh_pending = false;
}

// Runs no command and waits for no lock: the work is done by the thread that next calls update().
void adaptor_manager::request_refresh() { g_refresh_pending = true; }

// Appends to the text. Must be called without g_texts held, because the lease branch locks it and
// the mutex is not recursive. The settings branch adds two lines even when a server is empty.
void adaptor_manager::push_lan_dns(std::string& text) {
    if (g_sys.lan[0].dhcp_enable) {
        std::lock_guard<std::mutex> lock(g_texts);
        text += lan_.dns;
        return;
    }
    text += g_sys.dns0.get() + "\n" + g_sys.dns1.get() + "\n";
}

void adaptor_manager::update() {
    std::lock_guard<std::mutex> refresh(g_refresh);
    bool changed = false;
    if (g4_on()) {
        const std::string ifname = g_sys.g4_ifname;
        // The 4G interface name can change while running; the lease paths must follow it before
        // they are looked at.
        if (ifname != g4_.name) g4_.set_adaptor(ifname);
        // The |= form calls update() on every enabled uplink; a short-circuiting || would skip the
        // later ones once one had changed.
        changed |= g4_.update();
    }
    if (wifi_on()) changed |= wifi_.update();
    if (g_sys.lan[0].dhcp_enable) changed |= lan_.update();
    // Cleared before the work starts, so a request arriving during this refresh stays set and
    // triggers the next one.
    const bool requested = g_refresh_pending.exchange(false);
    if (!requested && !changed) return;

    std::string g4_dns, g4_gateway, wifi_dns, lan_dns;
    {
        std::lock_guard<std::mutex> lock(g_texts);
        if (g4_on()) {
            g4_dns = g4_.dns;
            g4_gateway = g4_.route;
        }
        if (wifi_on()) wifi_dns = wifi_.dns;
    }
    push_lan_dns(lan_dns);
    std::string text;
    // The texts are simply joined, which relies on each lease text ending in a line feed. An
    // uplink that is off adds nothing, while the wired servers are always in the list. Orders 2
    // and 3 also name the 4G gateway as a server, directly after the 4G servers.
    switch (g_sys.g4_dns_order) {
    case 1: text = lan_dns + g4_dns + wifi_dns; break;
    case 2: text = g4_dns + g4_gateway + wifi_dns + lan_dns; break;
    case 3: text = lan_dns + g4_dns + g4_gateway + wifi_dns; break;
    default: text = g4_dns + wifi_dns + lan_dns; break;
    }
    {
        std::lock_guard<std::mutex> lock(g_texts);
        // Holds the joined text before validation, so it can contain lines that write_dns_file
        // leaves out of the resolver file.
        dns_text_ = text;
    }
    std::vector<std::string> lines;
    get_lines(text.data(), unsigned(text.size()), lines);
    write_dns_file(lines);

    // Comes after the adaptors applied their leases: the kernel accepts a gateway only when the
    // interface's own network reaches it.
    update_route();
    update_phy_route();

    // Discovery answers with the addresses its sockets were bound to.
    route_manager_calls& calls = route_manager_calls_get();
    if (g_sys.onvif_mode != 0)
        calls.onvif_discovery_restart(int(g_sys.onvif_mode));
    else
        calls.restart_discover_respond();
    // The only entry that may be left empty; calling another empty one would throw
    // std::bad_function_call.
    if (calls.uplinks_changed) calls.uplinks_changed();
}

// Covers disabled uplinks too, so one that was just switched off does not keep its default route.
// Results are ignored, since deleting a route that does not exist merely fails.
void adaptor_manager::del_routes() {
    box_system("route del default gw 0.0.0.0 dev " + lan_ifname());
    box_system("route del default gw 0.0.0.0 dev wlan0");
    box_system("route del default gw 0.0.0.0 dev " + g_sys.g4_ifname.get());
}

// Tries the uplinks in turn and stops at the first usable gateway. When none has one, nothing is
// deleted and both the present route and default_gw_ stay.
void adaptor_manager::update_route() {
    // A gateway from a lease or a setting must be an address before it goes
    // into a command; anything else counts as no gateway.
    auto usable = [](const std::string& gw) { return !gw.empty() && gw != "0.0.0.0" && is_valid_ipv4(gw); };
    // Old default routes go only once a usable replacement is known. The lock is taken after the
    // commands, so readers do not wait for them.
    auto add = [this](const std::string& gw, const std::string& dev) {
        del_routes();
        run_logged("route add default gw " + gw + " dev " + dev + "\n");
        std::lock_guard<std::mutex> lock(g_texts);
        default_gw_ = gw;
    };
    auto lease_gateway = [](const adaptor& a) {
        std::lock_guard<std::mutex> lock(g_texts);
        return no_line_breaks(a.route);
    };
    // Order 0 considers the wired port alone, 1 tries Wi-Fi and then wired, 2 and above try 4G,
    // Wi-Fi and wired.
    const uint32_t order = g_sys.route_order;

    if (g4_on() && order > 1) {
        const std::string gw = lease_gateway(g4_);
        if (usable(gw)) return add(gw, g4_.name);
    }
    // Only a station has an upstream gateway; as an access point the Wi-Fi interface is skipped.
    if (wifi_on() && g_sys.wifi_ap_mode == 0 && order != 0) {
        const wifi_ap_par& profile = wifi_profile();
        const std::string gw = profile.dhcp_enable ? lease_gateway(wifi_) : profile.gateway.get();
        if (usable(gw)) return add(gw, wifi_.name);
    }
    const std::string gw = g_sys.lan[0].dhcp_enable ? lease_gateway(lan_) : g_sys.lan[0].gateway.get();
    if (usable(gw)) add(gw, lan_ifname());
}

void adaptor_manager::update_phy_route() {
    if (!wifi_on() || g_sys.wifi_ap_mode != 0) return;
    std::string ssid;
    // Just the connection state matters here; the SSID is not used.
    if (!route_manager_calls_get().wifi_ok(ssid)) return;
    const std::string address = wifi_ip(), netmask = wifi_mask();
    // Texts from a lease or the settings go into a command only as addresses.
    if (!is_valid_ipv4(address) || !is_valid_netmask(netmask)) {
        log_warn_c(__FILE__, "wifi subnet route skipped: address %s netmask %s", printable(address).c_str(),
                   printable(netmask).c_str());
        return;
    }
    // Clears the host bits. With a last address octet of 77 and a last mask octet of 192, the
    // network's last octet is 77 & 192 = 64.
    const std::string net = unsigned2ip(ip2unsigned(address) & ip2unsigned(netmask));
    const std::string subnet = "-net " + net + " netmask " + netmask + " dev wlan0 metric 0";
    // Deleting the identical route first keeps repeated refreshes from meeting an entry that
    // already exists.
    run_logged("route del " + subnet);
    run_logged("route add " + subnet);
}

// `lease` and `field` must name the same value, once for the DHCP lease and once for the fixed
// profile: field 0 is the address, 1 the netmask, anything else the gateway.
std::string adaptor_manager::wifi_lease_or_profile(std::string adaptor::*lease, int field) {
    if (!wifi_on()) return "0.0.0.0";
    const wifi_ap_par& profile = wifi_profile();
    if (profile.dhcp_enable) {
        std::lock_guard<std::mutex> lock(g_texts);
        return no_line_breaks(wifi_.*lease);
    }
    switch (field) {
    case 0: return profile.ip;
    case 1: return profile.netmask;
    default: return profile.gateway;
    }
}

std::string adaptor_manager::wifi_ip() { return wifi_lease_or_profile(&adaptor::ip, 0); }
std::string adaptor_manager::wifi_mask() { return wifi_lease_or_profile(&adaptor::mask, 1); }
std::string adaptor_manager::wifi_route() { return wifi_lease_or_profile(&adaptor::route, 2); }

std::string adaptor_manager::default_gw() {
    std::lock_guard<std::mutex> lock(g_texts);
    return default_gw_;
}

std::string adaptor_manager::dns_text() {
    std::lock_guard<std::mutex> lock(g_texts);
    return dns_text_;
}

std::string adaptor_manager::g4_ip() {
    std::lock_guard<std::mutex> lock(g_texts);
    return no_line_breaks(g4_.ip);
}

std::string adaptor_manager::g4_gw() {
    std::lock_guard<std::mutex> lock(g_texts);
    return no_line_breaks(g4_.route);
}

// ------------------------------------------------------------ free functions

void adaptor_update() { adaptor_manager::get().update(); }
void external_update() { adaptor_manager::get().request_refresh(); }
std::string sys_route() { return adaptor_manager::get().default_gw(); }
std::string g4_ip() { return adaptor_manager::get().g4_ip(); }
std::string g4_gw() { return adaptor_manager::get().g4_gw(); }
std::string get_wifi_ip() { return adaptor_manager::get().wifi_ip(); }
std::string get_wifi_mask() { return adaptor_manager::get().wifi_mask(); }
std::string get_wifi_route() { return adaptor_manager::get().wifi_route(); }

// Builds the whole text before touching the file. Lease texts come from outside, hence the check
// of each line and printable() in the log.
void write_dns_file(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!line.empty() && !is_valid_ipv4(line) && !is_valid_ipv6(line)) {
            log_warn_c(__FILE__, "DNS server \"%s\" is no address; left out", printable(line).c_str());
            continue;
        }
        text += "nameserver " + line + "\n";
    }
#ifdef BOX_SIMULATED_BOARD
    // The simulated board writes only inside its root, never the host's file.
    if (box_root().empty()) return;
#endif
    log_info_c(__FILE__, "%s", text.c_str());
    // Replaced whole: a lookup running meanwhile never finds an empty file.
    string2file_atomic(box_path("/etc/resolv.conf"), text, 0644);
}

// The octets are not range-checked, and 0 is also the value of the all-zero address, so callers
// validate the text first, as update_phy_route does.
uint32_t ip2unsigned(const std::string& text) {
    int a, b, c, d;
    if (sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return 0;
    // Cast before shifting: an octet of 128 or more moved up 24 bits does not fit a signed int.
    // Octets 1, 2, 3, 4 give 0x01020304.
    return (uint32_t(a) << 24) + (uint32_t(b) << 16) + (uint32_t(c) << 8) + uint32_t(d);
}

std::string unsigned2ip(uint32_t value) {
    // Four three-digit octets, three dots and the terminator fill exactly 16 bytes.
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
    return text;
}

// ------------------------------------------------------------ Wi-Fi manager

namespace {

// Station state: the SSID whose profile address was last applied (emptied in
// access-point mode), a flag forcing the next connected check to apply it
// again, and the cycles since scans were last asked for.
std::mutex g_station;
std::string g_last_ssid;
std::atomic<bool> g_force_config{true};
std::atomic<uint32_t> g_scan_tick{0};
// Guarded by g_station; keeps later starts from creating a second check thread.
bool g_check_started = false;

void set_last_ssid(const std::string& ssid) {
    std::lock_guard<std::mutex> lock(g_station);
    g_last_ssid = ssid;
}

void sleep_ms(unsigned ms) { route_manager_calls_get().sleep_ms(ms); }

}  // namespace

void start_wifi_manager() {
    if (!g_sys.wifi_enable || !g_sys.wifi_dev_exist) return;
    clear_iptables();
    if (g_sys.wifi_ap_mode) {
        config_wifi_hostap();
        // With no remembered SSID, a later return to station mode applies the profile address
        // again, even on the same network.
        set_last_ssid("");
        return;
    }
    // A check thread from an earlier start may be running already; the flag makes it apply the
    // address again although the SSID is the same.
    g_force_config = true;
    config_wifi_wpa();
    // Held across the start, so two simultaneous calls cannot both launch the thread.
    std::lock_guard<std::mutex> lock(g_station);
    if (g_check_started) return;
    route_manager_calls_get().start_check_thread();
    g_check_started = true;
}

bool check_config_wifi_ip() {
    std::string ssid;
    if (!wifi_ok(ssid)) return false;
    wifi_led(true);
    if (ssid.empty()) return false;
    {
        // Released before the address is applied: set_last_ssid takes the same mutex and would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(g_station);
        if (ssid == g_last_ssid && !g_force_config) return true;
    }
    config_wifi_ip(ssid);
    set_last_ssid(ssid);
    g_force_config = false;
    return true;
}

void wifi_check_cycle(bool& linked) {
    // After a reset the counter reads 0 to 5 in the first six cycles, which all scan; from 6 on
    // only an unconnected station scans. Both branches wait 8 s, so the cycle keeps its length of
    // 8 + 5 + 1 s.
    if (linked && g_scan_tick.load() > 5) {
        sleep_ms(8000);
    } else {
        log_info_c(__FILE__, "wifi_scan");
        wifi_scan();
        sleep_ms(8000);
        wifi_scan_r();
    }
    linked = check_config_wifi_ip();
    g_scan_tick.fetch_add(1);
    sleep_ms(5000);
    sleep_ms(1000);
}

void wifi_check_turn(bool& linked) {
    // In access-point mode the loop below is skipped, and this pause is what keeps the thread from
    // spinning.
    sleep_ms(1000);
    while (g_sys.wifi_ap_mode == 0) wifi_check_cycle(linked);
    // Access point: the thread idles.
    set_last_ssid("");
    g_scan_tick.store(0);
}

void wifi_check_thread() {
    thread_register("route_check", false);
    // Survives an access-point phase and may then be out of date, but the counter reset in
    // wifi_check_turn makes the next cycles scan anyway.
    bool linked = false;
    for (;;) wifi_check_turn(linked);
}

void clear_wifi_tick() { g_scan_tick.store(0); }

// Clears the marks but stops no thread, so the next station start calls start_check_thread again.
void wifi_manager_reset() {
    std::lock_guard<std::mutex> lock(g_station);
    g_last_ssid.clear();
    g_force_config = true;
    g_scan_tick.store(0);
    g_check_started = false;
}

// ------------------------------------------------------------ seams

route_manager_calls route_manager_default_calls() {
    route_manager_calls c;
    c.restart_discover_respond = restart_discover_respond;
    c.onvif_discovery_restart = onvif_discovery_restart;
    c.led_ip = led_ip;
    c.wifi_ok = wifi_ok;
    c.sleep_ms = [](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // Started once per process and never stopped.
    c.start_check_thread = [] { std::thread(wifi_check_thread).detach(); };
    c.uplinks_changed = remote_access_uplinks_changed;
    return c;
}

// One shared table, filled on first use. It has no lock, so entries must be replaced before other
// threads call through it.
route_manager_calls& route_manager_calls_get() {
    static route_manager_calls calls = route_manager_default_calls();
    return calls;
}
