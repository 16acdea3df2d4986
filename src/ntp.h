#pragma once
// Time synchronisation: the outside NTP daemon "ntpd" runs against the
// configured server and is restarted at start-up, after the advanced
// settings are saved and every 1200 s by the supervision loop.
//
// ntpd says nothing back, so after each start a short-lived check of our own
// asks the same server (SNTP, RFC 4330) and marks the wall clock valid
// (rtc.h: set_clock_valid) once a well-formed reply agrees with it. Until
// then the daily restart and the record schedule stay off.
#include <cstddef>
#include <cstdint>
#include <string>

// (Re)starts ntpd when ntp_enable is set and ntp_server is a valid host:
// kills one running ntpd, runs "ntpd -p SERVER &" and starts the clock check
// unless one still runs. Otherwise nothing happens (a running ntpd stays).
void start_ntp();
// Kills the first process of the process list that is really named "ntpd"
// (its /proc name), not any line that merely mentions it.
void kill_ntp();

// ---------------------------------------------------------------- SNTP

const size_t sntp_packet_size = 48;

// NTP timestamps: seconds since 1900 in the high 32 bits, fraction in the low.
uint64_t ntp_timestamp_now();
// A client request (version 4, mode 3) whose transmit timestamp is `transmit`.
void sntp_request(uint8_t out[sntp_packet_size], uint64_t transmit);

struct sntp_reply {
    int leap = 0, version = 0, mode = 0, stratum = 0;
    uint64_t origin = 0, receive = 0, transmit = 0;
};
// Checks one datagram as the reply to our request that carried `sent`:
// nullptr when well formed (at least 48 bytes, mode 4, version 3 or 4,
// stratum 1..15, leap indicator not 3, origin equal to `sent`), else why not.
// Reads at most the first 48 bytes.
const char* parse_sntp_reply(const uint8_t* data, size_t len, uint64_t sent, sntp_reply& out);
// The server's clock minus ours in milliseconds from the four timestamps:
// our send, the server's receive and transmit, our receive.
int64_t sntp_offset_ms(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4);
// One exchange with host:port over UDP within `timeout_ms`: 0 and the offset,
// or -1 and the reason. The simulated board, unless it runs in a test sandbox,
// asks only loopback addresses and looks no name up: -2 for anything else.
int sntp_query(const std::string& host, int port, int timeout_ms, int64_t& offset_ms, std::string& reason);

// How the clock check asks; tests shorten it.
struct ntp_check_settings {
    int port = 123;
    int tries = 12;
    int timeout_ms = 2000;    // per try
    int interval_ms = 10000;  // between tries
    int64_t max_offset_ms = 5000;
};
ntp_check_settings& ntp_check_settings_get();
// Starts the check against `server` unless one runs; false when one runs.
bool start_ntp_check(const std::string& server);
// Whether a check runs now.
bool ntp_check_running();
