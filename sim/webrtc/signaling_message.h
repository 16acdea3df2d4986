#pragma once
// The signalling protocol's messages (see webrtc_api.h): one flat JSON object
// per websocket text message. Parsing is a pure function over bytes.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

constexpr size_t k_signaling_message_max = 64 * 1024;

struct signaling_message {
    std::string type;
    std::string viewer_id;
    std::string sdp;
    std::string candidate;
    std::string message;
    int sdp_mline_index = 0;
    int code = 0;
};

// Reads one message. Members other than the known ones are skipped (nested
// values up to a small depth); false with a reason for text that is not one
// JSON object, is longer than k_signaling_message_max, lacks "type", or
// carries a known member of the wrong kind.
bool parse_signaling_message(const char* data, size_t len, signaling_message& out, std::string& error);

// A flat JSON object built member by member.
class json_object_writer {
public:
    json_object_writer& add(const char* name, const std::string& value);
    json_object_writer& add(const char* name, int value);
    std::string str() const { return text_ + "}"; }

private:
    void key(const char* name);
    std::string text_ = "{";
};
