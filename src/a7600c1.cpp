/*
 * Drives a cellular modem through AT commands and keeps the global 4G status up to date. A call of
 * read_status_a7600 either corrects the dial mode or sends one of four queries, picked by
 * g_rotation, whose answer push_cdc_response_a7600 turns into status values. Correcting the dial
 * mode starts a background thread that waits for the interface and the second port and then starts
 * DHCP. The polling memories have no lock and belong to the polling thread; the re-check delay is
 * atomic because the background thread reads it.
 */
#include "a7600c1.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "front_panel.h"
#include "g4_manager.h"
#include "log.h"
#include "net_config.h"
#include "redact.h"
#include "route_manager.h"
#include "shell.h"
#include "sim7600.h"

namespace {

const char* const component = "a7600c1";
const char* const port = "/dev/ttyUSB1";

unsigned g_rotation = 0;
bool g_have_reference = false;
int64_t g_reference = 0;
std::atomic<int> g_recheck_delay_ms{15000};

// The re-check thread: started once per process; stoppable so that the
// process never ends with it running.
struct recheck {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool started = false;
    std::thread thread;

    // False when told to stop meanwhile.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the value of stop, so a halt ends the pause early and gives false,
        // while a full pause gives true.
        return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop; });
    }
    void halt() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        // Joined with the mutex released, because the thread needs it to wake from pause and see
        // stop. The flags are reset only afterwards, so that a new thread can be started.
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        stop = false;
        started = false;
    }
    ~recheck() { halt(); }
};

recheck& g_recheck() {
    static recheck r;
    return r;
}

std::string cgauth(const std::string& user, const std::string& password, uint32_t auth_type) {
    // The password goes before the user name, the reverse of the parameter order.
    return "AT+CGAUTH=1,\"IP\",\"" + std::to_string(auth_type) + "\",\"" + password + "\",\"" + user + "\"\r\n";
}

void switch_dial_mode() {
    log_info_c(component, "change a7600 dialmode to 0");
    g4::write_port(component, "/dev/ttyUSB2", "AT+DIALMODE=0\r\n");
    g4::write_port(component, "/dev/ttyUSB2", "AT$MYCONFIG=\"usbnetmode\",1\r\n");
    const std::string ifname = g_sys.g4_ifname;
    kill_dhcp_thread(ifname);
    g4::remove_lease_files(ifname);
    adaptor_update();
    recheck& r = g_recheck();
    std::lock_guard<std::mutex> lock(r.mutex);
    // started stays set after the thread has finished; only halt clears it, after joining. This
    // also keeps the assignment below from hitting a still joinable std::thread, which would end
    // the process.
    if (r.started) return;
    r.started = true;
    r.thread = std::thread(thread_check_usb);
}

} // namespace

bool get_module_is_a7600() { return g4::lsusb_has("1e0e:9011"); }

std::string get_module_interface_a7600() { return "usb0"; }

std::string get_module_name_a7600() {
    return g4::ask_line(component, port, "AT+CGMM\r\n", {"OK", "ERROR"}, "A7600", true);
}

std::string get_imei_a7600() { return g4::ask_imei(component, port, "AT+SIMEI?\r\n"); }

void set_apn_a7600(const std::string& apn, const std::string& user, const std::string& password,
                   unsigned auth_type) {
    g4::set_apn(component, apn, user, password, auth_type, cgauth);
}

int get_dialmode_a7600() {
    std::string answer;
    // A failed exchange and an answer without the value both give -1, which read_status_a7600
    // treats like a correct mode, so polling goes on.
    if (!g4::exchange(component, port, "AT+DIALMODE?\r\n", {"OK", "ERROR"}, g4::exchange_wait_ms, answer)) return -1;
    if (answer.find("+DIALMODE:") == std::string::npos) return -1;
    const std::string value = g4::line_from(answer, "+DIALMODE:", false);
    return int(g4::clamp32(g4::leading_number(value)));
}

int read_status_a7600() {
    if (get_dialmode_a7600() == 1) {
        switch_dial_mode();
        // No status query is sent in this round, as the module has just been told to change its
        // mode.
        return 0;
    }
    static const char* const queries[] = {"AT+CGREG?\r\n", "AT+CSQ\r\n", "AT+COPS?\r\n", "AT+CNSMOD?\r\n"};
    return g4::poll(component, port, queries[g_rotation % 4], g_rotation, push_cdc_response_a7600);
}

void push_cdc_response_a7600(std::string& answer) {
    static const std::vector<std::string> prefixes = {"+CSQ:", "+COPS:", "+CME ERROR:", "+CNSMOD:", "+CGREG:"};
    std::string prefix;
    const size_t at = g4::first_prefix(answer, prefixes, prefix);
    // An answer without a known prefix leaves the status as it was.
    if (at == std::string::npos) return;
    const std::vector<std::string> p = g4::pieces(answer, at);
    long value = 0;
    if (prefix == "+CSQ:") {
        g4::take_csq(p);
    } else if (prefix == "+COPS:") {
        // Three numeric codes are replaced by names; other operators are shown as the module
        // reports them.
        std::string op = g4::cops_operator(p);
        if (op == "46001")
            op = "CHN-UNICOM";
        else if (op == "46000")
            op = "CHINA MOBILE";
        else if (op == "46011")
            op = "CHN-CT";
        g_g4_service_provider = op;
    } else if (prefix == "+CME ERROR:") {
        g4::take_cme_error(p);
    } else if (prefix == "+CNSMOD:") {
        if (!g4::second_number(p, value)) return;
        // The older technologies are named as on the SIM7600; from 8 on the
        // A7600 reports LTE.
        g4_set_mode(value >= 0 && value <= 7 ? sim7600_mode_text(value) : "LTE");
    } else {
        if (!g4::second_number(p, value)) return;
        g_g4_status = g4::clamp32(value);
        if (value == 1) {
            g4::registered();
            return;
        }
        const int64_t now = g4::now_s();
        if (!g_have_reference) {
            g_have_reference = true;
            g_reference = now;
        }
        // Limits the reports to one in 20 seconds. If the first unregistered answer comes at 100
        // s, that becomes the reference; an answer at 119 s reports nothing, and one at 120 s
        // reports and moves the reference to 120.
        if (now - g_reference >= 20) {
            g4::not_registered(g4::clamp32(value));
            g_reference = now;
        }
    }
}

void thread_check_usb() {
    recheck& r = g_recheck();
    for (;;) {
        if (!r.pause(1000)) return;
        // Read again in each round, so a changed interface name is picked up.
        const std::string ifname = g_sys.g4_ifname;
        std::string out;
        system_result("ifconfig -a", out, 256 * 1024);
        // Both must be present in the same round; otherwise the search goes on after another
        // second.
        if (out.find(ifname) == std::string::npos || !g4::node_exists("/dev/ttyUSB2")) continue;
        // A halt during this wait ends the thread before it touches the interface.
        if (!r.pause(g_recheck_delay_ms.load())) return;
        const std::string command = "ifconfig " + ifname + " up";
        box_system(command);
        log_info_c(component, "%s", command.c_str());
        dhcp_config(ifname);
        g_g4_connected_time = 0;
        g4_led(false);
        g_g4_cme_error = g_g4_status.load();
        return;
    }
}

void a7600_set_recheck_delay(int ms) { g_recheck_delay_ms = ms; }

void a7600_reset_state() {
    // Joins the thread first, so it can no longer act on the interface or read the delay while the
    // values below are reset.
    g_recheck().halt();
    g_rotation = 0;
    g_have_reference = false;
    g_reference = 0;
    g_recheck_delay_ms = 15000;
}
