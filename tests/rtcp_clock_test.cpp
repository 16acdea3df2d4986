// Sender reports put on the capture clock: which packet pairs with which
// frame for packetisers that send a frame at once or when the next comes,
// and what a report becomes.
#include "rtcp_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<unsigned char> rtp(uint32_t ts) {
    std::vector<unsigned char> p(20, 0);
    p[0] = 0x80;
    p[1] = 96;
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
    return p;
}

// A sender report (with an SDES chunk after it) as the packetiser dates it.
std::vector<unsigned char> report() {
    std::vector<unsigned char> p = {0x80, 200,  0,    6,    1,    2,    3,    4,    0xaa, 0xaa, 0xaa, 0xaa,
                                    0xbb, 0xbb, 0xbb, 0xbb, 0xcc, 0xcc, 0xcc, 0xcc, 0,    0,    0,    9,
                                    0,    0,    1,    0,    0x81, 202,  0,    1,    1,    2,    3,    4};
    return p;
}

uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (p[2] << 8) | p[3]; }

// The wall-clock time a report names, in microseconds since 1970.
uint64_t ntp_us(const std::vector<unsigned char>& r) {
    return (uint64_t(be32(&r[8])) - 2208988800u) * 1000000 + ((uint64_t(be32(&r[12])) * 1000000 + (1u << 31)) >> 32);
}

TEST(RtcpClock, ReportsPairTheLatestPacketWithItsFramesCapture) {
    struct {
        const char* what;
        int lag;         // frames a packet comes behind its frame
        int writes_each; // writes per frame (a NAL unit at a time)
    } cases[] = {{"sent at once", 0, 1}, {"sent with the next frame", 1, 1}, {"a NAL unit a write", 0, 3}};
    const int64_t wall_minus_capture = 1700000000000000;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        rtcp_track_clock c;
        rtcp_clock_open(c);
        // Nothing paired yet: a report is not sent.
        auto r = report();
        EXPECT_FALSE(rtcp_clock_packet(c, r.data(), int(r.size()), wall_minus_capture));
        const uint64_t first = 5000000;
        for (int f = 0; f < 6; ++f) {
            const uint64_t pts = first + uint64_t(f) * 21333;
            for (int w = 0; w < k.writes_each; ++w) {
                rtcp_clock_frame(c, pts);
                if (f >= k.lag) {
                    auto p = rtp(90000 + uint32_t(f - k.lag) * 1024);
                    EXPECT_TRUE(rtcp_clock_packet(c, p.data(), int(p.size()), wall_minus_capture));
                }
            }
        }
        r = report();
        ASSERT_TRUE(rtcp_clock_packet(c, r.data(), int(r.size()), wall_minus_capture));
        // The latest packet carries frame 5 - lag.
        const int f = 5 - k.lag;
        EXPECT_EQ(be32(&r[16]), 90000u + uint32_t(f) * 1024);
        EXPECT_NEAR(double(ntp_us(r)), double(wall_minus_capture + first + uint64_t(f) * 21333), 1.0);
        EXPECT_EQ(be32(&r[4]), 0x01020304u) << "the sender stays";
        EXPECT_EQ(be32(&r[20]), 9u) << "the counts stay";
        EXPECT_EQ(r[29], 202) << "the chunk after it stays";
    }
}

TEST(RtcpClock, OtherPacketsPassUntouched) {
    rtcp_track_clock c;
    rtcp_clock_frame(c, 1000);
    auto p = rtp(7);
    rtcp_clock_packet(c, p.data(), int(p.size()), 0);
    std::vector<unsigned char> receiver = {0x80, 201, 0, 1, 1, 2, 3, 4}, shortened = report();
    shortened.resize(20);
    auto before = receiver;
    EXPECT_TRUE(rtcp_clock_packet(c, receiver.data(), int(receiver.size()), 0));
    EXPECT_EQ(receiver, before);
    before = shortened;
    EXPECT_TRUE(rtcp_clock_packet(c, shortened.data(), int(shortened.size()), 0));
    EXPECT_EQ(shortened, before);
    // A new packetiser forgets the pairing.
    rtcp_clock_open(c);
    auto r = report();
    EXPECT_FALSE(rtcp_clock_packet(c, r.data(), int(r.size()), 0));
}

} // namespace
