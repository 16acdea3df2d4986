/*
 * Sends one channel's H.264 video and PCM audio into a TRTC room and keeps a status text per
 * channel. The muxer holds a sender object that receives the kit's callbacks: opening only asks to
 * enter the room, and media flows once callbacks have reported the room and the matching audio or
 * video channel ready. Until then frames are dropped without an error. Callbacks update the
 * sender's fields, then publish a fresh text into a global table that has a lock of its own. When
 * errors persist, the video path closes and reopens the room by itself.
 */
#include "trtc_muxer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "ssxxx_comm_sys.h"
#include "xml_writer.h"

using namespace liteav::trtc;

namespace {

constexpr int k_channels = 16;
constexpr int k_kept_texts = 3;
// Parameter-set frames with an error pending before the room is entered anew.
constexpr int k_reopen_after = 15;
// The comparison is a strict "greater than" on whole seconds, so two log lines are at least 1200 s
// apart.
constexpr time_t k_log_interval_s = 1199;

// Each channel's status text. The last three texts are kept, so a text
// handed out just before a change is never the one being freed.
struct status_slot {
    std::shared_ptr<const std::string> kept[k_kept_texts];
    // Index of the text to show, -1 for none; `next` is the place the following text is written
    // to.
    int current = -1;
    int next = 0;
};

std::mutex g_trtc_mutex;
// Never freed: the kit's threads may still publish while the process ends.
status_slot* const g_trtc_xml = new status_slot[k_channels];
// Statistics of the status page: read there while the "trtc" threads count.
std::atomic<uint64_t> g_trtc_audio_sent{0};
std::atomic<uint64_t> g_trtc_video_sent{0};

void set_trtc_xml(int channel, const std::string& text) {
    if (channel < 0 || channel >= k_channels) return;
    std::shared_ptr<const std::string> made;
    // Texts of two characters or fewer, the empty one included, clear the status instead of being
    // stored. The copy is made before locking, so readers do not wait for the allocation.
    if (text.size() > 2) made = std::make_shared<const std::string>(text);
    std::lock_guard<std::mutex> g(g_trtc_mutex);
    status_slot& s = g_trtc_xml[channel];
    if (!made) {
        // Only the index is reset; the old texts stay in their places until later ones overwrite
        // them.
        s.current = -1;
        return;
    }
    s.kept[s.next] = std::move(made);
    s.current = s.next;
    s.next = (s.next + 1) % k_kept_texts;
}

// Monotonic seconds, so setting the wall clock neither silences nor floods the periodic log lines.
time_t now_s() { return static_cast<time_t>(monotonic_millisecond() / 1000); }

// True for an empty text as well, which is how trtc_room_of() gives an empty room id of type 0 the
// default room.
bool all_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A numeric room clears the text, and a text room sets the number to 0. With type 0, "123" gives
// 123, while "" and "0" both give 8000. "4294967296" is one past 32 bits and stays text, as does
// anything over 10 characters, such as "00000000123". The length limit also keeps strtoull from
// overflowing.
void trtc_room_of(const std::string& room_id, unsigned room_id_type, uint32_t& numeric, std::string& text) {
    // A number past 32 bits cannot be a numeric room: it stays a text room.
    if (room_id_type == 0 && all_digits(room_id) && room_id.size() <= 10 &&
        strtoull(room_id.empty() ? "0" : room_id.c_str(), nullptr, 10) <= 0xffffffffULL) {
        numeric = static_cast<uint32_t>(strtoul(room_id.empty() ? "0" : room_id.c_str(), nullptr, 10));
        if (numeric == 0) numeric = 8000;
        text.clear();
    } else {
        numeric = 0;
        text = room_id;
    }
}

// --- TRTCSender ---

TRTCSender::~TRTCSender() {
    // Gives a requested exit up to 3 * 70 = 210 ms to arrive through OnExitRoom(), which clears
    // in_room. After that the cloud is destroyed either way.
    for (int i = 0; i < 3 && in_room; ++i) usleep(70 * 1000);
    if (cloud) {
        TRTCCloud::Destroy(cloud);
        cloud = nullptr;
    }
    int channel;
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        channel = channel_;
    }
    // Cleared only once the cloud is gone: callbacks arriving during the wait publish again and
    // would otherwise leave a stale text behind.
    set_trtc_xml(channel, "");
}

void TRTCSender::set_channel(int channel) {
    std::lock_guard<std::mutex> g(status_mutex_);
    channel_ = channel;
}

void TRTCSender::set_room_id(const std::string& room_id) {
    std::lock_guard<std::mutex> g(status_mutex_);
    room_id_ = room_id;
}

// Locks status_mutex_ itself. The mutex is not recursive, so a caller must not hold it, which is
// why the callbacks close their locked block before publishing.
std::string TRTCSender::status_xml() const {
    std::ostringstream out;
    std::lock_guard<std::mutex> g(status_mutex_);
    xml_value(out, "audio_channel_created", audio_channel_created.load());
    xml_value(out, "video_channel_created", video_channel_created.load());
    xml_value(out, "in_room", in_room.load());
    xml_value(out, "room_id", room_id_);
    xml_value(out, "error", error_);
    xml_value(out, "connection_old_state", connection_old_state_);
    xml_value(out, "connection_state", connection_state_);
    xml_value(out, "network_quality_user_id", network_quality_user_id_);
    xml_value(out, "network_quality", network_quality_);
    xml_value(out, "request_change_video_encode_bitrate_type", request_change_video_encode_bitrate_type_);
    xml_value(out, "request_change_video_encode_bitrate_bps", request_change_video_encode_bitrate_bps_);
    return out.str();
}

// The channel is copied out so that status_mutex_ is released before set_trtc_xml() takes the
// table's lock. The two locks are never nested and so cannot deadlock.
void TRTCSender::publish_xml() const {
    std::string text = status_xml();
    int channel;
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        channel = channel_;
    }
    set_trtc_xml(channel, text);
}

void TRTCSender::OnError(int code, const char* message) {
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        error_ = code;
    }
    // error_ feeds the status text, while this copy is what send_h26x_video() tests to decide
    // about entering the room again.
    m_trtc_error = code;
    LOGE("TRTCCloud Error: %d occured!!!", code);
    publish_xml();
}

void TRTCSender::OnConnectionStateChanged(int old_state, int new_state) {
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        connection_old_state_ = old_state;
        connection_state_ = new_state;
    }
    publish_xml();
}

void TRTCSender::OnEnterRoom() {
    LOGI("%s", "OnEnterRoom");
    in_room = true;
    publish_xml();
    // At 48000 Hz a 20 ms frame holds 960 samples, and 51200 bit/s comes to 128 bytes for an
    // average frame.
    AudioEncodeParams audio;
    audio.mode = 1;
    audio.sample_rate = 48000;
    audio.frame_length_ms = 20;
    audio.bitrate = 51200;
    audio.variable_rate = true;
    // These calls only ask for the channels. The flags that let frames through are set later, in
    // OnLocalAudioChannelCreated() and OnLocalVideoChannelCreated().
    cloud->CreateLocalAudioChannel(audio);
    cloud->CreateLocalVideoChannel(kStreamTypeVideo);
}

void TRTCSender::OnExitRoom() {
    in_room = false;
    LOGI("%s", "OnExitRoom");
    publish_xml();
}

void TRTCSender::OnLocalAudioChannelCreated() {
    audio_channel_created = true;
    LOGI("%s", "OnLocalAudioChannelCreated");
    publish_xml();
}

void TRTCSender::OnLocalAudioChannelDestroyed() {
    audio_channel_created = false;
    LOGI("%s", "OnLocalAudioChannelDestroyed");
    publish_xml();
}

void TRTCSender::OnLocalVideoChannelCreated(StreamType) {
    video_channel_created = true;
    LOGI("%s", "OnLocalVideoChannelCreated");
    publish_xml();
}

void TRTCSender::OnLocalVideoChannelDestroyed(StreamType) {
    video_channel_created = false;
    LOGI("%s", "OnLocalVideoChannelDestroyed");
    publish_xml();
}

void TRTCSender::OnRequestChangeVideoEncodeBitrate(StreamType type, int bitrate_bps) {
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        request_change_video_encode_bitrate_type_ = static_cast<int>(type);
        request_change_video_encode_bitrate_bps_ = bitrate_bps;
    }
    publish_xml();
}

// The encoder's own key-frame interval decides.
void TRTCSender::OnRequestKeyFrame(StreamType) {}

// Tests for a missing cloud or user here, so the callbacks can pass on what they were given.
void TRTCSender::unsubscribe(const char* user_id, StreamType type) {
    if (cloud && user_id) cloud->Unsubscribe(user_id, type);
}

void TRTCSender::OnRemoteUserEnterRoom(const char* user_id) {
    LOGI("%s User: %s", "OnRemoteUserEnterRoom", user_id ? user_id : "");
    // The device only sends: it takes no media from the room.
    unsubscribe(user_id, kStreamTypeAudio);
    unsubscribe(user_id, kStreamTypeVideo);
    unsubscribe(user_id, kStreamTypeSmallVideo);
}

void TRTCSender::OnRemoteUserExitRoom(const char* user_id, int reason) {
    LOGI("%s User: %s reason: %d", "OnRemoteUserExitRoom", user_id ? user_id : "", reason);
}

void TRTCSender::OnRemoteAudioAvailable(const char* user_id, bool available) {
    LOGI("%s User: %s available: %d", "OnRemoteAudioAvailable", user_id ? user_id : "", available ? 1 : 0);
}

void TRTCSender::OnRemoteVideoAvailable(const char* user_id, bool available, StreamType) {
    LOGI("%s User: %s available: %d", "OnRemoteVideoAvailable", user_id ? user_id : "", available ? 1 : 0);
}

// Media that arrives in spite of the unsubscribing on entry leads to another unsubscribe for just
// that stream type.
void TRTCSender::OnRemoteVideoReceived(const char* user_id, StreamType type, const VideoFrame&) {
    LOGI("%s User: %s", "OnRemoteVideoReceived", user_id ? user_id : "");
    unsubscribe(user_id, type);
}

void TRTCSender::OnRemoteVideoReceived(const char* user_id, StreamType type, const PixelFrame&) {
    LOGI("%s User: %s", "OnRemoteVideoReceived", user_id ? user_id : "");
    unsubscribe(user_id, type);
}

void TRTCSender::OnRemoteAudioReceived(const char* user_id, const AudioFrame&) {
    LOGI("%s User: %s", "OnRemoteAudioReceived", user_id ? user_id : "");
    unsubscribe(user_id, kStreamTypeAudio);
}

void TRTCSender::OnRemoteMixedAudioReceived(const AudioFrame&) { LOGI("%s", "OnRemoteMixedAudioReceived"); }

// Without local figures the previous ones stay and the text is merely published again. The remote
// figures are not used.
void TRTCSender::OnNetworkQuality(const NetworkQualityInfo* local, const NetworkQualityInfo*, uint32_t) {
    if (local) {
        std::lock_guard<std::mutex> g(status_mutex_);
        network_quality_user_id_ = local->user_id.GetValue();
        network_quality_ = local->quality;
    }
    publish_xml();
}

// --- trtc_muxer ---

int trtc_muxer::open(int channel, const trtc_settings& settings) {
    channel_ = channel;
    settings_ = settings;
    return open();
}

// Returns 0 in every case; whether the room was really entered shows later in OnEnterRoom().
// send_h26x_video() also calls this to start over with the stored settings.
int trtc_muxer::open() {
    auto sender = std::make_shared<TRTCSender>();
    sender_ = sender;
    liteav::live::TXLiveSDK::DisableLogFile(true);
    // Levels above 5 are lowered, so 9 becomes 5.
    liteav::live::TXLiveSDK::SetLogLevel(static_cast<int>(std::min<uint32_t>(g_sys.trtc_log_level, 5)));
    sender->cloud = TRTCCloud::Create(sender.get());
    // Has to precede the first publish, which files its text under this channel.
    sender->set_channel(channel_);
    sender->publish_xml();
    LOGI("EnterRoom Room:%s User:%s inRoom:%d", settings_.room_id.c_str(), settings_.user_id.c_str(),
         sender->in_room ? 1 : 0);
    if (!sender->in_room && sender->cloud) {
        sender->set_room_id(settings_.room_id);
        sender->publish_xml();
        EnterRoomParams p;
        p.sdk_app_id = settings_.app_id;
        p.user_id = settings_.user_id;
        p.user_sig = settings_.user_sig;
        p.private_map_key = settings_.room_password;
        p.scene = 0;
        p.role = 0;
        std::string text;
        trtc_room_of(settings_.room_id, settings_.room_id_type, p.room_id, text);
        p.str_room_id = text;
        sender->cloud->EnterRoom(p);
    }
    return 0;
}

void trtc_muxer::close() {
    if (!sender_) return;
    // Moving the pointer out first makes later send calls return at their first test and turns a
    // second close() into a no-op.
    std::shared_ptr<TRTCSender> sender = std::move(sender_);
    sender->audio_channel_created = false;
    sender->video_channel_created = false;
    bool in_room = sender->in_room;
    LOGI("%s inRoom:%d", "ExitRoom", in_room ? 1 : 0);
    if (in_room && sender->cloud) {
        sender->cloud->DestroyLocalVideoChannel(kStreamTypeVideo);
        sender->cloud->DestroyLocalAudioChannel();
        sender->cloud->ExitRoom();
    }
    set_trtc_xml(channel_, "");
    sender.reset();  // waits for the room to be left, then destroys the cloud
}

int trtc_muxer::send_h26x_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                                unsigned long long pts_us) {
    if (!sender_) return 0;
    int base = platform_av_time_base();
    // The stamp counts platform_av_time_base() units: with a base of 1000000, 2500000 becomes 2500
    // ms. A base of 0 or less yields 0 instead of a division by zero.
    unsigned long long ms = base > 0 ? pts_us * 1000ULL / static_cast<unsigned>(base) : 0;
    time_t now = now_s();
    if (now - last_video_log_ > k_log_interval_s) {
        LOGI("trtc video id:%d size:%zu frametype:%d ts:%llums", channel_, static_cast<size_t>(len), frame_type, ms);
        last_video_log_ = now;
    }
    if (payload_type != 96 || data == nullptr || len == 0) return 0;
    TRTCSender& s = *sender_;
    // Parameter sets are not sent on their own; while an error is pending they serve as the tick
    // that counts towards reopening. A successful frame sets the count back to 0, so it reaches 16
    // and triggers the reopening only when no send succeeds in between.
    if (frame_type == 2) {
        if (s.m_trtc_error != 0) {
            int count = ++s.trtc_error_count;
            LOGE("SendVideo m_trtc_error %d count %d", s.m_trtc_error.load(), count);
            if (count > k_reopen_after) {
                LOGI("trtc_muxer reopen %d", channel_);
                // close() can destroy the sender that s refers to, so s must not be used from here
                // on. open() creates a new one for the frames that follow.
                close();
                open();
            }
        }
        return 0;
    }
    if (!s.video_channel_created || !s.in_room || !s.cloud) return 0;
    VideoFrame f;
    f.codec = kVideoCodecH264;
    f.data = data;
    f.length = static_cast<uint32_t>(len);
    // The cast keeps 32 bits, so the stamp starts again at 0 after 2^32 ms, about 49.7 days.
    f.pts = f.dts = static_cast<uint32_t>(ms);
    // Type 2 has already returned above, so any other nonzero type is a key frame here.
    f.is_key_frame = frame_type != 0;
    // Counted before the send, so the figure is of attempts and includes frames the kit refuses.
    ++g_trtc_video_sent;
    int r = s.cloud->SendVideoFrame(kStreamTypeVideo, f);
    if (r == 0) s.trtc_error_count = 0;
    return r;
}

int trtc_muxer::send_pcm_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us,
                               unsigned rate) {
    if (!sender_) return 0;
    int base = platform_av_time_base();
    unsigned long long ms = base > 0 ? pts_us * 1000ULL / static_cast<unsigned>(base) : 0;
    time_t now = now_s();
    if (now - last_audio_log_ > k_log_interval_s) {
        std::string samples;
        // Shows at most the first eight samples, read as little-endian 16-bit values: bytes 0x34
        // 0x12 give 4660, and 0xff 0xff give -1. Testing i + 1 leaves out half a sample at an odd
        // end.
        for (unsigned long i = 0; i + 1 < len && i < 16 && data; i += 2) {
            int16_t v = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
            samples += std::to_string(v) + " ";
        }
        if (samples.size() > 120) samples.resize(120);
        LOGI("trtc audio id:%d size:%zu ts:%llums samplerate:%u samples:[%s]", channel_, static_cast<size_t>(len), ms,
             rate, samples.c_str());
        last_audio_log_ = now;
    }
    TRTCSender& s = *sender_;
    if (data == nullptr || len == 0 || !s.audio_channel_created || !s.in_room || !s.cloud) return 0;
    AudioFrame f;
    f.codec = kAudioCodecPcm;
    f.sample_rate = static_cast<int>(rate);
    // The buffer is labelled mono 16-bit without any conversion, so callers must deliver exactly
    // that; only the sample rate is theirs to choose.
    f.channels = 1;
    f.bits_per_sample = 16;
    f.timestamp = static_cast<uint32_t>(ms);
    f.data = data;
    f.length = static_cast<uint32_t>(len);
    ++g_trtc_audio_sent;
    return s.cloud->SendAudioFrame(f);
}

// Returns a copy made under the lock, so later publishes cannot change the caller's text. An
// unknown channel and one without a status both give an empty string.
std::string trtc_xml(int channel) {
    if (channel < 0 || channel >= k_channels) return std::string();
    std::lock_guard<std::mutex> g(g_trtc_mutex);
    const status_slot& s = g_trtc_xml[channel];
    return s.current < 0 ? std::string() : *s.kept[s.current];
}

bool trtc_available() { return true; }

uint64_t get_trtc_audio_sent() { return g_trtc_audio_sent; }
uint64_t get_trtc_video_sent() { return g_trtc_video_sent; }
