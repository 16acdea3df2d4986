/*
 * Gives a test a second network namespace from which clients can reach it as if from another
 * machine. A long sleep started under unshare holds the namespace open, and its PID is the handle:
 * commands enter through /proc/<pid>/ns/net. The constructor waits until that namespace exists,
 * link() then joins it to the test's own by a veth pair, and run() and spawn() start programs
 * inside. Setup errors are kept in error_ and reported by ok(), and the destructor ends the
 * holder.
 */
#include "client_netns.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "box_process.h"
#include "shell.h"

namespace {

// Processes in the same network namespace see the same inode here, so comparing numbers compares
// namespaces. A pid of 0 means the caller; a result of 0 means the entry could not be read.
unsigned long net_inode(pid_t pid) {
    struct stat st;
    std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    return stat(path.c_str(), &st) == 0 ? (unsigned long)st.st_ino : 0;
}

// The prefix is either empty, to act in the current namespace, or an nsenter command ending in a
// space.
bool run_ip(const std::string& prefix, const std::string& args, std::string* why) {
    std::string out;
    if (run_client(prefix + "ip " + args, &out, 20) == 0) return true;
    if (why) *why = "ip " + args + ": " + out;
    return false;
}

}  // namespace

// A failed fork comes back as -1, while a program that cannot be executed shows up as a child
// exiting with 127. args must hold at least the program name.
pid_t spawn_process(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool process_ended(pid_t pid) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    // Reached while the child still runs or when waitpid cannot report on it, for instance because
    // it was already reaped. Signal 0 only probes, and ESRCH means no such process.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

void end_process(pid_t pid, int grace_ms) {
    // kill treats 0 and negative values as process groups or every process, so a failed fork's -1
    // must not get through.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

client_netns::client_netns() {
    if (!in_test_sandbox(&error_)) return;
    // unshare replaces itself with sleep without forking, so holder_ is the PID of the sleep and a
    // signal to it ends the holder.
    holder_ = spawn_process({"unshare", "--net", "sleep", "100000"});
    if (holder_ <= 0) {
        error_ = "cannot start unshare";
        return;
    }
    // Ready once the holder's namespace is no longer ours.
    const unsigned long here = net_inode(0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (net_inode(holder_) == 0 || net_inode(holder_) == here) {
        // A holder that ended early, for example because unshare was refused, stops the wait
        // before the 5 seconds are up.
        if (process_ended(holder_) || std::chrono::steady_clock::now() >= end) {
            error_ = "no client namespace";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string why;
    // The loopback interface of a new network namespace starts down.
    if (!ip("link set lo up", &why)) error_ = why;
}

client_netns::~client_netns() { end_process(holder_); }

bool client_netns::ok(std::string* why) const {
    if (why) *why = error_;
    return error_.empty() && holder_ > 0;
}

bool client_netns::link(const std::string& dev, const std::string& cidr, const std::string& peer,
                        const std::string& peer_cidr, std::string* why) {
    if (!ok(why)) return false;
    // The peer is created directly in the holder's namespace, so it never has to be moved there.
    // An empty cidr or peer_cidr leaves that end without an address.
    if (!ip_here("link add " + dev + " type veth peer name " + peer + " netns " + std::to_string(holder_), why))
        return false;
    if (!cidr.empty() && !ip_here("addr add " + cidr + " dev " + dev, why)) return false;
    if (!peer_cidr.empty() && !ip("addr add " + peer_cidr + " dev " + peer, why)) return false;
    return ip_here("link set " + dev + " up", why) && ip("link set " + peer + " up", why);
}

bool client_netns::ip(const std::string& args, std::string* why) {
    return run_ip("nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net ", args, why);
}

int client_netns::run(const std::string& cmd, std::string* out, int timeout_s) {
    // The inner sh makes the whole command run in the namespace; without it, nsenter would cover
    // only the first part of "a && b".
    return run_client("nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net sh -c " + shell_quote(cmd), out,
                      timeout_s);
}

pid_t client_netns::spawn(const std::vector<std::string>& args) {
    // The -- ends nsenter's own options, so dashes in args reach the program. nsenter then
    // executes it in place, and the returned PID is the program's.
    std::vector<std::string> all = {"nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net", "--"};
    all.insert(all.end(), args.begin(), args.end());
    return spawn_process(all);
}

bool ip_here(const std::string& args, std::string* why) {
    // Never the host's interfaces.
    if (!in_test_sandbox(why)) return false;
    return run_ip("", args, why);
}

void board_interface(const std::string& root, const std::string& ifname, const std::string& mac) {
    // Each interface gets its own file, named after it and holding the address and a newline;
    // missing folders are created on the way.
    write_text_file(root + "/sim/board/net/" + ifname, mac + "\n");
}
