#include "g4_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "a7600c1.h"
#include "current_dir.h"
#include "device_seams.h"
#include "fm150-ae.h"
#include "front_panel.h"
#include "log.h"
#include "me909s.h"
#include "redact.h"
#include "net_config.h"
#include "route_manager.h"
#include "run_timer.h"
#include "shell.h"
#include "sim7600.h"
#include "thread_registry.h"
#include "ysmu101.h"

std::atomic<int32_t> g_g4_strength{0};
std::atomic<int32_t> g_g4_status{0};
std::atomic<int32_t> g_g4_cme_error{0};
std::atomic<int32_t> g_g4_connected_time{0};
safe_text g_g4_service_provider("unkown");

namespace {

std::mutex g_text_mutex; // the mode text and the two caches
bool g_mode_set = false;
std::string g_mode_text;
std::string g_name_cache;
std::string g_imei_cache;

std::mutex g_module_mutex;


std::string driver_name(int type) {
    switch (type) {
    case G4_ME909S: return get_module_name_me909();
    case G4_SIM7600: return get_module_name_sim7600();
    case G4_A7600: return get_module_name_a7600();
    case G4_YSMU101: return get_module_name_ysmu101();
    case G4_FM150AE: return get_module_name_fm150ae();
    default: return "";
    }
}

std::string driver_imei(int type) {
    switch (type) {
    case G4_ME909S: return get_imei_me909();
    case G4_SIM7600: return get_imei_sim7600();
    case G4_A7600: return get_imei_a7600();
    case G4_YSMU101: return get_imei_ysmu101();
    case G4_FM150AE: return get_imei_fm150ae();
    default: return "";
    }
}

// Name and IMEI: asked once; the module is asked outside the text lock, as
// the exchange may take seconds.
std::string cached(std::string& cache, std::string (*ask)(int), const char* fallback) {
    {
        std::lock_guard<std::mutex> lock(g_text_mutex);
        if (!cache.empty()) return cache;
    }
    const int type = g_sys.g4_type.load();
    if (type != G4_NONE) {
        std::string answer = ask(type);
        std::lock_guard<std::mutex> lock(g_text_mutex);
        if (cache.empty()) cache = answer;
        if (!cache.empty()) return cache;
    }
    return fallback;
}

// ------------------------------------------------------------ set_tty

enum tty_field { SPEED, CFLAG, IFLAG, OFLAG, LFLAG, RAW };

struct tty_entry {
    const char* name;
    tty_field field;
    tcflag_t mask;
    tcflag_t value; // the speed constant for SPEED entries
};

#define TTY_SPEED(n) {#n, SPEED, 0, B##n}
#define TTY_FLAG(name, field, flag) {name, field, flag, flag}

const tty_entry tty_table[] = {
    TTY_SPEED(0), TTY_SPEED(50), TTY_SPEED(75), TTY_SPEED(110), TTY_SPEED(134), TTY_SPEED(150),
    TTY_SPEED(200), TTY_SPEED(300), TTY_SPEED(600), TTY_SPEED(1200), TTY_SPEED(1800), TTY_SPEED(2400),
    TTY_SPEED(4800), TTY_SPEED(9600), TTY_SPEED(19200), TTY_SPEED(38400), TTY_SPEED(57600),
    TTY_SPEED(115200), TTY_SPEED(230400),
    {"cs7", CFLAG, CSIZE, CS7}, {"cs8", CFLAG, CSIZE, CS8},
    TTY_FLAG("cstopb", CFLAG, CSTOPB), TTY_FLAG("cread", CFLAG, CREAD), TTY_FLAG("parenb", CFLAG, PARENB),
    TTY_FLAG("parodd", CFLAG, PARODD), TTY_FLAG("hubcl", CFLAG, HUPCL), TTY_FLAG("clocal", CFLAG, CLOCAL),
    TTY_FLAG("ignbrk", IFLAG, IGNBRK), TTY_FLAG("brkint", IFLAG, BRKINT), TTY_FLAG("ignpar", IFLAG, IGNPAR),
    TTY_FLAG("parmrk", IFLAG, PARMRK), TTY_FLAG("inpck", IFLAG, INPCK), TTY_FLAG("istrip", IFLAG, ISTRIP),
    TTY_FLAG("inlcr", IFLAG, INLCR), TTY_FLAG("igncr", IFLAG, IGNCR), TTY_FLAG("icrnl", IFLAG, ICRNL),
    TTY_FLAG("iuclc", IFLAG, IUCLC), TTY_FLAG("ixon", IFLAG, IXON), TTY_FLAG("ixany", IFLAG, IXANY),
    TTY_FLAG("ixoff", IFLAG, IXOFF), TTY_FLAG("imaxbel", IFLAG, IMAXBEL),
    TTY_FLAG("opost", OFLAG, OPOST), TTY_FLAG("onlcr", OFLAG, ONLCR), TTY_FLAG("ocrnl", OFLAG, OCRNL),
    TTY_FLAG("onocr", OFLAG, ONOCR), TTY_FLAG("onlret", OFLAG, ONLRET), TTY_FLAG("ofil", OFLAG, OFILL),
    TTY_FLAG("ofdel", OFLAG, OFDEL),
    {"nl0", OFLAG, NLDLY, NL0}, {"nl1", OFLAG, NLDLY, NL1},
    {"cr0", OFLAG, CRDLY, CR0}, {"cr1", OFLAG, CRDLY, CR1}, {"cr2", OFLAG, CRDLY, CR2}, {"cr3", OFLAG, CRDLY, CR3},
    {"tab0", OFLAG, TABDLY, TAB0}, {"tab1", OFLAG, TABDLY, TAB1}, {"tab2", OFLAG, TABDLY, TAB2},
    {"tab3", OFLAG, TABDLY, TAB3},
    {"bs0", OFLAG, BSDLY, BS0}, {"bs1", OFLAG, BSDLY, BS1}, {"vt0", OFLAG, VTDLY, VT0}, {"vt1", OFLAG, VTDLY, VT1},
    {"ff0", OFLAG, FFDLY, FF0}, {"ff1", OFLAG, FFDLY, FF1},
    TTY_FLAG("isig", LFLAG, ISIG), TTY_FLAG("icanon", LFLAG, ICANON), TTY_FLAG("xcase", LFLAG, XCASE),
    TTY_FLAG("echo", LFLAG, ECHO), TTY_FLAG("echoe", LFLAG, ECHOE), TTY_FLAG("echok", LFLAG, ECHOK),
    TTY_FLAG("echonl", LFLAG, ECHONL), TTY_FLAG("noflsh", LFLAG, NOFLSH), TTY_FLAG("tostop", LFLAG, TOSTOP),
    TTY_FLAG("echoctl", LFLAG, ECHOCTL), TTY_FLAG("echoprt", LFLAG, ECHOPRT), TTY_FLAG("echoke", LFLAG, ECHOKE),
    TTY_FLAG("flusho", LFLAG, FLUSHO), TTY_FLAG("pendin", LFLAG, PENDIN), TTY_FLAG("iexten", LFLAG, IEXTEN),
    TTY_FLAG("tostop", LFLAG, TOSTOP),
    {"raw", RAW, 0, 0},
};

#undef TTY_SPEED
#undef TTY_FLAG

tcflag_t* field_of(struct termios& t, tty_field f) {
    switch (f) {
    case CFLAG: return &t.c_cflag;
    case IFLAG: return &t.c_iflag;
    case OFLAG: return &t.c_oflag;
    case LFLAG: return &t.c_lflag;
    default: return nullptr;
    }
}

} // namespace

bool net_dev_counters(const std::string& text, const std::string& ifname, uint64_t& rx, uint64_t& tx) {
    if (ifname.empty()) return false;
    for (const std::string& line : split_text(text, '\n')) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t b = line.find_first_not_of(' ');
        if (b == std::string::npos || line.compare(b, colon - b, ifname) != 0 || colon - b != ifname.size()) continue;
        const char* p = line.c_str() + colon + 1;
        uint64_t v[9] = {};
        for (int i = 0; i < 9; ++i) {
            char* end = nullptr;
            v[i] = strtoull(p, &end, 10);
            if (end == p) return false;
            p = end;
        }
        rx = v[0];
        tx = v[8];
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- table

const std::vector<g4_module_row>& g4_module_table() {
    static const std::vector<g4_module_row> rows = {
        {G4_ME909S, "ME909s", "12d1:15c1", "usb0"},     {G4_SIM7600, "SIM7600", "1e0e:9001", "wwan0"},
        {G4_A7600, "A7600", "1e0e:9011", "usb0"},       {G4_YSMU101, "YSMU101", "05c6:90db", "wwan0"},
        {G4_FM150AE, "FM150-AE", "2cb7:0104", "wwan0"},
    };
    return rows;
}

int get_4g_module_type() {
    int type = G4_NONE;
    std::string ifname = "usb0";
    for (const g4_module_row& row : g4_module_table()) {
        if (g4::lsusb_has(row.usb_id)) {
            type = row.type;
            ifname = row.ifname;
            break;
        }
    }
    g_sys.g4_type = type;
    g_sys.g4_ifname = ifname;
    if (type != G4_NONE) {
        get_4g_module_name();
        get_4g_module_imei();
    }
    return type;
}

bool g4_dev_exist() { return get_4g_module_type() != G4_NONE; }

void start_cdc() {
    g4_led(false);
    if (!g_sys.g4_dev_exist || !g_sys.g4_enable) return;
    reset_4g_module();
    set_4g_module_band();
    const std::string apn = g_sys.g4_apn;
    if (!apn.empty()) set_4g_module_apn(apn, g_sys.g4_username, g_sys.g4_password, g_sys.g4_auth_type);
    const std::string ifname = g_sys.g4_ifname;
    box_system("ifconfig " + ifname + " up");
    dhcp_config(ifname);
}

void g4_status_step() {
    if (g_sys.g4_dev_exist) {
        if (g_sys.g4_enable) read_4g_module_status();
        return;
    }
    if (g4_dev_exist()) {
        g_sys.g4_dev_exist = 1;
        start_cdc();
    }
}

namespace {

// The thread "g4" that runs the status steps. A module that does not answer
// holds an exchange for its whole wait (seconds with a bring-up), and the
// supervision pass that asks for the step must keep to its second: it feeds
// the watchdog and counts the captured frames. Requests made while a step
// runs become one step after it, so a slow module is simply asked less often.
struct status_thread {
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool stop = false;
    std::thread thread;

    void request() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
            if (!thread.joinable()) thread = std::thread([this] { run(); });
        }
        wake.notify_one();
    }
    void run() {
        thread_register("g4", false);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return pending || stop; });
            if (stop) break;
            pending = false;
            lock.unlock();
            g4_status_step();
            lock.lock();
        }
        lock.unlock();
        thread_unregister(false);
    }
    void halt() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        stop = false;
        pending = false;
    }
    ~status_thread() { halt(); }
};

status_thread& g_status_thread() {
    static status_thread t;
    return t;
}

} // namespace

void query_4g_status() { g_status_thread().request(); }

std::string get_4g_module_name() { return cached(g_name_cache, driver_name, "unknown"); }

std::string get_4g_module_imei() { return cached(g_imei_cache, driver_imei, "unkown"); }

std::string g4_imei() { return get_4g_module_imei(); }

void set_4g_module_apn(const std::string& apn, const std::string& user, const std::string& password,
                       uint32_t auth_type) {
    switch (g_sys.g4_type.load()) {
    case G4_SIM7600: set_apn_sim7600(apn); break;
    case G4_A7600: set_apn_a7600(apn, user, password, auth_type); break;
    case G4_YSMU101: set_apn_ysmu101(apn, user, password, auth_type); break;
    case G4_FM150AE: set_apn_fm150ae(apn, user, password, auth_type); break;
    default: break;
    }
}

void set_4g_module_band() {
    if (g_sys.g4_type.load() == G4_SIM7600) set_band_sim7600();
}

void reset_4g_module() {
    if (g_sys.g4_type.load() == G4_FM150AE) reset_4g_module_fm150ae();
}

int read_4g_module_status() {
    switch (g_sys.g4_type.load()) {
    case G4_ME909S: return read_status_me909s();
    case G4_SIM7600: return read_status_sim7600();
    case G4_A7600: return read_status_a7600();
    case G4_YSMU101: return read_status_ysmu();
    case G4_FM150AE: return read_status_fm150ae();
    default: return 0;
    }
}

int get_4g_module_rndis_dialmode() { return g_sys.g4_type.load() == G4_A7600 ? get_dialmode_a7600() : -1; }

std::string get_4g_gps() { return g_sys.g4_type.load() == G4_FM150AE ? get_gps_info_fm150ae() : "unknown"; }

void g4_status(std::string& mode, uint32_t& strength, uint32_t& status, uint32_t& online_seconds,
               uint32_t& cme_error) {
    g4_mode(mode);
    strength = uint32_t(g_g4_strength.load());
    status = uint32_t(g_g4_status.load());
    cme_error = uint32_t(g_g4_cme_error.load());
    const int32_t since = g_g4_connected_time.load();
    online_seconds = since != 0 ? uint32_t(run_timer() - uint64_t(since)) : 0;
}

bool g4_connected() { return g_g4_status.load() == 1; }

void g4_flux(const std::string& ifname, uint32_t& in_kib, uint32_t& out_kib) {
    uint64_t rx = 0, tx = 0;
    if (!net_dev_counters(file2string("/proc/net/dev", 256 * 1024), ifname, rx, tx)) return;
    // The counters are 32-bit, as the appliance has always shown them.
    in_kib = uint32_t(rx) >> 10;
    out_kib = uint32_t(tx) >> 10;
}

int set_tty(int fd, const std::string& settings) {
    struct termios t;
    if (device::serial().get_attributes(fd, t) != 0) return -1;
    size_t pos = 0;
    while (pos < settings.size()) {
        const size_t start = settings.find_first_not_of(" \t\n", pos);
        if (start == std::string::npos) break;
        size_t end = settings.find_first_of(" \t\n", start);
        if (end == std::string::npos) end = settings.size();
        std::string word = settings.substr(start, end - start);
        pos = end;
        const bool negative = word[0] == '-';
        if (negative) word.erase(0, 1);
        for (const tty_entry& e : tty_table) {
            if (word != e.name) continue;
            if (e.field == SPEED) {
                if (!negative) {
                    cfsetispeed(&t, speed_t(e.value));
                    cfsetospeed(&t, speed_t(e.value));
                }
            } else if (e.field == RAW) {
                if (!negative) {
                    t.c_iflag = t.c_oflag = t.c_lflag = 0;
                    t.c_cc[VMIN] = 1;
                    t.c_cc[VTIME] = 0;
                }
            } else {
                tcflag_t* f = field_of(t, e.field);
                *f &= ~e.mask;
                if (!negative) *f |= e.value;
            }
            break;
        }
    }
    return device::serial().set_attributes(fd, t) != 0 ? -1 : 0;
}

bool g4_mode(std::string& text) {
    std::lock_guard<std::mutex> lock(g_text_mutex);
    if (g_mode_set) text = g_mode_text;
    return g_mode_set;
}

void g4_set_mode(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_text_mutex);
    g_mode_text = text;
    g_mode_set = true;
}

void g4_manager_reset() {
    g_status_thread().halt();
    {
        std::lock_guard<std::mutex> lock(g_text_mutex);
        g_mode_set = false;
        g_mode_text.clear();
        g_name_cache.clear();
        g_imei_cache.clear();
    }
    g_g4_strength = 0;
    g_g4_status = 0;
    g_g4_cme_error = 0;
    g_g4_connected_time = 0;
    g_g4_service_provider = "unkown";
    me909s_reset_state();
    sim7600_reset_state();
    a7600_reset_state();
    fm150ae_reset_state();
    ysmu101_reset_state();
}

// ------------------------------------------------------ driver helpers

namespace g4 {

std::mutex& module_lock() { return g_module_mutex; }

bool lsusb_has(const char* usb_id) {
    // "lsusb" prints a line or two per device; more is no device list.
    std::string out;
    system_result("lsusb", out, 64 * 1024);
    return out.find(usb_id) != std::string::npos;
}

int open_port(const char* component, const std::string& device, int flags) {
    const int fd = device::serial().open_port(device, flags | O_NOCTTY);
    if (fd < 0) {
        log_error_c(component, "open %s failed", device.c_str());
        return -1;
    }
    if (set_tty(fd, "115200 raw") != 0) log_warn_c(component, "%s: serial settings not applied", device.c_str());
    // What the module said after an earlier exchange ended (the rest of an
    // IMEI answer, a late answer) is not an answer to the next command.
    char stale[256];
    for (int i = 0; i < 64; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN) || read(fd, stale, sizeof stale) <= 0) break;
    }
    return fd;
}

bool write_text(int fd, const std::string& text) {
    size_t done = 0;
    int idle = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && ++idle < 100) {
            usleep(10000);
            continue;
        }
        return false;
    }
    return true;
}

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for bytes until `deadline`; reads what is there into buf. The bytes
// read, 0 at the deadline or end of the port, -1 on failure.
ssize_t read_some(int fd, char* buf, size_t len, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        ssize_t n = read(fd, buf, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

bool has_marker(const std::string& text, const std::vector<std::string>& markers) {
    for (const std::string& m : markers)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

} // namespace

void read_answer(int fd, std::string& out, const std::vector<std::string>& markers, int wait_ms) {
    const int64_t deadline = now_ms() + wait_ms;
    char buf[256];
    while (out.size() < answer_cap && !has_marker(out, markers)) {
        ssize_t n = read_some(fd, buf, std::min(sizeof buf, answer_cap - out.size()), deadline);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
}

std::string read_imei(int fd, int wait_ms) {
    const int64_t deadline = now_ms() + wait_ms;
    std::string digits;
    size_t taken = 0;
    char c;
    while (taken < answer_cap) {
        ssize_t n = read_some(fd, &c, 1, deadline);
        if (n <= 0) break;
        ++taken;
        if (isdigit((unsigned char)c)) {
            if (digits.size() < 64) digits += c;
        } else if (digits.size() >= 8) {
            break;
        } else {
            digits.clear();
        }
    }
    return digits;
}

bool exchange(const char* component, const std::string& device, const std::string& command,
              const std::vector<std::string>& markers, int wait_ms, std::string& answer) {
    answer.clear();
    std::lock_guard<std::mutex> lock(module_lock());
    const int fd = open_port(component, device, O_RDWR);
    if (fd < 0) return false;
    if (write_text(fd, command)) read_answer(fd, answer, markers, wait_ms);
    close(fd);
    return true;
}

int poll(const char* component, const std::string& device, const char* query, unsigned& rotation,
         void (*parse)(std::string&)) {
    std::string answer;
    if (!exchange(component, device, query, {"OK"}, poll_wait_ms, answer)) return -1;
    ++rotation;
    parse(answer);
    return 0;
}

std::string ask_line(const char* component, const std::string& device, const std::string& command,
                     const std::vector<std::string>& markers, const char* marker, bool include_marker) {
    std::string answer;
    if (!exchange(component, device, command, markers, exchange_wait_ms, answer)) return "";
    return line_from(answer, marker, include_marker);
}

int dial(const char* component, const std::string& device, dial_composer compose,
         const std::vector<std::string>& markers, dial_memory& memory) {
    const int64_t now = now_s();
    if (memory.dialled && now - memory.last < 20) return 0;
    const std::string password = g_sys.g4_password;
    std::string command;
    if (!compose(g_sys.g4_apn, g_sys.g4_username, password, g_sys.g4_auth_type, command)) return 0;
    log_debug_c(component, "%s", printable(without_secret(command, password), 256).c_str());
    std::string answer; // may echo the password: never logged
    if (!exchange(component, device, command, markers, exchange_wait_ms, answer)) return -1;
    memory.dialled = true;
    memory.last = now;
    return 0;
}

std::string ask_imei(const char* component, const std::string& device, const std::string& command) {
    std::lock_guard<std::mutex> lock(module_lock());
    const int fd = open_port(component, device, O_RDWR);
    if (fd < 0) return "";
    std::string imei;
    if (write_text(fd, command)) imei = read_imei(fd, exchange_wait_ms);
    close(fd);
    return imei;
}

bool write_port(const char* component, const std::string& device, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(module_lock());
    const int fd = open_port(component, device, O_RDWR);
    if (fd < 0) return false;
    const bool ok = write_text(fd, bytes);
    close(fd);
    return ok;
}

void set_apn(const char* component, const std::string& apn, const std::string& user, const std::string& password,
             uint32_t auth_type, auth_command auth) {
    std::lock_guard<std::mutex> lock(module_lock());
    const int fd = open_port(component, "/dev/ttyUSB1", O_RDWR);
    if (fd < 0) return;
    std::string answer;
    if (at_text_ok(apn)) {
        const std::string command = "AT+CGDCONT=1,\"IP\",\"" + apn + "\"\r\n";
        log_debug_c(component, "%s", printable(command, 256).c_str());
        if (write_text(fd, command)) read_answer(fd, answer, {"\n"}, exchange_wait_ms);
        usleep(200 * 1000);
    } else {
        log_error_c(component, "%s holds a double quote or a control character: APN not set", "g4_apn");
    }
    if (!user.empty()) {
        const char* bad = !at_text_ok(user) ? "g4_username" : !at_text_ok(password) ? "g4_password" : nullptr;
        if (bad) {
            log_error_c(component, "%s holds a double quote or a control character: authentication not set", bad);
        } else {
            const std::string command = auth(user, password, auth_type);
            log_debug_c(component, "%s", printable(without_secret(command, password), 256).c_str());
            answer.clear();
            if (write_text(fd, command)) read_answer(fd, answer, {"\n"}, exchange_wait_ms);
        }
    }
    close(fd);
}

std::string line_from(const std::string& answer, const std::string& marker, bool include_marker) {
    size_t at = answer.find(marker);
    if (at == std::string::npos) return "";
    if (!include_marker) at += marker.size();
    const size_t end = answer.find("\r\n", at);
    return answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::string> pieces(const std::string& answer, size_t prefix_at) {
    std::vector<std::string> out;
    if (prefix_at >= answer.size()) return out;
    size_t end = answer.find_first_of("\r\n", prefix_at);
    if (end == std::string::npos) end = answer.size();
    size_t pos = prefix_at;
    while (pos <= end) {
        size_t comma = answer.find(',', pos);
        if (comma == std::string::npos || comma > end) comma = end;
        if (comma > pos) out.push_back(answer.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

// Far beyond any value a module sends; sums with small offsets stay exact.
const long number_limit = 1000000000000L;

long leading_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long v = 0;
    for (; i < text.size() && isdigit((unsigned char)text[i]); ++i) {
        if (v > number_limit / 10) {
            v = number_limit;
            break;
        }
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

size_t first_prefix(const std::string& answer, const std::vector<std::string>& prefixes, std::string& found) {
    found.clear();
    for (const std::string& p : prefixes) {
        const size_t at = answer.find(p);
        if (at != std::string::npos) {
            found = p;
            return at;
        }
    }
    return std::string::npos;
}

long number_after_colon(const std::vector<std::string>& p) {
    if (p.empty()) return 0;
    const size_t colon = p[0].find(':');
    return colon == std::string::npos ? 0 : leading_number(p[0].substr(colon + 1));
}

bool second_number(const std::vector<std::string>& p, long& value) {
    if (p.size() < 2) return false;
    value = leading_number(p[1]);
    return true;
}

std::string cops_operator(const std::vector<std::string>& p) {
    if (p.size() < 3) return "Unknown";
    std::string op = p[2];
    if (!op.empty() && op.front() == '"') op.erase(0, 1);
    if (!op.empty() && op.back() == '"') op.pop_back();
    return op;
}

std::string cops_mode(const std::vector<std::string>& p) {
    const long act = p.size() >= 4 ? leading_number(p[3]) : -1;
    return act == 11 ? "NR5G-SA" : act == 7 ? "LTE" : "Unknown";
}

int32_t clamp32(long v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

void take_csq(const std::vector<std::string>& p) { g_g4_strength = clamp32(number_after_colon(p) + 37); }

void take_cme_error(const std::vector<std::string>& p) { g_g4_cme_error = clamp32(number_after_colon(p)); }

bool at_text_ok(const std::string& text) {
    for (unsigned char c : text)
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string without_secret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

void registered() {
    g4_led(true);
    if (g_g4_connected_time.load() == 0) g_g4_connected_time = int32_t(run_timer());
}

void dhcp_restart() {
    const std::string ifname = g_sys.g4_ifname;
    kill_dhcp_thread(ifname);
    dhcp_config(ifname);
    g_g4_connected_time = 0;
    g4_led(false);
}

void not_registered(int32_t status) {
    dhcp_restart();
    g_g4_cme_error = status;
}

bool take_registration(const std::vector<std::string>& p) {
    long value = 0;
    if (!second_number(p, value)) return false;
    g_g4_status = clamp32(value);
    if (value == 1)
        registered();
    else
        not_registered(clamp32(value));
    return true;
}

namespace {
int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t (*g_clock)() = steady_seconds;
} // namespace

int64_t now_s() { return g_clock(); }

void set_clock(int64_t (*clock)()) { g_clock = clock ? clock : steady_seconds; }

void remove_lease_files(const std::string& ifname) {
    if (ifname.empty() || ifname.find('/') != std::string::npos) return;
#ifdef BOX_SIMULATED_BOARD
    if (box_root().empty()) return; // the host's /tmp is not the board's
#endif
    for (const char* suffix : {"_dhcp_ip", "_dhcp_mask", "_dhcp_route", "_dhcp_dns"})
        unlink((tmp_dir() + ifname + suffix).c_str());
}

bool node_exists(const std::string& device) {
    struct stat st;
    return stat(box_path(device).c_str(), &st) == 0;
}

} // namespace g4
