#pragma once
// Measuring helpers shared by the benchmarks: CPU time of the process, of
// the calling thread and of named threads, resident memory, a free loopback
// port, and room for hundreds of sockets. Header-only: every *_bench.cpp is
// built on its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// A TCP port on 127.0.0.1 nobody listens on right now.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// User plus system CPU seconds of the whole process (server and load client).
inline double process_cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the calling thread alone.
inline double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Resident memory of the process in KiB.
inline double rss_kib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024.0);
}

// Peak resident memory (VmHWM) of a process in MiB; "self" for this one.
inline double peak_rss_mib(const std::string& pid = "self") {
    std::ifstream f("/proc/" + pid + "/status");
    std::string key;
    long kib = 0;
    while (f >> key) {
        if (key == "VmHWM:") {
            f >> kib;
            break;
        }
    }
    return kib / 1024.0;
}

// Forgets this process's peak so far: the next VmHWM counts from now.
inline void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// Hundreds of viewers need more descriptors than the usual soft limit of 1024.
inline void raise_fd_limit() {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
        rl.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// CPU nanoseconds of one task (/proc/.../task/<tid>/schedstat, or a whole
// process's /proc/<pid>/schedstat for its main thread).
inline long long task_ns(const std::string& schedstat_path) {
    std::ifstream f(schedstat_path);
    long long ns = 0;
    f >> ns;
    return ns;
}

// CPU nanoseconds of a process's threads whose name starts with one of
// `prefixes` (all when the list is empty), `except_tid` left out.
inline long long threads_ns(const std::string& pid, const std::vector<std::string>& prefixes, long except_tid = -1) {
    long long sum = 0;
    std::string base = "/proc/" + pid + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = base + "/" + e->d_name;
        std::ifstream c(dir + "/comm");
        std::string name;
        std::getline(c, name);
        bool take = prefixes.empty();
        for (const auto& p : prefixes) take = take || name.compare(0, p.size(), p) == 0;
        take = take && atol(e->d_name) != except_tid;
        if (take) sum += task_ns(dir + "/schedstat");
    }
    closedir(d);
    return sum;
}

inline double ns_to_s(long long ns) { return static_cast<double>(ns) / 1e9; }
