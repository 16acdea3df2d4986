#pragma once
// The live streams of the web server: continuous MPEG-TS, FLV, fragmented
// MP4, MJPEG and private-format streams, single JPEG pictures, and HLS
// playlists and segments, each stream's viewers on the server's connections.
// Producers (the stream pump, output threads) call the send entries; they
// copy what they keep, hold a table lock only to read or change membership,
// and queue bytes outside the locks, so no viewer ever holds a producer up.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "flv_stream_state.h"
#include "hls_cache.h"
#include "http_service.h"
#include "shared_buffer.h"
#include "tcp_service.h"

constexpr int http_stream_channels = 16;

// Reply headers of the stream pages.
extern const char* const k_http_ts_header;
extern const char* const k_http_flv_header;
extern const char* const k_http_fmp4_header;
extern const char* const k_http_mjpg_header;

// Offset of the first whole 188-byte packet with `pid` among the packets
// from `from` up to `to` (-1: the end); -1 when there is none.
long ts_find_pid_packet_offset(const unsigned char* data, unsigned long length, int pid, long from, long to);
// Offset of the packet that starts the PES carrying the first IDR (H.264,
// codec 96) or IDR/CRA (H.265, codec 265) picture of `pid`; 0 for other
// codecs; -1 when none.
long ts_find_keyframe_offset(const unsigned char* data, unsigned long length, int pid, int codec);

// A stream path setting as it is saved: false for the empty text; "/" put in
// front of a text that lacks it.
bool check_uri(std::string& path);

class http_stream {
public:
    http_stream(http_service& pages, tcp_service& service);
    http_stream(const http_stream&) = delete;
    http_stream& operator=(const http_stream&) = delete;

    // Registers the stream pages of every channel from the path settings.
    void add_page();

    // Page handlers (dispatch thread). True: the reply is queued.
    bool request_ts(int channel, unsigned id, const std::string& path, http_reply& reply);
    bool request_flv(int channel, unsigned id, const std::string& path, http_reply& reply);
    bool request_fmp4(int channel, unsigned id, const std::string& path, http_reply& reply);
    bool request_hls(int channel, unsigned id, const std::string& path, http_reply& reply);
    bool request_index_m3u8(unsigned id, const std::string& path, http_reply& reply);
    bool request_mpg(unsigned id, const std::string& path, http_reply& reply);
    bool request_jpg(int channel, unsigned id, const std::string& path, http_reply& reply);
    bool request_mjpg(int channel, unsigned id, const std::string& path, http_reply& reply);
    bool request_private(int channel, unsigned id, const std::string& path, http_reply& reply);

    // Producers' entries; the bytes are borrowed for the call.
    // Running TS viewers get the pieces gathered until ts_flush() (or a
    // change of viewers, or k_ts_gather_limit bytes) in one buffer.
    void ts_send(int channel, const unsigned char* data, unsigned long len);
    void ts_flush(int channel);
    void flv_send(int channel, const unsigned char* data, unsigned long len, int kind);
    void fmp4_send(int channel, const unsigned char* data, unsigned long len, int kind);
    void hls_send(int channel, const axis::shared_buffer& segment);
    void jpg_send(int channel, const unsigned char* data, unsigned long len);
    void private_send(int channel, const unsigned char* data, unsigned long len);
    bool jpg_get(int channel, axis::shared_buffer& out, unsigned max_age_ms);

    // A closed connection leaves every table of every channel.
    void on_close(unsigned id);

    hls_cache& hls(int channel) { return *hls_[channel & 15]; }
    // Entries in the viewer tables of all channels (FLV: its client states).
    size_t viewer_entries();
    // One channel's TS viewer table, FLV viewers and private-format viewer
    // set, each counted under its own lock.
    size_t ts_viewer_count(int channel) { return ts_viewers_[channel & 15].size(); }
    size_t flv_viewer_count(int channel);
    size_t private_viewer_count(int channel);

private:
    struct jpeg_slot {
        std::mutex lock;
        axis::shared_buffer picture;
        bool held = false;
        uint64_t stored_ms = 0;
    };
    struct id_set {
        std::mutex lock;
        std::set<unsigned> ids;
        std::set<unsigned> copy() {
            std::lock_guard<std::mutex> g(lock);
            return ids;
        }
    };

    void set_request_context(unsigned id, int channel, const char* kind, const std::string& path);
    // A HEAD request gets the reply's head alone and starts no viewer: true
    // when it was one (and the head is queued).
    bool head_only(unsigned id, const std::string& head, http_reply& reply);
    // A continuous stream's viewer only receives: no idle limit for it once
    // its stream's first bytes are queued. A one-shot reply (a picture, a
    // playlist, a segment) keeps the limit.
    void live_viewer(unsigned id) { service_.tcp_set_viewer(id); }

    http_service& pages_;
    tcp_service& service_;
    axis::sync_unordered_map<unsigned, int> ts_viewers_[http_stream_channels];
    id_set private_viewers_[http_stream_channels];
    id_set mjpeg_viewers_[http_stream_channels];
    flv_stream_state flv_[http_stream_channels];
    axis::sync_unordered_map<unsigned, int> fmp4_viewers_[http_stream_channels];
    std::map<int, axis::shared_buffer> fmp4_init_;
    std::recursive_mutex fmp4_init_lock_;
    std::unique_ptr<hls_cache> hls_[http_stream_channels];
    jpeg_slot jpeg_[http_stream_channels];
    // Producer-thread data: the last PAT and PMT packets seen while a TS
    // viewer waited for its start.
    axis::shared_buffer pat_[http_stream_channels];
    axis::shared_buffer pmt_[http_stream_channels];
    // Producer-thread data: TS bytes gathered for the running viewers `to`.
    struct ts_gather {
        axis::shared_buffer bytes;
        std::set<unsigned> to;
    };
    ts_gather ts_gather_[http_stream_channels];
    static constexpr uint64_t k_ts_gather_limit = 262144;
};
