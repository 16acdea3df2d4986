/*
 * Builds network namespaces for tests and joins them to the current one by veth pairs. A child
 * process holds each namespace open and its pid names it for ip and nsenter, so the holder has to
 * live as long as the namespace is used. Set-up polls until the holder has really left the current
 * namespace before links are made. Destructors stop the holder.
 */
#include "sandbox_net.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "box_process.h"
#include "diskfiles.h"
#include "shell.h"

// Sets the variable just for the question and unsets it afterwards, even if execute(true) had set
// it before; call execute(true) after this, not ahead of it.
bool sandboxed(std::string& why) {
    setenv("BOX_SHELL_EXECUTE", "1", 1);
    bool ok = shell_may_execute(&why);
    unsetenv("BOX_SHELL_EXECUTE");
    return ok;
}

void execute(bool on) {
    if (on)
        setenv("BOX_SHELL_EXECUTE", "1", 1);
    else
        unsetenv("BOX_SHELL_EXECUTE");
}

std::string sh(const std::string& cmd) {
    std::string out;
    if (run_client(cmd, &out, 20) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
    return out;
}

// Polls every 50 ms and asks once more after the deadline, so done runs at least once even with ms
// = 0 and a late success still counts.
bool wait_until(const std::function<bool()>& done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// waitpid reaps our own child, which would otherwise remain a zombie that kill still finds. The
// second test covers pids that are not our children or were reaped already.
bool process_ended(pid_t pid) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    return kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t spawn(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        // The pointers borrow from args, which stays alive in the child until exec replaces it.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which exit would run and flush a second time.
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    // kill with 0 or a negative pid would signal whole process groups, and a failed fork leaves -1
    // here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!wait_until([&] { return process_ended(pid); }, 3000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void busybox_applets_on_path(const std::vector<std::string>& applets) {
    const std::string bin = test_box_root() + "/bin";
    mkdir(bin.c_str(), 0755);
    for (const std::string& applet : applets) sh("ln -sf \"$(command -v busybox)\" " + bin + "/" + applet);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // The directory is put in front only if it is not there yet, so repeated calls do not lengthen
    // PATH.
    if (path.compare(0, bin.size() + 1, bin + ":") != 0) setenv("PATH", (bin + ":" + path).c_str(), 1);
}

std::string default_route() {
    std::string out = sh("ip route show default");
    if (std::count(out.begin(), out.end(), '\n') != 1) return "not one route: " + out;
    size_t via = out.find("via ");
    if (out.compare(0, 8, "default ") != 0 || via == std::string::npos) return out;
    std::string route = out.substr(via);
    size_t dev = route.find(" dev ");
    size_t end = route.find(' ', dev == std::string::npos ? 0 : dev + 5);
    return route.substr(0, end == std::string::npos ? route.size() - 1 : end);
}

// Two files order the steps. The shell inside the new namespace writes "ready", which proves the
// namespace exists; the veth pair is then made with its far end placed there by pid; "go" lets the
// script start, so it finds its interface present.
peer_namespace::peer_namespace(const std::string& dir, const std::string& ifname, const std::string& peer_if,
                               const std::string& script) {
    mkdir(dir.c_str(), 0755);
    const std::string ready = dir + "/ready." + peer_if, go = dir + "/go." + peer_if;
    pid_ = spawn({"unshare", "--net", "sh", "-c",
                  "echo > " + ready + "; while [ ! -e " + go + " ]; do sleep 0.05; done; " + script});
    if (!wait_until([&] { return file_exist(ready); }, 5000)) throw std::runtime_error("no namespace for " + peer_if);
    sh("ip link add " + ifname + " type veth peer name " + peer_if + " netns " + std::to_string(pid_));
    write_text_file(go, "");
}

peer_namespace::~peer_namespace() { stop(pid_); }

namespace {

// Writes the server's configuration into `dir` (made when missing), before
// the server can start; returns `dir`.
std::string with_udhcpd_conf(const std::string& dir, const std::string& subnet) {
    mkdir(dir.c_str(), 0755);
    write_text_file(dir + "/udhcpd.conf",
                    "start " + subnet + ".100\nend " + subnet + ".109\ninterface srv0\nlease_file " + dir +
                        "/udhcpd.leases\npidfile " + dir + "/udhcpd.pid\noption subnet 255.255.255.0\noption router " +
                        subnet + ".1\noption dns " + subnet + ".53 " + subnet + ".54\noption lease 3600\n");
    return dir;
}

} // namespace

// Members are initialised in declaration order, so dir_ must be declared ahead of peer_ for the
// configuration to exist when the server starts. The exec makes udhcpd take over the shell's pid,
// so the signal from stop reaches the server itself. The pool .100 to .109 holds ten addresses.
dhcp_server::dhcp_server(const std::string& dir, const std::string& ifname, const std::string& subnet)
    : dir_(with_udhcpd_conf(dir, subnet)), peer_(dir, ifname, "srv0",
                                                 "ip link set lo up && ip addr add " + subnet +
                                                     ".1/24 dev srv0 && ip link set srv0 up && "
                                                     "exec busybox udhcpd -f " +
                                                     dir + "/udhcpd.conf >" + dir + "/udhcpd.log 2>&1") {}

std::string dhcp_server::log() const { return read_text_file(dir_ + "/udhcpd.log"); }

namespace {

// The inode identifies a namespace: two processes share one when the numbers match. Pid 0 asks for
// our own, and 0 is returned when it cannot be read.
unsigned long net_inode(pid_t pid) {
    struct stat st;
    std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    return stat(path.c_str(), &st) == 0 ? (unsigned long)st.st_ino : 0;
}

bool run_ip(const std::string& prefix, const std::string& args, std::string* why) {
    std::string out;
    if (run_client(prefix + "ip " + args, &out, 20) == 0) return true;
    if (why) *why = "ip " + args + ": " + out;
    return false;
}

} // namespace

// Failures are kept in error_ instead of thrown; ok reports them.
client_netns::client_netns() {
    if (!in_test_sandbox(&error_)) return;
    holder_ = ::spawn({"unshare", "--net", "sleep", "100000"});
    if (holder_ <= 0) {
        error_ = "cannot start unshare";
        return;
    }
    // Ready once the holder's namespace is no longer ours.
    const unsigned long here = net_inode(0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The child starts in our namespace and leaves it only when unshare has run, so a readable
    // inode is not enough: it must also differ from ours.
    while (net_inode(holder_) == 0 || net_inode(holder_) == here) {
        if (process_ended(holder_) || std::chrono::steady_clock::now() >= end) {
            error_ = "no client namespace";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string why;
    if (!ip("link set lo up", &why)) error_ = why;
}

client_netns::~client_netns() { stop(holder_); }

bool client_netns::ok(std::string* why) const {
    if (why) *why = error_;
    return error_.empty() && holder_ > 0;
}

// Creates the pair from our side with the peer end already in the holder's namespace, which is why
// the two ends are then configured by different calls. An empty address skips that step, leaving
// the end for a DHCP client, say. It stops at the first failure and does not undo earlier steps.
bool client_netns::link(const std::string& dev, const std::string& cidr, const std::string& peer,
                        const std::string& peer_cidr, std::string* why) {
    if (!ok(why)) return false;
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
    // Quoted as one word, so pipes and redirections in cmd are handled by the shell inside the
    // namespace, not by the outer one.
    return run_client("nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net sh -c " + shell_quote(cmd), out,
                      timeout_s);
}

pid_t client_netns::spawn(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net", "--"};
    all.insert(all.end(), args.begin(), args.end());
    // nsenter replaces itself with the program, so the returned pid is the program's own and stop
    // can end it. The "::" picks the free function over this method.
    return ::spawn(all);
}

bool ip_here(const std::string& args, std::string* why) {
    // Never the host's interfaces.
    if (!in_test_sandbox(why)) return false;
    return run_ip("", args, why);
}

void board_interface(const std::string& root, const std::string& ifname, const std::string& mac) {
    write_text_file(root + "/sim/board/net/" + ifname, mac + "\n");
}
