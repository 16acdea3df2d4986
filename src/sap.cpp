/*
 * Builds one SAP packet for each of 16 outputs (4 groups of 4 streams) and multicasts those that
 * have something to announce. sap_update sets an atomic mark; the next send consumes it in
 * prepare, which rebuilds the packets through get_sap_packet and get_sap_sdp from the current
 * settings. An output whose multicast is off yields an empty SDP, hence an empty packet, which
 * send skips. The socket is opened once a rebuild has left a non-empty packet, and is then kept.
 */
#include "sap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "box.h"
#include "check_route.h"
#include "config.h"
#include "log.h"
#include "udp_sender_v5.h"

namespace {

// Fixed names of the announcement's origin ("o=") and web ("u=") lines; they
// do not depend on the device.
const char* const k_origin_host = "encoder.example.com";
const char* const k_web_host = "www.example.com";
const char k_payload_type[] = "application/sdp"; // sent with its NUL

bool valid_index(int group, int stream) { return group >= 0 && group <= 3 && stream >= 0 && stream <= 3; }

} // namespace

sap_sender& sap_sender::get() {
    static sap_sender sender;
    return sender;
}

bool sap_sender::prepare() {
    // Taken before the rebuild: a mark set meanwhile is kept for the next send.
    if (!rebuild_.exchange(false)) return false;
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) packets_[g * 4 + s] = get_sap_packet(message_id_base_, g, s, true);
    // Moving the base by 16, the number of channels, gives each rebuilt packet a fresh id: group
    // 1, stream 1 is announced as 105 first, then as 121.
    message_id_base_ += 16;
    return true;
}

void sap_sender::open_socket() {
    socket_tried_ = true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error_c(__FILE__, "sap socket failed: %s", strerror(errno));
        return;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in the zeroed address is 0, so the system picks a free source port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        log_error_c(__FILE__, "sap bind failed: %s", strerror(errno));
        close(fd);
        return;
    }
    int size = static_cast<int>(g_sys.udp_sock_buf_size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    set_destination_options(fd, address_, 255);
    // Stored last, so an earlier failure leaves -1 and send stops before sendto.
    socket_ = fd;
}

void sap_sender::send() {
    prepare();
    bool any = false;
    for (const auto& p : packets_) any = any || p.length() > 0;
    if (!any) return;
    // Opened once, at the first announcement; a failure disables SAP for the
    // life of the process.
    if (!socket_tried_) open_socket();
    if (socket_ < 0 || address_.empty() || port_ == 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    if (inet_pton(AF_INET, address_.c_str(), &to.sin_addr) != 1) return;
    for (const auto& p : packets_)
        if (p.length() > 0) sendto(socket_, p.data(), p.length(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void sap_update() {
    if (g_sys.sap_enable) sap_sender::get().update();
}

void sap_send() {
    if (g_sys.sap_enable) sap_sender::get().send();
}

std::string get_sap_sdp(int message_id_base, int group, int stream) {
    if (!valid_index(group, stream)) return "";
    const stream_par& st = g_group[group].stream[stream];
    if (!st.multicast_enable) return "";
    std::string device = get_ip();
    for (char& c : device)
        if (c == '.') c = '_';
    std::string sdp = "v=0\r\n";
    // The version after the id stays 1; a changed description is told apart by its new id.
    sdp += "o=Encoder " + std::to_string(message_id_base + group * 4 + stream) + " 1 IN IP4 " + k_origin_host + "\r\n";
    sdp += "s=" + st.sap_name.get() + "\r\n";
    sdp += std::string("u=http://") + k_web_host + "\r\n";
    sdp += "c=IN IP4 " + st.multicast_ip.get() + "/255\r\n";
    sdp += "t=0 0\r\n";
    sdp += std::string("a=tool:Encoder ") + box_version + "\r\n";
    sdp += "a=type:broadcast\r\n";
    sdp += "a=charset:UTF-8\r\n";
    sdp += "a=cat:" + device + "\r\n";
    sdp += "a=x-plgroup:" + device + "\r\n";
    const std::string port = std::to_string(st.multicast_port);
    // Mode 0 is plain MPEG-TS over UDP; mode 1 carries it in RTP, where static payload type 33 is
    // MP2T with a 90 kHz clock. Any other mode adds no media line.
    if (g_sys.rtp_multicast == 0) {
        sdp += "m=video " + port + " udp mpeg\r\n";
    } else if (g_sys.rtp_multicast == 1) {
        sdp += "m=video " + port + " RTP/AVP 33\r\n";
        sdp += "a=rtpmap:33 MP2T/90000\r\n";
    }
    return sdp;
}

axis::shared_buffer get_sap_packet(int message_id_base, int group, int stream, bool announce) {
    axis::shared_buffer packet;
    if (!valid_index(group, stream)) return packet;
    std::string sdp = get_sap_sdp(message_id_base, group, stream);
    if (sdp.empty()) return packet;
    // The hash is the SDP's session id cut to 16 bits, so a deletion built with the same base,
    // group and stream matches its announcement.
    unsigned hash = static_cast<unsigned>(message_id_base + group * 4 + stream) & 0xFFFF;
    // An address that does not parse is announced as 0.0.0.0, not as the
    // broadcast address inet_addr would give.
    in_addr origin{};
    if (inet_pton(AF_INET, get_ip().c_str(), &origin) != 1) origin.s_addr = 0;
    uint8_t header[24];
    header[0] = announce ? 0x20 : 0x24;
    header[1] = 0;
    header[2] = static_cast<uint8_t>(hash & 0xFF);
    header[3] = static_cast<uint8_t>(hash >> 8);
    memcpy(header + 4, &origin.s_addr, 4);
    // 4 bytes of flags and hash, 4 of address and 16 of type (15 characters and the NUL) fill the
    // 24 exactly.
    memcpy(header + 8, k_payload_type, sizeof k_payload_type);
    packet.assign(header, sizeof header);
    packet.append(sdp.data(), sdp.size());
    return packet;
}
