#pragma once
// The platform's AAC encoder library (ot_aacenc_ functions), simulated over
// libavcodec's AAC encoder.
//
// Output is one raw AAC access unit per call (transport type 0): no ADTS or
// LATM header, so containers that carry a separate AudioSpecificConfig (FLV,
// MP4, Matroska, RTP) take the frames as they are. The bit stream matches the
// two-byte AudioSpecificConfig the muxers build for each coder format:
//   AAC-LC        object type 2 at the sample rate, 1024 samples per frame;
//   HE-AAC        object type 2 at half the sample rate (implicit SBR):
//                 2048 input samples per channel make one 1024-sample core frame;
//   HE-AAC v2     as HE-AAC with a mono core (implicit SBR and parametric stereo).
// There is no SBR or PS payload here; decoders play the core at half rate.
// AAC-LD and AAC-ELD, and transport types 1 and 2, are not offered by the
// simulated board: ot_aacenc_open answers OT_AACENC_ERR_NOT_SUPPORTED.
#include <cstdint>

enum ot_aacenc_format {
    OT_AACLC = 0,
    OT_EAAC = 1,      // HE-AAC
    OT_EAACPLUS = 2,  // HE-AAC version 2
    OT_AACLD = 3,
    OT_AACELD = 4,
};

enum ot_aacenc_trans_type {
    OT_AACENC_TRANS_RAW = 0,
    OT_AACENC_TRANS_ADTS = 1,
    OT_AACENC_TRANS_LOAS = 2,
};

struct ot_aacenc_config {
    int quality;           // 0..3
    int coder_format;      // ot_aacenc_format
    int bits_per_sample;   // 16 only
    int sample_rate;       // Hz of the input
    int bit_rate;          // bit/s of the output
    int num_channels_in;   // 1 or 2
    int num_channels_out;  // 1 or 2
    int band_width;        // Hz, 0 = encoder's choice
    int trans_type;        // ot_aacenc_trans_type
};

// Results: 0 success, else one of these.
enum : int {
    OT_AACENC_ERR_NULL_PTR = -1,
    OT_AACENC_ERR_ILLEGAL_PARAM = -2,
    OT_AACENC_ERR_NOT_SUPPORTED = -3,
    OT_AACENC_ERR_NO_MEMORY = -4,
    OT_AACENC_ERR_ENCODE = -5,
    OT_AACENC_ERR_BUF_TOO_SMALL = -6,
    OT_AACENC_ERR_SBR_NOT_REGISTERED = -7,
};

struct ot_aacenc;
using ot_aacenc_handle = ot_aacenc*;

// The HE-AAC SBR module; HE-AAC formats open only after it was registered.
const void* OT_AAC_SBRENC_GetHandle(void);
int ot_aacenc_register_mod(const void* module);

// AAC-LC, 48 kHz, 128 kbit/s, stereo, raw frames.
int ot_aacenc_init_default_config(ot_aacenc_config* config);
int ot_aacenc_open(ot_aacenc_handle* handle, const ot_aacenc_config* config);
// Encodes one frame: `samples_per_channel` interleaved 16-bit samples per input
// channel, which must be the format's frame length (1024 AAC-LC, 2048 HE-AAC). `out_len` gives the room at
// `out` and returns the access unit's length, 0 while the encoder is priming.
int ot_aacenc_frame(ot_aacenc_handle handle, const int16_t* interleaved, int samples_per_channel,
                    unsigned char* out, int* out_len);
int ot_aacenc_close(ot_aacenc_handle handle);
