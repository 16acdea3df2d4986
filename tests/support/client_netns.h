#pragma once
// Real peers on a LAN of their own, for system tests: inside the test sandbox
// only, a network namespace for the clients, joined to the test's namespace
// (where box runs) by veth pairs. The namespace lives as long as a holder
// process, ended by its PID; its veth pairs go with it.
#include <sys/types.h>

#include <string>
#include <vector>

// A program started in the background (argv form) and ended by its PID:
// SIGTERM, then SIGKILL after `grace_ms`.
pid_t spawn_process(const std::vector<std::string>& args);
void end_process(pid_t pid, int grace_ms = 3000);
// Gone, or a zombie reaped here (orphans of the sandbox come to the test
// process, its first).
bool process_ended(pid_t pid);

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
    // A long-running program inside the client namespace (end_process).
    pid_t spawn(const std::vector<std::string>& args);

private:
    pid_t holder_ = -1;
    std::string error_;
};

// "ip <args>" in the test's own namespace; false with the output otherwise.
bool ip_here(const std::string& args, std::string* why = nullptr);
// The simulated board gets interface `ifname` with this MAC
// ($root/sim/board/net/<ifname>), as box reads it at start-up.
void board_interface(const std::string& root, const std::string& ifname, const std::string& mac);
