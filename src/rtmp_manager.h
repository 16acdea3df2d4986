#pragma once
// The RTMP play server: players pull any enabled stream over RTMP (plain TCP,
// play only). One tcp_service carries the connections; the protocol itself
// lives in rtmp_protocol, the per-channel late-join state in rtmp_stream_state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "body_budget.h"
#include "rtmp_protocol.h"
#include "rtmp_stream_state.h"
#include "tcp_service.h"

class rtmp_manager;

// Input storage a client holds without borrowing (a player's commands take
// a few KiB), and what all clients together may borrow beyond that, a
// quarter of it per peer address: a flood of partial messages pins no more.
constexpr size_t k_rtmp_free_input = 65536;
constexpr uint64_t k_rtmp_input_budget = 16 * 1024 * 1024;

// One connection.
class rtmp_user : public rtmp_session_handler {
public:
    rtmp_user(rtmp_manager& m, unsigned connection_id) : manager(m), id(connection_id), session(*this) {}

    void rtmp_send(axis::shared_buffer& bytes) override;
    void rtmp_play(bool valid, const std::string& name) override;
    void rtmp_close_stream() override;
    bool rtmp_storage(size_t bytes) override;

    rtmp_manager& manager;
    const unsigned id;
    std::string peer;      // the address its bytes come from
    body_hold borrowed;    // its input storage beyond k_rtmp_free_input
    rtmp_session session;  // input, chunk streams, chunk sizes, handshake, app
    std::string stream_name;
    int channel = -1;
    int stream_id = 1;
    bool stopped = false;  // a protocol error ended it; later input is ignored

    // Guards the timeline and serialises media writes to this viewer.
    std::mutex mutex;
    bool timeline_started = false;
    uint32_t base_ts = 0;
};

class rtmp_manager : public tcp_handle {
public:
    // Takes the service (deleted with del_tcp_service); does not start it.
    explicit rtmp_manager(tcp_service* service);
    ~rtmp_manager();
    rtmp_manager(const rtmp_manager&) = delete;
    rtmp_manager& operator=(const rtmp_manager&) = delete;

    void on_tcp_accept(unsigned id, int port) override;
    void on_tcp_close(unsigned id) override;
    void on_tcp_recv(unsigned id, axis::shared_buffer& data) override;

    // One FLV unit of a channel (the body of rtmp_flv_send).
    void flv_send(int channel, const unsigned char* data, int len, int kind);
    size_t user_size();

    tcp_service* const service;
    int port = 0;
    rtmp_stream_state slots[16];
    // What clients borrow for their input (rtmp_user::borrowed); outlives
    // every user.
    body_budget input_budget{k_rtmp_input_budget, k_rtmp_input_budget / 4};

private:
    friend class rtmp_user;
    struct tag_messages;

    std::shared_ptr<rtmp_user> find_user(unsigned id);
    void find_users(const std::vector<uint32_t>& ids, std::vector<std::shared_ptr<rtmp_user>>& out);
    void play(rtmp_user& u, bool valid, const std::string& name);
    void leave(rtmp_user& u);
    void send_start(rtmp_user& u, const rtmp_start& start);
    // One live tag to the viewers, each on its own timeline.
    void send_live(std::vector<std::shared_ptr<rtmp_user>>& users, tag_messages& tm);

    std::mutex users_lock_;
    std::unordered_map<unsigned, std::shared_ptr<rtmp_user>> users_;
};

// The enabled stream a play path selects (group * 4 + stream), -1 for none.
int rtmp_find_channel(const std::vector<std::string>& candidates);

// Starts the server on "rtmp_port" when "rtmp_port_enable" is set; 0 also
// when disabled or already running, -1 when the port cannot be opened.
int start_rtmp_manager();
void stop_rtmp_manager();
// One FLV unit (kind 3 header block, 2 non-video tag, 1 key video, 0 other
// video); the bytes are borrowed. Called on the stream pump's thread.
void rtmp_flv_send(int channel, unsigned char* data, int len, int kind);
// RTMP connections, 0 when the server does not run.
int rtmp_user_size();
// The service's connection list (the debug page).
void rtmp_tcp_connections_to_xml(std::ostream& out);
