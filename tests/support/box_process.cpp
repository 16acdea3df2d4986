/*
 * Runs the real binary named by BOX_BINARY in a throwaway root directory and supplies what tests
 * need around it: scratch files, loopback ports, shell clients and a sandbox check. A box_process
 * writes its settings file when constructed, and launch() then forks the child, whose output
 * normally goes to box.log in that root. Exits are noticed by polling: running() reaps the child
 * and records how it ended, and wait_exit(), stop() and the destructor rely on it. The log and
 * settings live in the root, so they last only as long as the object.
 */
#include "box_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell.h"

std::string make_temp_dir(const std::string& tag) {
    std::string templ = "/tmp/" + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. On
    // failure the result is an empty string.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    return std::string(buf.data());
}

void remove_tree(const std::string& dir) {
    // Only paths with something after "/tmp/" are deleted. The empty string of a failed
    // make_temp_dir and "/tmp/" itself (5 characters) are both ignored.
    if (dir.size() < 6 || dir.compare(0, 5, "/tmp/") != 0) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

std::string read_text_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    // ofstream does not create directories, so the parent path is made first; a bare file name has
    // none to make.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        std::string cmd = "mkdir -p '" + path.substr(0, slash) + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is closed before returning, so nothing reserves the number for the caller. TCP and UDP ports are
// separate, hence the type argument.
static int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = -1;
    if (bind(fd, (sockaddr*)&addr, sizeof(addr)) == 0) {
        socklen_t len = sizeof(addr);
        if (getsockname(fd, (sockaddr*)&addr, &len) == 0) port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

bool wait_for_tcp_port(int port, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Each try uses a new socket, because POSIX leaves a socket's state unspecified after a
        // failed connect.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, (sockaddr*)&addr, sizeof(addr)) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int loopback_connect(int port, int from, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The TCP window scale is settled in the handshake, so the buffer size has to be set before
    // connect.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
    if (from != 1 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int run_client(const std::string& cmd, std::string* out, int timeout_s) {
    std::string line = "timeout " + std::to_string(timeout_s) + " sh -c '" ;
    // The command sits inside single quotes, so each quote in it closes the string, adds an
    // escaped quote and reopens it: it's becomes it'\''s.
    for (char c : cmd) line += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    line += "' 2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    // The pipe is drained even when out is null; otherwise a client with much output would block
    // on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        if (out) out->append(buf, n);
    int rc = pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool in_test_sandbox(std::string* why) {
    // The shell runner's own proof of a sandbox, asked without leaving
    // execution switched on.
    setenv("BOX_SHELL_EXECUTE", "1", 1);
    bool sandboxed = shell_may_execute(why);
    unsetenv("BOX_SHELL_EXECUTE");
    return sandboxed;
}

bool sandbox_loopback_multicast(std::string& why) {
    if (!in_test_sandbox(&why)) return false;
    std::string out;
    // The && makes the status 0 only when both ip commands succeed; otherwise their output becomes
    // the reason.
    if (run_client("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo", &out) == 0) return true;
    why = "loopback multicast route: " + out;
    return false;
}

const std::string& test_box_root() {
    // The static initializer runs once, so every caller gets the same root. A non-empty BOX_ROOT
    // is used as it stands, without creating the subdirectories; a new root is exported for code
    // that reads the variable.
    static const std::string root = [] {
        const char* env = getenv("BOX_ROOT");
        if (env && *env) return std::string(env);
        std::string dir = make_temp_dir("boxtest");
        for (const char* sub : {"/box", "/tmp", "/dev", "/etc", "/proc", "/sys"})
            mkdir((dir + sub).c_str(), 0755);
        setenv("BOX_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

std::map<std::string, std::string> web_box_ini(int port, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> ini = {{"http_port1", std::to_string(port)},
                                              {"http_port1_enable", "1"},
                                              {"http_port2_enable", "0"},
                                              {"https_enable", "0"},
                                              {"html_username", "admin"},
                                              {"html_password", "pw"}};
    // Applied last so that extra wins: {"https_enable", "1"} replaces the "0" above, and unknown
    // keys are added.
    for (const auto& kv : extra) ini[kv.first] = kv.second;
    return ini;
}

box_process::box_process(const std::map<std::string, std::string>& ini) {
    root_ = make_temp_dir("boxroot");
    for (const char* sub : {"/box", "/tmp", "/dev", "/etc"}) mkdir((root_ + sub).c_str(), 0755);
    std::string text;
    // One key:value line per setting, such as http_port1:8080.
    for (auto& kv : ini) text += kv.first + ":" + kv.second + "\n";
    write_text_file(root_ + "/box/box.ini", text);
}

namespace {

// A box built with a sanitizer writes its reports into its log, and a test
// that looks only at what box answered would never see them: the report goes
// to standard error and, when BOX_SANITIZER_REPORTS names a folder (the
// sanitizer runs of scripts/test), the whole log is kept there.
void keep_sanitizer_report(const std::string& root, const std::string& log) {
    static const char* const marks[] = {
        "WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "SUMMARY: UndefinedBehaviorSanitizer:"};
    size_t at = std::string::npos;
    // find returns npos, the largest size_t, for a missing mark, so min keeps the earliest one
    // found and npos means there was none.
    for (const char* m : marks) at = std::min(at, log.find(m));
    if (at == std::string::npos) return;
    fprintf(stderr, "box in %s reported:\n%s\n", root.c_str(), log.substr(at, 8192).c_str());
    const char* dir = getenv("BOX_SANITIZER_REPORTS");
    if (!dir || !*dir) return;
    // The file is named after the last part of the root, so /tmp/boxroot-Ab12Cd gives
    // boxroot-Ab12Cd.log and each box keeps its own.
    write_text_file(std::string(dir) + "/" + root.substr(root.rfind('/') + 1) + ".log", log);
}

} // namespace

box_process::~box_process() {
    // Stopping comes first: it reaps the child, which may set crash_signal_, and lets the log be
    // read after the child's last write.
    stop();
    const std::string text = log();
    keep_sanitizer_report(root_, text);
    // Whatever the test checked, a crash of the program is a fault of its own.
    if (crash_signal_ != 0)
        ADD_FAILURE() << "box crashed with signal " << crash_signal_ << " (" << strsignal(crash_signal_)
                      << "); the end of its log:\n"
                      << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    remove_tree(root_);
}

bool box_process::start(const std::vector<std::string>& args) { return launch(args, -1); }

bool box_process::start_with_output(int out_fd, const std::vector<std::string>& args) { return launch(args, out_fd); }

bool box_process::launch(const std::vector<std::string>& args, int out_fd) {
    // pid_ is cleared only by running() or stop(), so a child that has exited still blocks a new
    // start until one of them has reaped it.
    if (pid_ > 0) return false;
    std::string log_path = root_ + "/box.log";
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // O_TRUNC gives each start an empty log, so text from an earlier run cannot satisfy
        // wait_for_log().
        int fd = out_fd >= 0 ? out_fd : open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            // Descriptors 1 and 2 keep the file open, so the original is surplus; the test avoids
            // closing one of those just set up.
            if (fd > 2) close(fd);
        }
        if (chdir(root_.c_str()) != 0) _exit(127);
        setenv("BOX_ROOT", root_.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(BOX_BINARY));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(BOX_BINARY, argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
        // would run and flush a second time.
        _exit(127);
    }
    pid_ = child;
    // Only the exit status is reset. crash_signal_ stays, so a crash in an earlier run still fails
    // the test after a restart.
    exit_status_ = -1;
    return true;
}

bool box_process::running() {
    if (pid_ <= 0) return false;
    int status;
    // With WNOHANG this returns 0 while the child lives. The status can be collected only once, so
    // it is stored in the members.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            // SIGTERM and SIGKILL are left out because stop() sends them itself.
            if (sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) crash_signal_ = sig;
        }
        pid_ = -1;
        return false;
    }
    return true;
}

int box_process::wait_exit(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asking again catches a child that ended during the last sleep.
    return running() ? -1 : exit_status_;
}

void box_process::stop(int grace_ms) {
    if (!running()) return;
    kill(pid_, SIGTERM);
    // wait_exit also returns -1 for a child killed by SIGTERM, so running() decides whether
    // SIGKILL is still needed.
    if (wait_exit(grace_ms) == -1 && running()) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string box_process::log() const { return read_text_file(root_ + "/box.log"); }

bool box_process::wait_for_log(const std::string& text, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // The whole log is searched on each pass, so text written before the call counts too.
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string xml_values(const std::string& file, const std::string& expr) {
    std::string out;
    // expr lands inside double quotes in the shell, so its Python strings should use single
    // quotes, as in r.get('id'). The result keeps print's newline and, on failure, holds Python's
    // error text.
    run_client("/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
               "print(" +
                   expr + ")\" '" + file + "'",
               &out);
    return out;
}
