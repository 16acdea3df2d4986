/*
 * Runs NTP servers as forked children for tests and probes them over UDP on the loopback address.
 * Each constructor blocks until its server has shown that it is up or has failed: the Python
 * server reports its port through a pipe, while chronyd is sent requests until one is answered. A
 * failure does not throw; it shows as port -1 or as ready() being false. Both destructors end the
 * child through the same helper, which also reaps it.
 */
#include "ntp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "box_process.h"

namespace {

// Asks with SIGTERM and polls up to 100 times, 20 ms apart, so the child has about 2 s to exit
// before SIGKILL. The first check matters: kill() with 0 or -1 would signal the caller's process
// group or every process it may signal. Setting pid to -1 afterwards turns a second call into a
// no-op and prevents signalling a reused number.
void end_child(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        // With WNOHANG, waitpid returns 0 while the child still runs and its PID once it has been
        // reaped, so no zombie is left.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    // Blocking is acceptable here because SIGKILL cannot be caught or ignored.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

// Starts the script with its standard output on a pipe and reads the first line as the bound port.
// That is how the caller learns the number when it passed 0.
sntp_server_peer::sntp_server_peer(const std::string& mode, int port) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of programs started by exec. The copy that dup2 makes
    // on descriptor 1 does not inherit the flag, so the script still has its output. If the pipe
    // fails, both members keep -1 and the destructor has nothing to end.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(BOX_SOURCE_DIR) + "/tests/support/sntp_server.py";
    const std::string port_text = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        execlp("python3", "python3", script.c_str(), mode.c_str(), port_text.c_str(), (char*)nullptr);
        // Reached only when exec failed. _exit skips the exit handlers and the buffered output
        // that fork copied from the test process. The pipe then closes, and the parent sees end of
        // file instead of a port.
        _exit(127);
    }
    // The parent must drop its copy of the write end; otherwise a child that dies early would not
    // produce end of file, and the read loop would sit out its timeout.
    close(out[1]);
    // Zero-filled and filled with at most 31 characters, so the text is always terminated for
    // atoi.
    char line[32] = {};
    size_t used = 0;
    pollfd p{out[0], POLLIN, 0};
    // python3 starts slowly on a busy machine.
    while (used + 1 < sizeof line && poll(&p, 1, 60000) > 0) {
        // Reads byte by byte up to the newline, so the loop ends as soon as the line is complete.
        // The 60 s poll limit applies to each byte, not to the whole line. For "40123" and a
        // newline, `used` ends at 5; the newline stays in the buffer, where atoi stops at it.
        ssize_t n = read(out[0], line + used, 1);
        if (n <= 0 || line[used] == '\n') break;
        ++used;
    }
    // From here on nobody reads the script's output, so anything it prints after the port line
    // meets a broken pipe.
    close(out[0]);
    // With no text before end of file, timeout or newline, port_ keeps -1, which callers take as
    // not started.
    if (used > 0) port_ = atoi(line);
}

sntp_server_peer::~sntp_server_peer() { end_child(pid_); }

std::string chrony_peer::binary() {
    // May be null or empty; the loop tests for both. A value that names no executable file is
    // passed over in favour of the installed program.
    const char* env = getenv("BOX_TEST_CHRONYD");
    for (const char* path : {env, "/usr/sbin/chronyd"})
        if (path && *path && access(path, X_OK) == 0) return path;
    return "";
}

// Returns once the server has answered or about 5 s have passed. Without a chronyd program it
// returns at once, with ready_ false and no child to end.
chrony_peer::chrony_peer(const std::string& dir, int port) : dir_(dir) {
    const std::string program = binary();
    if (program.empty()) return;
    const std::string conf = dir + "/chrony.conf";
    // cmdport 0 and bindcmdaddress / switch off chronyd's command port and command socket, leaving
    // just the NTP port. Its own pidfile keeps it apart from a chronyd that already runs on the
    // machine.
    write_text_file(conf, "allow 127.0.0.1\nlocal stratum 8\ncmdport 0\nbindcmdaddress /\nport " +
                              std::to_string(port) + "\npidfile " + dir + "/chronyd.pid\n");
    const std::string log_path = dir + "/chronyd.log";
    pid_ = fork();
    if (pid_ == 0) {
        // Opened in the child, so the parent's own output is untouched. If the open fails, the
        // server still starts and writes to the inherited streams. O_TRUNC means that the log
        // covers only the latest run in this directory.
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // -d keeps chronyd in the foreground, so pid_ is the server itself and the destructor's
        // signals reach it; it also sends the messages to the stream redirected above.
        execl(program.c_str(), "chronyd", "-x", "-d", "-u", "root", "-f", conf.c_str(), (char*)nullptr);
        _exit(127);
    }
    ready_ = sntp_answers(port, 5000);
}

chrony_peer::~chrony_peer() { end_child(pid_); }

std::string chrony_peer::log() const { return read_text_file(dir_ + "/chronyd.log"); }

// Sends a new request in each round, because one sent before the server has bound its port is
// lost. A round waits at most 200 ms and the deadline is checked only between rounds, so the call
// can overrun `ms` by about that much. With `ms` at 0 nothing is sent and the result is false.
bool sntp_answers(int port, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The first byte is 4 * 8 + 3 = 35: leap indicator 0, protocol version 4, mode 3 for a
        // client. The other 47 bytes are zero, which fills the 48-byte NTP header.
        unsigned char request[48] = {(4 << 3) | 3};
        sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        // The reply overwrites the request buffer and its content is not examined, so a malformed
        // answer counts as well. An empty datagram does not, since recv must return more than 0.
        bool answered = poll(&p, 1, 200) > 0 && recv(fd, request, sizeof request, 0) > 0;
        close(fd);
        if (answered) return true;
    }
    return false;
}
