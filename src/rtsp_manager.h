#pragma once
// The RTSP server: one session per TCP connection, the RTSP dialogue
// (OPTIONS, DESCRIBE with the web login, SETUP, PLAY, TEARDOWN, parameter and
// heartbeat requests) and the delivery of the packetisers' RTP packets to the
// playing sessions (interleaved, UDP unicast or the multicast group).
#include <memory>
#include <mutex>
#include <set>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer_tcp.h"
#include "rtcp_clock.h"
#include "rtsp_map.h"
#include "rtsp_request.h"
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
    // Milliseconds of silence before the connection is closed, 0 for never.
    virtual void set_idle_limit(unsigned id, int ms) = 0;
    // The connection is closed `ms` from now, whatever it sends, unless
    // another limit is set before.
    virtual void set_deadline(unsigned id, int ms) = 0;
    // Its limits stay until the first packet of its stream is queued on it.
    virtual void set_viewer(unsigned id) = 0;
    virtual ~rtsp_link() = default;
};

// How a request ended: a reply with its status, or no reply for a named
// reason (the cases where the dialogue sends nothing).
struct rtsp_outcome {
    int status = 0;                // 0 when not answered
    const char* ignored = nullptr; // why not
};

// One connection's session.
class rtsp_user {
public:
    rtsp_user(rtsp_link* link, unsigned id, int udp_base_port);
    // Appends received bytes and handles every complete request; bytes that
    // cannot be framed (too much without a request end, a bad Content-Length)
    // stop the connection.
    void on_recv(const char* data, size_t len, const std::string& peer);
    // One request by its method; `peer` is the address the bytes came from.
    rtsp_outcome handle(const rtsp_request& request, const std::string& peer);
    // Stops playing: off its channel's list, and its multicast user given
    // back. TEARDOWN, a PLAY of another channel and the close call it.
    void leave();

    unsigned id() const { return id_; }
    int channel() const { return channel_; }
    int playing() const { return playing_; }
    int transport() const { return static_cast<int>(transport_); }
    const std::string& url() const { return url_; }
    size_t buffered() const { return input_.buffered(); }

private:
    rtsp_outcome handle_options(const rtsp_request& request);
    rtsp_outcome handle_describe(const rtsp_request& request, const std::string& peer);
    rtsp_outcome handle_setup(const rtsp_request& request);
    rtsp_outcome handle_play(const rtsp_request& request, const std::string& peer);
    rtsp_outcome handle_teardown(const rtsp_request& request);
    rtsp_outcome handle_setparameter(const rtsp_request& request);
    rtsp_outcome handle_heartbeat(const rtsp_request& request);
    // The two ends of every request: a reply (the body, when given, follows
    // as its own send), or none with the reason logged.
    rtsp_outcome reply(const rtsp_request& request, int status, const std::vector<rtsp_header>& headers = {},
                       const std::string& body = std::string());
    // The connection's time after a request: until it plays, 60 s from its
    // first request, from each step towards playing (a DESCRIBE or SETUP
    // answered 200) and from the end of its play; other requests (OPTIONS,
    // keep-alives, refused ones) do not count.
    void keep_time(const rtsp_request& request, const rtsp_outcome& done, int was_playing);
    rtsp_outcome ignore(const rtsp_request& request, const char* reason);
    // The stream login, when it is on: checked unless `peer` guessed wrong
    // too often (login_guard), then refused unchecked.
    bool authorized(const rtsp_request& request, const std::string& peer);
    bool credentials_right(const rtsp_request& request, const std::string& authorization);

    rtsp_link* link_;
    rtsp_splitter input_;
    unsigned id_;
    int udp_base_port_;
    int channel_ = -1;   // described
    int playing_ = -1;   // listed on, -1 when not playing
    int multicast_ = -1; // holds a user of this channel's multicast group
    int video_rtp_ = -1;
    int video_rtcp_ = -1;
    int audio_rtp_ = -1;
    int audio_rtcp_ = -1;
    rtsp_transport transport_ = rtsp_transport::none;
    std::string url_;
    std::string nonce_;  // of the latest 401 on this connection
    bool stopped_ = false;
    bool requested_ = false; // a request was handled
};

class rtsp_manager : public tcp_handle, private rtsp_link {
public:
    rtsp_manager();
    ~rtsp_manager();

    // 0 listening, -1 the service could not listen.
    int start_manager(int port1, int port2);
    int stop_manager();
    int kick_all();
    // `gather`: the packet comes from a packetiser whose frame end is told
    // by rtp_end(), so interleaved viewers may get a frame's packets in one
    // buffer; without it, what was gathered goes first and the packet at once.
    // `captured`: when the frame the packet carries was captured
    // (microseconds), 0 when not known.
    void push_rtp(int channel, bool is_video, bool is_rtcp, unsigned char* packet, int length, bool gather = false,
                  uint64_t captured = 0);
    void rtp_end(int channel, bool is_video);
    // A packet of a synchronising muxer's packetiser (stream pump thread):
    // its sender reports are put on the capture clock of the frames the
    // packetiser was given (rtp_start) before they go out.
    void push_packetised(int channel, bool is_video, unsigned char* packet, int length);
    void rtp_start(int channel, bool is_video, unsigned long long pts);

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
    void set_idle_limit(unsigned id, int ms) override;
    void set_deadline(unsigned id, int ms) override;
    void set_viewer(unsigned id) override;

    // Interleaved bytes of one channel's video or audio gathered for the
    // viewers `to` of one channel byte.
    struct rtp_gathered {
        int channel_byte = 0;
        axis::shared_buffer bytes;
        std::set<unsigned> to;
    };
    struct rtp_gather {
        std::mutex lock;
        std::vector<rtp_gathered> pending;
        // Bytes of the last frame handed out: the next one is gathered in
        // storage of about that size, not in a fixed large block.
        uint64_t last_frame = 0;
    };
    static constexpr uint64_t k_rtp_gather_limit = 262144;
    void flush_gathered_locked(rtp_gather& g);

    tcp_service* service_;
    udp_sender_v5 senders_[4];
    rtp_gather gather_[16][2];  // channel, video
    rtcp_track_clock clocks_[16][2]; // channel, video; the stream pump's own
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

// rtsp_enable of the stream behind a channel id; off outside 0..15.
rtsp_mode rtsp_stream_mode(int channel);
// Binds the four unicast senders to the first group of four consecutive
// ports (groups from `first` in steps of 4, all within `last`) that can all
// be bound: its first port, or -1 when none could (the senders stay as the
// last try left them).
int rtsp_bind_udp_ports(udp_sender_v5 (&senders)[4], int first, int last);
