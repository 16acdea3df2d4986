#pragma once
// Sample-and-hold rate conversion whose output rate can be nudged while it
// runs, and the timestamp correction that stamps audio frames from a sample
// count anchored at the capture time and nudges the resamplers so that the
// sample clock follows the capture clock.
#include <atomic>
#include <cstdint>

class audio_resampler {
public:
    // Rates in Hz; 0 means 48000. Clears the held sample and the phase.
    void set_rate(unsigned input, unsigned output);
    // 0: nominal output rate; 1: nominal - step (slower); 2: nominal + step
    // (faster); step 2 Hz at a nominal 8000 Hz, else 100 Hz. Others: no change.
    void adjust_out_rate(int kind);
    unsigned input_rate() const { return in_rate_; }
    unsigned output_rate() const { return nominal_out_rate_; }
    unsigned get_real_out_rate() const { return out_rate_; }

    // Converts `count` samples, continuing from the previous block. Writes at
    // most `capacity` samples to `out` and returns how many the block yields,
    // which may be more than `capacity` (the rest are not written).
    unsigned resample(const int16_t* in, unsigned count, int16_t* out, unsigned capacity);

private:
    std::atomic<uint32_t> in_rate_{48000};
    std::atomic<uint32_t> out_rate_{48000};
    std::atomic<uint32_t> nominal_out_rate_{48000};
    std::atomic<int32_t> held_sample_{0};
    std::atomic<uint32_t> phase_{48000};
};

class timestamp_correction {
public:
    void reset();
    // Timestamp (microseconds) of a frame of `samples` samples at `rate` whose
    // last PCM was captured at `now`. Unless `hold`, moves both resamplers'
    // output rates towards the capture clock (`second` may be null). A gap of
    // 200 ms or more (or time going back) re-anchors at `now`; a distance of
    // more than one second is logged and re-anchors at the next frame.
    unsigned long long get_ts(int id, unsigned long long now, int samples, unsigned rate, bool hold,
                              audio_resampler* first, audio_resampler* second);

private:
    bool started_ = false;
    unsigned long long last_input_ = 0;
    unsigned long long base_ = 0;
    unsigned long long frame_count_ = 0;
};
