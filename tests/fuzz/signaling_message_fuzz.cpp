// Signalling messages from the websocket never crash the parser, and what
// it accepts survives being written back and read again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webrtc/signaling_message.h"

// What the writer keeps of a text: control characters other than tab, CR
// and LF are left out.
static std::string kept(const std::string& s) {
    std::string out;
    for (unsigned char c : s)
        if (c >= 0x20 || c == '\t' || c == '\r' || c == '\n') out += static_cast<char>(c);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    signaling_message m;
    std::string error;
    if (!parse_signaling_message(reinterpret_cast<const char*>(data), size, m, error)) {
        if (error.empty()) abort();
        return 0;
    }
    if (m.type.empty()) abort();
    std::string text = json_object_writer()
                           .add("type", m.type)
                           .add("viewer_id", m.viewer_id)
                           .add("sdp", m.sdp)
                           .add("candidate", m.candidate)
                           .add("message", m.message)
                           .add("sdp_mline_index", m.sdp_mline_index)
                           .add("code", m.code)
                           .str();
    signaling_message back;
    if (text.size() <= k_signaling_message_max && !kept(m.type).empty()) {
        if (!parse_signaling_message(text.data(), text.size(), back, error) || back.type != kept(m.type)) abort();
        if (back.sdp != kept(m.sdp) || back.viewer_id != kept(m.viewer_id) || back.code != m.code ||
            back.sdp_mline_index != m.sdp_mline_index || back.candidate != kept(m.candidate) ||
            back.message != kept(m.message))
            abort();
    }
    return 0;
}
