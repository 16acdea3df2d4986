// FLV start-byte builders over arbitrary header blocks and key-frame tags.
#include <cstdint>
#include <cstdlib>

#include "flv_stream_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // data[0] modulo size + 1 gives 0 to size, so either part may be empty: with 10 bytes and
    // data[0] = 25, 25 % 11 = 3 leaves 3 for the header block and 7 for the key frame.
    size_t split = size ? data[0] % (size + 1) : 0;
    const uint8_t* block = data;
    const uint8_t* key = data + split;
    axis::shared_buffer out;
    flv_build_bootstrap(out, block, split, key, size - split);
    flv_build_header_only(out, block, split);
    flv_make_bootstrap_video_tag(out, block, split, key, size - split);
    std::vector<uint8_t> trimmed;
    if (flv_trim_to_first_slice(key, size - split, 4, trimmed) && trimmed.size() > size - split + 4) abort();
    flv_stream_state s;
    s.update_info(block, split, false);
    s.update_video_i(key, size - split);
    return 0;
}
