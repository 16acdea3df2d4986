#pragma once
// Automatic gain control for captured mono 16-bit audio: a slow gain stage
// that brings each block's RMS towards a target level (a noise gate holds the
// gain on quiet input), followed by a look-ahead peak limiter at -2 dBFS.
// One state per channel (0 to 31); called on the pump thread only.

// Gain control and limiter on `count` samples in place. `dbfs` is limited to
// -42 ... -12; `preset` 0 or 1 (any other value means 1).
void audio_agc_process(int channel, short* samples, int count, int rate, int dbfs, int preset);
// Back to gain 1.0 and an empty limiter; both stages re-initialise at the
// channel's next block.
void audio_agc_reset(int channel);
