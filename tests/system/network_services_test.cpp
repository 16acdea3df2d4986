// Time synchronisation, the reachability check, the reverse-proxy client and
// the remote access services with real processes, inside the test sandbox
// only. The appliance's programs are stand-ins that keep their names (ntpd,
// telnetd, frpc, remserial, dropbear's start script), the process list and
// killall are busybox's, the NTP server is chronyd where installed (else a
// Python SNTP server), the reverse-proxy server is a loopback fake here, and
// the only ping goes to a gateway at the far end of a veth pair.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/thread.hpp>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "loopback_listener.h"
#include "ntp.h"
#include "ntp_peers.h"
#include "ping_status.h"
#include "route_manager.h"
#include "sandbox_net.h"
#include "shell.h"

namespace {

void write_script(const std::string& path, const std::string& text) {
    write_text_file(path, text);
    chmod(path.c_str(), 0755);
}

std::string python_executable() {
    std::string out;
    if (run_client("python3 -c 'import sys; print(sys.executable)'", &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// "<pid> (<comm>) <state> <ppid> ...": state and parent of a process.
bool stat_of(pid_t pid, char& state, pid_t& ppid) {
    const std::string text = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return false;
    state = text[close + 2];
    ppid = pid_t(atoi(text.c_str() + close + 4));
    return true;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(pid_t(atoi(e->d_name)));
        closedir(d);
    }
    return pids;
}

// Live processes (no zombies) named `name`.
std::vector<pid_t> pids_named(const std::string& name) {
    std::vector<pid_t> out;
    for (pid_t pid : all_pids()) {
        char state = 0;
        pid_t ppid = 0;
        if (read_text_file("/proc/" + std::to_string(pid) + "/comm") == name + "\n" && stat_of(pid, state, ppid) &&
            state != 'Z')
            out.push_back(pid);
    }
    return out;
}

// The sandbox's orphans come to this process (its first): killed stand-ins
// are reaped here so they leave the process list, as on the device where
// init reaps them. `keep` (the box process) is left to its owner.
class orphan_reaper {
public:
    explicit orphan_reaper(pid_t keep) : keep_(keep), thread_([this] { run(); }) {}
    ~orphan_reaper() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        while (!stop_) {
            for (pid_t pid : all_pids()) {
                char state = 0;
                pid_t ppid = 0;
                if (pid != keep_ && stat_of(pid, state, ppid) && state == 'Z' && ppid == getpid())
                    waitpid(pid, nullptr, WNOHANG);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    pid_t keep_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reverse-proxy server's side: accepts clients and keeps the first line
// each sends; knows how many are connected.
class fake_frp_server {
public:
    fake_frp_server() : thread_([this] { run(); }) {}
    ~fake_frp_server() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port; }
    std::vector<std::string> hellos() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hellos_;
    }
    int connected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(clients_.size());
    }

private:
    struct client {
        int fd;
        std::string text;
        bool said = false;
    };
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                client& c = clients_[i - 1];
                char buf[512];
                ssize_t n = read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.text.append(buf, size_t(n));
                size_t eol = c.text.find('\n');
                if (!c.said && eol != std::string::npos) {
                    hellos_.push_back(c.text.substr(0, eol));
                    c.said = true;
                }
            }
            for (size_t i = clients_.size(); i-- > 0;)
                if (clients_[i].fd < 0) clients_.erase(clients_.begin() + long(i));
            if (fds[0].revents & POLLIN) {
                int fd = accept(listener_.fd, nullptr, nullptr);
                if (fd >= 0) clients_.push_back(client{fd});
            }
        }
        for (const client& c : clients_) close(c.fd);
    }
    loopback_listener listener_;
    std::mutex mutex_;
    std::vector<client> clients_;
    std::vector<std::string> hellos_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The stand-in client: reads its file as frpc would and says hello to the
// server named there, then stays connected.
std::string frpc_script(const std::string& python) {
    return "#!" + python +
           "\nimport configparser, socket, sys, time\n"
           "ini = configparser.ConfigParser()\n"
           "ini.read_string(open(sys.argv[sys.argv.index('-c') + 1]).read())\n"
           "common = ini['common']\n"
           "s = socket.create_connection((common['server_addr'], int(common['server_port'])))\n"
           "sections = [n for n in ini.sections() if n != 'common']\n"
           "s.sendall(('hello token=%s sections=%s\\n' % (common['token'], ','.join(sections))).encode())\n"
           "while True:\n    time.sleep(1)\n";
}

// A stand-in that records its arguments (one per "|") and stays up.
std::string recording_script(const std::string& record) {
    return "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record + "'\necho >> '" + record +
           "'\nwhile :; do sleep 1; done\n";
}

bool skip_reason(std::string& why) {
    if (!sandboxed(why)) return true;
    if (run_client("command -v busybox") != 0) {
        why = "busybox not installed";
        return true;
    }
    return false;
}

}  // namespace

TEST(NetworkServices, StandInsAroundTheRealProgram) {
    std::string why;
    if (skip_reason(why)) GTEST_SKIP() << why;
    const std::string python = python_executable();
    ASSERT_FALSE(python.empty());

    fake_frp_server frp;
    // The appliance asks the NTP server on the standard port.
    const std::string ntp_dir = make_temp_dir("ntppeer");
    std::unique_ptr<chrony_peer> chrony;
    std::unique_ptr<sntp_server_peer> sntp;
    if (!chrony_peer::binary().empty()) {
        chrony.reset(new chrony_peer(ntp_dir, 123));
        ASSERT_TRUE(chrony->ready()) << chrony->log();
    } else {
        sntp.reset(new sntp_server_peer("ok", 123));
        ASSERT_EQ(sntp->port(), 123);
    }

    const int http = free_tcp_port();
    box_process box({{"http_port1", std::to_string(http)},
                     {"http_port2_enable", "0"},
                     {"https_enable", "0"},
                     {"rtsp_port1", std::to_string(free_tcp_port())},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port_enable", "0"},
                     {"html_username", "admin"},
                     {"html_password", "pw"},
                     {"hostname", "encoder"},
                     {"ntp_enable", "1"},
                     {"ntp_server", "127.0.0.1"},
                     {"frp_enable", "1"},
                     {"frp_server_addr", "127.0.0.1"},
                     {"frp_server_port", std::to_string(frp.port())},
                     {"frp_token", "tok-4711"},
                     {"frp_chn0_local_port", "80"},
                     {"frp_chn0_remote_port", "8080"},
                     {"remserial_server_mode", "1"},
                     {"sshd_enable", "1"},
                     {"telnetd_enable", "2"}});
    const std::string root = box.root();
    mkdir((root + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n) write_text_file(root + "/sim/input" + std::to_string(n) + ".conf", "present=0\n");

    // Only these programs exist for the appliance's commands: everything
    // else it runs ("ifconfig", "date", "mount"...) is not found.
    const std::string bin = root + "/bin";
    mkdir(bin.c_str(), 0755);
    for (const char* applet : {"ps", "grep", "killall", "kill", "sleep"})
        sh("ln -sf \"$(command -v busybox)\" " + bin + "/" + applet);
    write_script(bin + "/ntpd", recording_script(root + "/ntpd.args"));
    write_script(bin + "/telnetd", recording_script(root + "/telnetd.args"));
    mkdir((root + "/tmp/dropbear").c_str(), 0755);
    write_script(root + "/tmp/dropbear/run", "#!/bin/sh\necho started >> '" + root + "/dropbear.started'\n");
    write_script(root + "/tmp/frpc", frpc_script(python));
    write_script(root + "/remserial", recording_script(root + "/remserial.args"));

    const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", bin.c_str(), 1);
    execute(true);
    const bool started = box.start();
    execute(false);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(started);
    orphan_reaper reaper(box.pid());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();

    // ntpd started against the server, and the clock found right there.
    EXPECT_TRUE(wait_until([&] { return read_text_file(root + "/ntpd.args") == "-p|127.0.0.1|\n"; }, 10000));
    EXPECT_EQ(pids_named("ntpd").size(), 1u);
    EXPECT_TRUE(box.wait_for_log("clock valid: synchronised with 127.0.0.1 (offset ", 30000)) << box.log();

    // SSH on a private address, telnet always.
    EXPECT_TRUE(wait_until([&] { return read_text_file(root + "/dropbear.started") == "started\n"; }, 5000));
    EXPECT_EQ(pids_named("telnetd").size(), 1u);

    // The first 10-second pass starts the client and the bridge.
    ASSERT_TRUE(wait_until([&] { return !frp.hellos().empty(); }, 20000)) << box.log();
    EXPECT_EQ(frp.hellos(), std::vector<std::string>{"hello token=tok-4711 sections=encoder_80"});
    EXPECT_EQ(frp.connected(), 1);
    struct stat st;
    ASSERT_EQ(stat((root + "/tmp/frpc.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(wait_until([&] { return pids_named("remserial").size() == 1; }, 20000)) << box.log();
    EXPECT_EQ(read_text_file(root + "/remserial.args"), "-p|5150|-s|9600 raw|" + root + "/dev/ttyAMA1|\n");

    // A bridge that dies is started again by a later pass.
    const pid_t bridge = pids_named("remserial").front();
    kill(bridge, SIGKILL);
    EXPECT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> now = pids_named("remserial");
            return now.size() == 1 && now.front() != bridge;
        },
        12000))
        << box.log();
    // Passes in between leave the running ones alone.
    EXPECT_EQ(frp.hellos().size(), 1u);

    // The client is stopped when the settings page switches it off.
    std::string reply;
    run_client("curl -s -m 10 'http://127.0.0.1:" + std::to_string(http) +
                   "/set_adv?user=admin&pass=pw&frp_enable=0'",
               &reply, 15);
    EXPECT_EQ(reply, "succeed");
    EXPECT_TRUE(wait_until([&] { return frp.connected() == 0 && pids_named("frpc").empty(); }, 10000)) << box.log();
    EXPECT_EQ(frp.hellos().size(), 1u);

    EXPECT_TRUE(box.running());
    EXPECT_EQ(box.log().find("tok-4711"), std::string::npos) << "the token reached the log";
    box.stop();
    remove_tree(ntp_dir);
}

TEST(NetworkServices, OnlyTheDaemonNamedNtpdIsKilled) {
    std::string why;
    if (skip_reason(why)) GTEST_SKIP() << why;
    test_box_root();
    default_config();
    busybox_applets_on_path({"ps", "grep"});
    const std::string bin = test_box_root() + "/bin", record = test_box_root() + "/ntpd.args";
    write_script(bin + "/ntpd", recording_script(record));
    orphan_reaper reaper(0);

    // One that only mentions ntpd is listed first, then two daemons.
    const pid_t mentioner = spawn({"sh", "-c", "sleep 30; echo ntpd"});
    const pid_t first = spawn({bin + "/ntpd", "-p", "old"});
    const pid_t second = spawn({bin + "/ntpd", "-p", "old"});
    ASSERT_TRUE(wait_until([&] { return pids_named("ntpd").size() == 2; }, 5000));
    ASSERT_NE(read_text_file("/proc/" + std::to_string(mentioner) + "/cmdline").find("ntpd"), std::string::npos);

    g_sys.ntp_enable = 1;
    g_sys.ntp_server = "127.0.0.1";
    ntp_check_settings_get().port = free_udp_port();
    ntp_check_settings_get().tries = 1;
    execute(true);
    start_ntp();
    execute(false);
    EXPECT_TRUE(wait_until([&] { return process_ended(first); }, 5000));
    EXPECT_TRUE(wait_until([&] { return pids_named("ntpd").size() == 2; }, 5000));
    EXPECT_FALSE(process_ended(second));
    EXPECT_FALSE(process_ended(mentioner));
    EXPECT_TRUE(wait_until([&] { return read_text_file(record).find("-p|127.0.0.1|\n") != std::string::npos; }, 5000));
    EXPECT_TRUE(wait_until([] { return !ntp_check_running(); }, 5000));

    for (pid_t pid : pids_named("ntpd")) kill(pid, SIGKILL);
    for (pid_t pid : {mentioner, second}) stop(pid);
}

TEST(NetworkServices, ReachabilityOverAVeth) {
    std::string why;
    if (skip_reason(why)) GTEST_SKIP() << why;
    test_box_root();
    default_config();
    busybox_applets_on_path({"ping"});
    peer_namespace gateway(test_box_root() + "/gw", "eth0", "gw0",
                           "ip link set lo up && ip addr add 10.79.0.1/24 dev gw0 && ip link set gw0 up && "
                           "exec sleep 120");
    sh("ip addr add 10.79.0.2/24 dev eth0 && ip link set eth0 up");
    ASSERT_TRUE(wait_until([] { return run_client("busybox ping -c 1 -W 1 10.79.0.1") == 0; }, 10000));

    // The default route through the gateway, as the uplink refresh sets it
    // (journalled only).
    g_sys.lan[0].ifname = "eth0";
    g_sys.lan[0].dhcp_enable = 0;
    g_sys.lan[0].gateway = "10.79.0.1";
    g_sys.g4_dev_exist = g_sys.g4_enable = 0;
    g_sys.wifi_dev_exist = g_sys.wifi_enable = 0;
    g_sys.ping_status_enable = g_sys.net_check = 1;
    adaptor_manager::get().reset();
    external_update();
    adaptor_update();
    ASSERT_EQ(sys_route(), "10.79.0.1");
    // Names and addresses nothing here can reach.
    ping_targets_get() = ping_targets{{"nohost.invalid"}, {"192.0.2.1"}};

    auto check = [] {
        execute(true);
        start_ping();
        ping_status::get().worker->join();
        execute(false);
        return get_ping_status();
    };
    EXPECT_EQ(check(), 3);
    EXPECT_EQ(ping("10.79.0.1", 2000), 0);
    EXPECT_EQ(ping("nohost.invalid", 200), -2);

    // The cable out: not even the gateway answers.
    sh("ip link set eth0 down");
    EXPECT_EQ(check(), 4);
    EXPECT_EQ(ping("10.79.0.1", 300), -1);
}
