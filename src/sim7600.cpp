/*
 * Drives a cellular module over its serial port with AT commands. read_status_sim7600() is the
 * repeated step: without an address it dials with the command built here, with one it sends one of
 * four queries, and push_cdc_response_sim7600() sorts the answers into the shared status. The mode
 * learnt from one answer decides which registration query a later round sends. set_band_sim7600()
 * is an exchange of its own that first reads the current setting and then writes it back with a
 * new LTE mask.
 */
#include "sim7600.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "current_dir.h"
#include "g4_manager.h"
#include "log.h"
#include "redact.h"
#include "route_manager.h"

namespace {

const char* const component = "sim7600";
const char* const port = "/dev/ttyUSB2";
const char* const default_band_mask = "0x000007FF3FDF3FFF";

// Status-step state (supervision thread only).
unsigned g_rotation = 0;
g4::dial_memory g_dial;

} // namespace

bool get_module_is_sim7600() { return g4::lsusb_has("1e0e:9001"); }

std::string get_module_interface_sim7600() { return "wwan0"; }

std::string get_module_name_sim7600() {
    std::string name = g4::ask_line(component, port, "AT+CGMM\r\n", {"OK"}, "SIMCOM_", true);
    log_debug_c(component, "%s:%s", "get_module_name_sim7600", printable(name).c_str());
    return name;
}

std::string get_imei_sim7600() { return g4::ask_imei(component, port, "AT+SIMEI?\r\n"); }

void set_apn_sim7600(const std::string&) {}

bool sim7600_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                          unsigned auth_type, std::string& command) {
    const struct {
        const char* key;
        const std::string& value;
    } values[] = {{"g4_apn", apn}, {"g4_username", user}, {"g4_password", password}};
    // The three texts are checked before the command is built, since a quote inside a value would
    // end its parameter early. The log names only the setting, so a password stays out of it.
    for (const auto& v : values) {
        if (!g4::at_text_ok(v.value)) {
            log_error_c(component, "%s holds a double quote or a control character: dial command not sent", v.key);
            return false;
        }
    }
    command = "AT$QCRMCALL=1,1";
    // With APN "net", user "u", password "p" and auth type 1 the command ends in
    // =1,1,,,,,"net","u","p",1. With all three texts empty it stops at =1,1 and the auth type is
    // left out too.
    if (!apn.empty() || !user.empty() || !password.empty()) {
        command += ",,,,,";
        if (!apn.empty()) command += "\"" + apn + "\"";
        if (!user.empty()) command += ",\"" + user + "\"";
        if (!password.empty()) command += ",\"" + password + "\"";
        if (auth_type != 0) command += "," + std::to_string(auth_type);
    }
    command += "\r\n";
    return true;
}

int read_status_sim7600() {
    if (!g4_ip().empty()) {
        static const char* const regs[] = {"AT+CEREG?\r\n", "AT+CGREG?\r\n"};
        const char* query = nullptr;
        // The counter is handed to g4::poll() and not advanced here. Remainder 0 asks for the
        // registration, with AT+CGREG? when g4_net_mode is 7 and AT+CEREG? otherwise; 1 asks for
        // the signal, 2 for the operator, 3 for the mode.
        switch (g_rotation % 4) {
        case 0: query = regs[g_sys.g4_net_mode.load() == 7 ? 1 : 0]; break;
        case 1: query = "AT+CSQ\r\n"; break;
        case 2: query = "AT+COPS?\r\n"; break;
        default: query = "AT+CNSMOD?\r\n"; break;
        }
        return g4::poll(component, port, query, g_rotation, push_cdc_response_sim7600);
    }
    return g4::dial(component, port, sim7600_dial_command, {"OK", "ERROR", "DONE"}, g_dial);
}

// Value 8 has no case of its own and reads "LTE", as does any other unlisted number.
const char* sim7600_mode_text(long value) {
    switch (value) {
    case 0: return "no service";
    case 1: return "GSM";
    case 2: return "GPRS";
    case 3: return "EDGE";
    case 4: return "WCDMA";
    case 5: return "HSDPA";
    case 6: return "HSUPA";
    case 7: return "HSPA";
    case 9: return "TDS-CDMA";
    case 10: return "TDS-HSDPA";
    case 11: return "TDS- HSUPA";
    case 12: return "TDS- HSPA";
    case 13: return "CDMA";
    case 14: return "EVDO";
    case 15: return "HYBRID";
    case 16: return "1XLTE";
    default: return "LTE";
    }
}

void push_cdc_response_sim7600(std::string& answer) {
    static const std::vector<std::string> prefixes = {"+CSQ:", "+CEREG:", "+CGREG:", "+COPS:", "+CNSMOD:",
                                                      "+CME ERROR:"};
    std::string prefix;
    const size_t at = g4::first_prefix(answer, prefixes, prefix);
    // An answer with none of the listed prefixes changes nothing. The last branch below takes
    // whatever the tests before it leave, so a prefix added to the list needs its own branch or it
    // would be read as a CME error.
    if (at == std::string::npos) return;
    const std::vector<std::string> p = g4::pieces(answer, at);
    long value = 0;
    if (prefix == "+CSQ:") {
        g4::take_csq(p);
    } else if (prefix == "+CEREG:" || prefix == "+CGREG:") {
        g4::take_registration(p);
    } else if (prefix == "+COPS:") {
        g_g4_service_provider = g4::cops_operator(p);
    } else if (prefix == "+CNSMOD:") {
        if (!g4::second_number(p, value)) return;
        g4_set_mode(sim7600_mode_text(value));
        // Values 4 to 7 (WCDMA to HSPA) are stored as 7 and all others as 8, "no service" and GSM
        // included; the registration query is picked by this number.
        g_sys.g4_net_mode = value >= 4 && value <= 7 ? 7 : 8;
    } else {
        g4::take_cme_error(p);
    }
}

std::string sim7600_band_mask(const std::string& bands) {
    if (bands.empty()) return default_band_mask;
    uint64_t low = 0, high = 0;
    for (const std::string& piece : split_text(bands, ',')) {
        if (piece.empty()) continue;
        const long n = g4::leading_number(piece.substr(0, piece.find_first_not_of("0123456789")));
        if (n < 64)
            low |= uint64_t(1) << n;
        else if (n < 128)
            high |= uint64_t(1) << (n - 64);
        else
            log_warn_c(component, "band %ld is beyond the band mask: left out", n);
    }
    char text[48];
    // Two 64-bit words: the high word's digits run on into the low word's
    // full 16.
    if (high == 0)
        snprintf(text, sizeof text, "0x%08" PRIx64 "%08" PRIx64, high, low);
    else
        snprintf(text, sizeof text, "0x%" PRIx64 "%016" PRIx64, high, low);
    return text;
}

void set_band_sim7600() {
    // Held to the end, so that no other holder of this lock can send a command between the query
    // and the write and mix up the answers.
    std::lock_guard<std::mutex> lock(g4::module_lock());
    const int fd = g4::open_port(component, port, O_RDWR);
    if (fd < 0) return;
    std::string answer;
    if (g4::write_text(fd, "AT+CNBP?\r\n")) g4::read_answer(fd, answer, {"OK", "ERROR"}, g4::exchange_wait_ms);
    const size_t at = answer.find("+CNBP:");
    // A failed write leaves answer empty, so it ends here just as an ERROR does, with the module's
    // setting untouched.
    if (answer.find("ERROR") != std::string::npos || at == std::string::npos) {
        log_error_c(component, "%s error", "set_band_sim7600");
        close(fd);
        return;
    }
    // Keeps only the first field, to send it back unchanged beside the new LTE mask: "+CNBP:
    // 0xA,0xB" leaves "0xA", and the command starts with AT+CNBP=0xA and a comma.
    std::string first = answer.substr(at + 6);
    first = first.substr(0, first.find("\r\n"));
    const size_t b = first.find_first_not_of(" \t");
    const size_t e = first.find_last_not_of(" \t");
    first = b == std::string::npos ? "" : first.substr(b, e - b + 1);
    first = first.substr(0, first.find(','));
    if (!g4::at_text_ok(first)) {
        log_error_c(component, "%s error", "set_band_sim7600");
        close(fd);
        return;
    }
    const std::string command = "AT+CNBP=" + first + "," + sim7600_band_mask(g_sys.g4_band) + "\r\n";
    log_debug_c(component, "%s:%s", "set_band_sim7600", printable(command, 256).c_str());
    answer.clear();
    if (g4::write_text(fd, command)) g4::read_answer(fd, answer, {"OK", "ERROR"}, g4::exchange_wait_ms);
    close(fd);
}

void sim7600_reset_state() {
    g_rotation = 0;
    g_dial = {};
}
