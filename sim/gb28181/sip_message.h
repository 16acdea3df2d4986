#pragma once
// SIP messages as the GB28181 device stand-in reads them from one UDP
// datagram, with the Digest challenge and the SDP offer it needs. No I/O.
// Every limit is checked: a message of at most k_sip_max_message bytes, at
// most k_sip_max_headers header lines of at most k_sip_max_line bytes, a
// Content-Length that is decimal, at most k_sip_max_body and no more than the
// bytes present.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t k_sip_max_message = 16384;
constexpr size_t k_sip_max_headers = 64;
constexpr size_t k_sip_max_line = 2048;
constexpr size_t k_sip_max_body = 8192;

struct sip_message {
    bool request = false;
    std::string method;  // request: method and Request-URI
    std::string uri;
    int status = 0;  // response: status code and reason phrase
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
    std::string body;

    // The first header of that name (case-insensitive; compact forms such as
    // "i" for Call-ID are found too); null when absent.
    const std::string* header(const std::string& name) const;
};

bool parse_sip_message(const char* data, size_t len, sip_message& out, std::string& error);
// The header name in its long form ("i" -> "Call-ID", "Via" -> "Via"), for
// copying headers into a response.
std::string sip_long_header_name(const std::string& name);

// "sip:user@host:port;params" -> "user" (empty when there is no user part).
std::string sip_uri_user(const std::string& uri);
// The value of ";name=value" in a header value such as From or Via (empty when absent).
std::string sip_header_param(const std::string& value, const std::string& name);
// "<number> <METHOD>" of a CSeq header.
bool parse_sip_cseq(const std::string& value, uint32_t& number, std::string& method);

struct sip_digest_challenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool qop_auth = false;  // the server offers qop "auth"
};
// A WWW-Authenticate value: "Digest" and its parameters (quoted or tokens).
// Only MD5 (or no algorithm named) is accepted.
bool parse_digest_challenge(const std::string& value, sip_digest_challenge& out, std::string& error);
// The Authorization value that answers the challenge (RFC 2617; with qop
// "auth" when offered, nc 00000001 and the given cnonce).
std::string digest_authorization(const sip_digest_challenge& c, const std::string& user, const std::string& password,
                                 const std::string& method, const std::string& uri, const std::string& cnonce);

struct sdp_offer {
    std::string address;    // c= IPv4 address
    int port = 0;           // m=video port
    std::string transport;  // "RTP/AVP" (UDP) or "TCP/RTP/AVP"
    bool has_ssrc = false;  // y= line
    uint32_t ssrc = 0;
    std::string session;    // s= ("Play", "Playback", ...)
};
// The first video media of an SDP body and its connection address.
bool parse_sdp_offer(const std::string& sdp, sdp_offer& out, std::string& error);
