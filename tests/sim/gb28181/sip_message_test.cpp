/*
 * Feeds literal text to the SIP message parser, the SDP offer parser and the digest helpers and
 * compares what comes back. A well-formed INVITE goes through parse_sip_message and its body on
 * through parse_sdp_offer; the same text cut short, then a table of broken messages, must be
 * refused with a reason. A digest challenge is parsed into a structure from which
 * digest_authorization builds the answer. The tests share nothing but the constant k_invite, so
 * they can run in any order.
 */
#include "gb28181/sip_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Content-Length must equal the bytes after the empty line, 118 here, so a change to the SDP text
// needs a new number. The c= address differs from the o= address on purpose: a parser that took
// the wrong line would yield 127.0.0.1.
const std::string k_invite =
    "INVITE sip:52000000441320000001@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:15060;rport;branch=z9hG4bK1\r\n"
    "v: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK0\r\n"
    "From: <sip:34020000002000000001@3402000000>;tag=abc\r\n"
    "To: <sip:52000000441320000001@3402000000>\r\n"
    "i: call-1\r\n"
    "CSeq: 20 INVITE\r\n"
    "Contact: <sip:34020000002000000001@127.0.0.1:15060>\r\n"
    "Content-Type: APPLICATION/SDP\r\n"
    "Content-Length: 118\r\n"
    "\r\n"
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
    "m=video 30000 RTP/AVP 96\r\na=recvonly\r\ny=0100000001\r\n";

}  // namespace

TEST(sip_message, reads_a_request_with_compact_headers_and_its_offer) {
    sip_message m;
    std::string error;
    ASSERT_TRUE(parse_sip_message(k_invite.data(), k_invite.size(), m, error)) << error;
    EXPECT_TRUE(m.request);
    EXPECT_EQ(m.method, "INVITE");
    EXPECT_EQ(sip_uri_user(m.uri), "52000000441320000001");
    // The message carries this header as "i", so the lookup has to match both the compact form and
    // a different letter case.
    EXPECT_EQ(*m.header("call-id"), "call-1");
    // Two Via headers are present, one long and one compact; the first in message order is the one
    // returned.
    EXPECT_EQ(*m.header("Via"), "SIP/2.0/UDP 127.0.0.1:15060;rport;branch=z9hG4bK1");
    EXPECT_EQ(sip_header_param(*m.header("From"), "tag"), "abc");
    EXPECT_EQ(sip_header_param(*m.header("To"), "tag"), "");
    EXPECT_EQ(sip_long_header_name("v"), "Via");
    EXPECT_EQ(m.body.size(), 118u);
    sdp_offer o;
    ASSERT_TRUE(parse_sdp_offer(m.body, o, error)) << error;
    EXPECT_EQ(o.address, "127.0.0.9");
    EXPECT_EQ(o.port, 30000);
    EXPECT_EQ(o.transport, "RTP/AVP");
    EXPECT_TRUE(o.has_ssrc);
    // The y= digits are read as decimal and the leading zero is dropped: 0100000001 becomes
    // 100000001.
    EXPECT_EQ(o.ssrc, 100000001u);
    EXPECT_EQ(o.session, "Play");
}

// Every cut of a message that ends before its body is complete is refused
// with a reason, never read as a shorter message.
TEST(sip_message, every_prefix_is_refused) {
    // The loop stops one byte short of the full size, because the whole message is valid.
    for (size_t n = 0; n < k_invite.size(); ++n) {
        sip_message m;
        std::string error;
        EXPECT_FALSE(parse_sip_message(k_invite.data(), n, m, error)) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
}

TEST(sip_message, limits_and_malformed_input) {
    // Holds the five headers the parser insists on but no closing empty line, so a row can append
    // its own fault and then end the headers itself.
    const std::string head = "SIP/2.0 200 OK\r\nVia: a\r\nFrom: b\r\nTo: c\r\nCall-ID: d\r\nCSeq: 1 REGISTER\r\n";
    std::string many = head;
    // Together with the five headers of head this makes 65, which is over the limit.
    for (int i = 0; i < 60; ++i) many += "X-H: 1\r\n";
    struct row {
        const char* name;
        std::string text;
        // The exact reason matters where a text breaks two rules. The "too large" row also has an
        // overlong line, yet the size must be reported; the "bad status" row has no headers at
        // all, yet the start line must be named.
        const char* error;
    } rows[] = {
        {"too many headers", many + "\r\n", "too many headers"},
        {"too large", head + "X: " + std::string(k_sip_max_message, 'a') + "\r\n\r\n", "message too large"},
        {"long line", head + "X: " + std::string(k_sip_max_line, 'a') + "\r\n\r\n", "header line too long"},
        {"body shorter", head + "Content-Length: 5\r\n\r\nabc", "body shorter than Content-Length"},
        {"negative length", head + "Content-Length: -1\r\n\r\n", "bad Content-Length"},
        {"huge length", head + "Content-Length: 99999999999\r\n\r\n", "bad Content-Length"},
        {"body too large", head + "\r\n" + std::string(k_sip_max_body + 1, 'b'), "body too large"},
        {"folded", head + " folded\r\n\r\n", "folded or empty header line"},
        {"no colon", head + "Broken\r\n\r\n", "header without colon"},
        {"control byte", head + "X: a\x01" "b\r\n\r\n", "bad header"},
        {"no call id", "SIP/2.0 200 OK\r\nVia: a\r\nFrom: b\r\nTo: c\r\nCSeq: 1 X\r\n\r\n", "no Call-ID"},
        {"bad cseq", "SIP/2.0 200 OK\r\nVia: a\r\nFrom: b\r\nTo: c\r\nCall-ID: d\r\nCSeq: x REGISTER\r\n\r\n",
         "bad CSeq"},
        {"cseq method differs",
         "BYE sip:a@b SIP/2.0\r\nVia: a\r\nFrom: b\r\nTo: c\r\nCall-ID: d\r\nCSeq: 1 INVITE\r\n\r\n",
         "CSeq method differs"},
        {"bad status", "SIP/2.0 2x0 OK\r\n\r\n", "bad status line"},
        {"other version", "INVITE sip:a@b SIP/3.0\r\n\r\n", "bad request line"},
        {"no end of headers", head, "no end of headers"},
    };
    for (const row& r : rows) {
        sip_message m;
        std::string error;
        EXPECT_FALSE(parse_sip_message(r.text.data(), r.text.size(), m, error)) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
}

// The RFC 2617 example, and the form without qop.
TEST(sip_message, digest_answers) {
    sip_digest_challenge c;
    std::string error;
    ASSERT_TRUE(parse_digest_challenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                                       c, error))
        << error;
    EXPECT_TRUE(c.qop_auth);
    std::string a = digest_authorization(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
    EXPECT_NE(a.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << a;
    EXPECT_NE(a.find("qop=auth, nc=00000001, cnonce=\"0a4f113b\""), std::string::npos) << a;
    EXPECT_NE(a.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << a;

    // The same structure is reused, so the check on qop_auth also shows that the value from the
    // first challenge does not linger. Unquoted parameters without spaces after the commas are
    // accepted too.
    ASSERT_TRUE(parse_digest_challenge("Digest realm=3402000000,nonce=abc,algorithm=MD5", c, error)) << error;
    EXPECT_FALSE(c.qop_auth);
    EXPECT_EQ(c.realm, "3402000000");
    a = digest_authorization(c, "u", "p", "REGISTER", "sip:s@d", "x");
    // md5(md5("u:3402000000:p") ":abc:" md5("REGISTER:sip:s@d"))
    EXPECT_EQ(a.find("qop"), std::string::npos) << a;
    EXPECT_NE(a.find("response=\""), std::string::npos);

    // In turn: a scheme other than Digest, no nonce, an unclosed quote, a parameter without a
    // value, and an algorithm that is not supported.
    for (const char* bad : {"Basic realm=\"x\"", "Digest realm=\"x\"", "Digest nonce=\"abc", "Digest nonce",
                            "Digest nonce=\"n\", algorithm=SHA-256"}) {
        EXPECT_FALSE(parse_digest_challenge(bad, c, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// The accepted rows cover an audio line ahead of the video line, bare LF line ends, a c= line
// after the m= line, and a /64 suffix that is cut off the address. Among the refused rows, port
// 70000 exceeds 65535 and y=99999999999 does not fit 32 bits.
TEST(sip_message, sdp_offers) {
    struct row {
        const char* sdp;
        bool ok;
        const char* address;
        const char* transport;
    } rows[] = {
        {"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\nm=video 5000 TCP/RTP/AVP 96\r\n", true, "127.0.0.1",
         "TCP/RTP/AVP"},
        {"v=0\nm=video 5000 RTP/AVP 96\nc=IN IP4 127.0.0.2/64\n", true, "127.0.0.2", "RTP/AVP"},
        {"v=0\r\nc=IN IP6 ::1\r\nm=video 5000 RTP/AVP 96\r\n", false, "", ""},
        {"v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 0 RTP/AVP 96\r\n", false, "", ""},
        {"v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 70000 RTP/AVP 96\r\n", false, "", ""},
        {"v=0\r\nm=video 5000 RTP/AVP 96\r\n", false, "", ""},
        {"v=0\r\nc=IN IP4 127.0.0.1\r\n", false, "", ""},
        {"v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 5000 RTP/AVP 96\r\ny=99999999999\r\n", false, "", ""},
    };
    for (const row& r : rows) {
        sdp_offer o;
        std::string error;
        EXPECT_EQ(parse_sdp_offer(r.sdp, o, error), r.ok) << r.sdp << error;
        // A refused row has no expected address or transport, so its empty strings are not
        // compared.
        if (!r.ok) continue;
        EXPECT_EQ(o.address, r.address);
        EXPECT_EQ(o.transport, r.transport);
        EXPECT_EQ(o.port, 5000);
    }
}
