#pragma once
// Per-channel memory of a live stream's late joiners: their states and the
// start bytes a new viewer receives first. The start holds the header, the
// latest key frame and every tag since it, so a joining viewer decodes from
// its first picture on and goes live without a gap.
#include <cstdint>
#include <map>
#include <mutex>

// Client states: live (receives every unit), waiting for start bytes.
enum stream_client_state : int { CLIENT_LIVE = 0, CLIENT_WAITING = 1 };

// The tags kept after a key frame; a longer group of pictures is not kept
// and viewers joining then wait for the next key frame.
constexpr uint64_t k_gop_cache_limit = 8u << 20;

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
