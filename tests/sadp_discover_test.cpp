/*
 * Pins the SADP discovery frames down byte by byte, then runs the discovery thread on a network
 * pair in a private namespace. The frame tests feed one fixed identity and a hand-built query into
 * the frame functions and compare the result at absolute offsets, mostly as hex text. Two checks
 * guard separate ranges of a frame, so whatever changes a byte from 14 on has to happen before the
 * frame is sealed. The thread test depends on its order: log capture and settings first, then the
 * thread, then the listening client, and last the interface the thread is waiting for.
 */
#include "sadp_discover.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "sadp_bytes.h"
#include "sandbox_net.h"

namespace {

sadp_identity identity() {
    sadp_identity id;
    id.mac = "02:44:00:0a:1b:66";
    id.ip = "10.44.0.8";
    id.netmask = "255.255.255.0";
    id.gateway = "10.44.0.1";
    id.device_id = 1234;
    id.sadp_port = 8000;
    id.http_port = 8086;
    return id;
}

// Builds a broadcast query from 0a:0b:0c:0d:0e:0f with EtherType 0x8033 and the kind at byte 15.
// Bytes 20 and 21, 5a a5, are a marker that a reply has to carry back. The rest is zero up to 60
// bytes, the smallest Ethernet frame without its trailing checksum.
std::vector<uint8_t> query(int kind, size_t size = 60) {
    std::vector<uint8_t> q(size, 0);
    const uint8_t head[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                            0x80, 0x33, 0x21, uint8_t(kind), 0x01, 0x42, 0, 0, 0x5a, 0xa5};
    memcpy(q.data(), head, std::min(size, sizeof head));
    return q;
}

// Neither helper checks bounds: at + n must stay within the frame.
std::string bytes_at(const sadp_frame& f, size_t at, size_t n) { return std::string(f.begin() + at, f.begin() + at + n); }
std::string hex(const sadp_frame& f, size_t at, size_t n) { return hex_of(f.begin() + at, f.begin() + at + n); }

// The arguments are the start of the range, its end (exclusive) and the place of the stored check,
// which is kept high byte first. These run on sealed frames, so the result must not depend on the
// check bytes already filled in.
bool check_a_holds(const sadp_frame& f) { return sadp_check(f.data(), 14, 260, 26) == (f[26] << 8 | f[27]); }
bool check_b_holds(const sadp_frame& f) { return sadp_check(f.data(), 260, 416, 262) == (f[262] << 8 | f[263]); }

TEST(SadpFrames, TemplatesHoldEveryFixedByteAndNothingElse) {
    struct fixed {
        size_t at;
        std::string hello, reply;  // hex; empty: zero in that template
    };
    const std::vector<fixed> table = {
        {0, "ffffffffffff", ""},
        {12, "8033", "8033"},
        {14, "210101f6", "210101f6"},
        {22, "0604", "0604"},
        {24, "0102", "0400"},
        {38, "ffffffffffff", ""},
        {52, "424f58454e4330323032", "424f58454e4330323032"},  // "BOXENC0202"
        {102, "923e", "923e"},
        {108, "00000001", "00000001"},
        {260, "029c", "029c"},
        {301, "04", "04"},
    };
    // Working copies: each field is compared in the template and then zeroed here. Whatever is
    // left at the end is a byte that no table row accounts for.
    sadp_frame hello_rest = sadp_hello_template, reply_rest = sadp_reply_template;
    for (const fixed& f : table) {
        // Two hex digits make a byte, and the longer text sets the length, so a field filled in
        // one template is compared with zeros of the same length in the other.
        const size_t n = std::max(f.hello.size(), f.reply.size()) / 2;
        EXPECT_EQ(hex(sadp_hello_template, f.at, n), f.hello.empty() ? std::string(2 * n, '0') : f.hello) << f.at;
        EXPECT_EQ(hex(sadp_reply_template, f.at, n), f.reply.empty() ? std::string(2 * n, '0') : f.reply) << f.at;
        memset(&hello_rest[f.at], 0, n);
        memset(&reply_rest[f.at], 0, n);
    }
    struct text {
        size_t at;
        const char *hello, *reply;
    };
    // Text fields are 48 bytes wide and zero-filled to the end: the 19 characters of a date leave
    // 29 zeros. Of these four, the date at 212 is the one that differs between the templates.
    for (const text& t : std::vector<text>{{116, "3.00.96.240718", "3.00.96.240718"},
                                           {164, "3.00.96.240718", "3.00.96.240718"},
                                           {212, "1970-11-12 07:27:45", "1970-11-12 04:27:57"},
                                           {368, "ZEDU-ZIZEZAZ", "ZEDU-ZIZEZAZ"}}) {
        EXPECT_EQ(bytes_at(sadp_hello_template, t.at, 48), std::string(t.hello) + std::string(48 - strlen(t.hello), '\0'));
        EXPECT_EQ(bytes_at(sadp_reply_template, t.at, 48), std::string(t.reply) + std::string(48 - strlen(t.reply), '\0'));
        memset(&hello_rest[t.at], 0, 48);
        memset(&reply_rest[t.at], 0, 48);
    }
    // A new fixed byte in a template fails here until it gets a row above.
    EXPECT_EQ(hello_rest, sadp_frame{});
    EXPECT_EQ(reply_rest, sadp_frame{});
}

TEST(SadpFrames, ChecksCoverTheirOwnRangeOnly) {
    sadp_frame f = sadp_hello(identity());
    ASSERT_TRUE(check_a_holds(f));
    ASSERT_TRUE(check_b_holds(f));
    // Inverting a byte changes it by an odd amount of at most 255, which a one's complement sum
    // cannot hide, so each flip must show. Check a covers bytes 14 to 259 and check b the rest
    // from 260; the 14-byte Ethernet header belongs to neither. Flipping a stored check byte also
    // breaks its own check.
    for (size_t i = 0; i < sadp_frame_size; ++i) {
        sadp_frame g = f;
        g[i] ^= 0xff;
        EXPECT_EQ(check_a_holds(g), i < 14 || i >= 260) << i;
        EXPECT_EQ(check_b_holds(g), i < 260) << i;
    }
}

TEST(SadpFrames, CheckFoldsTheCarryAndStoresHighByteFirst) {
    // Two words 0xffff + 0x0002 fold to 0x0002; its complement is 0xfffd.
    sadp_frame f{};
    f[260] = 0xff;
    f[261] = 0xff;
    // Byte 264 is the low half of its word, so this adds 0x0002, and it lies past the check field
    // at 262 and 263. The sum 0x10001 has its carry added back in: 0x0001 + 1 = 0x0002.
    f[264] = 0x02;
    EXPECT_EQ(sadp_check(f.data(), 260, 416, 262), 0xfffd);
    // Little-endian words: bytes 01 02 are the word 0x0201.
    sadp_frame g{};
    g[14] = 0x01;
    g[15] = 0x02;
    // The complement is computed as int, so the cast is needed to cut it to 0xfdfe. Sealing then
    // stores fd before fe, although the words being summed are read low byte first.
    EXPECT_EQ(sadp_check(g.data(), 14, 260, 26), uint16_t(~0x0201));
    sadp_seal(g);
    EXPECT_EQ(g[26], 0xfd);
    EXPECT_EQ(g[27], 0xfe);
}

TEST(SadpFrames, SerialKeepsTheLastNineDigits) {
    // The number is taken modulo 1000000000 and padded with zeros, so 1000000000 gives the same
    // serial as 0. 4294967298 is 2^32 + 2: cut to 32 bits it would end in 000000002 instead of
    // 294967298.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {1234, "BOXENC0202000001234"},   {0, "BOXENC0202000000000"},           {999999999, "BOXENC0202999999999"},
        {1000000000, "BOXENC0202000000000"}, {4294967295u, "BOXENC0202294967295"}, {4294967298ull, "BOXENC0202294967298"},
    };
    for (const auto& c : cases) {
        sadp_frame f{};
        // A guard value just behind the field: ten fixed characters and nine digits from byte 52
        // end at byte 70, so even a terminating zero would overwrite it.
        f[71] = 0x77;
        sadp_put_serial(f, c.first);
        EXPECT_EQ(bytes_at(f, 52, 19), c.second) << c.first;
        EXPECT_EQ(f[51], 0);
        EXPECT_EQ(f[71], 0x77);  // nothing past byte 70
    }
}

TEST(SadpFrames, Announcement) {
    sadp_frame f = sadp_hello(identity());
    EXPECT_EQ(hex(f, 0, 14), "ffffffffffff0244000a1b668033");
    EXPECT_EQ(hex(f, 28, 6), "0e44000a1b66");  // byte 28 replaced whatever the MAC
    EXPECT_EQ(hex(f, 34, 4), "0a2c0008");
    EXPECT_EQ(hex(f, 38, 6), "ffffffffffff");
    EXPECT_EQ(hex(f, 48, 4), "ffffff00");
    EXPECT_EQ(bytes_at(f, 52, 19), "BOXENC0202000001234");
    EXPECT_EQ(hex(f, 106, 2), "1f40");
    EXPECT_EQ(hex(f, 264, 4), "0a2c0001");
    EXPECT_EQ(hex(f, 332, 2), "1f96");
    // An announcement answers nobody, so the two bytes that echo a query's marker in a reply stay
    // zero.
    EXPECT_EQ(hex(f, 20, 2), "0000");
    EXPECT_TRUE(check_a_holds(f));
    EXPECT_TRUE(check_b_holds(f));
    sadp_identity other = identity();
    // With all bits set in the MAC, 0x0e still comes out, so byte 28 is a fixed value and not a
    // bit operation on the first MAC byte.
    other.mac = "ff:ff:ff:ff:ff:ff";
    EXPECT_EQ(sadp_hello(other)[28], 0x0e);
}

TEST(SadpFrames, WhatIsAQuery) {
    struct row {
        const char* what;
        size_t at;  // byte changed (or the size when `cut`)
        uint8_t value;
        bool cut;
        int kind;
    };
    // Each row spoils or shortens a valid kind 2 query in one place; an expected kind of 0 means
    // that it is no query and gets no reply. 22 bytes is the shortest accepted length, since the
    // marker to be echoed ends at byte 21.
    const std::vector<row> rows = {
        {"kind 1", 15, 1, false, 1},
        {"kind 2", 15, 2, false, 2},
        {"kind 0", 15, 0, false, 0},
        {"kind 3", 15, 3, false, 0},
        {"other EtherType", 13, 0x34, false, 0},
        {"byte 14", 14, 0x22, false, 0},
        {"byte 16", 16, 0x02, false, 0},
        {"byte 17 not 0x42", 17, 0xf6, false, 0},
        {"22 bytes", 22, 0, true, 2},
        {"21 bytes", 21, 0, true, 0},
        {"empty", 0, 0, true, 0},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> q = query(2);
        if (r.cut)
            q.resize(r.at);
        else
            q[r.at] = r.value;
        EXPECT_EQ(sadp_query_kind(q.data(), q.size()), r.kind) << r.what;
        EXPECT_EQ(sadp_replies(q.data(), q.size(), identity()).size(), r.kind ? 1u : 0u) << r.what;
    }
    // Our own reply (21 01 01 f6) is no query.
    sadp_frame reply = sadp_replies(query(1).data(), 60, identity()).at(0);
    // Bytes 12 to 16 of the reply equal those of a kind 1 query, and byte 17 tells them apart: f6
    // here, 42 in a query. Without that test a device could answer replies.
    EXPECT_EQ(sadp_query_kind(reply.data(), reply.size()), 0);
}

TEST(SadpFrames, RepliesPerKind) {
    for (int kind : {1, 2}) {
        std::vector<uint8_t> q = query(kind);
        std::vector<sadp_frame> replies = sadp_replies(q.data(), q.size(), identity());
        ASSERT_EQ(replies.size(), 1u);
        const sadp_frame& f = replies[0];
        // Kind 1 is answered by broadcast, kind 2 straight to the sender, whose MAC is taken from
        // bytes 6 to 11 of the query.
        EXPECT_EQ(hex(f, 0, 6), kind == 1 ? "ffffffffffff" : "0a0b0c0d0e0f") << kind;
        EXPECT_EQ(hex(f, 6, 8), "0244000a1b668033");
        // Bytes 20 and 21 hold the query's 5a a5, and 0400 at byte 24 marks a reply where an
        // announcement has 0102.
        EXPECT_EQ(hex(f, 14, 12), "210101f600005aa506040400");
        // Unlike in an announcement, the MAC at byte 28 is the real one, first byte included.
        EXPECT_EQ(hex(f, 28, 10), "0244000a1b660a2c0008");
        EXPECT_EQ(hex(f, 38, 6), "0a0b0c0d0e0f");
        EXPECT_EQ(hex(f, 48, 4), "ffffff00");
        EXPECT_EQ(bytes_at(f, 52, 19), "BOXENC0202000001234");
        EXPECT_EQ(hex(f, 106, 2), "1f40");
        EXPECT_EQ(hex(f, 264, 4), "0a2c0001");
        EXPECT_EQ(hex(f, 332, 2), "1f96");
        EXPECT_EQ(bytes_at(f, 212, 19), "1970-11-12 04:27:57");
        EXPECT_TRUE(check_a_holds(f));
        EXPECT_TRUE(check_b_holds(f));
    }
}

TEST(SadpFrames, OneReplyPerVirtualAddress) {
    sadp_identity id = identity();
    id.virtual_addresses = true;
    // Entry i gets 10.44.0.(8 + i) and a MAC ending in 66 + i in hex, so each reply can be matched
    // to its entry.
    for (int i = 0; i < 4; ++i) {
        id.pool_ip[i] = "10.44.0." + std::to_string(8 + i);
        id.pool_mac[i] = "02:44:00:0a:1b:6" + std::to_string(6 + i);
    }
    std::vector<uint8_t> q = query(1);
    std::vector<sadp_frame> replies = sadp_replies(q.data(), q.size(), id);
    ASSERT_EQ(replies.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const sadp_frame& f = replies[i];
        const std::string mac = "0244000a1b6" + std::to_string(6 + i);
        EXPECT_EQ(hex(f, 6, 6), mac);
        EXPECT_EQ(hex(f, 28, 6), mac);
        EXPECT_EQ(hex(f, 34, 3), "0a2c00");
        EXPECT_EQ(f[37], 8 + i);
        // The serial is the device id plus the entry's number: 1234 for entry 0 up to 1237 for
        // entry 3.
        EXPECT_EQ(bytes_at(f, 52, 19), "BOXENC020200000123" + std::to_string(4 + i));
        EXPECT_TRUE(check_a_holds(f) && check_b_holds(f));
    }
    // Entries without address, without MAC or with a MAC that does not parse
    // are skipped; the serial still follows the entry's number.
    id.pool_ip[0] = "";
    id.pool_mac[2] = "02:44:00:0a:1b";
    id.pool_mac[3] = "";
    replies = sadp_replies(q.data(), q.size(), id);
    ASSERT_EQ(replies.size(), 1u);
    // Entry 1 is the one left: its address ends in 9 and its serial is 1234 + 1, not 1234 as for a
    // first reply.
    EXPECT_EQ(replies[0][37], 9);
    EXPECT_EQ(bytes_at(replies[0], 52, 19), "BOXENC0202000001235");
    // Without virtual addresses the pool is not read.
    id.virtual_addresses = false;
    replies = sadp_replies(q.data(), q.size(), id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(hex(replies[0], 34, 4), "0a2c0008");
    // An own MAC that does not parse leaves no sender address to put in, so no frame is made at
    // all.
    id.mac = "not a mac";
    EXPECT_TRUE(sadp_replies(q.data(), q.size(), id).empty());
}

// The thread itself, inside the test sandbox only: a first port that does not
// exist yet is looked up again until it appears, and then announced on and
// answered on (a python3 packet-socket client at the far end of the pair).
TEST(SadpDiscoverThread, WaitsForTheFirstPortThenAnnouncesAndAnswers) {
    client_netns lan;
    std::string why;
    if (!lan.ok(&why)) GTEST_SKIP() << "raw frames only in the private network namespace: " << why;
    // Capturing starts before the thread does, so that its first message about the absent
    // interface is not lost.
    capture_log("sadp_discover");
    g_sys.lan[0].ifname = "sadp0";
    g_sys.lan[0].dhcp_enable = 0;
    g_sys.lan[0].ip = "10.46.0.8";
    g_sys.lan[0].netmask = "255.255.0.0";
    g_sys.lan[0].gateway = "10.46.0.1";
    g_sys.lan[0].mac = "02:46:00:00:00:08";
    g_sys.deviceid = 77;
    g_sys.sadp_port = 8000;
    g_sys.http_port1 = 80;
    g_sys.onvif_virtual_address_enable = 0;
    start_sadp_discover();
    // Holds the test until the thread has looked for the port and missed it; creating the
    // interface earlier could skip the retry being tested.
    ASSERT_TRUE(wait_until([] { return count_captured("no interface sadp0") == 1; }, 10000));

    // The pair is made under other names and the client listens before the
    // device end takes the awaited name.
    ASSERT_TRUE(lan.link("sadpx", "", "sadpp", "", &why)) << why;
    // Linux may refuse to rename an interface that is up, so it goes down first; the rename below
    // brings it up again in the same command.
    ASSERT_TRUE(ip_here("link set sadpx down", &why)) << why;
    const std::string dir = make_temp_dir("sadp_discover");
    const std::string out = dir + "/frames.out";
    // exec replaces the shell with python3, so the pid waited on below is the client's own. Its
    // output and errors both go to the file that the test polls.
    pid_t client = lan.spawn({"sh", "-c", "exec /usr/bin/python3 " + std::string(BOX_SOURCE_DIR) +
                                              "/tests/support/sadp_peer.py frames sadpp 60 1 >" + out + " 2>&1"});
    // The client has to be listening before the interface appears, or it could miss the
    // announcement.
    ASSERT_TRUE(wait_until([&] { return read_text_file(out).find("ready") != std::string::npos; }, 60000))
        << read_text_file(out);
    ASSERT_TRUE(ip_here("link set dev sadpx name sadp0 up", &why)) << why;
    ASSERT_TRUE(wait_until([&] { return process_ended(client); }, 200000)) << read_text_file(out);
    // Read before the directory is removed, because the checks below print this text when they
    // fail.
    const std::string text = read_text_file(out);
    remove_tree(dir);

    EXPECT_EQ(count_captured("no interface sadp0"), 1u);  // logged once, not every 5 s
    EXPECT_EQ(count_captured("sadp: interface found"), 1u);
    // The hex is the start of the frame: broadcast destination, the configured MAC
    // 02:46:00:00:00:08 as source, EtherType 8033 and the byte 21.
    const size_t hello = text.find("hello ffffffffffff024600000008803321");
    EXPECT_NE(hello, std::string::npos) << text;
    const size_t q1 = text.find("reply q1 ffffffffffff024600000008803321");
    const size_t q2 = text.find("reply q2 ");
    EXPECT_NE(q1, std::string::npos) << text;
    EXPECT_NE(q2, std::string::npos) << text;
    EXPECT_EQ(text.find("reply bad"), std::string::npos) << text;
}

} // namespace
