#pragma once
// The cellular module manager: finds a supported 4G/5G module on the USB bus,
// brings its uplink up, polls it once per second through the module's driver
// (me909s, sim7600, a7600c1, fm150-ae, ysmu101) and publishes what it learns
// for the status page. It also holds what the drivers share: the serial line
// setter, the bounded exchange with a module port, the answer-piece helpers
// and the published state.
//
// Threads: the thread "g4" (the polls and the bring-up at detection, asked
// for by the supervision loop), the supervision loop (counters), the main
// thread (defaults, start-up bring-up), web threads (status getters) and the
// GPS reader. Exchanges with the module never interleave (one lock), and
// published texts are handed out as copies.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"

// --------------------------------------------------------------- modules

// 4G module types.
enum : int {
    G4_NONE = -1,
    G4_ME909S = 0,
    G4_SIM7600 = 1,
    G4_A7600 = 2,
    G4_YSMU101 = 10,
    G4_FM150AE = 11,
};

struct g4_module_row {
    int type;
    const char* model;
    const char* usb_id; // searched as text in the output of "lsusb"
    const char* ifname;
};
// The supported modules in probe order.
const std::vector<g4_module_row>& g4_module_table();

// Probes the table (one "lsusb" per row), stores g4_type and g4_ifname and,
// when a module is found, fills the name and IMEI caches. The type or -1.
int get_4g_module_type();
bool g4_dev_exist();

// Brings the cellular uplink up when a module is present and enabled.
void start_cdc();
// The one-second poll of the supervision loop: hands one status step to the
// thread "g4" and returns at once; asked again while a step runs, the thread
// runs one more step after it.
void query_4g_status();
// One status step on the calling thread: with a module, the driver's status
// step when it is enabled; without, a probe of the bus and, when a module
// appeared, its bring-up.
void g4_status_step();

// Cached model name ("unknown" when none) and IMEI ("unkown" when none),
// asked from the module once.
std::string get_4g_module_name();
std::string get_4g_module_imei();
std::string g4_imei();

// Dispatchers to the detected module's driver.
void set_4g_module_apn(const std::string& apn, const std::string& user, const std::string& password,
                       uint32_t auth_type);
void set_4g_module_band();
void reset_4g_module();
int read_4g_module_status();
int get_4g_module_rndis_dialmode();
// "position;time;altitude" of modules with a GPS reader, else "unknown".
std::string get_4g_gps();

// The published state; the mode text stays the caller's until a mode is known.
void g4_status(std::string& mode, uint32_t& strength, uint32_t& status, uint32_t& online_seconds,
               uint32_t& cme_error);
// True while the module reports the connection (status 1).
bool g4_connected();
// Received and sent traffic of an interface in KiB (32-bit counters); an
// interface that is not listed leaves the caller's values.
void g4_flux(const std::string& ifname, uint32_t& in_kib, uint32_t& out_kib);

// The received and sent byte counters of `ifname` in a text of the form of
// /proc/net/dev; false when the interface is not listed.
bool net_dev_counters(const std::string& text, const std::string& ifname, uint64_t& rx, uint64_t& tx);

// Applies a settings text ("115200 raw", "cs7 -parenb") to an open serial
// port through the serial device seam; words not known are skipped. 0 or -1.
int set_tty(int fd, const std::string& settings);

// ------------------------------------------------------- published state

extern std::atomic<int32_t> g_g4_strength;
extern std::atomic<int32_t> g_g4_status;
extern std::atomic<int32_t> g_g4_cme_error;
extern std::atomic<int32_t> g_g4_connected_time; // run_timer() at connection, 0 none
extern safe_text g_g4_service_provider;

// The network mode text; false while no driver has parsed one.
bool g4_mode(std::string& text);
void g4_set_mode(const std::string& text);

// Stops the thread "g4" and forgets caches, published state and the
// drivers' memories (tests).
void g4_manager_reset();

// ------------------------------------------------- what the drivers share

namespace g4 {

// No exchange keeps more than this of an answer.
const size_t answer_cap = 4096;
// The polled wait of a status query, and the longest any exchange waits.
const int poll_wait_ms = 1000;
const int exchange_wait_ms = 3000;

// Held across each exchange with the module (command written, answer read).
std::mutex& module_lock();

// The USB id occurs in the output of "lsusb".
bool lsusb_has(const char* usb_id);

// Opens a module port through the serial seam and applies "115200 raw";
// logs "open %s failed" under `component` and returns -1 when it cannot.
int open_port(const char* component, const std::string& device, int flags);
bool write_text(int fd, const std::string& text);
// Reads into `out` until one of `markers` is in it, the port fails or ends,
// `wait_ms` pass in total or the answer reaches answer_cap.
void read_answer(int fd, std::string& out, const std::vector<std::string>& markers, int wait_ms);
// The IMEI digit rule: digits are kept; a non-digit ends the IMEI once 8
// digits are held, else drops them; the end of the read (failure, end,
// `wait_ms`) ends it with what is held.
std::string read_imei(int fd, int wait_ms);

// One exchange under the module lock: open, "115200 raw", write, read,
// close. False (answer empty) when the port cannot be opened.
bool exchange(const char* component, const std::string& device, const std::string& command,
              const std::vector<std::string>& markers, int wait_ms, std::string& answer);
// One query of a status poll: exchanged with the 1-second wait, the
// rotation counter moved on, the answer parsed. 0, or -1 when the port
// cannot be opened.
int poll(const char* component, const std::string& device, const char* query, unsigned& rotation,
         void (*parse)(std::string&));
// An exchange whose result is the text from `marker` to the end of its
// line (after the marker unless `include_marker`); empty on failure.
std::string ask_line(const char* component, const std::string& device, const std::string& command,
                     const std::vector<std::string>& markers, const char* marker, bool include_marker);

// The data call of the modules that dial by AT command: the first dial goes
// at once, the next ones at least 20 s apart. `compose` builds the command
// from the settings (false: a value cannot be sent, nothing is dialled). The
// command is logged without the password. 0, or -1 when the port failed.
struct dial_memory {
    bool dialled = false;
    int64_t last = 0;
};
using dial_composer = bool (*)(const std::string& apn, const std::string& user, const std::string& password,
                               unsigned auth_type, std::string& command);
int dial(const char* component, const std::string& device, dial_composer compose,
         const std::vector<std::string>& markers, dial_memory& memory);

// The IMEI exchange: `command` written, the answer read by the digit rule
// for at most exchange_wait_ms; empty when the port cannot be opened.
std::string ask_imei(const char* component, const std::string& device, const std::string& command);
// Writes `bytes` to a port and closes it without reading (what the board's
// firmware did with "echo ... > /dev/ttyUSBn").
bool write_port(const char* component, const std::string& device, const std::string& bytes);

// The text from `marker` to the end of its line; empty when `marker` is
// missing; the rest of the answer when the line has no end.
std::string line_from(const std::string& answer, const std::string& marker, bool include_marker);

// The line that starts at `prefix` (cut at CR or LF), split at commas with
// empty pieces skipped; the first piece holds the prefix.
std::vector<std::string> pieces(const std::string& answer, size_t prefix_at);
// Decimal from the start of `text`, leading blanks skipped; 0 when none.
// Saturates at 10^12 instead of overflowing.
long leading_number(const std::string& text);
// The first prefix of `prefixes` found in `answer` (by list order); npos and
// an empty name when none is there.
size_t first_prefix(const std::string& answer, const std::vector<std::string>& prefixes, std::string& found);

// The APN setting of the modules with their AT port on "/dev/ttyUSB1":
// "AT+CGDCONT=1,"IP","<apn>"", 200 ms, then (with a user name) the
// authentication command that `auth` composes. A value holding a double
// quote or a control character skips the command that needs it (logged by
// setting name); the password never reaches a log line.
using auth_command = std::string (*)(const std::string& user, const std::string& password, uint32_t auth_type);
void set_apn(const char* component, const std::string& apn, const std::string& user, const std::string& password,
             uint32_t auth_type, auth_command auth);

// Answer pieces shared by the drivers:
// the number after the colon of the first piece;
long number_after_colon(const std::vector<std::string>& p);
// the second piece as a number (registration value); false when missing;
bool second_number(const std::vector<std::string>& p, long& value);
// the operator: the third piece without one leading and one trailing double
// quote; "Unknown" when there is no third piece;
std::string cops_operator(const std::vector<std::string>& p);
// the access technology of the fourth piece: 11 "NR5G-SA", 7 "LTE", else
// (or none) "Unknown".
std::string cops_mode(const std::vector<std::string>& p);
// Applies a +CSQ answer (value + 37) and a +CME ERROR answer.
void take_csq(const std::vector<std::string>& p);
void take_cme_error(const std::vector<std::string>& p);
// A number from outside as a 32-bit published value (saturated).
int32_t clamp32(long v);

// A text that goes inside a double-quoted AT parameter: no double quote and
// no control character.
bool at_text_ok(const std::string& text);
// `text` with every occurrence of a non-empty `secret` masked.
std::string without_secret(std::string text, const std::string& secret);

// Registration answers: 1 connected (indicator on, connection time kept or
// taken now); anything else restarts the DHCP client of the 4G interface,
// clears the connection time, turns the indicator off (dhcp_restart) and
// records the value as the error code.
void registered();
void dhcp_restart();
void not_registered(int32_t status);
// A +CREG/+CGREG/+CEREG answer: the second piece becomes the status, then
// registered() or not_registered(); false (nothing changed) without it.
bool take_registration(const std::vector<std::string>& p);

// Seconds of a clock that does not follow wall-clock changes, for the
// drivers' 20-second rules; tests may install their own clock.
int64_t now_s();
void set_clock(int64_t (*clock)());

// The four lease files of `ifname` in the temporary directory.
void remove_lease_files(const std::string& ifname);
bool node_exists(const std::string& device);

} // namespace g4
