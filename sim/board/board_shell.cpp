/*
 * Answers lsusb and wpa_cli commands from fixture files under the simulated board's directory, so
 * a test sets what they print by writing files. sim_answer_usb_and_wifi registers both handlers;
 * each checks the command text and the board root itself and returns an untouched reply when
 * either does not fit. Files are read anew for every command, so edits show in the next answer.
 */
#include "board/board_shell.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "board/modem.h"
#include "current_dir.h"

namespace {

// A board file is a short fixture; more than this is not read.
const size_t board_file_limit = 1 << 20;

std::string board_file(const std::string& name, bool* found = nullptr) {
    const std::string path = box_path("/sim/board/" + name);
    // Existence alone decides this, so an empty file still counts as found.
    if (found) *found = access(path.c_str(), F_OK) == 0;
    return file2string(path, board_file_limit);
}

bool same_letters(const std::string& a, const std::string& b) {
    // The sizes must match first, because std::equal reads as many characters from b as a holds.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

// "bss <BSSID>": the row of the scan results with that BSSID.
std::string bss_answer(const std::string& bssid) {
    const std::vector<std::string> rows = split_text(board_file("wifi/scan_r"), '\n');
    // Row 0 is the column header, so the first network, at i = 1, gets id=0. Rows with fewer than
    // five tab-separated fields are skipped.
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = split_text(rows[i], '\t');
        if (f.size() < 5 || !same_letters(f[0], bssid)) continue;
        return "id=" + std::to_string(i - 1) + "\nbssid=" + f[0] + "\nfreq=" + f[1] + "\nlevel=" + f[2] +
               "\nflags=" + f[3] + "\nssid=" + f[4] + "\n";
    }
    return "";
}

} // namespace

// Without a board root there is no board, and the host's files are no
// answer of it.
shell_reply sim_lsusb_answer(const std::string& cmd) {
    shell_reply reply;
    if (cmd == "lsusb" && !box_root().empty()) reply.output = board_file("lsusb") + sim_modem_lsusb_line();
    return reply;
}

shell_reply sim_wpa_cli_answer(const std::string& cmd) {
    static const std::string wpa_cli = "./wpa_cli -i";
    shell_reply reply;
    if (cmd.compare(0, wpa_cli.size(), wpa_cli) != 0 || box_root().empty()) return reply;
    // The interface name follows -i directly: "./wpa_cli -iwlan0 bss aa:bb" gives ifname "wlan0"
    // and what "bss aa:bb". A space after -i leaves ifname empty, which ends in status 255.
    const std::string args = cmd.substr(wpa_cli.size());
    const size_t space = args.find(' ');
    const std::string ifname = args.substr(0, space);
    const std::string what = space == std::string::npos ? "" : args.substr(space + 1);
    bool present = false;
    // An empty name would make the path the net/ directory itself, which exists and would pass as
    // an interface.
    const bool name_ok = !ifname.empty() && ifname.size() < 16 && ifname.find('/') == std::string::npos;
    std::string mac = name_ok ? board_file("net/" + ifname, &present) : "";
    if (!present) {
        reply.status = 255;
        reply.output =
            "Failed to connect to non-global ctrl_ifname: " + ifname + "  error: No such file or directory\n";
    } else if (what == "scan_r") {
        bool found = false;
        reply.output = board_file("wifi/scan_r", &found);
        if (!found) reply.output = "bssid / frequency / signal level / flags / ssid\n";
    } else if (what == "status") {
        bool found = false;
        reply.output = board_file("wifi/status", &found);
        if (!found) {
            // The interface's file holds its address; "AA:BB" plus a newline becomes "aa:bb".
            mac.erase(std::remove_if(mac.begin(), mac.end(), [](char c) { return isspace((unsigned char)c); }),
                      mac.end());
            std::transform(mac.begin(), mac.end(), mac.begin(), [](char c) { return char(tolower(c)); });
            reply.output = "wpa_state=DISCONNECTED\naddress=" + mac + "\n";
        }
    } else if (what.compare(0, 4, "bss ") == 0) {
        reply.output = bss_answer(what.substr(4));
    }
    return reply;
}

void sim_answer_usb_and_wifi() {
    shell_board_answer("lsusb", sim_lsusb_answer);
    shell_board_answer("./wpa_cli -i", sim_wpa_cli_answer);
}
