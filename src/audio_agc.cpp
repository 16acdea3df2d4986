/*
 * Evens out a channel's loudness in two stages that run one after the other on the same block. The
 * gain stage measures the block's RMS, derives a wanted gain and ramps towards it; the limiter
 * then reads the already amplified samples, so its peak estimate covers what the gain stage
 * produced. State is kept between calls in a table indexed by channel. A channel's blocks must
 * arrive in order, because ramp, noise floor and delay line carry on from the previous block. A
 * changed sample rate restarts both stages.
 */
#include "audio_agc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "log.h"

namespace {

constexpr int max_channels = 32;
constexpr int max_lookahead = 256;
// -2 dBFS: 32768 * 10^(-2/20)
constexpr float limiter_threshold = 26028.546875f;

struct agc_preset {
    float attack_ms;
    float release_ms;
    float gate_factor;
    float max_gain;
    float min_gain;
};

const agc_preset presets[2] = {
    {15.0f, 400.0f, 2.0f, 31.6f, 0.1f},
    {30.0f, 2000.0f, 3.0f, 15.8f, 0.1f},
};

struct agc_state {
    // gain stage
    int32_t gain_rate = 0;
    float gain = 1.0f;
    float noise_floor = 1.0f;
    bool gain_ready = false;
    // limiter
    int32_t limiter_rate = 0;
    int lookahead = 1;
    int write_pos = 0;
    float limiter_gain = 1.0f;
    float envelope = 0.0f;
    float threshold = limiter_threshold;
    float attack = 0.0f;
    float release = 0.0f;
    float decay = 0.0f;
    bool limiter_ready = false;
    int16_t delay[max_lookahead] = {};
};

agc_state* states() {
    static agc_state table[max_channels];
    return table;
}

int16_t clip16(long v) { return static_cast<int16_t>(std::min(32767L, std::max(-32768L, v))); }

void init_limiter(agc_state& s, int rate) {
    s.limiter_rate = rate;
    // The look-ahead is 1.5 ms, about 72 samples at 48000 Hz. With k = -5 / n the attack closes 1
    // - e^-5, over 99 %, of the gap in n samples, so the gain is down by the time the peak leaves
    // the delay line.
    int n = static_cast<int>(rate * 0.0015);
    float k;
    if (n < 1) {
        n = 1;
        k = -5.0f;
    } else if (n <= max_lookahead) {
        k = -5.0f / n;
    } else {
        n = max_lookahead;
        k = -5.0f / max_lookahead;
    }
    s.lookahead = n;
    s.threshold = limiter_threshold;
    s.attack = 1.0f - std::exp(k);
    s.release = 1.0f - std::exp(-1.0f / (rate * 0.08f));
    s.decay = std::exp(-1.0f / (rate * 0.08f));
    s.write_pos = 0;
    s.limiter_gain = 1.0f;
    s.envelope = 0.0f;
    std::fill(s.delay, s.delay + n, 0);
    s.limiter_ready = true;
}

} // namespace

void audio_agc_process(int channel, short* samples, int count, int rate, int dbfs, int preset) {
    if (channel < 0 || channel >= max_channels) return;
    if (count < 1 || rate < 1 || samples == nullptr) return;
    if (preset != 0 && preset != 1) preset = 1;
    const agc_preset& p = presets[preset];
    agc_state& s = states()[channel];

    dbfs = std::min(-12, std::max(-42, dbfs));
    const float target = std::pow(10.0f, dbfs / 20.0f);

    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const float rms = static_cast<float>(std::sqrt(sum / count));

    const float d = static_cast<float>(count) / rate;
    const float a = std::exp(-d / (p.attack_ms * 0.001f));
    const float r = std::exp(-d / (p.release_ms * 0.001f));

    // The first block seeds the floor with its own RMS. The gate then lies above that RMS, so the
    // gain stays at 1 for this block.
    if (!s.gain_ready || s.gain_rate != rate) {
        s.gain_rate = rate;
        s.gain = 1.0f;
        s.noise_floor = std::max(rms, 1.0f);
        s.gain_ready = true;
        log_info_c(__FILE__, "audio_agc: ch%d init %dHz dbfs=%d preset=%d", channel, rate, dbfs, preset);
    }

    // The floor falls quickly towards quieter input and creeps up otherwise.
    if (rms < s.noise_floor)
        s.noise_floor = 0.9f * s.noise_floor + 0.1f * rms;
    else
        s.noise_floor *= 1.0002f;
    float gate;
    if (s.noise_floor < 1.0f) {
        s.noise_floor = 1.0f;
        gate = p.gate_factor;
    } else {
        gate = p.gate_factor * s.noise_floor;
    }

    const float g0 = s.gain;
    float desired = g0;
    float coef = r;
    // Below the gate, desired stays g0 and the gain is held, which keeps pauses from being pumped
    // up. Example with -20 dBFS, RMS 1000 and preset 1: desired is 3276.8 / 1000 = 3.28, and a 10
    // ms block (r = 0.995) moves the gain from 1 to about 1.011.
    if (!(rms < gate)) {
        desired = rms <= 1.0f ? target * 32768.0f : target * 32768.0f / rms;
        desired = std::min(p.max_gain, std::max(p.min_gain, desired));
        coef = desired < g0 ? a : r;
    }
    const float g1 = desired + coef * (g0 - desired);
    const float step = (g1 - g0) / count;
    // Ramping across the block avoids a jump in level at its edge; the next block starts from g1.
    for (int i = 0; i < count; ++i) samples[i] = clip16(lrintf(samples[i] * (g0 + i * step)));
    s.gain = g1;

    if (!s.limiter_ready || s.limiter_rate != rate) init_limiter(s, rate);

    for (int i = 0; i < count; ++i) {
        const int16_t v = samples[i];
        s.envelope = std::max(static_cast<float>(std::abs(static_cast<int>(v))), s.envelope * s.decay);
        const float want = s.envelope > s.threshold ? s.threshold / s.envelope : 1.0f;
        const float c = want < s.limiter_gain ? s.attack : s.release;
        s.limiter_gain += c * (want - s.limiter_gain);
        // Read the oldest sample before v overwrites its slot: this makes the delay exactly
        // `lookahead` samples.
        samples[i] = clip16(lrintf(s.delay[s.write_pos] * s.limiter_gain));
        s.delay[s.write_pos] = v;
        if (++s.write_pos >= s.lookahead) s.write_pos = 0;
    }
}

void audio_agc_reset(int channel) {
    if (channel < 0 || channel >= max_channels) return;
    agc_state& s = states()[channel];
    s.gain = 1.0f;
    s.noise_floor = 1.0f;
    s.gain_ready = false;
    s.write_pos = 0;
    s.limiter_gain = 1.0f;
    s.envelope = 0.0f;
    s.limiter_ready = false;
    std::fill(s.delay, s.delay + max_lookahead, 0);
}
