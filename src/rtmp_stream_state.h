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

// FLV tags as RTMP messages: the tag's timestamp, the chunk stream of its
// type (0 for a type a player is not sent), whether it is whole, and
// whether it precedes the timeline (metadata and sequence headers).
uint32_t rtmp_tag_timestamp(const uint8_t* tag);
uint32_t rtmp_tag_chunk_stream(uint8_t type);
bool rtmp_tag_valid(const axis::shared_buffer& tag);
bool rtmp_tag_start_only(const axis::shared_buffer& tag);
// The tag as one message on message stream 1 at `timestamp`.
axis::shared_buffer rtmp_tag_message(const axis::shared_buffer& tag, uint32_t timestamp);

// What a joiner receives first: the start's messages, in pieces that every
// joiner of the same group of pictures shares, and the timeline they set
// (the key frame's time is the viewer's 0).
struct rtmp_start {
    std::vector<axis::shared_buffer> pieces;
    bool timeline_started = false;
    uint32_t base_ts = 0;
};

// The start data's units are its FLV tags: the header tags, the key frame
// and the tags since it.
class rtmp_stream_state : public stream_state_base<start_units> {
public:
    using start_sender = std::function<void(uint32_t id, const rtmp_start& start)>;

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
                rtmp_start& start, std::vector<uint32_t>& live);
    // The viewers receiving live tags.
    void live_clients(std::vector<uint32_t>& out);

    std::vector<axis::shared_buffer> header_tags;

private:
    void drop_start_data_locked();
    void update_video_i_locked(const unsigned char* data, size_t len);
    // The start as it stands; false when memory for it cannot be had.
    bool start_locked(rtmp_start& out);

    bool timeline_ = false;
    uint32_t base_ts_ = 0;
};
