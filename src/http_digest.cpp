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

digest_nonces::digest_nonces(size_t capacity, std::chrono::seconds idle, size_t sessions)
    : capacity_(capacity ? capacity : 1), sessions_cap_(sessions ? sessions : 1), idle_(idle) {}

void digest_nonces::expire(std::deque<entry>& list, std::chrono::steady_clock::time_point now) {
    for (auto it = list.begin(); it != list.end();) {
        if (now - it->last_use > idle_)
            it = list.erase(it);
        else
            ++it;
    }
}

digest_nonces::entry* digest_nonces::find(const std::string& nonce) {
    for (auto* list : {&sessions_, &fresh_})
        for (auto& e : *list)
            if (e.nonce == nonce) return &e;
    return nullptr;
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
    expire(fresh_, now);
    while (fresh_.size() >= capacity_) fresh_.pop_front();
    fresh_.push_back({nonce, now, 0});
    return nonce;
}

bool digest_nonces::known(const std::string& nonce) {
    if (nonce.empty()) return false;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock_);
    expire(fresh_, now);
    expire(sessions_, now);
    entry* e = find(nonce);
    if (e == nullptr) return false;
    e->last_use = now;
    return true;
}

bool digest_nonces::take_count(const std::string& nonce, const std::string& nc) {
    if (nc.empty() || nc.size() > 8) return false;
    uint64_t n = 0;
    for (char c : nc) {
        if (!isxdigit((unsigned char)c)) return false;
        n = n * 16 + (uint64_t)(isdigit((unsigned char)c) ? c - '0' : tolower((unsigned char)c) - 'a' + 10);
    }
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : sessions_)
        if (e.nonce == nonce) {
            if (n <= e.last_nc) return false;
            e.last_nc = n;
            return true;
        }
    for (auto it = fresh_.begin(); it != fresh_.end(); ++it)
        if (it->nonce == nonce) {
            if (n <= it->last_nc) return false;
            entry answered = *it;
            answered.last_nc = n;
            fresh_.erase(it);
            if (sessions_.size() >= sessions_cap_) {
                auto oldest = sessions_.begin();
                for (auto s = sessions_.begin(); s != sessions_.end(); ++s)
                    if (s->last_use < oldest->last_use) oldest = s;
                sessions_.erase(oldest);
            }
            sessions_.push_back(answered);
            return true;
        }
    return false;
}

size_t digest_nonces::size() {
    std::lock_guard<std::mutex> g(lock_);
    return fresh_.size() + sessions_.size();
}
