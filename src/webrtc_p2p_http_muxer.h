#pragma once
// WebRTC peer-to-peer output over HTTP signalling: browsers post their SDP
// offer to the "/webrtc_stream" page and get an answer and a client id; one
// peer connection per viewer is made by the WebRTC library. One control
// thread makes every library call in order (offers, disconnects, media), so
// neither the web thread nor the pump thread waits on the library, except an
// offer's caller, who waits for its answer at most k_offer_wait_ms.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc_whip_muxer.h"

class webrtc_p2p_http_muxer {
public:
    static constexpr size_t k_queue_limit = 256;
    static constexpr size_t k_offer_max = 64 * 1024;
    static constexpr int k_offer_wait_ms = 10000;

    struct client_info {
        void* client = nullptr; // the library's peer
        std::string client_id;
        bool connected = false;
        time_t created = 0;
    };
    struct offer_result {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false; // the caller stopped waiting
        int code = -1;
        std::string client_id;
        std::string answer;
    };
    struct control_cmd {
        int type = 0; // 0 offer, 1 disconnect, 2 video, 3 audio
        std::string offer;
        std::string client_id;
        std::vector<unsigned char> data;
        unsigned long long pts_us = 0;
        std::shared_ptr<offer_result> result;
    };

    virtual ~webrtc_p2p_http_muxer();

    // 0 open, -1 failure.
    int open(int channel, const webrtc_media_params& media, int max_clients);
    void close();
    int send_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                   unsigned long long pts_us);
    int send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us);

    // The signalling page's entries (virtual so the page can be tested
    // against a stand-in output). handle_offer: 0 with the client id and the
    // answer SDP filled, -1 failed (also when no answer came in time), -2
    // client limit reached. disconnect_client: 0 queued, -1 refused.
    virtual int handle_offer(const std::string& offer, std::string& client_id, std::string& answer);
    virtual int disconnect_client(const std::string& client_id);
    virtual bool is_opened() const { return opened_; }
    virtual int connected_clients() const { return connected_clients_; }
    virtual int max_clients() const { return max_clients_; }

    // The library's event record (type, client, client id, code, message).
    void on_p2p_event(const void* event);

protected:
    // How long handle_offer waits (tests shorten it).
    int offer_wait_ms_ = k_offer_wait_ms;

private:
    bool enqueue_control_cmd(control_cmd&& cmd);
    void clear_control_queue_locked();
    static void fail_pending_offer_locked(control_cmd& cmd, int code);
    static std::string generate_client_id();
    void control_thread_loop();
    void run_offer(void* handle, control_cmd& cmd);
    void cleanup_client(void* client);
    void recount_locked();

    int channel_ = -1;
    void* handle_ = nullptr;
    std::atomic<bool> opened_{false};
    std::atomic<bool> running_{false};
    std::mutex open_mutex_;
    std::thread control_thread_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<control_cmd> queue_;
    bool stopping_ = false;
    webrtc_media_params media_;
    bool video_enabled_ = true;
    bool audio_enabled_ = false;
    std::mutex clients_mutex_;
    std::map<std::string, client_info> clients_;
    int max_clients_ = 4;
    std::atomic<int> connected_clients_{0};
    std::atomic<bool> first_key_frame_sent_{false};
};

// The opened output of a channel, or null (also outside 0..15).
webrtc_p2p_http_muxer* get_p2p_http_muxer(int channel);
// Names (or, with null, clears) the channel's opened output; open and close
// keep the table. Channels outside 0..15 are ignored.
void set_p2p_http_muxer(int channel, webrtc_p2p_http_muxer* muxer);
