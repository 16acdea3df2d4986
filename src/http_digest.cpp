#include "http_digest.h"

#include <cctype>

#include <sys/random.h>

#include <cstdio>
#include <random>

#include "config.h"
#include "md5.h"

const char* const k_http_realm = "kelvane";

http_digest::http_digest(const std::string& user, const std::string& password)
    : ha1_(md5(user + ":" + k_http_realm + ":" + password)) {}

bool http_digest::check(const std::string& method, const std::string& nonce, const std::string& uri,
                        const std::string& nc, const std::string& cnonce, const std::string& qop,
                        const std::string& response) const {
    if (response.empty()) return false;
    std::string ha2 = md5(method + ":" + uri);
    return md5(ha1_ + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2) == response;
}

bool http_digest::check_rtsp(const std::string& method, const std::string& nonce, const std::string& uri,
                             const std::string& nc, const std::string& cnonce, const std::string& qop,
                             const std::string& response) const {
    std::string ha2 = md5(method + ":" + uri);
    std::string text = ha1_ + ":" + nonce + ":";
    if (!nc.empty()) text += nc + ":";
    if (!cnonce.empty()) text += cnonce + ":";
    if (!qop.empty()) text += qop + ":";
    return md5(text + ha2) == response;
}

bool http_digest_check(const std::string& method, const std::string& nonce, const std::string& uri,
                       const std::string& nc, const std::string& cnonce, const std::string& qop,
                       const std::string& response) {
    return http_digest(g_sys.html_username.get(), g_sys.html_password.get())
        .check(method, nonce, uri, nc, cnonce, qop, response);
}

bool http_digest_check_rtsp(const std::string& method, const std::string& nonce, const std::string& uri,
                            const std::string& nc, const std::string& cnonce, const std::string& qop,
                            const std::string& response) {
    return http_digest(g_sys.html_username.get(), g_sys.html_password.get())
        .check_rtsp(method, nonce, uri, nc, cnonce, qop, response);
}

digest_nonces::digest_nonces(size_t capacity, std::chrono::seconds idle)
    : capacity_(capacity ? capacity : 1), idle_(idle) {}

void digest_nonces::expire(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->last_use > idle_)
            it = entries_.erase(it);
        else
            ++it;
    }
}

std::string digest_nonces::issue() {
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got < sizeof raw) {
        std::random_device rd;
        for (auto& b : raw) b = (unsigned char)rd();
    }
    char hex[33];
    for (size_t i = 0; i < sizeof raw; i++) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    std::string nonce(hex, 32);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock_);
    expire(now);
    while (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back({nonce, now, 0});
    return nonce;
}

bool digest_nonces::known(const std::string& nonce) {
    if (nonce.empty()) return false;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock_);
    expire(now);
    for (auto& e : entries_)
        if (e.nonce == nonce) {
            e.last_use = now;
            return true;
        }
    return false;
}

bool digest_nonces::take_count(const std::string& nonce, const std::string& nc) {
    if (nc.empty() || nc.size() > 8) return false;
    uint64_t n = 0;
    for (char c : nc) {
        if (!isxdigit((unsigned char)c)) return false;
        n = n * 16 + (uint64_t)(isdigit((unsigned char)c) ? c - '0' : tolower((unsigned char)c) - 'a' + 10);
    }
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : entries_)
        if (e.nonce == nonce) {
            if (n <= e.last_nc) return false;
            e.last_nc = n;
            return true;
        }
    return false;
}

size_t digest_nonces::size() {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}
