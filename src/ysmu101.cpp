/*
 * Drives one 4G module through AT commands on a serial port and leaves the shared work to the g4
 * helpers. A call of read_status_ysmu first applies a changed SIM slot, then polls the module if
 * there is an address, or else makes sure the dial tool runs. push_cdc_response_ysmu101 handles
 * the poll answers and updates the shared 4G state, and the mode stored there decides which
 * queries later polls send.
 */
#include "ysmu101.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "current_dir.h"
#include "g4_manager.h"
#include "log.h"
#include "redact.h"
#include "route_manager.h"
#include "shell.h"

namespace {

const char* const component = "ysmu101";
const char* const port = "/dev/ttyUSB1";

unsigned g_rotation = 0;
// -1 matches no real slot, so the first status call after a start or reset applies the configured
// one.
int g_sim_slot = -1;

// The password comes before the user name in this command. g4::set_apn receives the function as a
// callback.
std::string cgauth(const std::string& user, const std::string& password, uint32_t auth_type) {
    return "AT+CGAUTH=1,\"IP\",\"" + std::to_string(auth_type) + "\",\"" + password + "\",\"" + user + "\"\r\n";
}

} // namespace

bool get_module_is_ysmu101() { return g4::lsusb_has("05c6:90db"); }

std::string get_module_interface_ysmu101() { return "wwan0"; }

std::string get_module_name_ysmu101() {
    std::string name = g4::ask_line(component, port, "ATI\r\n", {"OK"}, "Model: ", false);
    log_debug_c(component, "%s:%s", "get_module_name_ysmu101", printable(name).c_str());
    return name;
}

std::string get_imei_ysmu101() { return g4::ask_imei(component, port, "AT+GSN\r\n"); }

void set_apn_ysmu101(const std::string& apn, const std::string& user, const std::string& password,
                     unsigned auth_type) {
    if (apn.empty()) {
        log_info_c(component, "apn is NULL");
        return;
    }
    g4::set_apn(component, apn, user, password, auth_type, cgauth);
}

int read_status_ysmu() {
    const int slot = int(g_sys.g4_simcard_id);
    if (slot != g_sim_slot) {
        g_sim_slot = slot;
        box_system("killall simcom-cm");
        // Slots are stored from 0 but sent from 1: slot 0 gives at+switchsim=1.
        g4::write_port(component, port, "at+switchsim=" + std::to_string(slot + 1) + "\r\n");
        g4::remove_lease_files("wwan0");
        adaptor_update();
    }
    if (!g4_ip().empty()) {
        std::string mode;
        // If g4_mode returns false, the non-LTE queries are used.
        const bool lte = g4_mode(mode) && mode == "LTE";
        const char* query = nullptr;
        switch (g_rotation % 3) {
        case 0: query = lte ? "AT+CEREG?\r\n" : "AT+CREG?\r\n"; break;
        case 1: query = "AT+COPS?\r\n"; break;
        default: query = lte ? "AT+CSQ\r\n" : "AT+YNWINFO\r\n"; break;
        }
        return g4::poll(component, port, query, g_rotation, push_cdc_response_ysmu101);
    }
    std::string out;
    // The second grep drops the first one from the list, as its own command line holds the name
    // too. Without it the output would not be empty and the tool would not be started.
    system_result("ps | grep 'simcom-cm' | grep -v 'grep'", out, 64 * 1024);
    if (out.empty()) box_system(runtime_dir() + "simcom-cm &");
    return 1;
}

void push_cdc_response_ysmu101(std::string& answer) {
    static const std::vector<std::string> prefixes = {"+CSQ:", "+CEREG:", "+CREG:", "+COPS:", "+ynwinfo:",
                                                      "+CME ERROR:"};
    std::string prefix;
    const size_t at = g4::first_prefix(answer, prefixes, prefix);
    if (at == std::string::npos) return;
    const std::vector<std::string> p = g4::pieces(answer, at);
    if (prefix == "+CSQ:") {
        g4::take_csq(p);
    } else if (prefix == "+CEREG:" || prefix == "+CREG:") {
        g4::take_registration(p);
    } else if (prefix == "+COPS:") {
        g_g4_service_provider = g4::cops_operator(p);
        g4_set_mode(g4::cops_mode(p));
    } else if (prefix == "+ynwinfo:") {
        const std::string line = g4::line_from(answer, prefix, false);
        const size_t rsrp = line.find("rsrp:");
        if (rsrp == std::string::npos) return;
        // The 5 skips the text "rsrp:". A leading number of -90 becomes -90 + 119 = 29 before
        // g4::clamp32.
        g_g4_strength = g4::clamp32(g4::leading_number(line.substr(rsrp + 5)) + 119);
    } else {
        g4::take_cme_error(p);
    }
}

void ysmu101_reset_state() {
    g_rotation = 0;
    g_sim_slot = -1;
}
