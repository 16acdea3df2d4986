/*
 * Drives a cellular module over its USB serial ports: SIM slot, dialling, status queries and the
 * built-in GPS receiver. read_status_fm150ae is the periodic entry; without an address it keeps
 * the dialler and DHCP client running, with one it sends a single query per call. Answers go to
 * push_cdc_response_fm150ae, and the first registered one switches GPS on and starts a reader
 * thread. That thread turns position sentences into texts which info() returns under a mutex
 * shared with the parser.
 */
#include "fm150-ae.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "current_dir.h"
#include "device_seams.h"
#include "g4_manager.h"
#include "log.h"
#include "net_config.h"
#include "redact.h"
#include "route_manager.h"
#include "shell.h"

namespace {

const char* const component = "fm150-ae";
const char* const port = "/dev/ttyUSB1";

unsigned g_rotation = 0;
// -1 stands for no slot applied yet, so the first status read selects the configured one.
int g_sim_slot = -1;

// The type goes before the user and password: type 1, user u and password p give
// AT+MGAUTH=1,"1","u","p". g4::set_apn receives this function as a callback.
std::string mgauth(const std::string& user, const std::string& password, uint32_t auth_type) {
    return "AT+MGAUTH=1,\"" + std::to_string(auth_type) + "\",\"" + user + "\",\"" + password + "\"\r\n";
}

bool shell_prints(const char* cmd) {
    std::string out;
    system_result(cmd, out, 64 * 1024);
    return !out.empty();
}

// Switches the GPS receiver on and starts the reader; a port that cannot be
// opened leaves the reader off, so the next registered answer tries again.
void enable_gps() {
    log_info_c(component, "enable gps");
    read_gps_fm150ae& gps = g_read_gps();
    {
        // The module lock covers just the command exchange and is released before the reader
        // starts. Callers must not hold it already, as it is a std::mutex.
        std::lock_guard<std::mutex> lock(g4::module_lock());
        const int fd = g4::open_port(component, port, O_RDWR);
        if (fd < 0) return;
        for (const char* command : {"at+gtgpsepo=1\r\n", "at+gtgpscfg=0,1\r\n", "at+gtgpspower=1\r\n"}) {
            std::string answer;
            if (g4::write_text(fd, command)) read_tty_timeout(fd, answer);
            log_debug_c(component, "write:%s\nread:%s", printable(command).c_str(), printable(answer, 512).c_str());
        }
        close(fd);
    }
    // Assigning to a std::thread that is still joinable ends the program, so an existing worker is
    // left alone.
    if (gps.worker.joinable()) return;
    // Set before the thread starts, because its loop tests running at once and would otherwise
    // end.
    gps.running = 1;
    gps.worker = std::thread(&read_gps_fm150ae::thread_do, &gps);
}

// A number of a sentence field, bounded so that any text stays printable.
int field_int(const std::string& text) {
    const long v = strtol(text.c_str(), nullptr, 10);
    return v > 999999 ? 999999 : v < -999999 ? -999999 : int(v);
}

// "ddmm.mmmm" / "dddmm.mmmm": the field has a '.' with two digits before it.
size_t minutes_at(const std::string& field) {
    // For 12130.6 the dot is at 5 and the result is 3: 121 degrees, 30.6 minutes. Counting back
    // from the dot handles both two and three degree digits.
    const size_t dot = field.find('.');
    if (dot == std::string::npos || dot < 2 || !isdigit((unsigned char)field[dot - 1]) ||
        !isdigit((unsigned char)field[dot - 2]))
        return std::string::npos;
    return dot - 2;
}

} // namespace

bool get_module_is_fm150ae() { return g4::lsusb_has("2cb7:0104"); }

std::string get_module_interface_fm150ae() { return "wwan0"; }

std::string get_module_name_fm150ae() {
    std::string name = g4::ask_line(component, port, "ATI\r\n", {"OK"}, "Model: ", false);
    log_info_c(component, "%s:%s", "get_module_name_fm150ae", printable(name).c_str());
    return name;
}

std::string get_imei_fm150ae() { return g4::ask_imei(component, port, "AT+GSN\r\n"); }

void set_apn_fm150ae(const std::string& apn, const std::string& user, const std::string& password,
                     unsigned auth_type) {
    g4::set_apn(component, apn, user, password, auth_type, mgauth);
}

void reset_4g_module_fm150ae() { g4::write_port(component, port, "at+cpwroff\r\n"); }

void read_tty_timeout(int fd, std::string& out) { g4::read_answer(fd, out, {"OK"}, g4::exchange_wait_ms); }

int read_status_fm150ae() {
    if (!g4::node_exists(port)) return -1;
    const int slot = int(g_sys.g4_simcard_id);
    if (slot != g_sim_slot) {
        // Remembered before the commands go out, so one change of slot is applied once and not on
        // each status read.
        g_sim_slot = slot;
        // The dialler is stopped before the switch and the old leases go afterwards, as both
        // belong to the previous SIM's connection. The branch without an address below starts the
        // dialler again.
        box_system("killall fibocom-dial");
        g4::write_port(component, port, "AT+GTDUALSIM=" + std::to_string(slot) + "\r\n");
        g4::remove_lease_files("wwan0");
        adaptor_update();
        usleep(100 * 1000);
    }
    if (!g4_ip().empty()) {
        static const char* const queries[] = {"AT+CGREG?\r\n", "AT+CSQ\r\n", "AT+COPS?\r\n"};
        // One query per call, chosen by the remainder: 0 registration, 1 signal, 2 operator.
        return g4::poll(component, "/dev/ttyUSB2", queries[g_rotation % 3], g_rotation, push_cdc_response_fm150ae);
    }
    // grep -v drops the grep process itself, which would otherwise match its own pattern and make
    // the dialler look alive. The & lets the shell return without waiting for it.
    if (!shell_prints("ps | grep 'fibocom-dial' | grep -v 'grep'")) box_system(runtime_dir() + "fibocom-dial &");
    if (!shell_prints("ps | grep 'udhcpc -i wwan0' | grep -v 'grep'")) dhcp_config(g_sys.g4_ifname);
    return 0;
}

void push_cdc_response_fm150ae(std::string& answer) {
    static const std::vector<std::string> prefixes = {"+CSQ:", "+CGREG:", "+COPS:"};
    std::string prefix;
    const size_t at = g4::first_prefix(answer, prefixes, prefix);
    if (at == std::string::npos) return;
    const std::vector<std::string> p = g4::pieces(answer, at);
    long value = 0;
    if (prefix == "+CSQ:") {
        g4::take_csq(p);
    } else if (prefix == "+CGREG:") {
        if (!g4::second_number(p, value)) return;
        g_g4_status = g4::clamp32(value);
        // Status 1 alone counts as registered here; in "+CGREG: 0,1" it is the second number.
        if (value != 1) {
            g4::not_registered(g4::clamp32(value));
            return;
        }
        g4::registered();
        // Registration is reported again and again, so the running flag keeps the GPS commands
        // from being repeated while the reader is on.
        if (g_read_gps().running.load() == 0) enable_gps();
    } else {
        g_g4_service_provider = g4::cops_operator(p);
        g4_set_mode(g4::cops_mode(p));
    }
}

// ------------------------------------------------------------ GPS reader

read_gps_fm150ae& g_read_gps() {
    static read_gps_fm150ae reader;
    return reader;
}

std::string get_gps_info_fm150ae() { return g_read_gps().info(); }

// position_text already holds two forms joined by a semicolon, so a full result has four fields:
// decimal position, degrees-minutes-seconds, time, altitude. After stop() just the separators
// remain.
std::string read_gps_fm150ae::info() const {
    std::lock_guard<std::mutex> lock(text_mutex);
    return position_text + ";" + time_text + ";" + altitude_text;
}

void read_gps_fm150ae::handle_line(const std::string& line) {
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return; // sentences are printable text
    const bool rmc = line.find("$GPRMC") != std::string::npos || line.find("$GARMC") != std::string::npos ||
                     line.find("$BDRMC") != std::string::npos;
    const bool gga = !rmc && (line.find("$GPGGA") != std::string::npos || line.find("$GAGGA") != std::string::npos ||
                              line.find("$BDGGA") != std::string::npos);
    if (!rmc && !gga) return;
    const std::vector<std::string> f = split_text(line, ',');
    if (gga) {
        // Field 6 is the fix quality; other values than 1 and 2 leave the last altitude in place.
        // The text joins number and unit, such as 12.3 and M to 12.3M.
        if (f.size() != 15 || (f[6] != "1" && f[6] != "2")) return;
        std::lock_guard<std::mutex> lock(text_mutex);
        altitude_text = f[9] + f[10];
        return;
    }
    // A in field 2 marks a valid fix. Without it the previous position and time stay.
    if (f.size() != 14 || f[2] != "A") return;
    const std::string &lat = f[3], &lat_h = f[4], &lon = f[5], &lon_h = f[6];
    const size_t lon_min_at = minutes_at(lon);
    if (lat.size() < 2 || minutes_at(lat) == std::string::npos || lon_min_at == std::string::npos) return;
    const int lat_deg = field_int(lat.substr(0, 2));
    // strtod also reads texts such as nan; the range test below is written as a negation so that
    // NaN, which fails each comparison, is rejected too.
    const double lat_min = strtod(lat.c_str() + 2, nullptr);
    const int lon_deg = field_int(lon.substr(0, lon_min_at));
    const double lon_min = strtod(lon.c_str() + lon_min_at, nullptr);
    // Minutes outside 0..60 are no position (and would not fit the texts).
    if (!(lat_min >= 0 && lat_min < 60 && lon_min >= 0 && lon_min < 60)) return;
    // The range test has to come first, since converting an out-of-range double to int is
    // undefined.
    const int lon_whole = int(lon_min), lat_whole = int(lat_min);

    // Longitude comes first in both texts. Latitude 3107.25 N and longitude 12130.6 E give
    // 121.510000E,31.120833N and 121`30'36.000000"E,31`7'15.000000"N. Hemisphere fields are cut to
    // 8 characters to fit the buffers.
    char decimal[128], dms[192], when[64];
    snprintf(decimal, sizeof decimal, "%.6f%s,%.6f%s", lon_deg + lon_min / 60, lon_h.substr(0, 8).c_str(),
             lat_deg + lat_min / 60, lat_h.substr(0, 8).c_str());
    snprintf(dms, sizeof dms, "%d`%d'%.6f\"%s,%d`%d'%.6f\"%s", lon_deg, lon_whole, (lon_min - lon_whole) * 60,
             lon_h.substr(0, 8).c_str(), lat_deg, lat_whole, (lat_min - lat_whole) * 60, lat_h.substr(0, 8).c_str());
    // Parts that sscanf cannot read stay 0. The date field is day, month and two-digit year,
    // counted from 2000.
    int hh = 0, mm = 0, ss = 0, cs = 0, day = 0, month = 0, year = 0;
    sscanf(f[1].c_str(), "%02d%02d%02d.%02d", &hh, &mm, &ss, &cs);
    sscanf(f[9].c_str(), "%02d%02d%02d", &day, &month, &year);
    snprintf(when, sizeof when, "UTC%04d-%02d-%02d %02d:%02d:%02d", year + 2000, month, day, hh, mm, ss);

    // Locked once the texts are ready, so info() sees position and time from the same sentence.
    std::lock_guard<std::mutex> lock(text_mutex);
    position_text = std::string(decimal) + ";" + dms;
    time_text = when;
}

void read_gps_fm150ae::thread_do() {
    const int fd = device::serial().open_port(tty_path, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        log_error_c(component, "open %s failed", tty_path.c_str());
        return;
    }
    set_tty(fd, "115200 raw");
    log_info_c(component, "open %s success", tty_path.c_str());
    std::string buffer;
    char chunk[1024];
    while (running.load()) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms limit lets the loop notice running = 0 even when the receiver is silent, so
        // stop() does not wait for data.
        const int r = poll(&p, 1, 200);
        if (r <= 0) continue;
        const ssize_t n = (p.revents & POLLIN) ? read(fd, chunk, sizeof chunk) : -1;
        if (n <= 0) {
            // Nothing there or the port failed: a short pause, then again.
            usleep(100 * 1000);
            continue;
        }
        buffer.append(chunk, size_t(n));
        // A read may end in the middle of a sentence; the rest stays in buffer and is completed by
        // the next chunk.
        for (size_t end = buffer.find("\r\n"); end != std::string::npos; end = buffer.find("\r\n")) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            log_debug_c(component, "%s", printable(line, 256).c_str());
            handle_line(line);
        }
        // Bounds the memory when the port delivers bytes without line ends, for example at a wrong
        // speed.
        if (buffer.size() > gps_line_cap) {
            log_warn_c(component, "%s: %zu bytes without a line end dropped", tty_path.c_str(), buffer.size());
            buffer.clear();
        }
    }
    close(fd);
}

void read_gps_fm150ae::stop() {
    running = 0;
    // Joined before the texts are cleared, or the reader could fill them again. text_mutex must
    // not be held here, because the reader may need it to finish, and the reader itself must not
    // call stop().
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(text_mutex);
    position_text.clear();
    time_text.clear();
    altitude_text.clear();
}

void fm150ae_reset_state() {
    g_read_gps().stop();
    g_rotation = 0;
    // Makes the next status read apply the SIM slot again, even if the setting is unchanged.
    g_sim_slot = -1;
}
