/*
 * Runs a child program whose stdout and stderr share one pipe, while a reader thread cuts the
 * pipe's bytes into lines, stores them under the mutex and wakes waiters after each. The queries
 * search these stored lines, so text whose newline has not come yet is invisible to them. Stopping
 * keeps a fixed order: the child is ended and reaped first so that the pipe can reach end of file,
 * then the thread is joined, and the descriptor it reads is closed last.
 */
#include "script_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "box_process.h"

script_peer::script_peer(const std::vector<std::string>& argv) {
    int fds[2];
    // The dup2 copies made in the child lose O_CLOEXEC, so the program keeps descriptors 1 and 2
    // but not the pipe's own pair.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails; started() is still true then, since the fork worked.
        _exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    pid_ = pid;
    fd_ = fds[0];
    reader_ = std::thread([this] {
        std::string partial;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            // One read may hold several lines or part of one: "a\nb" stores "a" and leaves "b" for
            // the next read.
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> g(mutex_);
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
    });
}

script_peer::~script_peer() { stop(); }

void script_peer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Up to 100 polls of 20 ms, about 2 s. If the child is reaped here, the next waitpid
        // returns -1, not 0, and SIGKILL is skipped.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool script_peer::wait_for(const std::string& text, int ms) {
    std::unique_lock<std::mutex> lk(mutex_);
    // The predicate runs before the first wait, so a line that came earlier counts too.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    });
}

size_t script_peer::count(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::string script_peer::last(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
        if (it->compare(0, prefix.size(), prefix) == 0) return *it;
    return "";
}

std::string script_peer::output() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
}

std::string system_python() { return "/usr/bin/python3"; }

std::string support_script(const std::string& name) { return std::string(BOX_SOURCE_DIR) + "/tests/support/" + name; }

bool sandbox_add_loopback_address(const std::string& address, std::string& why) {
    if (!sandboxed(why)) return false;
    std::string out;
    // "replace" rather than "add" lets a repeated call with the same address succeed.
    if (run_client("ip addr replace " + address + "/8 dev lo", &out) == 0) return true;
    why = "loopback address: " + out;
    return false;
}

