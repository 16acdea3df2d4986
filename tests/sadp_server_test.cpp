#include "sadp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "sadp_bytes.h"
#include "sandbox_net.h"
#include "thread_registry.h"

namespace {

std::vector<uint8_t> request(uint32_t length, uint16_t command, const std::map<size_t, uint8_t>& bytes = {},
                             size_t size = 40) {
    return sadp_request(length, command, bytes, size);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string hex(const std::vector<uint8_t>& v, size_t n) { return hex_of(v.begin(), v.begin() + std::min(n, v.size())); }

const char* const ack13 = "000000100000000d";
const char* const ack1 = "0000001000000001";

TEST(SadpRequests, FirstMatchingRowAnswers) {
    const std::string isapi = "PUT /ISAPI/Thermal/channels/1/thermometry/basicParam/capabilities HTTP/1.1\r\n";
    std::vector<uint8_t> two = request(0x20, 0x8445);
    const std::vector<uint8_t> second = request(0x24, 0x6775);
    two.insert(two.end(), second.begin(), second.end());
    struct row {
        const char* what;
        std::vector<uint8_t> req;
        int row;         // 0: "GET "
        size_t size;     // reply bytes; 0: none
        const char* head;  // first 8 reply bytes
    };
    const std::vector<row> rows = {
        {"ack 8445", request(0x20, 0x8445, {{13, 1}, {14, 1}}), 1, 16, ack13},
        {"ack b2f6", request(0x20, 0xB2F6), 2, 16, ack13},
        {"b1e9", request(0x20, 0xB1E9), 3, 196, "000000c400000ba2"},
        {"690d", request(0x20, 0x690D), 4, 340, ack1},
        {"login 1/1", request(0x20, 0x1111, {{13, 1}, {14, 1}}), 5, 16, ack1},
        {"login 1/2", request(0x20, 0x1111, {{13, 1}, {14, 2}}), 5, 16, ack1},
        {"11/10", request(0x20, 0, {{13, 0x11}, {14, 0x10}}), 6, 196, "000000c400000ba2"},
        {"2/1", request(0x20, 0, {{13, 2}, {14, 1}}), 7, 280, "00000118000007fb"},
        {"2/0c", request(0x20, 0, {{13, 2}, {14, 0x0C}}), 8, 76, "0000004c0000024a"},
        {"device info", request(0x24, 0x6775), 9, 1149, "0000047d00018590"},
        {"0f42", request(0x24, 0x0F42), 10, 1984, "000007c000000487"},
        {"11/0/40", request(0x24, 0, {{13, 0x11}, {15, 0x40}}), 11, 132, "0000008400000127"},
        {"11/0/10", request(0x24, 0, {{13, 0x11}, {15, 0x10}}), 12, 1984, "000007c000000487"},
        {"11/0/54", request(0x24, 0, {{13, 0x11}, {15, 0x54}}), 13, 16, ack13},
        {"3/0", request(0x28, 0, {{13, 3}}), 14, 16, "0000001000000021"},
        {"38 2/5", request(0x38, 0, {{13, 2}, {14, 5}}), 15, 16, ack1},
        {"53", request(0x53, 0, {{13, 0x11}, {14, 0x70}}), 16, 16, ack13},
        {"54 ad", request(0x54, 0, {{13, 1}, {36, 'a'}, {37, 'd'}}), 17, 76, "0000004c960f0000"},
        {"54 no ad", request(0x54, 0, {{13, 1}, {36, 'a'}}), 18, 108, "0000006cbb070000"},
        {"54 e95d", request(0x54, 0xE95D), 19, 16, ack13},
        {"7b e95d", request(0x7B, 0xE95D), 19, 16, ack13},
        {"4f 11/70", request(0x4F, 0x1234, {{13, 0x11}, {14, 0x70}}), 20, 16, ack13},
        {"78 11/70", request(0x78, 0, {{13, 0x11}, {14, 0x70}}), 20, 16, ack13},
        {"alarm ability", request(0x67, 0x6775), 21, 122, "0000007a0000225d"},
        {"68", request(0x68, 0, {{13, 0x10}}), 22, 16, ack13},
        {"e0", request(0xE0, 0), 23, 76, "0000004cc00f0000"},
        {"424", request(0x424, 0, {{13, 1}, {14, 0x10}}), 24, 1149, "0000047d00018590"},
        {"7d4", request(0x7D4, 0, {{13, 0x11}}, 2004), 25, 16, ack1},
        {"ISAPI path", bytes_of(isapi), 26, 16, ack13},
        {"ISAPI path late in a long read", bytes_of(std::string(9000, 'x') + isapi), 26, 16, ack13},
        {"38 2/4", request(0x38, 0, {{13, 2}, {14, 4}}), 27, 0, ""},
        {"e0 with a command", request(0xE0, 1), 27, 0, ""},
        {"GET", bytes_of("GET / HTTP/1.1\r\n\r\n"), 0, 0, ""},
        {"two in one read", two, 1, 16, ack13},
        {"empty", {}, 27, 0, ""},
        {"three bytes", {0, 0, 0}, 27, 0, ""},
    };
    for (const row& r : rows) {
        sadp_answer a = sadp_handle_request(r.req.data(), r.req.size());
        EXPECT_EQ(a.row, r.row) << r.what;
        EXPECT_EQ(a.bytes.size(), r.size) << r.what;
        EXPECT_EQ(hex(a.bytes, 8), r.head) << r.what;
        EXPECT_EQ(a.what, r.row == 0 ? sadp_answer::http_get : r.size ? sadp_answer::reply : sadp_answer::unknown)
            << r.what;
    }
    EXPECT_EQ(sadp_request_table().size(), 27u);
}

TEST(SadpRequests, BytesPastTheReadAreZero) {
    // A declared length cut short reads as if zero-filled: 00 00 00 20 then
    // nothing is length 0x20 only when all four bytes came.
    std::vector<uint8_t> r = request(0x20, 0x8445);
    EXPECT_EQ(sadp_handle_request(r.data(), 4).row, 27);  // command past the read: 0
    EXPECT_EQ(sadp_handle_request(r.data(), 10).row, 1);
    std::vector<uint8_t> ad = request(0x54, 0, {{13, 1}, {36, 'a'}, {37, 'd'}});
    EXPECT_EQ(sadp_handle_request(ad.data(), 37).row, 18);  // "d" not received
    EXPECT_EQ(sadp_handle_request(nullptr, 100).row, 27);
}

TEST(SadpReplies, CannedBlocks) {
    const std::vector<uint8_t>& info = sadp_block_bytes(sadp_block::response_424_0110);
    ASSERT_EQ(strlen(sadp_device_info), 1133u);
    ASSERT_EQ(info.size(), 1149u);
    EXPECT_EQ(hex(info, 16), "0000047d000185900000000100000000");
    EXPECT_EQ(std::string(info.begin() + 16, info.end()), sadp_device_info);
    const std::string text = sadp_device_info;
    EXPECT_EQ(text.compare(0, 32, "<BasicCapability version=\"2.0\">\r"), 0);
    EXPECT_NE(text.find("\r\n<MaxLoginNum>16</MaxLoginNum>\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 20), "</BasicCapability>\r\n");
    size_t lines = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            ++lines;
            EXPECT_EQ(text[i - 1], '\r') << i;
        }
    EXPECT_EQ(lines, 36u);

    const std::vector<uint8_t>& t = sadp_block_bytes(sadp_block::response_20_1110);
    EXPECT_EQ(std::string(t.begin() + 20, t.begin() + 33), std::string("ZEDU-ZIZEZAZ") + '\0');
    EXPECT_EQ(std::string(t.begin() + 60, t.begin() + 79), "BOXENC0202409056022");
    EXPECT_EQ(t, sadp_block_bytes(sadp_block::response_20_be1e9));
    EXPECT_EQ(sadp_block_bytes(sadp_block::response_24_0f42), sadp_block_bytes(sadp_block::response_24_110010));

    const std::vector<uint8_t>& a = sadp_block_bytes(sadp_block::response_54_5A);
    const std::vector<uint8_t>& b = sadp_block_bytes(sadp_block::response_e0);
    const std::string ta(a.begin() + 16, a.begin() + 60), tb(b.begin() + 16, b.begin() + 60);
    EXPECT_NE(ta, tb);
    for (const std::string& token : {ta, tb})
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);

    const std::vector<uint8_t>& alarm = sadp_block_bytes(sadp_block::response_67_6775);
    EXPECT_EQ(std::string(alarm.begin() + 16, alarm.end()),
              "<AlarmAbility version=\"2.0\">\r\n<channelEntry>\r\n<channelID>1</channelID>\r\n</channelEntry>\r\n"
              "</AlarmAbility>\r\n");

    std::vector<uint8_t> q = request(0x20, 0x690D);
    sadp_answer triple = sadp_handle_request(q.data(), q.size());
    const std::vector<uint8_t>& block = sadp_block_bytes(sadp_block::response_20_690d);
    ASSERT_EQ(triple.bytes.size(), 340u);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(std::equal(block.begin(), block.end(), triple.bytes.begin() + 16 + 108 * k)) << k;
    EXPECT_EQ(hex(sadp_ack(0x21), 16), "00000010000000210000002100000000");
}

// ---- the server on a real socket ----

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until `want` bytes came, the peer closed or `ms` passed.
std::vector<uint8_t> read_some(int fd, size_t want, int ms, bool* closed = nullptr) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (closed) *closed = false;
    while (out.size() < want) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool send_all(int fd, const std::vector<uint8_t>& v) { return send(fd, v.data(), v.size(), MSG_NOSIGNAL) == ssize_t(v.size()); }

class SadpServer : public ::testing::Test {
protected:
    // The server listens on every address: only inside the test sandbox.
    static void SetUpTestSuite() {
        if (!in_test_sandbox(nullptr)) return;
        g_sys.sadp_port = uint32_t(free_tcp_port());
        start_sadp_server();
    }
    void SetUp() override {
        std::string why;
        if (!in_test_sandbox(&why)) GTEST_SKIP() << "listens on every address: " << why;
        ASSERT_TRUE(wait_for_tcp_port(port(), 60000));
        ASSERT_TRUE(wait_until([] { return sadp_server::Get().connections() == 0; }, 20000));
        capture_log("sadp_server");
    }
    // No connection thread outlives the test (they log into the capture).
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return sadp_server::Get().connections() == 0; }, 20000));
    }
    int port() const { return int(g_sys.sadp_port); }
};

TEST_F(SadpServer, AnswersOneRequestPerRead) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> two = request(0x20, 0x690D);
    std::vector<uint8_t> second = request(0x24, 0x6775);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(send_all(fd, two));
    EXPECT_EQ(read_some(fd, 100000, 1500).size(), 340u);  // the second is not seen

    ASSERT_TRUE(send_all(fd, bytes_of("GET / HTTP/1.0\r\n\r\n")));
    EXPECT_TRUE(read_some(fd, 1, 700).empty());
    ASSERT_TRUE(send_all(fd, request(0x38, 0, {{13, 2}, {14, 4}})));
    EXPECT_TRUE(read_some(fd, 1, 700).empty());
    EXPECT_TRUE(wait_until([] { return count_captured("unknown cmd size=0x38") == 1; }, 5000));

    ASSERT_TRUE(send_all(fd, request(0x24, 0x6775)));
    std::vector<uint8_t> info = read_some(fd, 1149, 10000);
    ASSERT_EQ(info.size(), 1149u);
    EXPECT_EQ(hex(info, 4), "0000047d");

    // Registered under its socket number; the kernel keeps 15 characters.
    bool registered = false;
    for (const auto& t : g_ids.snapshot()) {
        const std::string& name = t.second.name;
        if (name.compare(0, 15, "sadp_client_do_") == 0 && name.size() > 15 &&
            name.find_first_not_of("0123456789", 15) == std::string::npos) {
            registered = true;
            std::ifstream comm("/proc/self/task/" + std::to_string(t.first) + "/comm");
            std::string kernel_name;
            std::getline(comm, kernel_name);
            EXPECT_EQ(kernel_name, "sadp_client_do_");
        }
    }
    EXPECT_TRUE(registered);
    close(fd);
    // Closed at once when the peer has gone, not after the idle time.
    EXPECT_TRUE(wait_until([] { return sadp_server::Get().connections() == 0; }, 3000));
}

TEST_F(SadpServer, ClosesAnIdleConnectionAfterFiveSeconds) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    read_some(fd, 1, 30000, &closed);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(closed);
    EXPECT_GE(s, 4.0);
    EXPECT_LT(s, 25.0);
    close(fd);
}

TEST_F(SadpServer, SeventeenthConnectionIsClosedAtOnce) {
    std::vector<int> fds;
    for (int i = 0; i < sadp_max_connections; ++i) {
        fds.push_back(connect_to(port()));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(wait_until([] { return sadp_server::Get().connections() == sadp_max_connections; }, 10000));
    int extra = connect_to(port());
    ASSERT_GE(extra, 0);
    bool closed = false;
    EXPECT_TRUE(read_some(extra, 1, 3000, &closed).empty());
    EXPECT_TRUE(closed);
    EXPECT_EQ(count_captured("16 connections already"), 1u);
    close(extra);
    for (int fd : fds) {
        ASSERT_TRUE(send_all(fd, request(0x20, 0xB2F6)));
        EXPECT_EQ(hex(read_some(fd, 16, 10000), 16), "000000100000000d0000000d00000000");
    }
    for (int fd : fds) close(fd);
    EXPECT_TRUE(wait_until([] { return sadp_server::Get().connections() == 0; }, 15000));
    // A slot is free again.
    int again = connect_to(port());
    ASSERT_TRUE(send_all(again, request(0x20, 0x8445)));
    EXPECT_EQ(read_some(again, 16, 10000).size(), 16u);
    close(again);
}

} // namespace
