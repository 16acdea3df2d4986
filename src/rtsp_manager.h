#pragma once
// The RTSP server: one session per TCP connection, the RTSP dialogue
// (OPTIONS, DESCRIBE with the web login, SETUP, PLAY, TEARDOWN, parameter and
// heartbeat requests) and the delivery of the packetisers' RTP packets to the
// playing sessions (interleaved, UDP unicast or the multicast group).
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer_tcp.h"
#include "rtsp_map.h"
#include "shared_buffer.h"
#include "tcp_service.h"
#include "udp_sender_v5.h"

// What a session needs of its connection; the server passes its service,
// tests a recorder.
class rtsp_link {
public:
    virtual void send(unsigned id, const std::string& bytes) = 0;
    virtual void set_context(unsigned id, const tcp_connection_context& context) = 0;
    virtual void stop(unsigned id) = 0;
    virtual ~rtsp_link() = default;
};

// One connection's session.
class rtsp_user {
public:
    rtsp_user(rtsp_link* link, unsigned id, int udp_base_port);
    // Appends received bytes and handles every complete request; a
    // connection holding more than k_rtsp_recv_limit unconsumed bytes is
    // stopped.
    void on_recv(const char* data, size_t len, const std::string& peer);

    void handle_options(const std::vector<std::string>& lines);
    void handle_describe(const std::vector<std::string>& lines, const std::string& request);
    void handle_setup(const std::vector<std::string>& lines);
    void handle_play(const std::vector<std::string>& lines, const std::string& peer);
    void handle_teardown(const std::vector<std::string>& lines);
    void handle_setparameter(const std::vector<std::string>& lines);
    void handle_heartbeat(const std::vector<std::string>& lines);

    unsigned id() const { return id_; }
    int channel() const { return channel_; }
    int transport() const { return transport_; }
    const std::string& url() const { return url_; }
    size_t buffered() const { return recv_buffer_.size(); }

private:
    void reply(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool authorized(const std::string& request);

    rtsp_link* link_;
    std::string recv_buffer_;
    unsigned id_;
    int udp_base_port_;
    int channel_ = -1;
    int video_rtp_ = -1;
    int video_rtcp_ = -1;
    int audio_rtp_ = -1;
    int audio_rtcp_ = -1;
    int transport_ = -1;
    std::string url_;
    std::string nonce_;  // of the latest 401 on this connection
    bool stopped_ = false;
};

class rtsp_manager : public tcp_handle, private rtsp_link {
public:
    rtsp_manager();
    ~rtsp_manager();

    // 0 listening, -1 the service could not listen.
    int start_manager(int port1, int port2);
    int stop_manager();
    int kick_all();
    void push_rtp(int channel, bool is_video, bool is_rtcp, unsigned char* packet, int length);

    void on_tcp_accept(unsigned id, int port) override;
    void on_tcp_close(unsigned id) override;
    void on_tcp_recv(unsigned id, axis::shared_buffer& data) override;

    long user_size();
    int udp_base_port() const { return udp_base_port_; }
    tcp_service* service() { return service_; }

private:
    void send(unsigned id, const std::string& bytes) override;
    void set_context(unsigned id, const tcp_connection_context& context) override;
    void stop(unsigned id) override;

    tcp_service* service_;
    udp_sender_v5 senders_[4];
    int udp_base_port_ = 0;
    std::unordered_map<unsigned, std::shared_ptr<rtsp_user>> users_;
    std::mutex users_lock_;
};

extern rtsp_manager* g_rtsp_manager;

// Always 0; a server that cannot listen reboots the device.
int start_rtsp_manager();
void stop_rtsp_manager();
// Closes every RTSP connection; -1 before start_rtsp_manager.
int rtsp_kick_all();
long rtsp_user_size();
void rtsp_tcp_connections_to_xml(std::ostream& out);
// One packet of a channel's packetiser (RTCP told by its second byte).
void push_rtp_to_rtsp(int channel, bool is_video, unsigned char* packet, int length);

// rtsp_enable of the stream behind a channel id; 0 outside 0..15.
int rtsp_stream_mode(int channel);
