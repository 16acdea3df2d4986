/*
 * Opens live-mode SRT sockets on loopback and drains a connected one from a thread. Receives time
 * out after 100 ms so that the loop can look at stop_ again. The reader owns the socket it is
 * given: its destructor sets stop_, joins the thread and only then closes the socket, so no
 * receive is running on it by then.
 */
#include "srt_peer.h"

#include <arpa/inet.h>
#include <srt/srt.h>

#include <cstring>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

int srt_connect_loopback(int port, const char* streamid) {
    const int s = srt_create_socket();
    int live = SRTT_LIVE;
    // Both options must be set before srt_connect, as they shape the handshake.
    srt_setsockflag(s, SRTO_TRANSTYPE, &live, sizeof(live));
    if (streamid) srt_setsockflag(s, SRTO_STREAMID, streamid, static_cast<int>(strlen(streamid)));
    sockaddr_in a = loopback(port);
    if (srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == SRT_ERROR) {
        srt_close(s);
        return -1;
    }
    return s;
}

int srt_listen_loopback(int port) {
    const int s = srt_create_socket();
    sockaddr_in a = loopback(port);
    if (srt_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == SRT_ERROR || srt_listen(s, 1) == SRT_ERROR) {
        srt_close(s);
        return -1;
    }
    return s;
}

srt_message_reader::srt_message_reader(int socket, bool keep) : socket_(socket), keep_(keep) {
    int timeout_ms = 100;
    srt_setsockflag(socket_, SRTO_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    thread_ = std::thread([this] {
        // Live-mode messages carry at most 1456 bytes, so each fits whole.
        char buf[1500];
        while (!stop_) {
            // A timeout also returns an error; the loop goes on after it as long as the socket is
            // still connected.
            const int n = srt_recvmsg(socket_, buf, sizeof(buf));
            if (n > 0) {
                if (keep_) {
                    std::lock_guard<std::mutex> g(mutex_);
                    messages_.emplace_back(buf, static_cast<size_t>(n));
                }
                // Counted after being stored, so with keep_ set a test that sees count() reach 5
                // finds at least 5 messages.
                ++count_;
            } else if (srt_getsockstate(socket_) != SRTS_CONNECTED) {
                break;
            }
        }
    });
}

srt_message_reader::~srt_message_reader() {
    stop_ = true;
    thread_.join();
    srt_close(socket_);
}

std::vector<std::string> srt_message_reader::messages() {
    std::lock_guard<std::mutex> g(mutex_);
    return messages_;
}
