#pragma once
// HTTP Digest checks of the web login (realm "kelvane"), shared with the RTSP
// server, and the memory of the nonces the web server issued.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

extern const char* const k_http_realm; // "kelvane"

class http_digest {
public:
    // HA1 = md5(user:realm:password).
    http_digest(const std::string& user, const std::string& password);
    // Web form: every part of md5(HA1:nonce:nc:cnonce:qop:HA2) present, even
    // when empty; an empty response never matches.
    bool check(const std::string& method, const std::string& nonce, const std::string& uri, const std::string& nc,
               const std::string& cnonce, const std::string& qop, const std::string& response) const;
    // RTSP form: nc, cnonce and qop only when not empty (md5(HA1:nonce:HA2)
    // for a client without qop).
    bool check_rtsp(const std::string& method, const std::string& nonce, const std::string& uri, const std::string& nc,
                    const std::string& cnonce, const std::string& qop, const std::string& response) const;

private:
    std::string ha1_;
};

// The same checks with HA1 from html_username and html_password.
bool http_digest_check(const std::string& method, const std::string& nonce, const std::string& uri,
                       const std::string& nc, const std::string& cnonce, const std::string& qop,
                       const std::string& response);
bool http_digest_check_rtsp(const std::string& method, const std::string& nonce, const std::string& uri,
                            const std::string& nc, const std::string& cnonce, const std::string& qop,
                            const std::string& response);

// Nonces handed out in 401 challenges. A Digest answer counts only with a
// nonce from here. Memory is bounded: at most `capacity` nonces that were
// never answered (the oldest goes first) and apart from them at most
// `sessions` that were (the least recently used goes first), so challenges
// sent to strangers never push out the nonce of a client that logged in.
// Each is forgotten after `idle` without use.
class digest_nonces {
public:
    explicit digest_nonces(size_t capacity = 1024, std::chrono::seconds idle = std::chrono::seconds(1800),
                           size_t sessions = 256);
    // A fresh unpredictable nonce (32 hexadecimal digits), remembered.
    std::string issue();
    // True when the nonce was issued and is still remembered; refreshes it.
    bool known(const std::string& nonce);
    // Takes the request counter ("nc", 1 to 8 hexadecimal digits) of a
    // correct answer with this nonce: true when it is higher than every one
    // taken before, so a captured answer cannot be sent again. The nonce is
    // then a logged-in client's.
    bool take_count(const std::string& nonce, const std::string& nc);
    size_t size();

private:
    struct entry {
        std::string nonce;
        std::chrono::steady_clock::time_point last_use;
        uint64_t last_nc = 0;
    };
    void expire(std::deque<entry>& list, std::chrono::steady_clock::time_point now);
    entry* find(const std::string& nonce);
    size_t capacity_;
    size_t sessions_cap_;
    std::chrono::seconds idle_;
    std::deque<entry> fresh_;    // issued, never answered, oldest first
    std::deque<entry> sessions_; // answered at least once
    std::mutex lock_;
};
