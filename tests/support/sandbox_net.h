#pragma once
// Helpers of system tests that run real network programs inside the test
// sandbox's private namespaces (tests/sandbox): the shell runner switched to
// real execution, child processes stopped by PID, a busybox DHCP server at the
// far end of a veth pair, and client namespaces for real peers on a LAN of
// their own.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// True when the shell runner may execute here (the sandbox); else the reason.
bool sandboxed(std::string& why);
// Commands run for real (only in the sandbox) or are only journalled.
void execute(bool on);
// Runs a command line; returns what it printed. A failure throws (the test
// fails with the command and its output).
std::string sh(const std::string& cmd);
bool wait_until(const std::function<bool()>& done, int ms);
// Gone, or a zombie reaped here: orphans of the sandbox come to this
// process, its first.
bool process_ended(pid_t pid);
pid_t spawn(const std::vector<std::string>& args);
// SIGTERM, then SIGKILL after 3 s.
void stop(pid_t pid);
// Busybox applets by their own names (udhcpc, udhcpd...) first on PATH,
// linked from the test root's bin/.
void busybox_applets_on_path(const std::vector<std::string>& applets);

// The one default route of the namespace, as "via <gateway> dev <if>".
std::string default_route();

// A shell script run in a network namespace of its own, once `peer_if` there
// is the far end of a veth pair with `ifname` in the test's namespace (a
// failure to set it up throws).
class peer_namespace {
public:
    peer_namespace(const std::string& dir, const std::string& ifname, const std::string& peer_if,
                   const std::string& script);
    ~peer_namespace();

private:
    pid_t pid_ = -1;
};

// busybox udhcpd serving `subnet`.100-109 (gateway .1, DNS .53 and .54) on
// "srv0" in a network namespace of its own; `ifname` of the test's namespace
// is the other end of the pair. Every file it writes lies in `dir`.
class dhcp_server {
public:
    dhcp_server(const std::string& dir, const std::string& ifname, const std::string& subnet);
    std::string log() const;

private:
    std::string dir_;
    peer_namespace peer_;
};

// Real peers on a LAN of their own: inside the test sandbox only, a network
// namespace for the clients, joined to the test's namespace (where box runs)
// by veth pairs. The namespace lives as long as a holder process, ended by
// its PID; its veth pairs go with it.
class client_netns {
public:
    client_netns();
    ~client_netns();
    client_netns(const client_netns&) = delete;
    client_netns& operator=(const client_netns&) = delete;

    // False (with the reason) outside the sandbox or when the namespace
    // could not be made.
    bool ok(std::string* why = nullptr) const;
    pid_t pid() const { return holder_; }

    // A veth pair: `dev` in the test's namespace, `peer` in the client's,
    // each with its address when one is given ("10.44.0.8/24"); both up.
    bool link(const std::string& dev, const std::string& cidr, const std::string& peer, const std::string& peer_cidr,
              std::string* why = nullptr);
    // "ip <args>" inside the client namespace (routes, more addresses).
    bool ip(const std::string& args, std::string* why = nullptr);
    // A shell command line inside the client namespace, as run_client.
    int run(const std::string& cmd, std::string* out = nullptr, int timeout_s = 60);
    // A long-running program inside the client namespace (ended by stop()).
    pid_t spawn(const std::vector<std::string>& args);

private:
    pid_t holder_ = -1;
    std::string error_;
};

// "ip <args>" in the test's own namespace, only inside the sandbox; false
// with the reason or the output otherwise.
bool ip_here(const std::string& args, std::string* why = nullptr);
// The simulated board gets interface `ifname` with this MAC
// ($root/sim/board/net/<ifname>), as box reads it at start-up.
void board_interface(const std::string& root, const std::string& ifname, const std::string& mac);
