// The stand-in TRTC cloud: rooms are directories under BOX_ROOT, the room's
// answers come on the cloud's own thread after a short delay, as the real
// service's would, and a control file injects what other members and the
// network would do.
#include "liteav/trtc_cloud.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "current_dir.h"
#include "liteav/trtc_inject.h"
#include "send_hold.h"
#include "log.h"

namespace liteav {
namespace live {

namespace {
std::atomic<bool> g_log_file_disabled{false};
std::atomic<int> g_log_level{0};
}  // namespace

void TXLiveSDK::DisableLogFile(bool disable) { g_log_file_disabled = disable; }
void TXLiveSDK::SetLogLevel(int level) { g_log_level = std::min(5, std::max(0, level)); }

}  // namespace live

namespace trtc {
namespace {

using clock_type = std::chrono::steady_clock;

// How long the room takes to answer.
constexpr int k_enter_delay_ms = 50;
// Shorter than the entry delay, so a channel asked for right after EnterRoom falls due at about 10
// ms, before the entry at 50 ms, and goes unanswered. Callers wait for OnEnterRoom first.
constexpr int k_answer_delay_ms = 10;

// The room's directory name: bytes outside [A-Za-z0-9_-] as %XX, so no room
// text can leave $BOX_ROOT/sim/trtc/.
std::string room_dir_name(const EnterRoomParams& p) {
    if (p.room_id != 0) return std::to_string(p.room_id);
    std::string out;
    for (unsigned char c : std::string(p.str_room_id.GetValue())) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            // The unsigned byte keeps the result to two hex digits: "a/b" becomes a%2Fb and ".."
            // becomes %2E%2E. A percent sign is escaped too, so two different texts cannot share a
            // name.
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The tests' hold on sends (trtc_sim_hold_sends).
send_hold& the_hold() {
    static send_hold* one = new send_hold;
    return *one;
}

void wait_while_held() { the_hold().wait_while_held(); }

// Appends, so a second stay in the same room adds to what is there. A file that cannot be opened
// is skipped without telling the caller.
void append_file(const std::string& path, const void* data, size_t len) {
    if (FILE* f = fopen(path.c_str(), "ab")) {
        fwrite(data, 1, len, f);
        fclose(f);
    }
}

class sim_cloud;

// Reads the control file once a second while any cloud lives and hands each
// line to the clouds in a room.
class injector {
public:
    static injector& get() {
        static injector* one = new injector;  // outlives every cloud
        return *one;
    }
    void add(sim_cloud* c);
    void remove(sim_cloud* c);

private:
    void run(uint64_t generation);
    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<sim_cloud*> clouds_;
    std::thread thread_;
    // Each thread runs while the generation it started with is current: a
    // thread being joined never runs on beside the next one.
    uint64_t generation_ = 0;
};

// One simulated cloud. Callers' threads change the state flags under mutex_ and queue events;
// thread_ runs those events one at a time and makes the delegate calls with mutex_ released, so a
// delegate may call back into the cloud.
class sim_cloud : public TRTCCloud {
public:
    explicit sim_cloud(TRTCCloudDelegate* delegate) : delegate_(delegate), thread_([this] { run(); }) {}

    // Ends the thread; events not yet run are dropped and nothing is called back after.
    void stop() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Waits for a callback in progress to finish. It must not be reached from a delegate
        // callback, since that runs on the very thread being joined.
        if (thread_.joinable()) thread_.join();
    }

    void EnterRoom(const EnterRoomParams& p) override {
        std::string name = room_dir_name(p);
        if (p.sdk_app_id == 0 || p.user_id.GetValue()[0] == 0 || name.empty()) {
            post(k_enter_delay_ms, [this] { delegate_->OnError(kTrtcErrInvalid, "invalid enter room parameters"); });
            return;
        }
        std::string dir;
        // Without a box root dir stays empty, and the sends then check their frames and return
        // kTrtcOk but record nothing.
        if (!box_root().empty()) {
            dir = box_path("/sim/trtc/" + name + "/");
            make_dirs(dir);
            string2file(dir + "room", std::string("room_id:") + std::to_string(p.room_id) +
                                          "\nstr_room_id:" + p.str_room_id.GetValue() +
                                          "\napp_id:" + std::to_string(p.sdk_app_id) +
                                          "\nuser_id:" + p.user_id.GetValue() + "\n");
        }
        post(k_enter_delay_ms, [this, dir] {
            {
                // A first entry takes effect here, not at the call, so sends made during the delay
                // return kTrtcErrNotInRoom. The block releases the lock before the delegate runs.
                std::lock_guard<std::mutex> g(mutex_);
                in_room_ = true;
                room_dir_ = dir;
            }
            delegate_->OnEnterRoom();
        });
    }

    void ExitRoom() override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Sends are refused from this moment, though OnExitRoom comes later. room_dir_ is
            // kept, so Unsubscribe can still record its line after the exit.
            in_room_ = audio_ = video_ = false;
        }
        post(k_answer_delay_ms, [this] { delegate_->OnExitRoom(); });
    }

    void CreateLocalAudioChannel(const AudioEncodeParams& params) override {
        if (params.sample_rate != 48000 || params.frame_length_ms != 20) {
            post(k_answer_delay_ms, [this] { delegate_->OnError(kTrtcErrInvalid, "unsupported audio parameters"); });
            return;
        }
        post(k_answer_delay_ms, [this] {
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Room membership is judged when the event runs, not at the request. Outside a
                // room there is no callback at all, not even an error.
                if (!in_room_) return;
                audio_ = true;
            }
            delegate_->OnLocalAudioChannelCreated();
        });
    }

    void DestroyLocalAudioChannel() override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            audio_ = false;
        }
        post(k_answer_delay_ms, [this] { delegate_->OnLocalAudioChannelDestroyed(); });
    }

    void CreateLocalVideoChannel(StreamType type) override {
        post(k_answer_delay_ms, [this, type] {
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (!in_room_ || type == kStreamTypeAudio) return;
                video_ = true;
            }
            delegate_->OnLocalVideoChannelCreated(type);
        });
    }

    void DestroyLocalVideoChannel(StreamType type) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            video_ = false;
        }
        post(k_answer_delay_ms, [this, type] { delegate_->OnLocalVideoChannelDestroyed(type); });
    }

    int SendVideoFrame(StreamType type, const VideoFrame& frame) override {
        // Waits before taking mutex_; a held send that kept the lock would also block the event
        // thread and stop().
        wait_while_held();
        std::lock_guard<std::mutex> g(mutex_);
        if (!in_room_) return kTrtcErrNotInRoom;
        if (!video_) return kTrtcErrNoChannel;
        if (type == kStreamTypeAudio || frame.codec != kVideoCodecH264 || !frame.data || frame.length == 0)
            return kTrtcErrInvalid;
        if (!room_dir_.empty()) {
            // Both files are written under mutex_, so sends from several threads keep the units
            // and their lines in the same order. A key frame of 1200 bytes at pts 40 adds the line
            // "40 1 1200", and summing the earlier lengths gives a unit's offset.
            append_file(room_dir_ + "video.h264", frame.data, frame.length);
            std::string line = std::to_string(frame.pts) + " " + (frame.is_key_frame ? "1" : "0") + " " +
                               std::to_string(frame.length) + "\n";
            append_file(room_dir_ + "video.frames", line.data(), line.size());
        }
        return kTrtcOk;
    }

    int SendAudioFrame(const AudioFrame& frame) override {
        wait_while_held();
        std::lock_guard<std::mutex> g(mutex_);
        if (!in_room_) return kTrtcErrNotInRoom;
        if (!audio_) return kTrtcErrNoChannel;
        if (frame.codec != kAudioCodecPcm || frame.bits_per_sample != 16 || frame.channels < 1 ||
            frame.channels > 2 || !frame.data || frame.length == 0)
            return kTrtcErrInvalid;
        if (!room_dir_.empty()) append_file(room_dir_ + "audio.pcm", frame.data, frame.length);
        return kTrtcOk;
    }

    void Unsubscribe(const char* user_id, StreamType type) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (room_dir_.empty() || !user_id) return;
        std::string line = std::string(user_id) + " " + std::to_string(static_cast<int>(type)) + "\n";
        append_file(room_dir_ + "unsubscribed", line.data(), line.size());
    }

    // A line of the control file; only a cloud in a room takes it.
    void deliver(const trtc_inject& e) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (!in_room_) return;
        }
        // Queued rather than called, so the injector thread does not run delegate code while it
        // holds its own mutex. The lock above is released first because post takes it again.
        post(0, [this, e] { call(e); });
    }

private:
    void call(const trtc_inject& e) {
        const char* user = e.user.c_str();
        StreamType type = static_cast<StreamType>(e.a);
        switch (e.kind) {
        case trtc_inject::error:
            delegate_->OnError(e.a, "injected");
            break;
        case trtc_inject::remote_enter:
            delegate_->OnRemoteUserEnterRoom(user);
            break;
        case trtc_inject::remote_exit:
            delegate_->OnRemoteUserExitRoom(user, e.a);
            break;
        case trtc_inject::remote_audio: {
            // 960 samples of 2 bytes are 20 ms of mono at 48000 Hz, the AudioFrame defaults. The
            // buffer lives only until the callback returns, so a delegate that wants the data
            // later must copy it.
            std::vector<uint8_t> silence(960 * 2);
            AudioFrame f;
            f.data = silence.data();
            f.length = static_cast<uint32_t>(silence.size());
            delegate_->OnRemoteAudioReceived(user, f);
            break;
        }
        case trtc_inject::remote_video: {
            static const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40};
            VideoFrame f;
            f.data = idr;
            f.length = sizeof(idr);
            f.is_key_frame = true;
            delegate_->OnRemoteVideoReceived(user, type, f);
            break;
        }
        case trtc_inject::remote_pixels: {
            std::vector<uint8_t> grey(16 * 16 * 3 / 2, 128);
            PixelFrame f;
            f.width = f.height = 16;
            f.data = grey.data();
            f.length = static_cast<uint32_t>(grey.size());
            delegate_->OnRemoteVideoReceived(user, type, f);
            break;
        }
        case trtc_inject::connection:
            delegate_->OnConnectionStateChanged(e.a, e.b);
            break;
        case trtc_inject::quality: {
            NetworkQualityInfo local;
            local.user_id = e.user;
            local.quality = e.a;
            delegate_->OnNetworkQuality(&local, nullptr, 0);
            break;
        }
        case trtc_inject::bitrate:
            delegate_->OnRequestChangeVideoEncodeBitrate(type, e.b);
            break;
        }
    }

    struct event {
        clock_type::time_point due;
        uint64_t order;
        std::function<void()> fn;
    };

    void post(int delay_ms, std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (stopping_) return;
            events_.push_back({clock_type::now() + std::chrono::milliseconds(delay_ms), next_order_++, std::move(fn)});
        }
        wake_.notify_all();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (events_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // Due time decides, not call order: an entry asked for at 0 ms is due at 50, while a
            // channel request made at 5 ms is due at 15 and runs first.
            auto first = std::min_element(events_.begin(), events_.end(), [](const event& x, const event& y) {
                return x.due != y.due ? x.due < y.due : x.order < y.order;
            });
            if (first->due > clock_type::now()) {
                wake_.wait_until(lock, first->due);
                continue;
            }
            // The function is moved out and its slot erased while the lock is held, because posts
            // made during the call can reallocate events_ and invalidate the iterator.
            std::function<void()> fn = std::move(first->fn);
            events_.erase(first);
            // Events take mutex_ themselves and delegates may post more, so running fn with the
            // lock held would deadlock.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    TRTCCloudDelegate* delegate_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<event> events_;
    uint64_t next_order_ = 0;
    bool stopping_ = false;
    bool in_room_ = false, audio_ = false, video_ = false;
    std::string room_dir_;
    std::thread thread_;  // last: starts when everything above is ready
};

void injector::add(sim_cloud* c) {
    std::lock_guard<std::mutex> g(mutex_);
    clouds_.insert(c);
    if (!thread_.joinable()) {
        // A fresh number for each thread: the first cloud starts generation 1, removing the last
        // cloud makes it 2, and the next cloud starts 3.
        uint64_t generation = ++generation_;
        thread_ = std::thread([this, generation] { run(generation); });
    }
}

void injector::remove(sim_cloud* c) {
    std::thread ending;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Since run() delivers with this mutex held, no line can reach c once it is erased here.
        clouds_.erase(c);
        if (!clouds_.empty() || !thread_.joinable()) return;
        ++generation_;
        // Moved out so that the join happens without the mutex, which run() needs in order to wake
        // and see the new generation. A cloud added meanwhile finds thread_ empty and starts its
        // own thread.
        ending = std::move(thread_);
    }
    wake_.notify_all();
    ending.join();
}

void injector::run(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (generation_ == generation) {
        // The mutex is free only during this wait. A notify from remove ends it early, and the
        // test below goes back to the loop condition, which ends the thread.
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (generation_ != generation || box_root().empty()) continue;
        std::string path = box_path("/sim/trtc/inject");
        if (access(path.c_str(), F_OK) != 0) continue;
        // One byte more than the limit is asked for, so the size test below can tell a file that
        // is too large from one that just fits.
        std::string text = file2string(path, k_trtc_inject_max + 1);
        // Removed before parsing, so its lines are delivered once and an oversized file is not
        // reported again every second.
        unlink(path.c_str());
        if (text.size() > k_trtc_inject_max) {
            LOGW("trtc inject file larger than %zu bytes, ignored", k_trtc_inject_max);
            continue;
        }
        std::vector<std::string> errors;
        std::vector<trtc_inject> lines = parse_trtc_inject(text, errors);
        for (const std::string& e : errors) LOGW("trtc inject %s", e.c_str());
        for (const trtc_inject& e : lines)
            for (sim_cloud* c : clouds_) c->deliver(e);
    }
}

}  // namespace

TRTCCloud* TRTCCloud::Create(TRTCCloudDelegate* delegate) {
    if (!delegate) return nullptr;
    sim_cloud* c = new sim_cloud(delegate);
    injector::get().add(c);
    return c;
}

void TRTCCloud::Destroy(TRTCCloud* cloud) {
    if (!cloud) return;
    sim_cloud* c = static_cast<sim_cloud*>(cloud);
    // The order matters: first the injector lets go of the cloud, then the cloud's thread ends,
    // and only then is the memory freed. Deleting earlier would leave one of those threads using a
    // dead object.
    injector::get().remove(c);
    c->stop();
    delete c;
}

}  // namespace trtc
}  // namespace liteav

void trtc_sim_hold_sends(bool hold) { liteav::trtc::the_hold().hold(hold); }

int trtc_sim_waiting_sends() { return liteav::trtc::the_hold().waiting(); }
