#pragma once
// Per-channel memory of the RTMP play server's late joiners: the header tags
// (metadata, sequence headers), the latest key frame and the tags since it
// that a new viewer receives first, and the viewers' client states.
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

    // A viewer starts playing: with a start ready, `send` gets it under the
    // lock and the viewer is live at once (no tag can come between); else it
    // waits for the next start.
    void add_client(uint32_t id, const start_sender& send);
    // A viewer stops playing or leaves.
    void remove_client(uint32_t id);
    // One live tag (kind 0 to 2, `tag` its bytes) in one step under the lock:
    // the start follows it, waiting viewers start now (`starting`, with the
    // start in `start`) and `live` gets the viewers the tag itself goes to.
    void on_tag(const axis::shared_buffer& tag, int kind, bool audio_only, std::vector<uint32_t>& starting,
                std::vector<axis::shared_buffer>& start, std::vector<uint32_t>& live);
    // The viewers receiving live tags.
    void live_clients(std::vector<uint32_t>& out);

    std::vector<axis::shared_buffer> header_tags;

private:
    void drop_start_data_locked();
    void update_video_i_locked(const unsigned char* data, size_t len);
};
