// SADP of the real program, asked by python3 peers in a client network
// namespace joined to box's by a veth pair (device end "eth0"): a packet
// socket client reads the announcement and the replies to its queries, and a
// TCP client walks the request table, which leaves box.ini as it was.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"
#include "sadp_bytes.h"
#include "sadp_discover.h"
#include "sadp_server.h"
#include "sandbox_net.h"

namespace {

// The checks below repeat these bytes by hand: 0244000a1b66 as the source of the announcement,
// 0x66 + i as the last byte in the replies. A new address here needs those changed with it.
const char* const kMac = "02:44:00:0a:1b:66";

// Takes two digits at a time, so "0a1b" gives 0x0a, 0x1b and an odd last digit is dropped. A pair
// with no hex digit, such as "zz", makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const std::vector<uint8_t>& v) { return hex_of(v.begin(), v.end()); }

// Lines "<tag...> <hex>" of the peer's output, by tag.
std::multimap<std::string, std::vector<uint8_t>> frames_by_tag(const std::string& out) {
    // One tag comes on several lines. Equal keys keep their order of insertion, and the test
    // counts on that when it takes the i-th reply for the i-th address.
    std::multimap<std::string, std::vector<uint8_t>> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Cut at the last space, since a tag may hold one itself: "reply q1 ffff" splits into
        // "reply q1" and "ffff".
        const size_t cut = line.rfind(' ');
        if (cut == std::string::npos || line.compare(0, 5, "ready") == 0) continue;
        m.emplace(line.substr(0, cut), unhex(line.substr(cut + 1)));
    }
    return m;
}

bool checks_hold(const std::vector<uint8_t>& f) {
    // The size test must stay first, as it keeps the reads at 26 and 262 inside the frame. Both
    // sums are stored high byte first: 0x12, 0x34 is 0x1234.
    return f.size() == sadp_frame_size && sadp_check(f.data(), 14, 260, 26) == (f[26] << 8 | f[27]) &&
           sadp_check(f.data(), 260, 416, 262) == (f[262] << 8 | f[263]);
}

class SadpSystem : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!lan_.ok(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
        ASSERT_TRUE(lan_.link("eth0", "10.44.0.8/24", "veth0", "10.44.0.2/24", &why)) << why;
        dir_ = make_temp_dir("sadp");
    }
    void TearDown() override {
        // gtest runs TearDown after a skipped SetUp too; dir_ is then still empty and there is
        // nothing to remove.
        if (!dir_.empty()) remove_tree(dir_);
    }
    std::string peer() const { return "/usr/bin/python3 " + std::string(BOX_SOURCE_DIR) + "/tests/support/sadp_peer.py"; }

    client_netns lan_;
    std::string dir_;
};

TEST_F(SadpSystem, AnnouncesAnswersQueriesAndWalksTheRequestTable) {
    const int http = free_tcp_port(), sadp = free_tcp_port();
    box_process box({{"http_port1", std::to_string(http)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(free_tcp_port())},
                     {"rtsp_port2_enable", "0"},
                     {"sadp_enable", "1"},
                     {"sadp_port", std::to_string(sadp)},
                     {"onvif_virtual_address_enable", "1"},
                     {"ip0", "10.44.0.8"},
                     {"netmask0", "255.255.255.0"},
                     {"gateway0", "10.44.0.1"},
                     {"mac0", kMac}});

    // The frame client listens before box starts, to see the announcement.
    const std::string out_path = dir_ + "/frames.out";
    // With exec the shell becomes python, so `client` is the peer's own PID and its end is the
    // peer's end. Error output goes to the same file, which the failure messages print.
    pid_t client = lan_.spawn({"sh", "-c", "exec " + peer() + " frames veth0 60 4 >" + out_path + " 2>&1"});
    ASSERT_GT(client, 0);
    ASSERT_TRUE(wait_until([&] { return read_text_file(out_path).find("ready") != std::string::npos; }, 60000))
        << read_text_file(out_path);
    ASSERT_TRUE(box.start());
    // The frames are parsed only once the peer has ended, so no line is read half written.
    ASSERT_TRUE(wait_until([&] { return process_ended(client); }, 200000)) << read_text_file(out_path);
    const auto frames = frames_by_tag(read_text_file(out_path));

    // The announcement.
    ASSERT_EQ(frames.count("hello"), 1u) << read_text_file(out_path) << box.log();
    const std::vector<uint8_t>& hello = frames.find("hello")->second;
    ASSERT_EQ(hello.size(), 416u);
    EXPECT_TRUE(checks_hold(hello));
    EXPECT_EQ(hex({hello.begin(), hello.begin() + 14}), "ffffffffffff0244000a1b668033");
    EXPECT_EQ(hex({hello.begin() + 28, hello.begin() + 38}), "0e44000a1b660a2c0008");
    // Ports are sent high byte first: 8000 would be 1f40.
    EXPECT_EQ(hex({hello.begin() + 106, hello.begin() + 108}), hex({uint8_t(sadp >> 8), uint8_t(sadp)}));
    EXPECT_EQ(hex({hello.begin() + 332, hello.begin() + 334}), hex({uint8_t(http >> 8), uint8_t(http)}));
    // 19 characters: the ten of the prefix, then nine digits. The number is read as decimal
    // despite leading zeros, and the replies count up from it.
    const std::string serial(hello.begin() + 52, hello.begin() + 71);
    ASSERT_EQ(serial.compare(0, 10, "BOXENC0202"), 0) << serial;
    const unsigned long id = std::stoul(serial.substr(10));

    // Four virtual addresses: four replies per query, to broadcast for kind 1
    // and to the client for kind 2; nothing for a frame that is no query.
    EXPECT_EQ(frames.count("reply bad"), 0u);
    for (const char* tag : {"reply q1", "reply q2"}) {
        auto range = frames.equal_range(tag);
        std::vector<std::vector<uint8_t>> replies;
        for (auto it = range.first; it != range.second; ++it) replies.push_back(it->second);
        ASSERT_EQ(replies.size(), 4u) << tag << "\n" << read_text_file(out_path) << box.log();
        for (size_t i = 0; i < replies.size(); ++i) {
            const std::vector<uint8_t>& r = replies[i];
            EXPECT_TRUE(checks_hold(r)) << tag << i;
            const std::string dest = hex({r.begin(), r.begin() + 6});
            if (tag == std::string("reply q1"))
                EXPECT_EQ(dest, "ffffffffffff");
            else
                EXPECT_EQ(dest, hex({r.begin() + 38, r.begin() + 44}));  // the client's MAC
            EXPECT_EQ(r[20], 0x5a);
            EXPECT_EQ(r[21], tag == std::string("reply q1") ? 1 : 2);
            EXPECT_EQ(hex({r.begin() + 6, r.begin() + 11}), "0244000a1b");
            EXPECT_EQ(r[11], 0x66 + i);
            EXPECT_EQ(hex({r.begin() + 34, r.begin() + 37}), "0a2c00");
            EXPECT_EQ(r[37], 8 + i);
            char want[32];
            snprintf(want, sizeof want, "BOXENC0202%09lu", id + i);
            EXPECT_EQ(std::string(r.begin() + 52, r.begin() + 71), want);
        }
    }

    // The TCP dialogue: every row of the table, from the LAN.
    const std::string ini_before = read_text_file(box.root() + "/box/box.ini");
    std::vector<std::vector<uint8_t>> requests;
    // Builds a request meant to match each row: its fixed bytes, its last listed length and its
    // command. A row without lengths gets 0x99, the size the log check at the end waits for, and a
    // negative command becomes 0x4242.
    for (const sadp_request_row& row : sadp_request_table()) {
        std::map<size_t, uint8_t> bytes;
        for (const sadp_byte_test& t : row.bytes) bytes[t.offset] = t.value;
        const uint32_t length = row.lengths.empty() ? 0x99 : row.lengths.back();
        // 0x7D4 is 2004, so a request of that length is really sent with 2004 bytes; the others
        // need just 64.
        std::vector<uint8_t> r = sadp_request(length, uint16_t(row.command < 0 ? 0x4242 : row.command), bytes,
                                         length == 0x7D4 ? 2004 : 64);
        if (row.isapi_path) {
            const std::string path = "/ISAPI/Thermal/channels/1/thermometry/basicParam/capabilities";
            r.insert(r.end(), path.begin(), path.end());
        }
        requests.push_back(r);
    }
    const std::string get = "GET /sadp HTTP/1.1\r\n\r\n";
    requests.emplace_back(get.begin(), get.end());
    std::string lines;
    std::vector<sadp_answer> expected;
    for (const std::vector<uint8_t>& r : requests) {
        // The expected answer comes from the same handler called in this process, so the
        // comparison below tests what box sends over TCP against it.
        expected.push_back(sadp_handle_request(r.data(), r.size()));
        lines += std::to_string(expected.back().bytes.size()) + " " + hex(r) + "\n";
    }
    write_text_file(dir_ + "/requests", lines);
    std::string out;
    ASSERT_EQ(lan_.run(peer() + " tcp 10.44.0.8 " + std::to_string(sadp) + " " + dir_ + "/requests", &out, 120), 0)
        << out;
    std::istringstream in(out);
    std::string word, reply_hex;
    size_t n = 0, row = 0;
    while (in >> word >> n) {
        reply_hex.clear();
        // An empty reply has no hex word after its 0; reading one anyway would swallow the first
        // word of the next answer.
        if (n) in >> reply_hex;
        ASSERT_LT(row, expected.size());
        EXPECT_EQ(n, expected[row].bytes.size()) << "row " << row + 1;
        EXPECT_EQ(reply_hex, hex(expected[row].bytes)) << "row " << row + 1;
        // Requests went out in table order, so index 0 must hit row 1 and index 26 row 27. The
        // HTTP request after them matches no row and gives 0. Adding or moving rows changes this
        // count.
        EXPECT_EQ(expected[row].row, row < 27 ? int(row + 1) : 0) << "request " << row + 1 << " meant for its row";
        ++row;
    }
    // Catches a peer that stopped early, which the loop alone would pass over.
    EXPECT_EQ(row, requests.size()) << out;
    EXPECT_TRUE(box.wait_for_log("unknown cmd size=0x99", 30000)) << box.log();
    EXPECT_EQ(read_text_file(box.root() + "/box/box.ini"), ini_before);
}

} // namespace
