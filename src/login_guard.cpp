/*
 * Slows password guessing with a failure count and a small refilling allowance for each peer key.
 * A server asks may_check() before it looks at credentials and reports a wrong login through
 * failed(). may_check() only refills the allowance and failed() spends it, so a right login costs
 * nothing. Both work under lock_; find() drops a stale entry on lookup and make_room() bounds the
 * map.
 */
#include "login_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "log.h"
#include "redact.h"

std::string login_guard_key(const std::string& peer) {
    std::string address = peer;
    if (address.compare(0, 7, "::ffff:") == 0 && address.find('.') != std::string::npos) address.erase(0, 7);
    in6_addr a6;
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
    // Clears the host half: "2001:db8:1:2:3:4:5:6" counts as "2001:db8:1:2::/64".
    memset(a6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &a6, text, sizeof text)) return address;
    return std::string(text) + "/64";
}

login_guard& login_guard::get() {
    static login_guard guard;
    return guard;
}

login_guard::entry* login_guard::find(const std::string& key, uint64_t now_ms) {
    auto it = peers_.find(key);
    if (it == peers_.end()) return nullptr;
    // The difference is unsigned, so now_ms must come from the same monotonic clock as the stored
    // time.
    if (now_ms - it->second.failed_ms > k_login_forget_ms) {
        peers_.erase(it);
        return nullptr;
    }
    return &it->second;
}

void login_guard::make_room(uint64_t now_ms) {
    for (auto it = peers_.begin(); it != peers_.end();)
        it = now_ms - it->second.failed_ms > k_login_forget_ms ? peers_.erase(it) : std::next(it);
    if (peers_.size() < k_login_guard_peers) return;
    // Reached only while the map is still full, so there is an element to find and erase.
    auto quietest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.failed_ms < b.second.failed_ms;
    });
    peers_.erase(quietest);
}

bool login_guard::may_check(const std::string& peer, uint64_t now_ms) {
    const std::string key = login_guard_key(peer);
    std::lock_guard<std::mutex> g(lock_);
    entry* e = find(key, now_ms);
    if (!e || e->failures < k_free_login_failures) return true;
    // Refills by elapsed time, capped at one second's worth: 200 ms add 200 * 5 / 1000 = 1 check,
    // while 10 s of quiet still give only 5.
    e->checks = std::min<double>(k_login_checks_per_second,
                                 e->checks + (double)(now_ms - e->checks_ms) * k_login_checks_per_second / 1000.0);
    e->checks_ms = now_ms;
    if (e->checks >= 1) return true;
    ++e->refused;
    if (now_ms - e->logged_ms >= k_login_log_ms) {
        log_warn_c(__FILE__, "login failures from %s: %u logins refused unchecked", printable(key).c_str(), e->refused);
        e->logged_ms = now_ms;
        e->refused = 0;
    }
    return false;
}

void login_guard::failed(const std::string& peer, uint64_t now_ms) {
    const std::string key = login_guard_key(peer);
    std::lock_guard<std::mutex> g(lock_);
    entry* e = find(key, now_ms);
    if (!e) {
        if (peers_.size() >= k_login_guard_peers) make_room(now_ms);
        e = &peers_[key];
    }
    e->failed_ms = now_ms;
    if (++e->failures < k_free_login_failures) return;
    // Equal just once in an entry's life, at the 100th failure. The allowance starts empty, so the
    // next check is possible 200 ms later.
    if (e->failures == k_free_login_failures) {
        // From now on checks come one at a time, at the allowed pace.
        e->checks = 0;
        e->checks_ms = now_ms;
        e->logged_ms = now_ms;
        log_warn_c(__FILE__, "login failures from %s: %u wrong logins, %u checked a second from now on",
                   printable(key).c_str(), e->failures, k_login_checks_per_second);
        return;
    }
    e->checks = std::max(0.0, e->checks - 1);
}

size_t login_guard::peers() {
    std::lock_guard<std::mutex> g(lock_);
    return peers_.size();
}

void login_guard::clear() {
    std::lock_guard<std::mutex> g(lock_);
    peers_.clear();
}
