#pragma once
// FM150-AE driver: AT commands on "/dev/ttyUSB1" (status poll on
// "/dev/ttyUSB2"), interface "wwan0", the maker's dial tool "fibocom-dial"
// and the DHCP client kept running while the interface has no lease, the
// SIM slot applied after every change, and the GPS reader on "/dev/ttyUSB3"
// started at the first registered answer.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

bool get_module_is_fm150ae();
std::string get_module_interface_fm150ae();
// After "Model: " to the line end; empty when missing.
std::string get_module_name_fm150ae();
std::string get_imei_fm150ae();
void set_apn_fm150ae(const std::string& apn, const std::string& user, const std::string& password,
                     unsigned auth_type);
int read_status_fm150ae();
void push_cdc_response_fm150ae(std::string& answer);
// Switches the module off ("at+cpwroff") at bring-up; nothing is read.
void reset_4g_module_fm150ae();
// Reads an answer into `out` until it holds "OK", at most 3 s in total.
void read_tty_timeout(int fd, std::string& out);
// "position;time;altitude" (";;" before any fix).
std::string get_gps_info_fm150ae();

// The GPS reader: NMEA sentences from the module's GPS port.
struct read_gps_fm150ae {
    std::atomic<int> running{0};
    std::thread worker;
    std::string tty_path = "/dev/ttyUSB3";

    // One complete line (without "\r\n"): a recommended-minimum sentence
    // sets the position and time texts, a fix-data sentence the altitude.
    void handle_line(const std::string& line);
    std::string info() const;
    void thread_do();
    // Stops and joins the reader (process exit, tests) and forgets the texts.
    void stop();
    ~read_gps_fm150ae() { stop(); }

    mutable std::mutex text_mutex;
    std::string position_text, time_text, altitude_text;
};
// The one reader of the process, made at first use.
read_gps_fm150ae& g_read_gps();

// A reader's unfinished line is dropped beyond this (a port without "\r\n").
const size_t gps_line_cap = 4096;

void fm150ae_reset_state();
