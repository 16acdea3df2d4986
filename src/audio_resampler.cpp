/*
 * Converts sample rates by repeating or dropping samples, and stamps frames by counting samples
 * from an anchor time. The two halves form a control loop: get_ts compares its computed stamp with
 * the capture time and nudges the resamplers' output rate, which changes how many samples, and so
 * how many frames, the next blocks yield.
 */
#include "audio_resampler.h"

#include "log.h"
#include "ssxxx_comm_sys.h"

void audio_resampler::set_rate(unsigned input, unsigned output) {
    in_rate_ = input ? input : 48000;
    const unsigned out = output ? output : 48000;
    out_rate_ = out;
    nominal_out_rate_ = out;
    held_sample_ = 0;
    // A phase equal to the output rate makes the next resample call load an input sample before it
    // writes anything.
    phase_ = out;
}

void audio_resampler::adjust_out_rate(int kind) {
    const unsigned nominal = nominal_out_rate_;
    const unsigned step = nominal == 8000 ? 2 : 100;
    switch (kind) {
    case 0:
        out_rate_ = nominal;
        break;
    case 1:
        out_rate_ = nominal - step;
        break;
    case 2:
        out_rate_ = nominal + step;
        break;
    default:
        break;
    }
}

unsigned audio_resampler::resample(const int16_t* in, unsigned count, int16_t* out, unsigned capacity) {
    const uint32_t in_rate = in_rate_;
    const uint32_t out_rate = out_rate_;
    uint32_t phase = phase_;
    int16_t held = static_cast<int16_t>(held_sample_.load());
    unsigned produced = 0;
    unsigned i = 0;
    // Loading a sample takes out_rate off the phase, writing one adds in_rate. From 24000 to 48000
    // Hz each sample is thus written twice. Phase and held sample survive the call: at equal rates
    // a first block of 480 yields 479, and the last sample opens the next block.
    for (;;) {
        if (phase < out_rate) {
            if (i == count) break;
            if (produced < capacity) out[produced] = held;
            ++produced;
            phase += in_rate;
        } else {
            if (i == count) break;
            held = in[i++];
            phase -= out_rate;
        }
    }
    phase_ = phase;
    held_sample_ = held;
    return produced;
}

void timestamp_correction::reset() {
    started_ = false;
    last_input_ = 0;
    base_ = 0;
    frame_count_ = 0;
}

unsigned long long timestamp_correction::get_ts(int id, unsigned long long now, int samples, unsigned rate,
                                                bool hold, audio_resampler* first, audio_resampler* second) {
    const long long tb = platform_av_time_base();
    unsigned long long offset = 0;
    // The subtraction is unsigned, so a `now` before the last input wraps to a huge value and
    // takes the re-anchoring branch.
    if (now - last_input_ < static_cast<unsigned long long>(tb / 5)) {
        last_input_ = now;
        const unsigned long long per_100 = rate / 100;
        if (per_100 != 0)
            offset = static_cast<unsigned long long>(samples) * frame_count_ *
                     static_cast<unsigned long long>(tb / 100) / per_100;
        ++frame_count_;
        if (!started_) {
            started_ = true;
            base_ = now;
        }
    } else {
        last_input_ = now;
        started_ = true;
        base_ = now;
        frame_count_ = 1;
    }
    const unsigned long long ts = base_ + offset;
    const long long diff = static_cast<long long>(now - ts);

    auto set_both = [&](int kind) {
        if (first) first->adjust_out_rate(kind);
        if (second) second->adjust_out_rate(kind);
    };
    if (!hold) {
        // Between 5 and 35 ms the current nudge stays in force, so the rate does not flip back and
        // forth around one threshold.
        const long long far = tb * 35 / 1000;
        const long long near = tb * 5 / 1000;
        if (diff > far)
            set_both(2);
        else if (diff < -far)
            set_both(1);
        else if (diff <= near && diff >= -near && first && first->get_real_out_rate() != first->output_rate())
            set_both(0);
    }
    if (diff > tb || diff < -tb) {
        started_ = false;
        frame_count_ = 0;
        log_warn_c(__FILE__, "audio_ts drift: id=%d diff=%lldms fcnt=%llu base=%llu now=%llu", id,
                   diff * 1000 / tb, frame_count_, base_, now);
    }
    return ts;
}
