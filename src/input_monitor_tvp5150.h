#pragma once
// The composite-video input monitor: group 0 of a composite board sits behind
// a video decoder; every 2 s its state (PAL, NTSC, not locked) is asked for,
// and a change writes group 0's capture format and rebuilds the pipeline.
#include <atomic>
#include <cstdint>
#include <memory>

namespace boost {
class thread;
}

// Decoder states as the driver answers them.
constexpr int32_t decoder_pal = 0;
constexpr int32_t decoder_ntsc = 1;
constexpr int32_t decoder_not_locked = -1;
// Preset before each query: still there afterwards means no answer.
constexpr int32_t decoder_no_answer = 255;

// The decoder driver ("/dev/tvp5150"). On the device the query is the
// driver's read-state ioctl; on the simulated board the device node under
// BOX_ROOT is a text file holding the state ("0", "1", "-1"; empty: no
// answer).
class video_decoder {
public:
    virtual ~video_decoder() = default;
    // 0, or -1 when the device cannot be opened.
    virtual int open_device() = 0;
    // 0 with `state` written (or left as it was: no answer), -1 on failure.
    virtual int query_state(int32_t& state) = 0;
    virtual void close_device() = 0;
};

class sim_video_decoder : public video_decoder {
public:
    ~sim_video_decoder() override;
    int open_device() override;
    int query_state(int32_t& state) override;
    void close_device() override;

private:
    int fd_ = -1;
};

// The decoder in use; nullptr restores the simulated one.
video_decoder& video_decoder_get();
void set_video_decoder(video_decoder* decoder);

void start_input_monitor_tvp5150();

class tvp5150_monitor {
public:
    static tvp5150_monitor& get();
    ~tvp5150_monitor();
    // Forgets the last state, sets running and starts thread_loop (once).
    void start();
    // Clears running and waits for the thread (tests only).
    void stop();
    void thread_loop();
    // One poll (without the pause before it); true when the state changed
    // and the pipeline rebuild was asked for.
    bool poll_once();

    int last_state = decoder_no_answer;
    // Ends the stream pump so the main loop rebuilds the pipeline.
    void (*rebuild)();

private:
    tvp5150_monitor();
    std::atomic<bool> running_{false};
    std::shared_ptr<boost::thread> thread_;
};
