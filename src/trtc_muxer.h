#pragma once
// TRTC output of one stream: the device enters a room of the real-time
// service as one user and hands the kit the stream's H.264 frames and its
// 48 kHz PCM; the kit encodes the audio and does the transport. Runs on the
// channel's "trtc" thread; the kit reports through TRTCSender on threads of
// its own.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "liteav/trtc_cloud.h"

struct trtc_settings {
    unsigned app_id = 0;
    std::string room_id;
    unsigned room_id_type = 0;
    std::string room_password;  // handed to the kit as the private map key
    std::string user_id;
    std::string user_sig;       // never logged
    unsigned audio_sample_rate = 0;  // the group's rate; the kit always gets 48 kHz
};

// The room rule: type 0 and an all-digit text (empty counts) give the
// numeric room of that value, 8000 for 0, and no text room; anything else
// the text room of that name with numeric room 0.
void trtc_room_of(const std::string& room_id, unsigned room_id_type, uint32_t& numeric, std::string& text);

// The kit's delegate for one open output; owns the kit's cloud object.
class TRTCSender : public liteav::trtc::TRTCCloudDelegate {
public:
    TRTCSender() = default;
    // Waits up to 3 x 70 ms for the room to be left, then destroys the cloud.
    ~TRTCSender() override;

    std::atomic<bool> audio_channel_created{false};
    std::atomic<bool> video_channel_created{false};
    std::atomic<bool> in_room{false};
    liteav::trtc::TRTCCloud* cloud = nullptr;
    // The last kit error (0: none) and the parameter-set frames met while it
    // was set since the last successful video send.
    std::atomic<int> m_trtc_error{0};
    std::atomic<int> trtc_error_count{0};

    void set_channel(int channel);
    void set_room_id(const std::string& room_id);
    // The channel's status text (elements in fixed order, each followed by CR LF).
    std::string status_xml() const;
    // Makes status_xml() the channel's current text.
    void publish_xml() const;

    void OnError(int code, const char* message) override;
    void OnConnectionStateChanged(int old_state, int new_state) override;
    void OnEnterRoom() override;
    void OnExitRoom() override;
    void OnLocalAudioChannelCreated() override;
    void OnLocalAudioChannelDestroyed() override;
    void OnLocalVideoChannelCreated(liteav::trtc::StreamType type) override;
    void OnLocalVideoChannelDestroyed(liteav::trtc::StreamType type) override;
    void OnRequestChangeVideoEncodeBitrate(liteav::trtc::StreamType type, int bitrate_bps) override;
    void OnRequestKeyFrame(liteav::trtc::StreamType type) override;
    void OnRemoteUserEnterRoom(const char* user_id) override;
    void OnRemoteUserExitRoom(const char* user_id, int reason) override;
    void OnRemoteAudioAvailable(const char* user_id, bool available) override;
    void OnRemoteVideoAvailable(const char* user_id, bool available, liteav::trtc::StreamType type) override;
    void OnRemoteVideoReceived(const char* user_id, liteav::trtc::StreamType type,
                               const liteav::trtc::VideoFrame& frame) override;
    void OnRemoteVideoReceived(const char* user_id, liteav::trtc::StreamType type,
                               const liteav::trtc::PixelFrame& frame) override;
    void OnRemoteAudioReceived(const char* user_id, const liteav::trtc::AudioFrame& frame) override;
    void OnRemoteMixedAudioReceived(const liteav::trtc::AudioFrame& frame) override;
    void OnNetworkQuality(const liteav::trtc::NetworkQualityInfo* local, const liteav::trtc::NetworkQualityInfo* remote,
                          uint32_t count) override;

private:
    void unsubscribe(const char* user_id, liteav::trtc::StreamType type);

    // The status members: written on the kit's thread, read when publishing.
    mutable std::mutex status_mutex_;
    int channel_ = 0;
    std::string room_id_;
    int error_ = 0;
    int connection_old_state_ = 0;
    int connection_state_ = 0;
    std::string network_quality_user_id_;
    int network_quality_ = 0;
    int request_change_video_encode_bitrate_type_ = 2;
    int request_change_video_encode_bitrate_bps_ = 0;
};

class trtc_muxer {
public:
    ~trtc_muxer() { close(); }
    // Keeps the settings (for the argument-less reopen) and opens. 0.
    int open(int channel, const trtc_settings& settings);
    // Enters the room with the kept settings. 0.
    int open();
    // Leaves the room and releases the kit; nothing happens when closed.
    void close();
    bool is_open() const { return sender_ != nullptr; }
    // The kit's result; 0 when nothing was sent (closed, not H.264, parameter
    // sets alone, channel not yet created).
    int send_h26x_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                        unsigned long long pts_us);
    int send_pcm_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us, unsigned rate);

    // The open sender (null while closed), for the status and tests.
    std::shared_ptr<TRTCSender> sender() const { return sender_; }

private:
    std::shared_ptr<TRTCSender> sender_;
    int channel_ = 0;
    trtc_settings settings_;
    time_t last_video_log_ = 0;
    time_t last_audio_log_ = 0;
};

// A copy of the channel's status text; empty when there is none.
std::string trtc_xml(int channel);
// Built in on this system.
bool trtc_available();
// Frames handed to the kit since the program started.
uint64_t get_trtc_audio_sent();
uint64_t get_trtc_video_sent();
