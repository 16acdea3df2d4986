#pragma once
// One SRT output of a stream's MPEG-TS: a caller that connects to a remote
// listener, or a listener that accepts any number of remote callers (only
// those sending the URL's stream id when it has one). The caller is fed from
// its own thread and may block; the listener is fed on the stream pump and
// never waits: its accepted sockets send without blocking, and a viewer whose
// send fails is dropped alone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/thread/thread.hpp>

#include "srt_url_parser.h"

// Counts the process's SRT users: the first start starts the library (with
// its own logging at the critical level only), the last stop cleans it up.
void srt_sdk_init(bool start);

class srt_muxer {
public:
    srt_muxer();
    ~srt_muxer();
    srt_muxer(const srt_muxer&) = delete;
    srt_muxer& operator=(const srt_muxer&) = delete;

    // Role by `listener`, not by the URL's "mode". A listener URL without a
    // port takes `default_port`. 0 on success, -1 on failure (left closed).
    int open(bool listener, int channel, const char* url, int default_port);
    // 0 sent (or no viewer connected to the listener), -1 the caller's send
    // failed or the listening socket itself has failed, -2 not open.
    int send(const uint8_t* data, int len);
    // Closes everything; the object can be opened again.
    void close();
    // 0 while the caller is connected, -1 otherwise.
    int get_client_status() const { return client_status_; }
    // Viewers the listener has accepted and not yet dropped.
    size_t caller_count();

    // Steps of open.
    int setup_client(srt_options& options);
    int setup_server(srt_options& options, int default_port);

private:
    // What one listening socket's accept thread shares with send and close;
    // a thread that outlives its close only ever sees its own.
    struct listen_session {
        int socket = 0;
        std::string expected_streamid; // empty: any caller is taken
        std::atomic<bool> running{false};
        std::mutex callers_mutex;
        std::set<int> callers;
    };

    static void thread_do(std::shared_ptr<listen_session> session);
    // Sends in messages of at most 1316 bytes (seven MPEG-TS packets).
    int send_srt(int socket, const uint8_t* data, int len);
    int bind_family(int family, srt_options& options, int port, int& socket, std::string& error);
    void close_locked();

    int channel_ = -1;
    std::mutex output_mutex_; // open, send and close exclude each other
    std::shared_ptr<listen_session> session_;
    std::shared_ptr<boost::thread> accept_thread_;
    int caller_socket_ = 0;
    std::atomic<int> client_status_{-1};
};
