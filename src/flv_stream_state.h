#pragma once
// Late-join start bytes of an HTTP-FLV channel, and the FLV tag helpers that
// build them (shared with the RTMP play server's stream state).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "shared_buffer.h"
#include "stream_state_base.h"

class flv_stream_state : public stream_state_base<axis::shared_buffer> {
public:
    // A header block (kind 3); `flag` tells whether the header alone is a
    // usable start (audio-only streams).
    void update_info(const unsigned char* data, size_t size, bool flag);
    // One key-frame tag (kind 1).
    void update_video_i(const unsigned char* data, size_t size);
    // One unit of the splitter (kind 0 to 3, `unit` its bytes) in one step
    // under the lock: the start follows it, waiting viewers start now (ids in
    // `starting`, their start in `start`) and `live` gets the viewers the
    // unit itself goes to. The caller sends both after the call.
    void on_unit(const axis::shared_buffer& unit, int kind, bool audio_only, std::set<unsigned>& starting,
                 std::vector<axis::shared_buffer>& start, std::set<unsigned>& live);
    // A viewer joins: with a start ready, `send` queues it under the lock and
    // the viewer is live at once (no unit can come between); else it waits.
    void add_client(unsigned id, const std::function<void(const std::vector<axis::shared_buffer>&)>& send);

    axis::shared_buffer info_data;
    // The start a joiner receives: the start data, then the tags kept since
    // its key frame, in pieces shared by every joiner.
    start_units start;

private:
    void update_info_locked(const unsigned char* data, size_t size, bool flag);
    void update_video_i_locked(const unsigned char* data, size_t size);
};

uint32_t flv_tag_data_size(const unsigned char* tag);
bool flv_is_video_sequence_header(const unsigned char* data, size_t len);
bool flv_is_aac_sequence_header(const unsigned char* data, size_t len);
// NAL length size of an AVC sequence-header tag, -1 for anything else.
int flv_avc_nal_length_size(const unsigned char* data, size_t len);
// File header plus the metadata and sequence-header tags of a header block.
std::vector<uint8_t> flv_collect_header_tags(const unsigned char* block, size_t len);
// An AVC key-frame tag without the NAL units before its first slice; false
// (out untouched) when nothing is to be trimmed.
bool flv_trim_to_first_slice(const unsigned char* tag, size_t len, int nal_length_size, std::vector<uint8_t>& out);

bool flv_copy_shared_buffer(axis::shared_buffer& out, const unsigned char* data, size_t len);
bool flv_build_header_only(axis::shared_buffer& out, const unsigned char* block, size_t len);
bool flv_build_bootstrap(axis::shared_buffer& out, const unsigned char* block, size_t len, const unsigned char* key_tag,
                         size_t key_len);
bool flv_make_bootstrap_video_tag(axis::shared_buffer& out, const unsigned char* seq_tag, size_t seq_len,
                                  const unsigned char* key_tag, size_t key_len);
