#pragma once
// The uplinks (first wired port, Wi-Fi station, 4G module): their DHCP leases,
// the default route chosen by route_order, "/etc/resolv.conf" in the order of
// g4_dns_order, the Wi-Fi station's subnet route, and LAN discovery restarted
// after every change.
//
// Leases reach the program only as four files per interface in the temporary
// directory, written by the DHCP client's script: <if>_dhcp_ip, _dhcp_mask,
// _dhcp_route and _dhcp_dns (one server per line). The address file gates the
// others: while its time and content stay, nothing else is read.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One uplink interface. Texts are kept exactly as read, line feeds included.
struct adaptor {
    std::string ip_file, mask_file, route_file, dns_file;
    int64_t ip_mtime = 0, mask_mtime = 0, route_mtime = 0, dns_mtime = 0;  // seconds; 0 = never read
    std::string ip, mask, route, dns;
    std::string name;

    // Names the interface and its four files; forgets the recorded times (the
    // texts stay until new files are read).
    void set_adaptor(const std::string& ifname);
    // Re-reads the lease; true when the address text changed. A new valid
    // address and netmask are applied to the interface with its MTU.
    bool update();
};

class adaptor_manager {
public:
    static adaptor_manager& get();

    // The refresh: see adaptor_update().
    void update();
    void request_refresh();
    // Default route on the first uplink of the route order that has a gateway.
    void update_route();
    // The Wi-Fi station's subnet route, while it is connected.
    void update_phy_route();
    // Removes the default routes of all three uplinks.
    void del_routes();
    // The wired port's DNS servers: its lease, or dns0 and dns1.
    void push_lan_dns(std::string& text);

    // Copies, safe from any thread.
    std::string default_gw();
    std::string dns_text();
    std::string g4_ip();
    std::string g4_gw();
    std::string wifi_ip();
    std::string wifi_mask();
    std::string wifi_route();

    // Forgets every lease and route (tests); the interfaces are named again
    // from the settings.
    void reset();

private:
    adaptor_manager();
    std::string wifi_lease_or_profile(std::string adaptor::*lease, int field);

    adaptor g4_, wifi_, lan_;
    std::string dns_text_, default_gw_;
};

// The refresh, every 5 s from the supervision loop and after the cellular
// drivers acted: re-reads the leases of the enabled uplinks and, when an
// address changed or external_update() asked, rewrites "/etc/resolv.conf",
// the default route and the Wi-Fi subnet route, restarts discovery and lets
// the SSH/telnet policy look at the new addresses. With
// nothing changed it costs one stat per uplink and runs no command.
void adaptor_update();
// The next refresh runs in full even without a lease change.
void external_update();

// The gateway of the default route last added (empty until then).
std::string sys_route();
// The 4G lease's address and gateway, without line feeds.
std::string g4_ip();
std::string g4_gw();
// Wi-Fi station address, netmask and gateway: the lease when the active
// profile uses DHCP, else the profile's settings; "0.0.0.0" while Wi-Fi is
// absent or disabled.
std::string get_wifi_ip();
std::string get_wifi_mask();
std::string get_wifi_route();

// "nameserver <line>" per line into "/etc/resolv.conf" (created or
// truncated); an empty line stays a bare "nameserver ". A line that is
// neither empty nor an IPv4 or IPv6 address is left out and logged. Nothing
// happens when the file cannot be opened.
void write_dns_file(const std::vector<std::string>& lines);

// Dotted IPv4 text <-> its value (first octet highest). Text without four
// dotted numbers gives 0.
uint32_t ip2unsigned(const std::string& text);
std::string unsigned2ip(uint32_t value);

// ---------------------------------------------------------------- Wi-Fi manager
//
// With Wi-Fi enabled and the module present, the interface is an access
// point (wifi_ap_mode) or a station joining one of the three profiles. The
// station's "route_check" thread cycles every ~14 s: a scan while needed
// (until connected, and in the first six cycles after clear_wifi_tick), the
// scan results 8 s later, then the connection check, which applies the
// matching profile's address once per joined network (again after every
// start).

// Start-up and every Wi-Fi settings change (after clear_wifi): NAT off,
// then the access point, or the station's supplicant and (once per process)
// the "route_check" thread.
void start_wifi_manager();
// True while the station is connected to a network with a name; applies
// the profile address when the network changed or a start forced it.
bool check_config_wifi_ip();
// One station cycle of the "route_check" thread; `linked` is the result of
// the previous check.
void wifi_check_cycle(bool& linked);
// One turn of the thread: 1 s, then station cycles while wifi_ap_mode is 0;
// returns in access-point mode with the station state emptied.
void wifi_check_turn(bool& linked);
// Body of the "route_check" thread: turns forever.
void wifi_check_thread();
// Scans resume: "/get_wifi" calls it so that a page showing the list keeps
// it fresh.
void clear_wifi_tick();
// Forgets the station state and the started thread (tests).
void wifi_manager_reset();

// What the refresh and the Wi-Fi manager call outside this module; tests
// replace them.
struct route_manager_calls {
    std::function<void()> restart_discover_respond;
    std::function<void(int mode)> onvif_discovery_restart;
    std::function<void(const char* ip, const char* mask, const char* gw)> led_ip;
    std::function<bool(std::string& ssid)> wifi_ok;
    std::function<void(unsigned ms)> sleep_ms;
    std::function<void()> start_check_thread;
    // Services whose policy depends on the uplink addresses (SSH, telnet).
    std::function<void()> uplinks_changed;
};
route_manager_calls& route_manager_calls_get();
route_manager_calls route_manager_default_calls();
