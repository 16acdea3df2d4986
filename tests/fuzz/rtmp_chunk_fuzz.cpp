// RTMP chunk reassembly and AMF0 command parsing over arbitrary input. The
// first byte picks the start (handshake or chunks) and how the rest is cut
// into reads; the commands a session reports feed the path helpers.
#include <cstdint>
#include <cstdlib>

#include "rtmp_protocol.h"
#include "rtmp_stream_state.h"

namespace {

struct sink : rtmp_session_handler {
    void rtmp_send(axis::shared_buffer& b) override {
        // Every reply is one whole chunked message or the handshake answer.
        if (b.size() == 0) abort();
    }
    void rtmp_play(bool valid, const std::string& name) override {
        if (!valid && !name.empty()) abort();
        for (const std::string& c : rtmp_play_candidates(app ? *app : std::string(), name))
            if (c.empty() || c[0] != '/' || c.find("//") != std::string::npos) abort();
    }
    void rtmp_close_stream() override {}
    const std::string* app = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 262144) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    sink s;
    rtmp_session session(s);
    s.app = &session.app;
    if (!(mode & 1)) session.handshake_state = 2;
    const size_t step = (mode >> 1) ? (mode >> 1) * 7 : size + 1;
    for (size_t at = 0; at < size;) {
        size_t n = std::min(step, size - at);
        if (!session.input(data + at, n)) break;
        if (session.buffered() > k_rtmp_max_input || session.chunk_streams.size() > k_rtmp_max_chunk_streams) abort();
        if (session.in_chunk_size == 0 || session.in_chunk_size > k_rtmp_max_message) abort();
        at += n;
    }

    // The same bytes as one AMF0 value sequence and as an FLV header block.
    amf0_reader r(data, size);
    while (r.skip_value()) {
    }
    amf0_reader p(data, size);
    std::string app;
    p.find_string_property("app", app);
    rtmp_stream_state st;
    st.update_info(data, size, mode & 2);
    st.update_video_i(data, size);
    return 0;
}
