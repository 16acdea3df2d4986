// SAP announcements of the real program, received inside the test sandbox's
// own network namespace (loopback carries the multicast route): one device
// with a multicast output announces it every 5 s; a device without one sends
// nothing and joins no group.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "sandbox_net.h"

namespace {

const char* const k_receiver = R"(import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('224.2.127.254', 9875))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack('4s4s', socket.inet_aton('224.2.127.254'), socket.inet_aton('127.0.0.1')))
print('ready', flush=True)
start = time.monotonic()
end = start + float(sys.argv[1])
for n in range(int(sys.argv[2])):
    left = end - time.monotonic()
    if left <= 0: break
    s.settimeout(left)
    try: data = s.recv(65536)
    except socket.timeout: break
    print('%.3f %s' % (time.monotonic() - start, data.hex()), flush=True)
)";

size_t count_lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

std::map<std::string, std::string> device_ini(const std::string& ip) {
    return {{"http_port1", std::to_string(free_tcp_port())},
            {"http_port2_enable", "0"},
            {"https_enable", "0"},
            {"rtsp_port1", std::to_string(free_tcp_port())},
            {"rtsp_port2_enable", "0"},
            {"rtmp_port", std::to_string(free_tcp_port())},
            {"ip0", ip},
            {"dhcp_enable0", "0"},
            {"sap_enable", "1"},
            {"rtp_multicast", "1"}};
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// Sockets on this namespace's loopback that joined 224.2.127.254.
int sap_group_users() {
    std::ifstream in("/proc/net/igmp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string group;
        int users = 0;
        if (f >> group >> users && group == "FE7F02E0") return users;
    }
    return 0;
}

TEST(SapSystem, MulticastOutputIsAnnouncedEveryFiveSeconds) {
    std::string why;
    if (!sandbox_loopback_multicast(why)) GTEST_SKIP() << "needs the private network namespace: " << why;

    std::map<std::string, std::string> with_output = device_ini("10.9.8.7");
    with_output["g0_s1_multicast_enable"] = "1";
    with_output["g0_s1_multicast_ip"] = "239.1.1.1";
    with_output["g0_s1_multicast_port"] = "5000";
    with_output["g0_s1_sap_name"] = "Hall A";
    box_process announcing(with_output);
    box_process silent(device_ini("10.9.8.8")); // SAP on, no multicast output

    // The receiver has joined before the devices start, and takes four
    // announcements however long a busy machine takes to start them.
    const std::string script = announcing.root() + "/receiver.py", heard = announcing.root() + "/heard";
    write_text_file(script, k_receiver);
    const pid_t receiver = spawn({"sh", "-c", "exec /usr/bin/python3 " + script + " 120 4 >" + heard + " 2>&1"});
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(wait_until([&] { return count_lines(read_text_file(heard)) >= 1 || process_ended(receiver); }, 60000));
    ASSERT_EQ(read_text_file(heard), "ready\n");
    ASSERT_TRUE(announcing.start());
    ASSERT_TRUE(silent.start());
    // Both devices are up once two announcements came.
    ASSERT_TRUE(wait_until([&] { return count_lines(read_text_file(heard)) >= 3 || process_ended(receiver); }, 90000))
        << read_text_file(heard) << announcing.log();
    const int users = sap_group_users();
    if (!wait_until([&] { return process_ended(receiver); }, 60000)) stop(receiver);
    EXPECT_EQ(users, 2) << "the receiver and the announcing device only";

    std::vector<double> times;
    const std::string received = read_text_file(heard);
    std::istringstream lines(received.substr(received.find('\n') + 1));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        double t = 0;
        std::string hex;
        ASSERT_TRUE(f >> t >> hex) << received;
        std::string packet = from_hex(hex);
        ASSERT_GT(packet.size(), 24u) << received;
        // Only the device with an output announces, and only that output.
        EXPECT_EQ(packet.substr(0, 2), std::string("\x20\x00", 2));
        EXPECT_EQ(packet.substr(4, 4), std::string("\x0a\x09\x08\x07", 4)) << received;
        EXPECT_EQ(packet.substr(8, 16), std::string("application/sdp\0", 16));
        int hash = (unsigned char)packet[2] | (unsigned char)packet[3] << 8;
        std::string sdp = packet.substr(24);
        EXPECT_NE(sdp.find("o=Encoder " + std::to_string(hash) + " 1 IN IP4 "), std::string::npos) << sdp;
        EXPECT_EQ((hash - 100) % 16, 1) << sdp; // channel 1 of some rebuild
        EXPECT_NE(sdp.find("\r\ns=Hall A\r\n"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("\r\nc=IN IP4 239.1.1.1/255\r\n"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("\r\nm=video 5000 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("\r\na=cat:10_9_8_7\r\n"), std::string::npos) << sdp;
        times.push_back(t);
    }
    ASSERT_EQ(times.size(), 4u) << received << announcing.log();
    // Every 5 s: one late on a busy machine moves only itself, so the usual
    // interval counts; none is left out (10 s) or sent twice (none between).
    std::vector<double> intervals;
    for (size_t i = 1; i < times.size(); ++i) {
        intervals.push_back(times[i] - times[i - 1]);
        EXPECT_GT(intervals.back(), 1.0) << received;
        EXPECT_LT(intervals.back(), 9.0) << received;
    }
    std::sort(intervals.begin(), intervals.end());
    EXPECT_NEAR(intervals[1], 5.0, 0.6) << received;
    announcing.stop();
    silent.stop();
}

} // namespace
