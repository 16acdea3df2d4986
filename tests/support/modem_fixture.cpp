/*
 * Brings the simulated modem, the shell seam and the 4G settings to a known state and reads back
 * what they recorded. start writes the model and configuration files before it starts the modem,
 * then installs a clock that moves only through advance. Tests then look at two records: the
 * modem's log file and the shell journal. The wait functions poll these every 20 ms in real time,
 * whatever the fake clock says.
 */
#include "modem_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "board/board_shell.h"
#include "board/modem.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "g4_manager.h"
#include "route_manager.h"
#include "shell.h"

namespace {
// Shared by all fixtures and not set back by start, so tests should compare differences and not
// absolute times.
int64_t g_now = 1000;
int64_t fake_clock() { return g_now; }
} // namespace

void modem_fixture::advance(int64_t seconds) { g_now += seconds; }

int64_t modem_fixture::now() { return g_now; }

void modem_fixture::start(const std::string& model, const std::string& conf) {
    root = test_box_root();
    // Ends what an earlier test left running before its files are replaced; root is set first
    // because stop uses it.
    stop();
    mkdir((root + "/sim").c_str(), 0755);
    mkdir((root + "/sim/board").c_str(), 0755);
    mkdir((root + "/dev").c_str(), 0755);
    mkdir((root + "/tmp").c_str(), 0755);
    write_text_file(root + "/sim/board/g4_module", model + "\n");
    write_text_file(root + "/sim/board/modem.conf", conf);
    unlink((root + "/sim/board/modem.log").c_str());
    // A lease file left from an earlier test would make has_lease true at once.
    for (const char* ifname : {"wwan0", "usb0"})
        for (const char* suffix : {"_dhcp_ip", "_dhcp_mask", "_dhcp_route", "_dhcp_dns"})
            unlink((tmp_dir() + ifname + suffix).c_str());
    shell_clear_script();
    shell_clear_journal();
    sim_answer_usb_and_wifi();
    sim_modem_start();
    g4_manager_reset();
    g4::set_clock(fake_clock);
    g_sys.g4_dev_exist = 1;
    g_sys.g4_enable = 1;
    g_sys.g4_apn = "";
    g_sys.g4_username = "";
    g_sys.g4_password = "";
    g_sys.g4_auth_type = 0;
    g_sys.g4_band = "";
    g_sys.g4_simcard_id = 0;
    g_sys.g4_net_mode = 8;
    g_sys.hostname = "encoder";
    g_sys.g4_type = get_4g_module_type();
    adaptor_manager::get().reset();
}

void modem_fixture::stop() {
    sim_modem_stop();
    g4_manager_reset();
    g4::set_clock(nullptr);
    // Before start has run, root is empty and the path would point outside the test's directory.
    if (!root.empty()) unlink((root + "/sim/board/g4_module").c_str());
}

void modem_fixture::set_conf(const std::string& conf) { write_text_file(root + "/sim/board/modem.conf", conf); }

std::vector<std::string> modem_fixture::received() const {
    std::vector<std::string> lines;
    for (const std::string& l : split_text(read_text_file(root + "/sim/board/modem.log"), '\n'))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

std::vector<std::string> modem_fixture::received_since(size_t count) const {
    std::vector<std::string> all = received();
    // The count is clamped: with 3 lines and a count of 5 the result is empty, not an invalid
    // range.
    return std::vector<std::string>(all.begin() + std::min(count, all.size()), all.end());
}

bool modem_fixture::wait_received(const std::string& text, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Looks at least once, even with ms = 0, and searches the whole log, so a line from before the
    // awaited action matches too.
    do {
        for (const std::string& l : received())
            if (l.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool modem_fixture::has_lease(const std::string& ifname) const {
    return access((tmp_dir() + ifname + "_dhcp_ip").c_str(), F_OK) == 0;
}

size_t count_ran(const std::string& prefix) {
    size_t n = 0;
    // Matches only at the start of a command: "ip route" counts "ip route add" but not "/sbin/ip
    // route". Each match adds 1.
    for (const std::string& c : shell_journal()) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool wait_ran(const std::string& prefix, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // A matching command already in the journal ends the wait at once.
    while (!shell_ran(prefix)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
