#pragma once
// Per-channel memory of the RTMP play server's late joiners: the header tags
// (metadata, sequence headers) and the latest key frame a new viewer receives
// first, the viewers' client states, and when each viewer goes live.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "shared_buffer.h"
#include "stream_state_base.h"

// Splits an FLV header block (13-byte file header, then whole tags with their
// trailers) into one buffer per tag; false unless it ends exactly after a tag.
bool parse_flv_tags(std::vector<axis::shared_buffer>& out, const unsigned char* data, size_t len);

class rtmp_stream_state : public stream_state_base<std::vector<axis::shared_buffer>> {
public:
    using start_sender = std::function<void(uint32_t id, const std::vector<axis::shared_buffer>& tags)>;

    // A new header block (kind 3); with audio_only the header alone is a start.
    void update_info(const unsigned char* data, size_t len, bool audio_only);
    // A new key-frame tag (kind 1).
    void update_video_i(const unsigned char* data, size_t len);

    // A viewer starts playing: it gets the start data at once (through `send`,
    // called without the lock) when ready, else waits for it.
    void add_client(uint32_t id, bool audio_only, const start_sender& send);
    // A viewer stops playing or leaves.
    void remove_client(uint32_t id);
    // Before delivering one live tag: the viewers that receive the start data
    // now (`starting`, with the copy in `start`) and those that go live.
    void start_waiting_clients(bool key_frame, bool audio_only, std::vector<uint32_t>& starting,
                               std::vector<axis::shared_buffer>& start);
    // The viewers receiving live tags.
    void live_clients(std::vector<uint32_t>& out);

    std::vector<axis::shared_buffer> header_tags;

private:
    void drop_start_data_locked();
};
