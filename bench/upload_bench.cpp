// A 128 MiB upload through the web server, sent by curl as a browser's form:
// the time until the file is in place (throughput), the server's peak
// resident memory over its start (one copy of the body is held, so about
// 128 MiB), and whether the dispatch thread keeps serving meanwhile (a page
// fetched over and over during the upload: count and slowest answer).
// nginx stores the same file by WebDAV PUT in the same run; the ratio of the
// two times is reported.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_util.h"
#include "bench_web.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "http_up_progress.h"
#include "log.h"
#include "test_pki.h"
#include "web_manager.h"

namespace {

constexpr uint64_t k_upload = 128ull << 20;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One GET on a fresh connection; seconds until the whole reply, -1 on failure.
double timed_get(int port, const std::string& target) {
    auto start = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", got;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size();
    while (ok && got.find("</version>") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&p, 1, 10000) > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n <= 0) ok = false;
        else got.append(buf, (size_t)n);
    }
    close(fd);
    return ok ? seconds_since(start) : -1;
}

// nginx storing PUT bodies under dir/store.
std::unique_ptr<child_program> start_nginx(const std::string& dir, int port) {
    mkdir((dir + "/body").c_str(), 0755);
    mkdir((dir + "/store").c_str(), 0755);
    write_text_file(dir + "/nginx.conf",
                    "daemon off; master_process off; worker_processes 1; pid " + dir + "/nginx.pid;\nerror_log " + dir +
                        "/error.log;\nevents { worker_connections 64; }\n"
                        "http { access_log off; client_body_temp_path " + dir +
                        "/body; client_max_body_size 256m;\n  server { listen 127.0.0.1:" + std::to_string(port) +
                        "; location / { root " + dir + "/store; dav_methods PUT; } } }\n");
    auto p = std::make_unique<child_program>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
        dir + "/nginx.out");
    if (!wait_for_tcp_port(port, 10000)) return nullptr;
    return p;
}

void BM_Upload128MiB(benchmark::State& state) {
    set_log_level(LOG_ERROR);
    test_box_root();
    make_dirs(tmp_dir());
    const int port = free_port();
    g_sys.net_packet_drop_threshold = 5000;  // the configured default
    if (!start_bench_web_server(port)) {
        state.SkipWithError("web server did not start");
        return;
    }
    const std::string dir = make_temp_dir("uploadbench");
    if (run_client("head -c " + std::to_string(k_upload) + " /dev/urandom > " + dir + "/file") != 0) {
        state.SkipWithError("no test file");
        return;
    }
    const int nginx_port = free_port();
    std::unique_ptr<child_program> nginx =
        access("/usr/sbin/nginx", X_OK) == 0 ? start_nginx(dir, nginx_port) : nullptr;

    double box_s = 0, nginx_s = 0, growth = 0, slowest = 0;
    int served = 0, failed = 0;
    for (auto _ : state) {
        const double before = rss_kib() / 1024.0;
        reset_peak_rss();
        std::atomic<bool> done{false};
        std::thread pages([&] {
            while (!done) {
                double t = timed_get(port, "/get_version?user=admin&pass=pw");
                if (t < 0) failed++;
                else {
                    served++;
                    slowest = std::max(slowest, t);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto start = std::chrono::steady_clock::now();
        std::string curl_out;
        run_client("curl -s -S -o /dev/null -w '%{time_total}' -u admin:pw -F 'upgrade=@" + dir +
                       "/file;filename=uImage' 'http://127.0.0.1:" + std::to_string(port) + "/upgrade?id=bench'",
                   &curl_out, 600);
        while (http_up_progress("bench") > 0 && http_up_progress("bench") < 100 && seconds_since(start) < 600)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        box_s = seconds_since(start);
        state.counters["curl_s"] = atof(curl_out.c_str());
        done = true;
        pages.join();
        growth = peak_rss_mib("self") - before;
        if (http_up_progress("bench") != 100)
            state.SkipWithError(
                ("upload did not finish: code " + std::to_string(http_up_progress("bench")) + " " + curl_out).c_str());
        if (nginx) {
            start = std::chrono::steady_clock::now();
            run_client("curl -s -o /dev/null -T " + dir + "/file 'http://127.0.0.1:" + std::to_string(nginx_port) +
                           "/uImage'",
                       nullptr, 600);
            nginx_s = seconds_since(start);
        }
    }
    state.counters["box_s"] = box_s;
    state.counters["box_mib_per_s"] = 128.0 / box_s;
    state.counters["box_rss_growth_mib"] = growth;
    state.counters["body_copies"] = growth / 128.0;
    state.counters["pages_served"] = served;
    state.counters["pages_failed"] = failed;
    state.counters["slowest_page_ms"] = slowest * 1000;
    if (nginx) {
        state.counters["nginx_s"] = nginx_s;
        state.counters["box_to_nginx_time"] = nginx_s > 0 ? box_s / nginx_s : 0;
    }
    nginx.reset();
    remove_tree(dir);
    unlink((tmp_dir() + "uImage").c_str());
    stop_web_manager();
}
BENCHMARK(BM_Upload128MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
