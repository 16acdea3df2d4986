/*
 * Pushes video and audio into the private muxer and inspects the framed bytes that reach the HTTP
 * and UDP outputs. The fixture replaces the two output callbacks with lambdas that copy units into
 * `g_http` and `g_udp`, and puts the saved callbacks back afterwards. Settings in `g_sys` and
 * `g_group` decide which output receives a unit, so a test enables its streams before it pushes.
 * Channels map to group * 4 + stream.
 */
#include "private_muxer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "frame_junction.h"
#include "output_links.h"

namespace {

struct unit {
    int channel;
    std::string bytes;
};
std::vector<unit> g_http, g_udp;

// Reads four bytes with the lowest first by starting at the highest: 90 05 00 00 (hex) gives
// 0x590, or 1424. The `unsigned char` cast stops bytes of 0x80 and above from being sign-extended
// into the result.
uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
uint64_t le64(const std::string& b, size_t at) {
    return le32(b, at) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

class private_muxer_test : public ::testing::Test {
protected:
    void SetUp() override {
        g_http.clear();
        g_udp.clear();
        // The callbacks live in shared objects, so copies are taken before they are overwritten;
        // `TearDown` needs them to undo the change.
        saved_links_ = output_links_get();
        saved_receivers_ = junction_receivers_get();
        output_links_get().http_private_send = [](int ch, unsigned char* d, unsigned long n) {
            g_http.push_back({ch, std::string(reinterpret_cast<char*>(d), n)});
        };
        junction_receivers_get().push_private_to_muxer = [](int ch, unsigned char* d, unsigned long n) {
            g_udp.push_back({ch, std::string(reinterpret_cast<char*>(d), n)});
        };
        g_sys.audio_only = 0;
        g_sys.rtp_multicast = 3;
        g_sys.udp_private_package_size = 1400;
        for (auto& g : g_group) {
            g.pte_g711 = 0;
            for (auto& s : g.stream) {
                s.http_private_enable = 0;
                s.multicast_enable = 0;
            }
        }
    }
    void TearDown() override {
        output_links_get() = saved_links_;
        junction_receivers_get() = saved_receivers_;
    }
    output_links saved_links_;
    junction_receivers saved_receivers_;
};

// The pattern repeats after 256 bytes, since 7 is odd, so fragments that are swapped or shifted by
// less than that show up in the comparison.
std::vector<unsigned char> frame(size_t n) {
    std::vector<unsigned char> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<unsigned char>(i * 7 + 1);
    return f;
}

TEST_F(private_muxer_test, video_frame_is_fragmented_by_package_size_and_framed_whole_for_http) {
    // Sizes include a 24-byte header per datagram: 3000 bytes at 1400 split into 1400, 1400 and
    // 200, giving 1424, 1424 and 224. An exact multiple such as 2800 must not produce an empty
    // last fragment. 65483 is the largest usable setting, because 65483 + 24 = 65507 is the
    // biggest UDP payload over IPv4; the remaining 4517 bytes make 4541.
    struct row {
        uint32_t package_setting;
        size_t len;
        std::vector<size_t> sizes;
    } rows[] = {
        {1400, 3000, {1424, 1424, 224}},
        {1400, 2800, {1424, 1424}},
        {1000, 1, {25}},
        {0, 3000, {1424, 1424, 224}},        // 0 would divide by zero: default size
        {65484, 3000, {1424, 1424, 224}},    // a fragment would not fit a datagram: default size
        {65483, 70000, {65507, 4541}},
    };
    // Group 1, stream 2 is channel 1 * 4 + 2 = 6, the channel pushed below.
    g_group[1].stream[2].http_private_enable = 1;
    g_group[1].stream[2].multicast_enable = 1;
    for (const row& r : rows) {
        g_http.clear();
        g_udp.clear();
        g_sys.udp_private_package_size = r.package_setting;
        auto f = frame(r.len);
        push_h26x_to_private_muxer(6, 265, f.data(), f.size(), 1, 123456789);
        SCOPED_TRACE(std::to_string(r.package_setting) + "/" + std::to_string(r.len));
        ASSERT_EQ(g_udp.size(), r.sizes.size());
        std::string joined;
        for (size_t i = 0; i < g_udp.size(); ++i) {
            const std::string& b = g_udp[i].bytes;
            EXPECT_EQ(g_udp[i].channel, 6);
            ASSERT_EQ(b.size(), r.sizes[i]);
            EXPECT_EQ(le32(b, 0), r.sizes[i]);
            EXPECT_EQ(b[4], 1);
            EXPECT_EQ(static_cast<unsigned char>(b[5]), 101);
            EXPECT_EQ(b[6], 6);
            EXPECT_EQ(b[7], 1);
            EXPECT_EQ(le64(b, 8), 123456789u);
            // The eight extra bytes of the UDP header hold the fragment count and the fragment's
            // number, which starts at 1.
            EXPECT_EQ(le32(b, 16), r.sizes.size());
            EXPECT_EQ(le32(b, 20), i + 1);
            joined += b.substr(24);
        }
        EXPECT_EQ(joined, std::string(f.begin(), f.end()));
        ASSERT_EQ(g_http.size(), 1u);
        // HTTP gets the frame in one piece behind a 16-byte header, without the two fragment
        // fields, and the length field counts the header too.
        EXPECT_EQ(g_http[0].bytes.size(), r.len + 16);
        EXPECT_EQ(le32(g_http[0].bytes, 0), r.len + 16);
        EXPECT_EQ(g_http[0].bytes.substr(16), std::string(f.begin(), f.end()));
    }
}

TEST_F(private_muxer_test, parameter_sets_alone_and_audio_only_devices_send_no_video) {
    g_group[0].stream[0].http_private_enable = 1;
    auto f = frame(100);
    push_h26x_to_private_muxer(0, 96, f.data(), f.size(), 2, 1);
    // The first push is held back by its frame kind 2, the second by this flag, although its kind
    // 1 is otherwise sent.
    g_sys.audio_only = 1;
    push_h26x_to_private_muxer(0, 96, f.data(), f.size(), 1, 1);
    EXPECT_TRUE(g_http.empty());
    EXPECT_TRUE(g_udp.empty());
}

TEST_F(private_muxer_test, udp_needs_private_mode_and_multicast) {
    g_group[0].stream[0].http_private_enable = 1;
    g_group[0].stream[0].multicast_enable = 1;
    // Multicast stays enabled on the stream, so this mode value alone has to stop UDP while HTTP
    // still gets its unit.
    g_sys.rtp_multicast = 0;
    auto f = frame(100);
    push_h26x_to_private_muxer(0, 96, f.data(), f.size(), 0, 1);
    EXPECT_EQ(g_http.size(), 1u);
    EXPECT_TRUE(g_udp.empty());
}

TEST_F(private_muxer_test, audio_kind_filter_follows_pte_g711_and_needs_http_viewers) {
    // Streams 0 and 1 of group 2 have HTTP viewers; stream 3 sends UDP only.
    g_group[2].stream[0].http_private_enable = 1;
    g_group[2].stream[1].http_private_enable = 1;
    g_group[2].stream[3].multicast_enable = 1;
    auto a = frame(40);
    // With `pte_g711` at 0, kinds 111 and 115 pass and 110 is dropped; at 1, 110 passes and 111 is
    // dropped. `info` is the sample rate in kHz, so 8000 becomes 8 and 0 stays 0.
    struct row {
        uint32_t pte_g711;
        unsigned char kind;
        unsigned rate;
        size_t http_units;
        unsigned char info;
    } rows[] = {
        {0, 111, 0, 2, 0}, {0, 110, 8000, 0, 0}, {1, 110, 8000, 2, 8}, {1, 111, 0, 0, 0}, {0, 115, 0, 2, 0},
    };
    for (const row& r : rows) {
        g_http.clear();
        g_udp.clear();
        g_group[2].pte_g711 = r.pte_g711;
        // Stream -1 addresses the whole group: the two streams with HTTP viewers get a unit each,
        // on channels 2 * 4 + 0 = 8 and 9, in that order.
        push_audio_to_private_muxer(2, -1, a.data(), a.size(), 5000, r.kind, r.rate);
        SCOPED_TRACE(std::to_string(r.pte_g711) + "/" + std::to_string(r.kind));
        ASSERT_EQ(g_http.size(), r.http_units);
        for (size_t i = 0; i < g_http.size(); ++i) {
            EXPECT_EQ(g_http[i].channel, 8 + static_cast<int>(i));
            EXPECT_EQ(static_cast<unsigned char>(g_http[i].bytes[5]), r.kind);
            EXPECT_EQ(static_cast<unsigned char>(g_http[i].bytes[7]), r.info);
        }
        EXPECT_TRUE(g_udp.empty()) << "audio of a stream without HTTP viewers was framed";
    }
    g_http.clear();
    g_group[2].pte_g711 = 0;
    // Naming stream 1 limits the same audio to channel 9, even though stream 0 also has viewers.
    push_audio_to_private_muxer(2, 1, a.data(), a.size(), 5000, 111, 0);
    ASSERT_EQ(g_http.size(), 1u);
    EXPECT_EQ(g_http[0].channel, 9);
}

} // namespace
