#pragma once
// SAP announcements (RFC 2974) of the MPEG-TS multicast outputs, so that
// players on the LAN list them: one prepared packet per channel, rebuilt
// after every pipeline pass and sent every 5 s to 224.2.127.254:9875.
//
// The socket is opened, and the SAP group joined, only once there is an
// announcement to send: a device without multicast outputs sends no IGMP
// report and no SAP packet.
#include <atomic>
#include <string>

#include "shared_buffer.h"

class sap_sender {
public:
    // Created on first use (safe against racing first callers).
    static sap_sender& get();
    sap_sender(const sap_sender&) = delete;
    sap_sender& operator=(const sap_sender&) = delete;

    // Main thread: the packets are rebuilt before the next send.
    void update() { rebuild_ = true; }
    // Supervision thread: rebuilds the packets when marked (true then).
    bool prepare();
    // Supervision thread: prepare(), then one datagram per non-empty packet.
    void send();

    int message_id_base() const { return message_id_base_; }
    // Packet of channel 0..15 (an empty buffer: nothing to announce).
    const axis::shared_buffer& packet(int channel) const { return packets_[channel & 15]; }
    // -1 until a socket was opened.
    int socket_fd() const { return socket_; }

private:
    sap_sender() = default;
    void open_socket();

    axis::shared_buffer packets_[16];
    int socket_ = -1;
    bool socket_tried_ = false;
    std::string address_ = "224.2.127.254";
    int port_ = 9875;
    std::atomic<bool> rebuild_{true};
    int message_id_base_ = 100;
};

// Marks the announcements for rebuilding (main loop, once per pass). Does
// nothing while sap_enable is 0.
void sap_update();
// Sends the announcements (every 5 s). Does nothing while sap_enable is 0.
void sap_send();

// The packet of one output: the 24-byte header (0x20 announcement, 0x24
// deletion; hash low byte first; origin address; "application/sdp\0") and
// the SDP. Empty when there is nothing to announce.
axis::shared_buffer get_sap_packet(int message_id_base, int group, int stream, bool announce);
// The SDP of one output; empty unless the stream's multicast output is on.
std::string get_sap_sdp(int message_id_base, int group, int stream);
