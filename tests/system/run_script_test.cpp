// scripts/run as a newcomer uses it, in the test's own network namespace
// (its fixed ports are free there) and with small inputs: every address it
// prints and every stream address of the status page plays (ffprobe) or
// answers (curl) exactly as written, every port box opens is named in the
// README (and every row of its port table is open), HTTPS verifies with the
// root's certificate at every address the README shows, nothing of the start
// is logged as an error, the root gets an update key, a package signed with
// its private half the way the README says is accepted, and no private key
// reaches the output.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"

namespace {

using std::chrono::steady_clock;

// scripts/run started as a child; its PID becomes box's once it execs.
class run_script {
public:
    run_script(const std::string& root, const std::string& log) : log_(log) {
        pid_ = fork();
        if (pid_ != 0) return;
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        setenv("BOX_RUN_ROOT", root.c_str(), 1);
        setenv("BUILD_DIR", BOX_BUILD_DIR, 1);
        setenv("BOX_RUN_BUILD", "0", 1);
        execl("/bin/bash", "bash", BOX_SOURCE_DIR "/scripts/run", (char*)nullptr);
        _exit(127);
    }
    ~run_script() {
        if (!ended(0)) {
            kill(pid_, SIGTERM);
            if (!ended(5000)) kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // True once the process ended, waiting up to `ms`.
    bool ended(int ms) {
        if (done_) return true;
        const auto deadline = steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) return done_ = true;
            if (steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    pid_t pid() const { return pid_; }
    std::string output() const { return read_text_file(log_); }
    bool wait_output(const std::string& text, int ms) const {
        const auto deadline = steady_clock::now() + std::chrono::milliseconds(ms);
        while (output().find(text) == std::string::npos)
            if (steady_clock::now() >= deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

std::vector<std::string> urls_in(const std::string& text, const std::regex& pattern, int group) {
    std::vector<std::string> out;
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) out.push_back((*m)[group]);
    return out;
}

bool is_stream(const std::string& url) {
    static const std::regex stream("^(rtsp|rtmp)://.*|.*\\.(ts|flv|m3u8|mp4)$");
    return std::regex_match(url, stream);
}

// What a player or a browser gets from `url`, retried while the stream warms
// up (the first HLS segments); "h264,320" for a stream, "200" for a page.
std::string open_url(const std::string& url) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    std::string out;
    do {
        out.clear();
        if (is_stream(url)) {
            std::string rtsp = url.compare(0, 5, "rtsp:") == 0 ? "-rtsp_transport tcp " : "";
            run_client("ffprobe -v error " + rtsp +
                           "-analyzeduration 1000000 -select_streams v -read_intervals %+#3 -count_frames "
                           "-show_entries stream=codec_name,width -of csv=p=0 '" +
                           url + "' | head -n 1",
                       &out, 30);
        } else {
            run_client("curl -s -k -m 10 -u admin:cujeg -o /dev/null -w '%{http_code}' '" + url + "'", &out, 20);
        }
        if (out == "h264,320\n" || out == "200") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (steady_clock::now() < deadline);
    return out;
}

// The ports process `pid` listens on, as "8080/tcp": TCP sockets listening
// and UDP sockets bound with no peer, read from its descriptors and /proc.
std::set<std::string> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fd_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64] = {};
            ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            std::cmatch m;
            if (n > 0 && std::regex_match(target, m, std::regex("socket:\\[(\\d+)\\]"))) inodes.insert(m[1]);
        }
        closedir(d);
    }
    std::set<std::string> ports;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        const bool tcp = table[0] == 't';
        const std::string text = read_text_file("/proc/" + std::to_string(pid) + "/net/" + table);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        static const std::regex row("\\s*\\d+: [0-9A-F]+:([0-9A-F]{4}) ([0-9A-F]+):([0-9A-F]{4}) ([0-9A-F]{2})"
                                    " \\S+ \\S+ \\S+ +\\d+ +\\d+ (\\d+).*");
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, row) || !inodes.count(m[5])) continue;
            const bool open = tcp ? m[4] == "0A" : m[3] == "0000";
            if (open) ports.insert(std::to_string(std::stoi(m[1], nullptr, 16)) + (tcp ? "/tcp" : "/udp"));
        }
    }
    return ports;
}

// What the README's "Ports" section names: every "N/proto" in it, ranges
// "N-M/proto" spelt out; `listed` gets the rows of its table alone.
std::set<std::string> readme_ports(std::set<std::string>* listed) {
    const std::string readme = read_text_file(BOX_SOURCE_DIR "/README.md");
    const size_t at = readme.find("### Ports");
    const std::string section = at == std::string::npos ? "" : readme.substr(at, readme.find("\n### ", at + 1) - at);
    static const std::regex port("(^\\| )?(\\d+)(?:-(\\d+))?/(tcp|udp)");
    std::set<std::string> named;
    std::istringstream lines(section);
    for (std::string line; std::getline(lines, line);)
        for (std::sregex_iterator m(line.begin(), line.end(), port), end; m != end; ++m) {
            const int first = std::stoi((*m)[2]);
            const int last = (*m)[3].matched ? std::stoi((*m)[3]) : first;
            for (int p = first; p <= last && p < first + 200; ++p) {
                const std::string name = std::to_string(p) + "/" + std::string((*m)[4]);
                named.insert(name);
                if ((*m)[1].matched && listed) listed->insert(name);
            }
        }
    return named;
}

TEST(RunScript, EveryAddressWorksAsWrittenAndTheDevelopmentKeySignsUpdates) {
    std::string why;
    if (!in_test_sandbox(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    const std::string work = make_temp_dir("runscript");
    struct removed_at_end {
        std::string dir;
        ~removed_at_end() { remove_tree(dir); }
    } work_dir{work};
    const std::string root = work + "/run-root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(root + "/sim/input" + std::to_string(n) + ".conf", "width=320\nheight=180\nfps=15\n");

    // Loopback carries multicast here, as a LAN would: mDNS joins its group.
    ASSERT_TRUE(sandbox_loopback_multicast(why)) << why;
    run_script run(root, work + "/run.log");
    ASSERT_TRUE(run.wait_output("  log:   standard output below\n", 60000)) << run.output();
    ASSERT_TRUE(wait_for_tcp_port(8080, 60000)) << run.output();
    const std::string printed = run.output().substr(0, run.output().find("  log:   standard output below\n"));
    // Nothing of the start, up to the first pipeline built, is an error.
    ASSERT_TRUE(run.wait_output("vb size:", 60000)) << run.output();
    std::istringstream start(run.output());
    for (std::string line; std::getline(start, line);) EXPECT_EQ(line.find("[error]"), std::string::npos) << line;

    std::set<std::string> urls;
    for (const std::string& u : urls_in(printed, std::regex("(https?|rtsp|rtmp)://[^\\s)]+"), 0)) urls.insert(u);
    EXPECT_EQ(urls.size(), 9u) << printed;
    std::string status;
    ASSERT_EQ(run_client("curl -s -m 10 -u admin:cujeg http://127.0.0.1:8080/get_status", &status), 0);
    const std::vector<std::string> served = urls_in(status, std::regex("<(\\w+_url0)>([^<]*)</\\1>"), 2);
    // The first stream of each input over HTTP-TS and RTSP, input 0's also
    // over HLS, HTTP-FLV and RTMP, at the address the page was asked on.
    for (const char* u : {"http://127.0.0.1:8080/0.ts", "http://127.0.0.1:8080/12.ts", "rtsp://127.0.0.1:8554/4",
                          "http://127.0.0.1:8080/0.m3u8", "http://127.0.0.1:8080/0.flv", "rtmp://127.0.0.1/live/0"})
        EXPECT_NE(std::find(served.begin(), served.end(), u), served.end()) << u << "\n" << status;
    urls.insert(served.begin(), served.end());

    // All at once, as a newcomer's players would.
    std::vector<std::pair<std::string, std::future<std::string>>> opened;
    for (const std::string& u : urls) opened.emplace_back(u, std::async(std::launch::async, open_url, u));
    for (auto& o : opened) {
        std::string got = o.second.get();
        EXPECT_TRUE(got == (is_stream(o.first) ? "h264,320\n" : "200")) << o.first << ": " << got;
    }

    // HTTPS as the README shows it, verified with the root's certificate.
    for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
        std::string code;
        run_client("curl -s -m 10 --cacert " + root + "/box/public.crt -u admin:cujeg -o /dev/null -w '%{http_code}' " +
                       "https://" + host + ":8443/get_status",
                   &code, 20);
        EXPECT_EQ(code, "200") << host;
    }

    // Every port box opens is named in the README, and every row of its
    // table is open.
    std::set<std::string> table;
    const std::set<std::string> named = readme_ports(&table);
    const std::set<std::string> open = listening_ports(run.pid());
    ASSERT_FALSE(table.empty());
    for (const std::string& p : open) EXPECT_TRUE(named.count(p)) << p << " is open but not in the README";
    for (const std::string& p : table) EXPECT_TRUE(open.count(p)) << p << " is in the README's table but not open";

    // The development key: the public half where box looks, the private half
    // owner-only beside it; neither the script nor box prints a private key.
    struct stat st;
    ASSERT_EQ(stat((root + "/dev-keys/update.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    ASSERT_EQ(stat((root + "/dev-keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_NE(read_text_file(root + "/etc/box/update_key.pem").find("BEGIN PUBLIC KEY"), std::string::npos);

    // A package made and sent as the README shows; accepted, box runs its
    // script and reboots, which ends the process.
    std::string out;
    ASSERT_EQ(run_client("cd " + work +
                             " && head -c 4096 /dev/urandom > uk.rar"
                             " && openssl dgst -sha256 -sign run-root/dev-keys/update.key -out uk.sig uk.rar"
                             " && { cat uk.rar uk.sig; perl -e 'print pack(\"N\", -s $ARGV[0]), \"BOXSIG01\"' uk.sig; }"
                             " > uk_update.bin"
                             " && curl -s -m 30 -u admin:cujeg -F 'upgrade=@uk_update.bin' "
                             "'http://127.0.0.1:8080/upgrade?id=up1' > /dev/null",
                         &out, 60),
              0)
        << out;
    EXPECT_TRUE(run.ended(30000)) << run.output();
    const std::string log = run.output();
    EXPECT_NE(log.find("ret == 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("update package refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

} // namespace
