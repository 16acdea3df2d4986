#pragma once
// Memory lent to what clients send before it can be used (request bodies,
// partial messages): a server takes what a client is to hold before it keeps
// it, so the total stays within the cap however many clients send at once,
// and no one peer address holds more than its share.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Request bodies the web server holds in memory at once, over all its
// connections, and the share of them one peer address may hold.
constexpr uint64_t k_max_held_body_bytes = 67108864; // 64 MiB
constexpr uint64_t k_max_peer_body_bytes = k_max_held_body_bytes / 4;

// The memory a server lends to request bodies (the web server: a request
// takes its whole declared body before it keeps a byte of it). Used on the
// dispatch thread; the figures may be read from anywhere.
class body_budget {
public:
    explicit body_budget(uint64_t cap = k_max_held_body_bytes, uint64_t peer_cap = UINT64_MAX)
        : cap_(cap), peer_cap_(peer_cap) {}
    // False, and nothing taken, when `bytes` more would pass the cap or the
    // share of `peer`.
    bool take(uint64_t bytes, const std::string& peer = std::string());
    void give_back(uint64_t bytes, const std::string& peer = std::string());
    uint64_t held() const { return held_; }
    uint64_t held_by(const std::string& peer);
    uint64_t cap() const { return cap_; }

private:
    const uint64_t cap_;
    const uint64_t peer_cap_;
    std::atomic<uint64_t> held_{0};
    std::mutex lock_;
    std::map<std::string, uint64_t> peers_; // only peers that hold something
};

// One client's share of a body_budget, given back when released or dropped.
class body_hold {
public:
    body_hold() = default;
    ~body_hold() { release(); }
    body_hold(const body_hold&) = delete;
    body_hold& operator=(const body_hold&) = delete;
    // Replaces what is held by `bytes` of `budget` for `peer`; false when
    // over its cap or the peer's share.
    bool take(body_budget& budget, uint64_t bytes, const std::string& peer = std::string());
    void release();
    uint64_t bytes() const { return bytes_; }

private:
    body_budget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    std::string peer_;
};
