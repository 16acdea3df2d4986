/*
 * Reports modem state by one of two paths: while the interface has no address, a status read goes
 * to the dialler; afterwards it sends a query picked from a rotation. The answer parser is handed
 * to the poll as a callback and sorts answers by prefix into the g_g4 globals. Rotation, dial
 * state and module name persist between calls until the reset clears them.
 */
#include "me909s.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "g4_manager.h"
#include "log.h"
#include "redact.h"
#include "route_manager.h"

namespace {

const char* const component = "me909s";
const char* const port = "/dev/ttyUSB0";

unsigned g_rotation = 0;
g4::dial_memory g_dial;
std::mutex g_name_mutex;
std::string g_name;

} // namespace

bool get_module_is_me909() { return g4::lsusb_has("12d1:15c1"); }

std::string get_module_interface_me909() { return "usb0"; }

std::string get_module_name_me909() {
    {
        std::lock_guard<std::mutex> lock(g_name_mutex);
        if (!g_name.empty()) return g_name;
    }
    // The name lock is not held during the exchange, so a slow modem blocks no other caller on it.
    // Two first callers may both ask; the later store wins.
    std::string answer;
    if (!g4::exchange(component, port, "AT+CGMM\r\n", {"OK", "ERROR"}, g4::exchange_wait_ms, answer)) return "";
    const size_t at = answer.find("ME909s");
    // Searching from `at` skips line ends before the name: "\r\nME909s-821\r\n\r\nOK" gives
    // "ME909s-821".
    const size_t end = at == std::string::npos ? at : answer.find("\r\n", at);
    std::string name = end == std::string::npos ? answer : answer.substr(at, end - at);
    std::lock_guard<std::mutex> lock(g_name_mutex);
    g_name = name;
    return g_name;
}

std::string get_imei_me909() { return g4::ask_imei(component, port, "AT+GSN\r\n"); }

void set_apn_me909(const std::string& apn) {
    if (!g4::at_text_ok(apn)) {
        log_error_c(component, "%s holds a double quote or a control character: APN not set", "g4_apn");
        return;
    }
    std::lock_guard<std::mutex> lock(g4::module_lock());
    const int fd = g4::open_port(component, "/dev/ttyUSB2", O_RDWR);
    if (fd < 0) return;
    for (int cid = 0; cid < 3; ++cid) {
        const std::string command = "AT+CGDCONT=" + std::to_string(cid) + ",\"IP\",\"" + apn + "\"\r\n";
        log_debug_c(component, "%s", printable(command, 256).c_str());
        std::string answer;
        // A failed write skips the wait for an answer, and the loop still goes on to the next
        // context id.
        if (g4::write_text(fd, command)) g4::read_answer(fd, answer, {"\n"}, g4::exchange_wait_ms);
    }
    close(fd);
}

bool me909s_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                         unsigned auth_type, std::string& command) {
    // Credentials are sent when all three values are present: net, bob, pw and type 2 give
    // AT^NDISDUP=1,1,"net","bob","pw",2, while an empty user leaves the bare AT^NDISDUP=1,1. On a
    // false return the command holds that bare start without its line end and must not be sent.
    command = "AT^NDISDUP=1,1";
    if (!apn.empty() && !user.empty() && !password.empty()) {
        const struct {
            const char* key;
            const std::string& value;
        } values[] = {{"g4_apn", apn}, {"g4_username", user}, {"g4_password", password}};
        for (const auto& v : values) {
            if (!g4::at_text_ok(v.value)) {
                log_error_c(component, "%s holds a double quote or a control character: dial command not sent",
                            v.key);
                return false;
            }
        }
        command += ",\"" + apn + "\",\"" + user + "\",\"" + password + "\"," + std::to_string(auth_type);
    }
    command += "\r\n";
    return true;
}

int read_status_me909s() {
    if (!g4_ip().empty()) {
        static const char* const queries[] = {"AT^NDISSTATQRY?\r\n", "AT^HCSQ?\r\n", "AT+COPS?\r\n"};
        return g4::poll(component, port, queries[g_rotation % 3], g_rotation, push_cdc_response_me909s);
    }
    return g4::dial(component, port, me909s_dial_command, {"OK", "ERROR"}, g_dial);
}

void push_cdc_response_me909s(std::string& answer) {
    static const std::vector<std::string> prefixes = {"^HCSQ:", "^NDISSTATQRY:", "+COPS:", "+CME ERROR:"};
    std::string prefix;
    const size_t at = g4::first_prefix(answer, prefixes, prefix);
    if (at == std::string::npos) return;
    const std::vector<std::string> p = g4::pieces(answer, at);
    if (prefix == "^HCSQ:") {
        // The mode as the module words it, blank and quotes included.
        const std::string& first = p[0];
        g4_set_mode(first.substr(first.find(':') + 1));
        if (p.size() >= 2) g_g4_strength = g4::clamp32(g4::leading_number(p[1]));
    } else if (prefix == "^NDISSTATQRY:") {
        const long value = g4::number_after_colon(p);
        g_g4_status = g4::clamp32(value);
        // A zero status restarts DHCP; a nonzero one, whatever its value, counts as registered.
        if (value != 0) {
            g4::registered();
        } else {
            g4::dhcp_restart();
        }
    } else if (prefix == "+COPS:") {
        g_g4_service_provider = g4::cops_operator(p);
        g4_set_mode(g4::cops_mode(p));
    } else {
        g4::take_cme_error(p);
    }
}

void me909s_reset_state() {
    g_rotation = 0;
    g_dial = {};
    // The name lock covers the name alone; rotation and dial state have none, so a reset must not
    // overlap a status read.
    std::lock_guard<std::mutex> lock(g_name_mutex);
    g_name.clear();
}
