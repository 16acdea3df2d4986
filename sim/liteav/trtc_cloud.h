#pragma once
// The TRTC kit's interface as box uses it (namespaces liteav::trtc and
// liteav::live), with a stand-in cloud behind it that contacts no network.
//
// The stand-in's room is the directory $BOX_ROOT/sim/trtc/<room>/ (a numeric
// room by its number, a text room by its text with every byte outside
// [A-Za-z0-9_-] written as %XX):
//   "room"        what entered: "room_id:", "str_room_id:", "app_id:",
//                 "user_id:" lines (never the signature or the private map key)
//   "video.h264"  the H.264 access units received, as Annex B
//   "video.frames" one "<pts ms> <key flag 0|1> <bytes>" line per access unit
//   "audio.pcm"   the PCM received, as it came (16-bit little-endian)
//   "unsubscribed" one "<user> <stream type>" line per Unsubscribe
// The control file $BOX_ROOT/sim/trtc/inject is read (and removed) once a
// second; each line is handed to every cloud that is in a room:
//   error <code>                      OnError
//   remote_enter <user>               OnRemoteUserEnterRoom
//   remote_exit <user> <reason>       OnRemoteUserExitRoom
//   remote_audio <user>               OnRemoteAudioReceived (one 20 ms frame)
//   remote_video <user> <1|2|3>       OnRemoteVideoReceived (encoded frame form)
//   remote_pixels <user> <1|2|3>      OnRemoteVideoReceived (pixel frame form)
//   connection <old> <new>            OnConnectionStateChanged
//   quality <user> <0..6>             OnNetworkQuality (the local report)
//   bitrate <1|2|3> <bps>             OnRequestChangeVideoEncodeBitrate
// A line of any other form is logged and skipped. Callbacks run on the
// cloud's own thread, never after Destroy has returned.
#include <cstdint>
#include <string>

namespace liteav {

namespace live {
struct TXLiveSDK {
    static void DisableLogFile(bool disable);
    // 0 (everything) .. 5 (nothing).
    static void SetLogLevel(int level);
};
}  // namespace live

namespace trtc {

// A text owned by the kit's records.
class TrtcString {
public:
    TrtcString() = default;
    TrtcString(const char* text) : value_(text ? text : "") {}
    TrtcString(const std::string& text) : value_(text) {}
    TrtcString& operator=(const char* text) {
        value_ = text ? text : "";
        return *this;
    }
    TrtcString& operator=(const std::string& text) {
        value_ = text;
        return *this;
    }
    const char* GetValue() const { return value_.c_str(); }

private:
    std::string value_;
};

enum StreamType { kStreamTypeAudio = 1, kStreamTypeVideo = 2, kStreamTypeSmallVideo = 3 };
enum { kVideoCodecH264 = 0 };
enum { kAudioCodecPcm = 0 };

struct EnterRoomParams {
    uint32_t sdk_app_id = 0;
    TrtcString user_id;
    TrtcString user_sig;
    uint32_t room_id = 0;      // the numeric room, 0 when a text room is used
    TrtcString str_room_id;    // the text room
    TrtcString private_map_key;
    int scene = 0;
    int role = 0;
};

// The local audio channel's encoding: mode, sample rate, frame length, rate
// and the closing switch; only the sample rate and frame length matter to
// this stand-in.
struct AudioEncodeParams {
    int mode = 0;
    int sample_rate = 48000;
    int frame_length_ms = 20;
    int bitrate = 0;
    bool variable_rate = false;
};

struct VideoFrame {
    int codec = kVideoCodecH264;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t pts = 0;  // milliseconds
    uint32_t dts = 0;  // milliseconds
    bool is_key_frame = false;
};

struct PixelFrame {
    int width = 0;
    int height = 0;
    const uint8_t* data = nullptr;  // I420
    uint32_t length = 0;
    uint32_t timestamp = 0;
};

struct AudioFrame {
    int codec = kAudioCodecPcm;
    int sample_rate = 48000;
    int channels = 1;
    int bits_per_sample = 16;
    uint32_t timestamp = 0;  // milliseconds
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

struct NetworkQualityInfo {
    TrtcString user_id;
    int quality = 0;
};

// Results of the cloud's calls.
enum { kTrtcOk = 0, kTrtcErrNotInRoom = -1, kTrtcErrNoChannel = -2, kTrtcErrInvalid = -3 };

class TRTCCloudDelegate {
public:
    virtual void OnError(int code, const char* message) {}
    virtual void OnConnectionStateChanged(int old_state, int new_state) {}
    virtual void OnEnterRoom() {}
    virtual void OnExitRoom() {}
    virtual void OnLocalAudioChannelCreated() {}
    virtual void OnLocalAudioChannelDestroyed() {}
    virtual void OnLocalVideoChannelCreated(StreamType type) {}
    virtual void OnLocalVideoChannelDestroyed(StreamType type) {}
    virtual void OnRequestChangeVideoEncodeBitrate(StreamType type, int bitrate_bps) {}
    virtual void OnRequestKeyFrame(StreamType type) {}
    virtual void OnRemoteUserEnterRoom(const char* user_id) {}
    virtual void OnRemoteUserExitRoom(const char* user_id, int reason) {}
    virtual void OnRemoteAudioAvailable(const char* user_id, bool available) {}
    virtual void OnRemoteVideoAvailable(const char* user_id, bool available, StreamType type) {}
    virtual void OnRemoteVideoReceived(const char* user_id, StreamType type, const VideoFrame& frame) {}
    virtual void OnRemoteVideoReceived(const char* user_id, StreamType type, const PixelFrame& frame) {}
    virtual void OnRemoteAudioReceived(const char* user_id, const AudioFrame& frame) {}
    virtual void OnRemoteMixedAudioReceived(const AudioFrame& frame) {}
    virtual void OnSeiMessageReceived(const char* user_id, StreamType type, const uint8_t* data, uint32_t length) {}
    virtual void OnReceiveCustomCmdMsg(const char* user_id, int32_t cmd_id, uint32_t seq, const uint8_t* data,
                                       uint32_t length) {}
    virtual void OnMissCustomCmdMsg(const char* user_id, int32_t cmd_id, int32_t error_code, int32_t missed) {}
    // local: the device's own report (null when none); remote: `count` others.
    virtual void OnNetworkQuality(const NetworkQualityInfo* local, const NetworkQualityInfo* remote, uint32_t count) {}
    virtual ~TRTCCloudDelegate() = default;
};

class TRTCCloud {
public:
    // A cloud that reports through `delegate` (which outlives it).
    static TRTCCloud* Create(TRTCCloudDelegate* delegate);
    // Ends the cloud: no delegate call runs after this returns.
    static void Destroy(TRTCCloud* cloud);

    virtual void EnterRoom(const EnterRoomParams& params) = 0;
    virtual void ExitRoom() = 0;
    virtual void CreateLocalAudioChannel(const AudioEncodeParams& params) = 0;
    virtual void DestroyLocalAudioChannel() = 0;
    virtual void CreateLocalVideoChannel(StreamType type) = 0;
    virtual void DestroyLocalVideoChannel(StreamType type) = 0;
    virtual int SendVideoFrame(StreamType type, const VideoFrame& frame) = 0;
    virtual int SendAudioFrame(const AudioFrame& frame) = 0;
    virtual void Unsubscribe(const char* user_id, StreamType type) = 0;

protected:
    virtual ~TRTCCloud() = default;
};

}  // namespace trtc
}  // namespace liteav

// For tests, the stand-in only: while held, every SendVideoFrame and
// SendAudioFrame waits until released, as a send into a stalled transport
// would.
void trtc_sim_hold_sends(bool hold);
// The sends waiting on the hold right now.
int trtc_sim_waiting_sends();
