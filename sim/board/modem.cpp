/*
 * Plays a cellular module on ptys: a service thread reads command lines from the ports, answers
 * them from modem.conf, and sends late answers and GPS sentences when they fall due.
 * sim_modem_start picks the model, makes the ports, installs the shell answers and then starts the
 * thread; sim_modem_stop joins the thread before it closes what the thread uses. Thread and shell
 * answers share one `modem` object under its mutex, so a command on a port can change what a later
 * shell answer does. Dial commands and dial tools both end in write_lease, which leaves the
 * interface's lease files for box.
 */
#include "board/modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "current_dir.h"
#include "device_seams.h"
#include "shell.h"

namespace {

struct model_info {
    const char* name;
    const char* usb_line;
    const char* ifname;
    const char* default_name; // what the module answers to AT+CGMM / ATI
    // gps_port has to be one of these, since send_nmea looks for it among the ports that were
    // made.
    std::vector<const char*> ports;
    const char* gps_port;  // nullptr: no GPS
    const char* dial_tool; // nullptr: dials by AT command or by itself
};

// The order matters: declared_model takes models[1] when the g4_module file is empty.
const model_info models[] = {
    {"ME909s", "Bus 001 Device 004: ID 12d1:15c1 LTE module", "usb0", "ME909s-821", {"/dev/ttyUSB0", "/dev/ttyUSB2"},
     nullptr, nullptr},
    {"SIM7600", "Bus 001 Device 004: ID 1e0e:9001 LTE module", "wwan0", "SIMCOM_SIM7600G-H", {"/dev/ttyUSB2"}, nullptr,
     nullptr},
    {"A7600", "Bus 001 Device 004: ID 1e0e:9011 LTE module", "usb0", "A7600C1", {"/dev/ttyUSB1", "/dev/ttyUSB2"},
     nullptr, nullptr},
    {"YSMU101", "Bus 001 Device 004: ID 05c6:90db LTE module", "wwan0", "YSMU101",
     {"/dev/ttyUSB1"}, nullptr, "simcom-cm"},
    {"FM150-AE", "Bus 001 Device 004: ID 2cb7:0104 5G module", "wwan0", "FM150-AE-00",
     {"/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"}, "/dev/ttyUSB3", "fibocom-dial"},
};

// A module's answers are short; a line longer than this is dropped.
const size_t line_cap = 4096;

// One port made by sim_modem_start. The entry owns `master`: sim_modem_stop closes it and removes
// the device node.
struct port_state {
    std::string device;
    int master = -1;
    std::string pending; // bytes of an unfinished command line
};

// An answer held back by a delay_ms setting. It only borrows the port's master, so sim_modem_stop
// clears these entries together with the ports.
struct delayed {
    int master;
    std::chrono::steady_clock::time_point due;
    std::string bytes;
};

// The mutex guards the state that the service thread and the shell answers both use. `running` is
// atomic because the loop tests it without the lock, and the wake pipe lets sim_modem_stop cut a
// poll short.
struct modem {
    std::mutex mutex;
    const model_info* model = nullptr;
    std::vector<port_state> ports;
    std::vector<delayed> later;
    std::thread thread;
    std::atomic<bool> running{false};
    int wake[2] = {-1, -1};
    // Module state that commands and the shell answers change.
    int dialmode = -1; // -1: as modem.conf says
    bool gps_on = false;
    bool dial_tool = false;
    bool dhcp_client = false;
    // A default time point is the clock's epoch, long past, so the first sentences need no wait.
    std::chrono::steady_clock::time_point next_nmea;
};

modem& the_modem() {
    static modem m;
    return m;
}

std::string board_path(const std::string& name) { return box_path("/sim/board/" + name); }

// Splits at the first '=', so a value may hold more of them. Nothing is trimmed but a closing
// carriage return, and a key given twice keeps its last value.
std::map<std::string, std::string> read_conf() {
    std::map<std::string, std::string> conf;
    for (std::string line : split_text(file2string(board_path("modem.conf"), 64 * 1024), '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        // The test for '=' comes first: it also skips empty lines, so line[0] is a real character.
        if (eq == std::string::npos || line[0] == '#') continue;
        conf[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return conf;
}

std::string conf_value(const std::map<std::string, std::string>& conf, const std::string& key,
                       const std::string& fallback) {
    auto it = conf.find(key);
    // A key that is present but empty gives the empty text, not the fallback; "operator=" relies
    // on this to report no operator.
    return it == conf.end() ? fallback : it->second;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(toupper((unsigned char)c)); });
    return s;
}

// The pty's slave side is open: something would read what we write.
bool far_end_open(int master) {
    pollfd p{master, POLLOUT, 0};
    // The zero timeout makes this a look, not a wait.
    return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

void send(int master, const std::string& bytes) {
    if (!far_end_open(master)) return; // a closed USB port drops what the module says
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped; an error
    // gives up the rest.
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

void append_log(const std::string& line) {
    const std::string path = board_path("modem.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

// The rename puts the whole text in place at once, so a reader never meets a half-written file
// under the final name.
void put_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    string2file(tmp, text);
    rename(tmp.c_str(), path.c_str());
}

// What the DHCP client's script writes: mask, route, servers, the address last.
void write_lease(const model_info& model, const std::map<std::string, std::string>& conf) {
    if (conf_value(conf, "lease", "1") == "0") return;
    const std::string base = tmp_dir() + model.ifname;
    put_file(base + "_dhcp_mask", conf_value(conf, "lease_mask", "255.255.255.252") + "\n");
    put_file(base + "_dhcp_route", conf_value(conf, "lease_route", "10.64.64.1") + "\n");
    put_file(base + "_dhcp_dns", conf_value(conf, "lease_dns", "10.64.64.1") + "\n");
    put_file(base + "_dhcp_ip", conf_value(conf, "lease_ip", "10.64.64.2") + "\n");
}

// A mode set by AT+DIALMODE= wins over modem.conf until the next sim_modem_start puts -1 back.
int current_dialmode(modem& m, const std::map<std::string, std::string>& conf) {
    return m.dialmode >= 0 ? m.dialmode : atoi(conf_value(conf, "dialmode", "0").c_str());
}

// The answer body (without "OK") to one command line; `ok` false for ERROR.
std::string answer_to(modem& m, const std::string& line, const std::map<std::string, std::string>& conf) {
    const std::string cmd = upper(line);
    auto is = [&](const char* name) { return cmd == name; };
    auto starts = [&](const char* name) { return cmd.compare(0, strlen(name), name) == 0; };
    const std::string reg = conf_value(conf, "reg", "1");
    if (is("AT+CGMM")) return conf_value(conf, "model", m.model->default_name);
    if (is("ATI"))
        return "Manufacturer: module maker\r\nModel: " + conf_value(conf, "model", m.model->default_name) +
               "\r\nRevision: 1.0";
    if (is("AT+GSN")) return conf_value(conf, "imei", "861234567890123");
    if (is("AT+SIMEI?")) return "+SIMEI: " + conf_value(conf, "imei", "861234567890123");
    if (is("AT+CSQ")) return "+CSQ: " + conf_value(conf, "csq", "20,99");
    if (is("AT+CREG?")) return "+CREG: 0," + reg;
    if (is("AT+CGREG?")) return "+CGREG: 0," + reg;
    if (is("AT+CEREG?")) return "+CEREG: 0," + reg;
    if (is("AT+COPS?")) {
        const std::string op = conf_value(conf, "operator", "46000");
        // With the defaults this gives +COPS: 0,2,"46000",7.
        return op.empty() ? "+COPS: 0" : "+COPS: 0,2,\"" + op + "\"," + conf_value(conf, "act", "7");
    }
    if (is("AT+CNSMOD?")) return "+CNSMOD: 0," + conf_value(conf, "cnsmod", "8");
    if (is("AT^HCSQ?")) return "^HCSQ: " + conf_value(conf, "hcsq", "\"LTE\",48,40,140,21");
    if (is("AT^NDISSTATQRY?")) return "^NDISSTATQRY: " + conf_value(conf, "ndisstat", "1") + ",,,\"IPV4\"";
    if (is("AT+YNWINFO")) return "+ynwinfo: LTE,rsrp:" + conf_value(conf, "rsrp", "-95") + ",rsrq:-10";
    if (is("AT+CNBP?"))
        return "+CNBP: " +
               conf_value(conf, "cnbp", "0x0002000000400183,0x000007FF3FDF3FFF,0x0000000000000000,0x0000");
    if (is("AT+DIALMODE?")) return "+DIALMODE: " + std::to_string(current_dialmode(m, conf));
    // "AT+DIALMODE=" is 12 characters long, so the number starts at offset 12. The command falls
    // through to the empty body and is answered with a plain OK.
    if (starts("AT+DIALMODE=")) m.dialmode = atoi(cmd.c_str() + 12);
    // The arguments are not looked at: any command with one of these beginnings writes the lease.
    if (starts("AT$QCRMCALL=") || starts("AT^NDISDUP=")) write_lease(*m.model, conf);
    // On a model without a GPS port this leaves GPS off, and the command still gets OK.
    if (is("AT+GTGPSPOWER=1")) m.gps_on = m.model->gps_port != nullptr;
    // Commands not known above end here too, so they get OK rather than ERROR.
    return "";
}

void handle_line(modem& m, port_state& port, const std::string& line) {
    append_log(port.device + " " + line + "\n");
    const auto conf = read_conf();
    std::string cmd = upper(line);
    // Cuts the command down to its name for the per-command settings: "at+csq?" and "AT+CSQ=1"
    // both look up "AT+CSQ.answer" and its like.
    cmd = cmd.substr(0, cmd.find_first_of("?="));
    // Echo as modules do, then the answer.
    send(port.master, line + "\r\n");
    // Returns before answer_to, so a silenced command changes no module state and writes no lease.
    if (conf_value(conf, cmd + ".silent", "0") == "1") return;
    // Runs even when a forced answer replaces the body, so the command's effects, such as a new
    // dial mode, still take place.
    std::string body = answer_to(m, line, conf);
    // A body "+CSQ: 20,99" goes out as \r\n+CSQ: 20,99\r\n\r\nOK\r\n, an empty one as \r\nOK\r\n.
    // A forced answer gets no OK after it.
    std::string reply;
    const std::string forced = conf_value(conf, cmd + ".answer", "");
    if (!forced.empty())
        reply = "\r\n" + forced + "\r\n";
    else
        reply = (body.empty() ? "" : "\r\n" + body + "\r\n") + "\r\nOK\r\n";
    const int delay = atoi(conf_value(conf, cmd + ".delay_ms", "0").c_str());
    // Queued instead of slept on, so the thread keeps serving; a later command without a delay can
    // be answered before this one.
    if (delay > 0)
        m.later.push_back({port.master, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), reply});
    else
        send(port.master, reply);
}

void send_nmea(modem& m) {
    const auto conf = read_conf();
    for (port_state& p : m.ports) {
        // gps_port is not null here: gps_on is set only for a model that has one.
        if (p.device != m.model->gps_port) continue;
        send(p.master, conf_value(conf, "rmc", "$GPRMC,083559.00,A,2232.1234,N,11356.5678,E,0.0,0.0,171226,,,A,V") +
                           "\r\n" +
                           conf_value(conf, "gga", "$GPGGA,083559.00,2232.1234,N,11356.5678,E,1,08,1.0,12.3,M,0.0,M,,") +
                           "\r\n");
    }
}

void serve(modem& m) {
    char buf[512];
    while (m.running.load()) {
        std::vector<pollfd> fds;
        {
            // The lock covers only the building of the list. It is released for the poll, so shell
            // answers need not wait out the timeout.
            std::lock_guard<std::mutex> lock(m.mutex);
            fds.push_back({m.wake[0], POLLIN, 0});
            for (port_state& p : m.ports) fds.push_back({p.master, POLLIN, 0});
        }
        // The 50 ms limit is what gets delayed answers and GPS sentences sent when no input
        // arrives; they can be late by about that much.
        poll(fds.data(), fds.size(), 50);
        std::lock_guard<std::mutex> lock(m.mutex);
        if (fds[0].revents & POLLIN) {
            ssize_t ignored = read(m.wake[0], buf, sizeof buf);
            (void)ignored;
        }
        bool idle = true;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // fds[0] is the wake pipe, hence i - 1. The match holds because the port list does not
            // change while this thread runs.
            port_state& port = m.ports[i - 1];
            const ssize_t n = read(port.master, buf, sizeof buf);
            if (n <= 0) continue;
            idle = false;
            for (ssize_t k = 0; k < n; ++k) {
                const char c = buf[k];
                if (c == '\r' || c == '\n') {
                    // Either character ends a line and an empty line is ignored, so "AT\r\n"
                    // counts as one command. Unfinished text stays in `pending` for the next read.
                    if (!port.pending.empty()) handle_line(m, port, port.pending);
                    port.pending.clear();
                } else if (port.pending.size() < line_cap) {
                    // Past line_cap further bytes are skipped until the line ends, which keeps
                    // `pending` from growing without limit.
                    port.pending += c;
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m.later.begin(); it != m.later.end();) {
            if (it->due <= now) {
                send(it->master, it->bytes);
                it = m.later.erase(it);
            } else {
                ++it;
            }
        }
        if (m.gps_on && now >= m.next_nmea) {
            send_nmea(m);
            // Counted from now, not from the last due time, so seconds missed are not made up in a
            // burst.
            m.next_nmea = now + std::chrono::seconds(1);
        }
        // With no reader on any port the ptys report a hang-up at once: rest.
        if (idle) {
            bool hangup = false;
            for (size_t i = 1; i < fds.size(); ++i) hangup |= (fds[i].revents & POLLHUP) != 0;
            if (hangup) usleep(20 * 1000);
        }
    }
}

// ------------------------------------------------------ shell answers

shell_reply tool_started(const std::string&) {
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Both dial tools share this answer. The lease is written at once, before the command returns
    // to its caller.
    if (m.model) {
        m.dial_tool = true;
        write_lease(*m.model, read_conf());
    }
    return {};
}

shell_reply tool_killed(const std::string&) {
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.dial_tool = false;
    return {};
}

shell_reply tool_ps(const std::string& cmd) {
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    shell_reply r;
    // The flag does not say which tool was started, so the line appears only when the grep names
    // the running model's own tool.
    if (m.dial_tool && m.model && m.model->dial_tool && cmd.find(m.model->dial_tool) != std::string::npos)
        r.output = " 812 root      2060 S    " + runtime_dir() + m.model->dial_tool + "\n";
    return r;
}

shell_reply dhcp_ps(const std::string&) {
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    shell_reply r;
    if (m.dhcp_client && m.model) r.output = " 813 root      1200 S    udhcpc -i " + std::string(m.model->ifname) + "\n";
    return r;
}

// The DHCP client on the module's interface: the A7600 in dial mode 0 gets
// its lease that way.
shell_reply dhcp_started(const std::string& cmd) {
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.model) return {};
    // The closing space makes the interface name match in full. A client started for another
    // interface, such as eth0, gets an empty reply and changes nothing here.
    const std::string own = std::string("udhcpc -i ") + m.model->ifname + " ";
    if (cmd.compare(0, own.size(), own) != 0) return {};
    m.dhcp_client = true;
    const auto conf = read_conf();
    if (std::string(m.model->name) == "A7600" && current_dialmode(m, conf) == 0) write_lease(*m.model, conf);
    return {};
}

shell_reply ifconfig_all(const std::string&) {
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    shell_reply r;
    r.output = "eth0      Link encap:Ethernet  HWaddr 00:08:08:0A:1B:66\n\n"
               "lo        Link encap:Local Loopback\n\n";
    if (m.model) r.output += std::string(m.model->ifname) + "      Link encap:Ethernet  HWaddr 02:50:F4:00:00:01\n\n";
    return r;
}

// Installs the answers, or takes the same set away with nullptr. Both uses go through this one
// list, so a command added here is also removed on stop.
void install_answers(bool on) {
    const std::string dir = runtime_dir();
    shell_board_answer(dir + "fibocom-dial", on ? tool_started : nullptr);
    shell_board_answer(dir + "simcom-cm", on ? tool_started : nullptr);
    shell_board_answer("killall fibocom-dial", on ? tool_killed : nullptr);
    shell_board_answer("killall simcom-cm", on ? tool_killed : nullptr);
    shell_board_answer("ps | grep 'fibocom-dial'", on ? tool_ps : nullptr);
    shell_board_answer("ps | grep 'simcom-cm'", on ? tool_ps : nullptr);
    shell_board_answer("ps | grep 'udhcpc -i wwan0'", on ? dhcp_ps : nullptr);
    shell_board_answer("udhcpc -i ", on ? dhcp_started : nullptr);
    shell_board_answer("ifconfig -a", on ? ifconfig_all : nullptr);
}

const model_info* declared_model() {
    const std::string path = board_path("g4_module");
    // Without a box root there is never a module, so no port nodes are made outside a sandbox.
    if (box_root().empty() || access(path.c_str(), F_OK) != 0) return nullptr;
    std::string text = upper(file2string(path, 256));
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return isspace((unsigned char)c); }), text.end());
    if (text.empty()) return &models[1];
    for (const model_info& info : models)
        if (text == upper(info.name)) return &info;
    // A name that matches no model counts as no module, and sim_modem_start then returns 0.
    return nullptr;
}

struct stopper {
    ~stopper() { sim_modem_stop(); }
};

} // namespace

int sim_modem_start() {
    // Has to come before the lock below: it takes the same mutex, which is not recursive. It also
    // makes a second start begin afresh.
    sim_modem_stop();
    const model_info* model = declared_model();
    if (!model) return 0;
    // Built after the modem object, which sim_modem_stop has already created, so it is destroyed
    // first at exit and the thread is joined before its std::thread goes.
    static stopper at_exit;
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.model = model;
    m.dialmode = -1;
    m.gps_on = m.dial_tool = m.dhcp_client = false;
    for (const char* device : model->ports) {
        struct stat st;
        // lstat also finds a link whose target is gone. A skipped port never enters m.ports, so
        // sim_modem_stop will not remove it.
        if (lstat(box_path(device).c_str(), &st) == 0) continue; // a test's own port
        const int master = device::sim::serial().create_port(device);
        if (master < 0) return -1;
        // Raw both ways from the start, whatever box applies later.
        struct termios t;
        if (tcgetattr(master, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(master, TCSANOW, &t);
        }
        m.ports.push_back({device, master, ""});
    }
    if (pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    install_answers(true);
    // Set before the thread starts, or serve could find it false and return at once.
    m.running = true;
    m.thread = std::thread([&m] { serve(m); });
    return 0;
}

void sim_modem_stop() {
    modem& m = the_modem();
    // The exchange lets only one caller stop the thread. The join happens without the mutex,
    // because serve needs it to finish its current turn.
    if (m.running.exchange(false)) {
        ssize_t ignored = write(m.wake[1], "x", 1);
        (void)ignored;
        if (m.thread.joinable()) m.thread.join();
        install_answers(false);
    }
    // Outside the test above, so ports left by a start that failed halfway are cleaned up as well.
    std::lock_guard<std::mutex> lock(m.mutex);
    for (port_state& p : m.ports) {
        close(p.master);
        unlink(box_path(p.device).c_str());
    }
    m.ports.clear();
    m.later.clear();
    for (int& fd : m.wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    m.model = nullptr;
}

std::string sim_modem_lsusb_line() {
    modem& m = the_modem();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.model ? std::string(m.model->usb_line) + "\n" : "";
}
