#pragma once
// Per-channel memory of a live stream's late joiners: their states and the
// start a new viewer receives first. The start holds the header, the latest
// key frame and every tag since it, so a joining viewer decodes from its
// first picture on and goes live without a gap.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "shared_buffer.h"

// Client states: live (receives every unit), waiting for start bytes.
enum stream_client_state : int { CLIENT_LIVE = 0, CLIENT_WAITING = 1 };

// The tags kept after a key frame; a longer group of pictures is not kept
// and viewers joining then wait for the next key frame.
constexpr uint64_t k_gop_cache_limit = 8u << 20;

// Bytes of one piece of a start: the pieces stay few, so a start fits any
// viewer's queue, and small, so each one is written at once.
constexpr uint64_t k_start_piece_bytes = 256u << 10;

// The units of a start, kept by reference as they come, and the pieces a
// joiner receives: made when a viewer joins, each unit copied into a piece
// once per group of pictures however many viewers join, every joiner
// sharing the same pieces by reference.
class start_units {
public:
    void clear() {
        units_.clear();
        pieces_.clear();
        built_ = 0;
    }
    void add(const axis::shared_buffer& unit) { units_.push_back(unit); }
    const std::vector<axis::shared_buffer>& units() const { return units_; }
    bool empty() const { return units_.empty(); }

    // The whole start as shared pieces; the units that came since the last
    // call go into new pieces first, each `enc.size(unit)` bytes written by
    // `enc.write(unit, at)`. False when memory for a piece cannot be had.
    template <typename Encoder>
    bool pieces(std::vector<axis::shared_buffer>& out, const Encoder& enc) {
        while (built_ < units_.size()) {
            size_t end = built_;
            uint64_t n = 0;
            do n += enc.size(units_[end++]);
            while (end < units_.size() && n + enc.size(units_[end]) <= k_start_piece_bytes);
            if (n != 0) {
                axis::shared_buffer piece;
                if (!piece.resize(n)) return false;
                uint8_t* at = piece.data();
                for (size_t i = built_; i < end; ++i) at = enc.write(units_[i], at);
                pieces_.push_back(piece);
            }
            built_ = end;
        }
        out = pieces_;
        return true;
    }

private:
    std::vector<axis::shared_buffer> units_;
    std::vector<axis::shared_buffer> pieces_; // made of units_[0, built_)
    size_t built_ = 0;
};

template <typename StartData>
class stream_state_base {
public:
    std::map<uint32_t, int> clients;
    StartData start_data;
    // The start data is a whole start: header (and key frame with every tag
    // since, for video) and may be sent.
    bool start_ready = false;
    // Tags after the key frame are added to the start data.
    bool gop_open = false;
    uint64_t gop_bytes = 0;
    std::mutex mutex;

protected:
    // Whether a tag of `size` bytes may still join the start data; past the
    // limit the start is dropped until the next key frame. Caller holds mutex.
    bool gop_accepts_locked(uint64_t size) {
        if (!gop_open) return false;
        if (gop_bytes + size <= k_gop_cache_limit) {
            gop_bytes += size;
            return true;
        }
        gop_open = false;
        start_ready = false;
        gop_bytes = 0;
        return false;
    }
};
