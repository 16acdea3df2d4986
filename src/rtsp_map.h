#pragma once
// Who receives a channel's RTP packets: the playing RTSP sessions per channel
// and the per-channel multicast group senders, plus the key-frame test that
// decides when a new session starts.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "udp_sender_v5.h"

// One playing session as the sender sees it.
struct rtpid {
    unsigned id = 0;
    int video_rtp = -1;
    int video_rtcp = -1;
    int audio_rtp = -1;
    int audio_rtcp = -1;
    std::string address;  // peer of the connection that sent PLAY
    int transport = -1;   // 0 TCP interleaved, 1 UDP unicast, 2 multicast
    int wait_key_frame = 1;
    // Capture time (microseconds) its audio starts at, that of its first
    // picture, so that the sound never begins before the picture; 0 once
    // its audio goes.
    uint64_t audio_from = 0;
    bool operator<(const rtpid& o) const { return id < o.id; }
};

// A channel's receivers as the packet path needs them, rebuilt on every change
// of the channel's list and shared read-only, so a packet costs no copy.
struct rtsp_receivers {
    uint64_t version = 0;  // of the channel's list; grows with every change
    size_t sessions = 0;
    size_t waiting = 0;  // sessions still waiting for a key frame
    size_t audio_waiting = 0; // sessions past their key frame whose audio has not begun
    // Interleaved sessions past their key frame, by channel byte.
    std::vector<std::pair<int, std::set<unsigned>>> video_interleaved;
    std::vector<std::pair<int, std::set<unsigned>>> audio_interleaved;
    std::vector<rtpid> udp; // every UDP unicast session, ascending ids (multicast ones play the group)
};

class rtsp_map {
public:
    static rtsp_map& get();
    // False when the id was listed already (the entry stays as it was).
    bool add(int channel, const rtpid& user);
    void copy(int channel, std::set<rtpid>& out);
    bool contains(int channel, unsigned id);
    int find(unsigned id);
    void keyframe_ok(int channel, unsigned id);
    // Every waiting session of the channel starts now, with a key frame
    // captured at `captured` (0: not known, the audio goes at once); the list
    // after that.
    std::shared_ptr<const rtsp_receivers> start_waiting(int channel, uint64_t captured = 0);
    // Audio captured at `captured` has come: the sessions whose audio starts
    // by then get it from now on; the list after that.
    std::shared_ptr<const rtsp_receivers> start_audio(int channel, uint64_t captured);
    void del(int channel, unsigned id);
    void del(unsigned id);
    // Never null; an empty list for a channel nobody plays.
    std::shared_ptr<const rtsp_receivers> receivers(int channel);

private:
    struct entry {
        std::mutex lock;
        std::map<unsigned, rtpid> users;
        uint64_t version = 0;
        std::shared_ptr<const rtsp_receivers> receivers = std::make_shared<const rtsp_receivers>();
    };
    static void rebuild(entry& e);
    entry& at(int channel) { return channels_[(channel >= 0 && channel < 16) ? channel : 0]; }
    entry channels_[16];
};

bool add_rtsp_user(int channel, rtpid& user);
int get_rtsp_users(int channel, std::set<rtpid>& out);
// First channel 0..15 listing the id, -1 when none.
int find_rtsp_user(unsigned id);
void set_rtsp_user_keyframe_ok(int channel, unsigned id);
void del_rtsp_user(int channel, unsigned id);
void del_rtsp_user(unsigned id);

class rtsp_multicast {
public:
    static rtsp_multicast& get();
    // 0 started now, 1 already running (one more user), -1 the stream serves
    // no multicast (neither every transport nor multicast only), -2 group or
    // stream above 3, -3 no port pair present.
    int start_multicast(int group, int stream, int video_rtp_port, int video_rtcp_port, int audio_rtp_port,
                        int audio_rtcp_port);
    // One user less; the senders stop with the last one. -2 out of range.
    int stop_multicast(int group, int stream);
    // 0 queued, -1 not started, -2 out of range.
    int send(int group, int stream, bool is_video, bool is_rtcp, const void* packet, int length);
    bool started(int channel) const;
    int users(int channel) const;

private:
    // Start and stop run on the RTSP server's thread, send on the stream
    // pump's. The senders change only under `lock`, which send merely tries:
    // a packet of a channel that is being started or stopped is dropped, and
    // the pump never waits.
    struct channel_state {
        std::mutex lock;
        std::atomic<bool> started{false};
        std::atomic<int> users{0};
        udp_sender_v5 senders[4];
        int ports[4] = {0, 0, 0, 0}; // the RTSP thread's own
        std::string address;         // the RTSP thread's own
    };
    void stop_channel(channel_state& c);
    channel_state channels_[16];
};

int rtsp_multicast_start(int group, int stream, int video_rtp_port, int video_rtcp_port, int audio_rtp_port,
                         int audio_rtcp_port);
int rtsp_multicast_stop(int group, int stream);
int rtsp_multicast_send(int group, int stream, bool is_video, bool is_rtcp, const void* packet, int length);

// Whether a video RTP packet starts a key frame of the codec (96 H.264,
// 265 H.265; any other codec: every packet does).
bool rtp_starts_key_frame(const unsigned char* packet, int length, int codec);
// RTCP by its second byte (192..195, 200..210).
bool rtp_is_rtcp(const unsigned char* packet, int length);
