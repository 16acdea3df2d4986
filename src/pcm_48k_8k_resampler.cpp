/*
 * Captured mono blocks are resampled into a per-group ring, and complete 20 ms frames are cut from
 * it. Each frame goes out at 48 kHz, then is thinned to 8 kHz, encoded as G.711 and sent to the
 * second receiver. The resampler, timestamp correction and ring of a group carry state from one
 * block to the next, so init_pcm_48k_resampler resets the three together. Blocks that arrive
 * before a rate is set are dropped with an error.
 */
#include "pcm_48k_8k_resampler.h"

#include <cstdint>
#include <cstring>

#include "config.h"
#include "frame_junction.h"
#include "g711.h"
#include "log.h"
#include "muxer_manager.h"

audio_resampler g_pcm_resampler[4];
timestamp_correction g_pcm_timestamp_correction[4];
circular_buffer g_pcm_audio[4];

namespace {

constexpr unsigned k_rate = 48000;
constexpr unsigned k_frame_samples = k_rate / 50;  // 20 ms
// Two bytes per sample: 48000 / 25 = 1920 bytes, which is 960 samples.
constexpr unsigned k_frame_bytes = k_rate / 25;
constexpr unsigned k_8k_samples = k_rate / 300;    // 20 ms at 8 kHz
constexpr unsigned long k_max_input_bytes = 16384;
constexpr unsigned k_out_samples = 8192;

pcm_48k_receivers g_receivers = pcm_48k_default_receivers();

}  // namespace

pcm_48k_receivers pcm_48k_default_receivers() {
    pcm_48k_receivers r;
    r.push_pcm_48k_to_muxer = push_pcm_48k_to_muxer;
    r.push_audio_g711 = push_audio_g711;
    return r;
}

// Returns the live table, so a swapped entry takes effect from the next frame pushed.
pcm_48k_receivers& pcm_48k_receivers_get() { return g_receivers; }

void init_pcm_48k_resampler(int group, unsigned capture_rate) {
    if (group < 0 || group > 3) return;
    const unsigned input = capture_rate ? capture_rate : 48000;
    g_pcm_resampler[group].set_rate(input, k_rate);
    g_pcm_timestamp_correction[group].reset();
    // Leftover samples belong to the previous run and must not be joined to new audio.
    g_pcm_audio[group].clear();
    log_info_c(__FILE__, "init_pcm_48k_resampler chn:%d ai:%d -> aenc:48k", group, static_cast<int>(input));
}

void push_audio_to_pcm_48k_resampler(int group, unsigned char* pcm, unsigned long bytes,
                                     unsigned long long timestamp) {
    if (group < 0 || group > 3) return;
    if (bytes > k_max_input_bytes) {
        log_error_c(__FILE__, "pcm %d input too large:%zu", group, static_cast<size_t>(bytes));
        return;
    }
    audio_resampler& resampler = g_pcm_resampler[group];
    const unsigned in_rate = resampler.input_rate();
    const unsigned out_rate = resampler.get_real_out_rate();
    if (in_rate == 0 || out_rate == 0) {
        log_error_c(__FILE__, "pcm %d invalid sample rate in:%u out:%u", group, in_rate, out_rate);
        return;
    }
    const unsigned in_samples = static_cast<unsigned>(bytes / 2);
    // Rounds up, so a fractional last sample counts: 1024 samples from 44100 to 48000 Hz give
    // 1115. The 64-bit product avoids overflow.
    const unsigned long long expect =
        (static_cast<unsigned long long>(in_samples) * out_rate + in_rate - 1) / in_rate;
    if (expect > k_out_samples) {
        log_error_c(__FILE__, "pcm %d resample overflow: in_samples:%u in_rate:%u out_rate:%u expect_out:%llu",
                    group, in_samples, in_rate, out_rate, expect);
        return;
    }

    // Samples may sit anywhere in the caller's block: copy them aligned. The
    // path runs on the main thread only, so one pair of buffers serves all groups.
    static int16_t in[k_max_input_bytes / 2];
    static int16_t out[k_out_samples];
    memcpy(in, pcm, static_cast<size_t>(in_samples) * 2);
    const unsigned produced = resampler.resample(in, in_samples, out, k_out_samples);
    circular_buffer& ring = g_pcm_audio[group];
    if (produced > k_out_samples) {
        log_error_c(__FILE__, "pcm %d resample output too big:%u", group, produced);
        ring.clear();
        return;
    }
    // Output rarely fills whole frames: of 1115 samples, 960 leave now and 155 wait for the next
    // block.
    ring.in(out, static_cast<size_t>(produced) * 2);

    int16_t frame[k_frame_samples];
    // False for the first frame of a block, true for later ones, which share the same capture
    // timestamp.
    bool hold = false;
    while (ring.size() >= k_frame_bytes) {
        const unsigned long long ts = g_pcm_timestamp_correction[group].get_ts(
            group, timestamp, static_cast<int>(k_frame_samples), k_rate, hold, &resampler, nullptr);
        hold = true;
        if (ring.out(frame, k_frame_bytes) != 0) break;
        auto* bytes_of = reinterpret_cast<unsigned char*>(frame);
        // Must precede the decimation below, which overwrites the start of this frame.
        if (g_receivers.push_pcm_48k_to_muxer)
            g_receivers.push_pcm_48k_to_muxer(group, bytes_of, k_frame_bytes, ts, k_rate);
        // 8 kHz by taking every sixth sample, in place.
        for (unsigned k = 0; k < k_8k_samples; ++k) frame[k] = frame[6 * k];
        // The source index 6k is never behind k, so no sample is overwritten before it is read;
        // the last read is 954 of 960.
        push_pcm_8k_to_muxer(group, bytes_of, k_8k_samples * 2, ts, 8000);
    }
}

void push_pcm_8k_to_muxer(int group, unsigned char* pcm, unsigned long bytes, unsigned long long timestamp,
                          unsigned rate) {
    if (group < 0 || group > 3) return;
    unsigned char codes[8192];
    // G.711 yields one byte per 16-bit sample, so 320 bytes of PCM become 160 codes.
    if (bytes / 2 > sizeof codes) {
        log_error_c(__FILE__, "pcm %d g711 frame too large:%zu", group, static_cast<size_t>(bytes));
        return;
    }
    if (g_group[group].rtsp_g711_mu)
        g711u_encode(pcm, bytes, codes);
    else
        g711a_encode(pcm, bytes, codes);
    if (g_receivers.push_audio_g711) g_receivers.push_audio_g711(group, codes, bytes / 2, timestamp, rate);
}
