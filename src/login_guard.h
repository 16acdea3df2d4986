#pragma once
// Password guessing: the web and RTSP servers check the credentials a
// client presents only while its address has not guessed wrong too often.
// After k_free_login_failures wrong logins an address has at most
// k_login_checks_per_second of its logins checked; the rest are refused
// unchecked (so a guess costs time however many connections carry it), and
// a line at most once a minute names the address. Other addresses are not
// touched. An address with no wrong login for k_login_forget_ms is
// forgotten; IPv6 addresses count by their /64 network, which one host
// usually holds whole.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

constexpr unsigned k_free_login_failures = 100;
constexpr unsigned k_login_checks_per_second = 5;
constexpr uint64_t k_login_forget_ms = 900000;
constexpr uint64_t k_login_log_ms = 60000;
constexpr size_t k_login_guard_peers = 4096;

class login_guard {
public:
    static login_guard& get();

    // Whether a login presented from `peer` may be checked at `now_ms` (a
    // monotonic clock); false: refuse it unchecked.
    bool may_check(const std::string& peer, uint64_t now_ms);
    // A login presented from `peer` was wrong.
    void failed(const std::string& peer, uint64_t now_ms);
    // Addresses remembered (those with wrong logins).
    size_t peers();
    void clear();

private:
    struct entry {
        unsigned failures = 0;
        double checks = 0;      // checks left while slowed
        uint64_t checks_ms = 0; // when `checks` was last topped up
        uint64_t failed_ms = 0; // the last wrong login
        uint64_t logged_ms = 0; // the last line about it
        unsigned refused = 0;   // refused since that line
    };
    // The entry of `key`, forgotten first when it is stale; null when none.
    entry* find(const std::string& key, uint64_t now_ms);
    // Room for one more address: stale ones go, then the quietest.
    void make_room(uint64_t now_ms);

    std::mutex lock_;
    std::map<std::string, entry> peers_;
};

// The key an address counts under: IPv4 (also mapped into IPv6) as it is,
// other IPv6 addresses by their /64 network, anything else as given.
std::string login_guard_key(const std::string& peer);
