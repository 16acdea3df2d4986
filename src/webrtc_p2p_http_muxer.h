#pragma once
// WebRTC peer-to-peer output over HTTP signalling. Minimal form: never opens,
// so it has no clients and answers every offer with a failure; the
// peer-to-peer output module replaces this one.
#include <string>

#include "webrtc_whip_muxer.h"

class webrtc_p2p_http_muxer {
public:
    virtual ~webrtc_p2p_http_muxer();

    // 0 open, -1 failure (always, in this form).
    int open(int channel, const webrtc_media_params& media, int max_clients);
    void close();
    int client_count() const { return 0; }
    int send_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                   unsigned long long pts_us);
    int send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us);
    int get_status() const { return -1; }

    // The signalling page's entries (virtual so the page can be tested
    // against a stand-in output). handle_offer: 0 with the client id and the
    // answer SDP filled, -1 failed, -2 client limit reached; it waits until
    // the offer is handled. disconnect_client: 0 queued, -1 refused.
    virtual int handle_offer(const std::string& offer, std::string& client_id, std::string& answer);
    virtual int disconnect_client(const std::string& client_id);
    virtual bool is_opened() const { return false; }
    virtual int connected_clients() const { return 0; }
    virtual int max_clients() const { return 0; }
};

// The opened output of a channel, or null (also outside 0..15).
webrtc_p2p_http_muxer* get_p2p_http_muxer(int channel);
// Names (or, with null, clears) the channel's opened output; open and close
// keep the table. Channels outside 0..15 are ignored.
void set_p2p_http_muxer(int channel, webrtc_p2p_http_muxer* muxer);
