/*
 * Keeps a running total and a per-peer tally under one lock; a hold remembers budget, amount and
 * peer so its release returns exactly what it took.
 */
#include "body_budget.h"

#include <algorithm>

bool body_budget::take(uint64_t bytes, const std::string& peer) {
    std::lock_guard<std::mutex> g(lock_);
    const uint64_t now = held_.load();
    // Subtracting from the cap avoids a sum that could wrap: with cap 100 and 80 held, 30 fails as
    // 80 > 70.
    if (bytes > cap_ || now > cap_ - bytes) return false;
    auto it = peers_.find(peer);
    const uint64_t mine = it == peers_.end() ? 0 : it->second;
    if (bytes > peer_cap_ || mine > peer_cap_ - bytes) return false;
    // A zero take succeeds without leaving an empty peer entry.
    if (bytes == 0) return true;
    peers_[peer] = mine + bytes;
    held_ = now + bytes;
    return true;
}

void body_budget::give_back(uint64_t bytes, const std::string& peer) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(peer);
    if (it != peers_.end()) {
        // Clamped, so returning too much stops at zero instead of wrapping.
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) peers_.erase(it);
    }
    held_ -= std::min(held_.load(), bytes);
}

uint64_t body_budget::held_by(const std::string& peer) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second;
}

bool body_hold::take(body_budget& budget, uint64_t bytes, const std::string& peer) {
    // The old hold goes first, so it is lost even if the new take fails.
    release();
    if (!budget.take(bytes, peer)) return false;
    budget_ = &budget;
    bytes_ = bytes;
    peer_ = peer;
    return true;
}

void body_hold::release() {
    if (budget_ != nullptr) budget_->give_back(bytes_, peer_);
    budget_ = nullptr;
    bytes_ = 0;
    peer_.clear();
}
