// Memory of the web server under a flood of unauthenticated request bodies:
// 280 connections each POST 8 MiB without a login, all at once. The server
// must answer 401 at the headers and drop the bodies as they arrive, so its
// resident memory stays within 100 MiB (it grew by 2.2 GB when bodies were
// buffered before the login was checked). nginx, guarding a location with a
// Basic login, takes the same flood in the same run; the ratio of the two
// peaks is reported.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bench_web.h"
#include "box_process.h"
#include "config.h"
#include "http_service.h"
#include "log.h"
#include "test_pki.h"
#include "web_manager.h"

namespace {

constexpr int k_clients = 280;
constexpr size_t k_body = 8388608;

// Opens the connections, sends every request head, then the bodies in
// 64 KiB steps round-robin, reading and dropping whatever comes back. A
// connection the server closes is done. Returns the 401 replies seen.
int post_flood(int port, const std::string& head) {
    std::vector<int> fds;
    std::vector<size_t> sent;
    std::vector<std::string> replies;
    for (int i = 0; i < k_clients; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
        sent.push_back(0);
        replies.emplace_back();
    }
    static const std::string chunk(65536, 'x');
    size_t open = fds.size();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, static_cast<short>(fd >= 0 ? POLLIN | POLLOUT : 0), 0});
        if (poll(p.data(), p.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0) continue;
            char buf[4096];
            if (p[i].revents & POLLIN) {
                ssize_t n = recv(fds[i], buf, sizeof(buf), 0);
                if (n > 0) replies[i].append(buf, static_cast<size_t>(n));
            }
            bool done = (p[i].revents & (POLLERR | POLLHUP)) != 0;
            if (!done && sent[i] < k_body && (p[i].revents & POLLOUT)) {
                size_t want = std::min(chunk.size(), k_body - sent[i]);
                ssize_t n = send(fds[i], chunk.data(), want, MSG_NOSIGNAL);
                if (n > 0) sent[i] += static_cast<size_t>(n);
                else if (errno != EAGAIN) done = true;
            }
            if (sent[i] >= k_body) done = true;
            if (done) {
                close(fds[i]);
                fds[i] = -1;
                --open;
            }
        }
    }
    int refused = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) close(fds[i]);
        if (replies[i].compare(0, 12, "HTTP/1.1 401") == 0) ++refused;
    }
    return refused;
}

std::string post_head(int port) {
    return "POST /set_sys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(k_body) +
           "\r\n\r\n";
}

// nginx guarding "/" with a Basic login, one process, everything in `dir`.
std::unique_ptr<child_program> start_nginx(const std::string& dir, int port) {
    write_text_file(dir + "/htpasswd", "admin:{PLAIN}pw\n");
    mkdir((dir + "/body").c_str(), 0755);
    write_text_file(dir + "/nginx.conf",
                    "daemon off; master_process off; worker_processes 1; pid " + dir +
                        "/nginx.pid;\nerror_log " + dir +
                        "/error.log;\nevents { worker_connections 1024; }\n"
                        "http { access_log off; client_body_temp_path " +
                        dir + "/body; client_max_body_size 8m;\n  server { listen 127.0.0.1:" +
                        std::to_string(port) + "; location / { auth_basic \"box\"; auth_basic_user_file " + dir +
                        "/htpasswd; } } }\n");
    auto p = std::make_unique<child_program>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
        dir + "/nginx.out");
    if (!wait_for_tcp_port(port, 10000)) return nullptr;
    return p;
}

void BM_UnauthenticatedBodyFlood(benchmark::State& state) {
    set_log_level(LOG_ERROR);
    raise_fd_limit();
    test_box_root();
    const int port = free_port();
    if (!start_bench_web_server(port)) {
        state.SkipWithError("web server did not start");
        return;
    }
    const std::string nginx_dir = make_temp_dir("nginxflood");
    const int nginx_port = free_port();
    std::unique_ptr<child_program> nginx = access("/usr/sbin/nginx", X_OK) == 0 ? start_nginx(nginx_dir, nginx_port)
                                                                                 : nullptr;
    double box_peak = 0, box_before = 0, nginx_peak = 0;
    int box_refused = 0, nginx_refused = 0;
    for (auto _ : state) {
        box_before = rss_kib() / 1024.0;
        reset_peak_rss();
        box_refused = post_flood(port, post_head(port));
        box_peak = peak_rss_mib("self");
        if (nginx) {
            nginx_refused = post_flood(nginx_port, post_head(nginx_port));
            nginx_peak = peak_rss_mib(std::to_string(nginx->pid()));
        }
    }
    state.counters["box_rss_before_mib"] = box_before;
    state.counters["box_rss_peak_mib"] = box_peak;
    state.counters["box_401"] = box_refused;
    if (nginx) {
        state.counters["nginx_rss_peak_mib"] = nginx_peak;
        state.counters["nginx_401"] = nginx_refused;
        state.counters["box_to_nginx_peak"] = nginx_peak > 0 ? box_peak / nginx_peak : 0;
    }
    nginx.reset();
    remove_tree(nginx_dir);
    stop_web_manager();
    // The whole process (the server and this load client) within 100 MiB.
    if (box_peak > 100.0) state.SkipWithError("web server resident memory passed 100 MiB");
}
BENCHMARK(BM_UnauthenticatedBodyFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
