// RTSP bytes taken apart without sockets: the same items however the stream
// is cut (interleaved frames first at every message boundary), headers in any
// letter case, request bodies, the bounds on what a connection may send, and
// the reply text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp_request.h"

namespace {

// Flattens an item into one string holding every parsed field, with headers in their order of
// arrival, so that comparing two lists of strings compares everything and a failure prints
// readably.
std::string item_text(const rtsp_item& it) {
    if (it.kind == rtsp_item_kind::frame) return "frame " + std::to_string(it.frame.channel) + " " + it.frame.payload;
    const rtsp_request& r = it.request;
    std::string t =
        "request " + r.method_text + " [" + r.url + "] [" + r.version + "] cseq=" + r.cseq + " body=" + r.body;
    for (const rtsp_header& h : r.headers) t += " {" + h.name + "=" + h.value + "}";
    return t;
}

// Feeds the chunks one after another and takes off every item after each.
std::vector<std::string> split(const std::vector<std::string>& chunks, rtsp_splitter& s,
                               rtsp_item_kind* last = nullptr) {
    std::vector<std::string> items;
    // One item is reused for all calls, so `next` has to clear what the previous message left. A
    // leftover Session header or body would show up in the text of the following item.
    rtsp_item it;
    rtsp_item_kind k = rtsp_item_kind::need_more;
    for (const std::string& c : chunks) {
        s.append(c.data(), c.size());
        // A single chunk may complete several messages, so the splitter is drained before the next
        // append. The loop ends with `k` at need_more or bad, and that is what `last` reports.
        while ((k = s.next(it)) == rtsp_item_kind::request || k == rtsp_item_kind::frame)
            items.push_back(item_text(it));
        // After bad there is no known boundary to resume from, so the remaining chunks are not
        // fed.
        if (k == rtsp_item_kind::bad) break;
    }
    if (last) *last = k;
    return items;
}

// Interleaved framing: a dollar sign, the channel, then the payload size in two bytes, high byte
// first. A 32-byte payload gives 0 and 32. Payloads must stay within 65535 bytes, since a larger
// size loses its upper bits.
std::string frame(char channel, const std::string& payload) {
    std::string f = "$";
    f += channel;
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    return f + payload;
}

TEST(rtsp_request_split, every_cut_of_frames_and_requests_gives_the_same_items) {
    // A receiver report (holding a blank line of its own) directly followed by
    // a keep-alive, as players send them; then a frame and a request whose
    // body must not count as the next request.
    std::string report = std::string("\x81\xc9\x00\x07", 4) + "ab\r\n\r\ncd" + std::string(18, '\0');
    // The report is 4 + 8 + 18 = 32 bytes, matching its own RTCP length of 7, meaning 7 + 1 words.
    // The SET_PARAMETER body is 9 characters and two line ends, the 13 that Content-Length
    // announces. It looks like a request, so a splitter that ignored the length would produce a
    // fifth item.
    std::string stream = frame(1, report) + "GET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 7\r\nSession: 42\r\n\r\n" +
                         frame(3, "xyz") +
                         "SET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 8\r\nContent-Length: 13\r\n\r\n"
                         "OPTIONS x\r\n\r\n";
    const std::vector<std::string> want = {
        "frame 1 " + report,
        "request GET_PARAMETER [rtsp://h/0] [RTSP/1.0] cseq=7 body= {CSeq=7} {Session=42}",
        "frame 3 xyz",
        "request SET_PARAMETER [rtsp://h/0] [RTSP/1.0] cseq=8 body=OPTIONS x\r\n\r\n {CSeq=8} {Content-Length=13}",
    };
    // Both ends are included, so one chunk is sometimes empty. In between, the cut falls inside
    // frame headers, the blank line and the body. A fresh splitter for each cut keeps one failure
    // from spreading.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        rtsp_splitter s;
        EXPECT_EQ(split({stream.substr(0, cut), stream.substr(cut)}, s), want) << "cut at " << cut;
        EXPECT_EQ(s.buffered(), 0u);
    }
    // Here every boundary is a cut at once, so the splitter has to resume from each partial state
    // within the same message.
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    rtsp_splitter s;
    EXPECT_EQ(split(bytes, s), want) << "one byte at a time";

    // Blank lines between messages are passed over, a frame after them too.
    rtsp_splitter b;
    // A bare line feed is passed over as well as CR LF. The request has no CSeq, which leaves
    // `cseq` empty and does not make it bad.
    EXPECT_EQ(split({"\r\n\n" + frame(3, "xyz") + "\r\nOPTIONS * RTSP/1.0\r\n\r\n"}, b),
              (std::vector<std::string>{"frame 3 xyz", "request OPTIONS [*] [RTSP/1.0] cseq= body="}));
}

TEST(rtsp_request_split, request_lines_and_headers_in_any_case) {
    // Method names must match in case, so get_parameter is unknown, but header names need not. The
    // request line is cut at single spaces: the double space after FROB gives an empty url and
    // leaves "u RTSP/1.0" as the version. Header lines without a colon or with an unusable name
    // are dropped without failing the request, X-CSeq is not CSeq, and of two CSeq headers the
    // first counts.
    struct row {
        std::string head;
        rtsp_method method;
        std::string method_text, url, version, cseq, session;
    } rows[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1", rtsp_method::options, "OPTIONS", "*", "RTSP/1.0", "1", ""},
        {"DESCRIBE rtsp://h/a RTSP/1.0\r\ncseq: 2", rtsp_method::describe, "DESCRIBE", "rtsp://h/a", "RTSP/1.0", "2",
         ""},
        {"SETUP rtsp://h/a/track1 RTSP/1.0\r\nCSEQ:3\r\nsession: 9;timeout=60", rtsp_method::setup, "SETUP",
         "rtsp://h/a/track1", "RTSP/1.0", "3", "9;timeout=60"},
        {"PLAY u RTSP/1.0\r\nCSeq: \t 4 \t\r\nSESSION:   9", rtsp_method::play, "PLAY", "u", "RTSP/1.0", "4", "9"},
        {"TEARDOWN u\r\nX-CSeq: 5\r\nSession 7", rtsp_method::teardown, "TEARDOWN", "u", "", "", ""},
        {"HEARTBEAT u RTSP/1.0\r\nBad Name: 1\r\n: 2\r\nnocolon\r\nCSeq: 6\r\nCSeq: 60", rtsp_method::heartbeat,
         "HEARTBEAT", "u", "RTSP/1.0", "6", ""},
        {"DESCRIBE", rtsp_method::describe, "DESCRIBE", "", "", "", ""},
        {"get_parameter u RTSP/1.0", rtsp_method::unknown, "get_parameter", "u", "RTSP/1.0", "", ""},
        {"FROB  u RTSP/1.0", rtsp_method::unknown, "FROB", "", "u RTSP/1.0", "", ""},
    };
    for (const row& r : rows) {
        // The rows leave out the end of the head. These two line ends finish the last header and
        // add the blank line that completes the request.
        std::string text = r.head + "\r\n\r\n";
        rtsp_item it;
        size_t used = 0;
        ASSERT_EQ(rtsp_parse(text.data(), text.size(), it, used), rtsp_item_kind::request) << r.head;
        // `used` tells the caller how much to drop from its buffer. One byte too few or too many
        // would misalign the next message.
        EXPECT_EQ(used, text.size());
        const rtsp_request& q = it.request;
        EXPECT_EQ(q.method, r.method) << r.head;
        EXPECT_EQ(q.method_text, r.method_text) << r.head;
        EXPECT_EQ(q.url, r.url) << r.head;
        EXPECT_EQ(q.version, r.version) << r.head;
        EXPECT_EQ(q.cseq, r.cseq) << r.head;
        // The lookup ignores case, so SESSION and session are both found, and it gives null for an
        // absent header, which the rows write as an empty string.
        const std::string* session = q.header("Session");
        EXPECT_EQ(session ? *session : "", r.session) << r.head;
    }
}

TEST(rtsp_request_split, what_cannot_be_framed_is_bad) {
    // `items` counts what was taken off before the splitter stopped, and `last` is its final
    // answer. A body over the limit is refused from the announced length alone, before any of it
    // arrives. The largest frame, 65535 bytes plus its 4-byte header, must still pass.
    struct row {
        const char* what;
        std::string bytes;
        size_t items;
        rtsp_item_kind last;
    } rows[] = {
        {"no request end within the limit", std::string(k_rtsp_recv_limit, 'x'), 0, rtsp_item_kind::need_more},
        {"no request end past the limit", std::string(k_rtsp_recv_limit + 1, 'x'), 0, rtsp_item_kind::bad},
        {"header past the limit", "OPTIONS * RTSP/1.0\r\nX: " + std::string(k_rtsp_recv_limit, 'x') + "\r\n\r\n", 0,
         rtsp_item_kind::bad},
        {"body past the limit", "PLAY u RTSP/1.0\r\nContent-Length: 65500\r\n\r\n", 0, rtsp_item_kind::bad},
        {"body within the limit, not there yet", "PLAY u RTSP/1.0\r\nContent-Length: 65000\r\n\r\n", 0,
         rtsp_item_kind::need_more},
        {"length not a number", "PLAY u RTSP/1.0\r\nContent-Length: 1x\r\n\r\n", 0, rtsp_item_kind::bad},
        {"negative length", "PLAY u RTSP/1.0\r\nContent-Length: -1\r\n\r\n", 0, rtsp_item_kind::bad},
        {"empty length", "PLAY u RTSP/1.0\r\nContent-Length:\r\n\r\n", 0, rtsp_item_kind::bad},
        {"largest frame", frame(0, std::string(65535, 'r')), 1, rtsp_item_kind::need_more},
        {"frame header only", "$\x01\x00", 0, rtsp_item_kind::need_more},
    };
    for (const row& r : rows) {
        rtsp_splitter s;
        rtsp_item_kind last;
        EXPECT_EQ(split({r.bytes}, s, &last).size(), r.items) << r.what;
        EXPECT_EQ(last, r.last) << r.what;
        // While more is needed nothing may be lost: an incomplete message stays buffered whole,
        // and a completed frame leaves nothing behind. After bad the buffer is not checked.
        if (r.last == rtsp_item_kind::need_more) {
            EXPECT_EQ(s.buffered(), r.items ? 0u : r.bytes.size()) << r.what;
        }
    }
}

TEST(rtsp_request_split, transport_header_and_stream_modes) {
    rtsp_transport_header t = parse_rtsp_transport("RTP/AVP;unicast;client_port=5000-5001");
    EXPECT_EQ(t.kind(), rtsp_transport::udp);
    EXPECT_EQ(t.first, 5000);
    EXPECT_EQ(t.second, 5001);
    // The TCP form wins even when client ports are given too.
    EXPECT_EQ(parse_rtsp_transport("RTP/AVP/TCP;interleaved=4-5;client_port=1-2").kind(), rtsp_transport::tcp);
    EXPECT_EQ(parse_rtsp_transport("RTP/AVP;multicast").kind(), rtsp_transport::multicast);
    // With neither ports, channels nor multicast named, there is no transport to choose.
    EXPECT_EQ(parse_rtsp_transport("RTP/AVP").kind(), rtsp_transport::none);
    EXPECT_EQ(rtsp_mode_of(2), rtsp_mode::multicast_only);
    EXPECT_EQ(rtsp_mode_of(9), rtsp_mode::all) << "an unknown setting allows every transport";
}

TEST(rtsp_request_split, reply_text) {
    // An empty CSeq is answered as 0, so the reply still carries the header.
    EXPECT_EQ(rtsp_reply_text(461, "", {{"Session", "12"}}),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 0\r\nSession: 12\r\n\r\n");
    EXPECT_EQ(rtsp_reply_text(404, "3", {}), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 3\r\n\r\n");
    // The value alone is 4000 characters, and the text is cut to exactly the limit. The cut takes
    // the end: the first 38 characters, 17 for the status line, 9 for CSeq and 12 for the header
    // name, are intact.
    std::string cut = rtsp_reply_text(200, "1", {{"Content-Base", std::string(4000, 'u')}});
    EXPECT_EQ(cut.size(), k_rtsp_reply_limit);
    EXPECT_EQ(cut.compare(0, 38, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base"), 0);
}

} // namespace
