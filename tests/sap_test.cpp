// SAP announcements: exact packet bytes per output mode, message identifiers
// growing by 16 per rebuild, and no socket while nothing is announced. (The
// datagrams themselves are received in the sandboxed system test: nothing
// here sends multicast.)
#include "sap.h"

#include <gtest/gtest.h>

#include <string>

#include "box_process.h"
#include "config.h"

namespace {

class sap_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g_sys.lan[0].ip = "192.168.1.20";
        g_sys.lan[0].dhcp_enable = 0;
        g_sys.rtp_multicast = 1;
        g_sys.sap_enable = 1;
        for (auto& g : g_group)
            for (auto& s : g.stream) s.multicast_enable = 0;
        stream_par& st = g_group[0].stream[1];
        st.multicast_enable = 1;
        st.multicast_ip = "239.1.1.1";
        st.multicast_port = 5000;
        st.sap_name = "Hall A";
    }
};

std::string packet_bytes(const axis::shared_buffer& p) {
    return std::string(reinterpret_cast<const char*>(p.data()), p.length());
}

std::string sdp_for(const std::string& n, const std::string& media) {
    return "v=0\r\no=Encoder " + n +
           " 1 IN IP4 encoder.example.com\r\ns=Hall A\r\nu=http://www.example.com\r\n"
           "c=IN IP4 239.1.1.1/255\r\nt=0 0\r\na=tool:Encoder 2.22\r\na=type:broadcast\r\na=charset:UTF-8\r\n"
           "a=cat:192_168_1_20\r\na=x-plgroup:192_168_1_20\r\n" +
           media;
}

TEST_F(sap_test, packet_bytes_per_output_mode) {
    const std::string header_117 =
        std::string("\x20\x00\x75\x00\xc0\xa8\x01\x14", 8) + "application/sdp" + std::string(1, '\0');
    struct {
        uint32_t mode;
        std::string media;
    } cases[] = {
        {0, "m=video 5000 udp mpeg\r\n"},
        {1, "m=video 5000 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"},
        {3, ""},
    };
    for (const auto& c : cases) {
        g_sys.rtp_multicast = c.mode;
        EXPECT_EQ(packet_bytes(get_sap_packet(116, 0, 1, true)), header_117 + sdp_for("117", c.media)) << c.mode;
    }
    // A deletion differs in its first byte only; the hash takes the low 16
    // bits, low byte first.
    g_sys.rtp_multicast = 1;
    std::string deletion = packet_bytes(get_sap_packet(116, 0, 1, false));
    ASSERT_GT(deletion.size(), 4u);
    EXPECT_EQ(deletion[0], '\x24');
    std::string wrapped = packet_bytes(get_sap_packet(0x12345, 0, 1, true));
    ASSERT_GT(wrapped.size(), 4u);
    EXPECT_EQ(wrapped.substr(2, 2), std::string("\x46\x23", 2));
}

TEST_F(sap_test, nothing_to_announce_gives_empty_packets) {
    EXPECT_EQ(get_sap_packet(100, 0, 0, true).length(), 0u); // multicast off
    EXPECT_EQ(get_sap_sdp(100, 0, 0), "");
    EXPECT_EQ(get_sap_packet(100, 4, 1, true).length(), 0u);
    EXPECT_EQ(get_sap_packet(100, 0, 4, true).length(), 0u);
    EXPECT_EQ(get_sap_packet(100, -1, 1, true).length(), 0u);
    // An address that does not parse is announced as 0.0.0.0.
    g_sys.lan[0].ip = "";
    std::string p = packet_bytes(get_sap_packet(100, 0, 1, true));
    ASSERT_GT(p.size(), 8u);
    EXPECT_EQ(p.substr(4, 4), std::string(4, '\0'));
}

TEST_F(sap_test, rebuilds_grow_the_identifiers_and_no_socket_without_announcements) {
    sap_sender& sender = sap_sender::get();
    // Nothing enabled: the packets are rebuilt empty and no socket is opened
    // (so no IGMP report and no datagram leave the device).
    for (auto& g : g_group)
        for (auto& s : g.stream) s.multicast_enable = 0;
    sap_update();
    sender.send();
    EXPECT_EQ(sender.socket_fd(), -1);
    int base = sender.message_id_base();

    g_group[0].stream[1].multicast_enable = 1;
    EXPECT_FALSE(sender.prepare()); // not marked: packets stay as they were
    EXPECT_EQ(sender.packet(1).length(), 0u);
    sap_update();
    EXPECT_TRUE(sender.prepare());
    EXPECT_EQ(sender.message_id_base(), base + 16);
    std::string p = packet_bytes(sender.packet(1));
    ASSERT_GT(p.size(), 24u);
    EXPECT_EQ((unsigned char)p[2] | (unsigned char)p[3] << 8, base + 1);
    EXPECT_NE(p.find("o=Encoder " + std::to_string(base + 1) + " 1 IN IP4"), std::string::npos);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(sender.packet(c).length() > 0, c == 1) << c;

    sap_update();
    EXPECT_TRUE(sender.prepare());
    p = packet_bytes(sender.packet(1));
    ASSERT_GT(p.size(), 24u);
    EXPECT_EQ((unsigned char)p[2] | (unsigned char)p[3] << 8, base + 17);

    // With SAP off the main loop's mark is not taken.
    g_sys.sap_enable = 0;
    sap_update();
    EXPECT_FALSE(sender.prepare());
    EXPECT_EQ(sender.message_id_base(), base + 32);
}

} // namespace
