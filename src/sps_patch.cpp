/*
 * Rewrites the three colour code points in an H.264 or H.265 SPS, in place and without changing
 * its length. patch_video_nalu picks the options and codec, the function for that codec checks the
 * NAL type, and a parser walks the fields ahead of the colour ones, because many are optional or
 * of variable length. The bit reader reads the caller's buffer but writes to a copy, and
 * apply_copy moves the copy back only after the whole parse has succeeded, so a failed parse
 * leaves the data as it was.
 */
#include "sps_patch.h"

#include <cstring>
#include <vector>

#include "config.h"
#include "log.h"

// ---------------------------------------------------------------- bit reader

void sps_patch_bit_reader::advance() {
    // bit_ runs from 7, the top bit of a byte, down to 0.
    if (bit_ > 0) {
        --bit_;
        return;
    }
    bit_ = 7;
    ++byte_;
    // In 00 00 03 01 the 03 is stuffing and not payload, so leaving the second 00 lands on 01. The
    // test looks at source_, so bits written to the copy cannot change which bytes are skipped.
    if (byte_ < size_ && byte_ >= 2 && source_[byte_ - 2] == 0 && source_[byte_ - 1] == 0 && source_[byte_] == 3)
        ++byte_;  // emulation-prevention byte
}

bool sps_patch_bit_reader::read_bit(uint32_t& bit) {
    if (failed_ || byte_ >= size_) return fail();
    bit = (source_[byte_] >> bit_) & 1;
    advance();
    return true;
}

// A count of 0 succeeds with value 0, which read_ue relies on for the one-bit code. On failure
// value is left as it was.
bool sps_patch_bit_reader::read_bits(int n, uint32_t& value) {
    if (n < 0 || n > 32) return fail();
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t b;
        if (!read_bit(b)) return false;
        v = (v << 1) | b;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool sps_patch_bit_reader::skip_bits(int n) {
    if (n < 0) return fail();
    uint32_t b;
    for (int i = 0; i < n; ++i)
        if (!read_bit(b)) return false;
    return true;
}

// Writes the highest bit first and leaves the other bits of a shared byte alone. Stuffing bytes
// are stepped over just as when reading, so both sides keep the same position.
bool sps_patch_bit_reader::write_bits(int n, uint32_t value) {
    if (n < 0 || n > 32) return fail();
    for (int i = n - 1; i >= 0; --i) {
        if (failed_ || byte_ >= size_) return fail();
        uint8_t mask = static_cast<uint8_t>(1u << bit_);
        if ((value >> i) & 1) destination_[byte_] |= mask;
        else destination_[byte_] &= static_cast<uint8_t>(~mask);
        advance();
    }
    return true;
}

// Exp-Golomb code: count the zeros before the first 1, then read that many bits. For 00101 there
// are 2 zeros and the rest is 01, so the value is 4 - 1 + 1 = 4. The limit of 31 zeros keeps the
// result within 32 bits.
bool sps_patch_bit_reader::read_ue(uint32_t& value) {
    int zeros = 0;
    uint32_t b;
    for (;;) {
        if (!read_bit(b)) return false;
        if (b) break;
        if (++zeros >= 32) return fail();
    }
    uint32_t rest = 0;
    if (!read_bits(zeros, rest)) return false;
    value = static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + rest);
    return true;
}

bool sps_patch_bit_reader::read_se(int32_t& value) {
    uint32_t k;
    if (!read_ue(k)) return false;
    // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2. The
    // 64-bit sum keeps k + 1 from wrapping.
    value = (k & 1) ? static_cast<int32_t>((uint64_t(k) + 1) / 2) : -static_cast<int32_t>(k / 2);
    return true;
}

// ---------------------------------------------------------------- options

sps_patch_options make_sps_patch_options(int, int) {
    sps_patch_options o;
    // Both parameters are ignored; the system-wide gamut alone decides. Gamut 1 gives code point 1
    // three times, which is BT.709. Any other gamut than these three keeps the defaults of the
    // options type.
    switch (g_sys.color_gamut) {
    case 0: o = {true, 5, 6, 6}; break;
    case 1: o = {true, 1, 1, 1}; break;
    case 2: o = {true, 9, 16, 9}; break;
    default: break;
    }
    return o;
}

const char* sps_patch_result_name(sps_patch_result result) {
    switch (result) {
    case SPS_PATCH_PATCHED: return "patched";
    case SPS_PATCH_UNCHANGED: return "unchanged";
    case SPS_PATCH_UNSUPPORTED: return "unsupported";
    case SPS_PATCH_ERROR: return "error";
    default: return "unknown";
    }
}

namespace {

// Length of the start code at offset 0, or 0.
int start_code_length(const unsigned char* data, int len) {
    if (len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return 3;
    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 4;
    return 0;
}

// Result of a parse step: keep going, or stop with a result.
struct step {
    // While this is false the result has no meaning and the caller carries on.
    bool done;
    sps_patch_result result;
};
constexpr step go{false, SPS_PATCH_UNCHANGED};
step stop(sps_patch_result r) { return {true, r}; }

// Returns from the enclosing function, which must therefore return a step. It expands to a bare
// if, so an else placed after it would bind to the macro.
#define NEED(x) \
    if (!(x)) return stop(SPS_PATCH_ERROR)

// Colour-description part of the VUI shared by both codecs, up to and
// including the three written code points.
step patch_vui_colour(sps_patch_bit_reader& r, const sps_patch_options& o) {
    uint32_t v;
    NEED(r.read_bits(1, v));
    if (v) {
        uint32_t idc;
        NEED(r.read_bits(8, idc));
        // 255 is the extended aspect ratio, followed by a 16-bit width and height.
        if (idc == 255) NEED(r.skip_bits(32));
    }
    NEED(r.read_bits(1, v));
    if (v) NEED(r.skip_bits(1));
    NEED(r.read_bits(1, v));
    // Missing fields cannot be added, since the patch keeps the NAL at its length; an SPS without
    // them is reported as unsupported.
    if (!v) return stop(SPS_PATCH_UNSUPPORTED);
    NEED(r.skip_bits(3 + 1));
    NEED(r.read_bits(1, v));
    if (!v) return stop(SPS_PATCH_UNSUPPORTED);
    NEED(r.write_bits(8, o.colour_primaries));
    NEED(r.write_bits(8, o.transfer_characteristics));
    NEED(r.write_bits(8, o.matrix_coefficients));
    return go;
}

step skip_h264_scaling_list(sps_patch_bit_reader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        // Once next reaches 0 the list holds no more codes and the last value repeats. A first
        // delta of -8 gives (8 - 8 + 256) % 256 = 0, so one code is read for the whole list.
        // Adding 256 keeps the remainder from going negative.
        if (next != 0) {
            int32_t delta;
            NEED(r.read_se(delta));
            if (delta < -128 || delta > 127) return stop(SPS_PATCH_ERROR);
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return go;
}

step parse_h264_sps(sps_patch_bit_reader& r, const sps_patch_options& o) {
    uint32_t profile, v;
    NEED(r.read_bits(8, profile));
    NEED(r.skip_bits(8 + 8));
    NEED(r.read_ue(v) && v <= 31);
    // Only these profiles carry the chroma format, bit depths and scaling lists read below. A
    // wrong answer here would shift every later field.
    static const uint32_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134};
    bool is_high = false;
    for (uint32_t p : high) is_high = is_high || p == profile;
    if (is_high) {
        uint32_t chroma;
        NEED(r.read_ue(chroma) && chroma <= 3);
        if (chroma == 3) NEED(r.skip_bits(1));
        NEED(r.read_ue(v) && v <= 14);
        NEED(r.read_ue(v) && v <= 14);
        NEED(r.skip_bits(1));
        NEED(r.read_bits(1, v));
        if (v) {
            // Chroma format 3 (4:4:4) has 12 lists instead of 8. The first six are 4x4 with 16
            // entries, the others 8x8 with 64.
            int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                NEED(r.read_bits(1, v));
                if (!v) continue;
                step s = skip_h264_scaling_list(r, i < 6 ? 16 : 64);
                if (s.done) return s;
            }
        }
    }
    NEED(r.read_ue(v) && v <= 12);
    uint32_t poc_type;
    NEED(r.read_ue(poc_type) && poc_type <= 2);
    // Each picture order type has its own fields; type 2 has none.
    if (poc_type == 0) {
        NEED(r.read_ue(v) && v <= 12);
    } else if (poc_type == 1) {
        int32_t s;
        NEED(r.skip_bits(1));
        NEED(r.read_se(s));
        NEED(r.read_se(s));
        uint32_t cycle;
        NEED(r.read_ue(cycle) && cycle <= 255);
        for (uint32_t i = 0; i < cycle; ++i) NEED(r.read_se(s));
    }
    NEED(r.read_ue(v));
    NEED(r.skip_bits(1));
    NEED(r.read_ue(v));
    NEED(r.read_ue(v));
    NEED(r.read_bits(1, v));
    // One more flag is present only when the stream may hold field-coded macroblocks.
    if (!v) NEED(r.skip_bits(1));
    NEED(r.skip_bits(1));
    NEED(r.read_bits(1, v));
    if (v)
        for (int i = 0; i < 4; ++i) NEED(r.read_ue(v));
    NEED(r.read_bits(1, v));
    if (!v) return stop(SPS_PATCH_UNSUPPORTED);
    // The rest of the VUI needs no parsing, as nothing after the colour fields is changed.
    return patch_vui_colour(r, o);
}

step parse_h265_ptl(sps_patch_bit_reader& r, int max_sub_layers_minus1) {
    // The general profile and level take 96 bits. Callers must keep max_sub_layers_minus1 at 6 or
    // less, which also keeps the arrays below in bounds.
    NEED(r.skip_bits(2 + 1 + 5 + 32 + 4 + 43 + 1 + 8));
    uint32_t profile_present[8] = {}, level_present[8] = {};
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        NEED(r.read_bits(1, profile_present[i]));
        NEED(r.read_bits(1, level_present[i]));
    }
    // The flags are padded to eight pairs as soon as there is one sub-layer: with 2 of them, 4
    // flag bits and 6 * 2 padding bits make 16.
    if (max_sub_layers_minus1 > 0)
        for (int i = max_sub_layers_minus1; i < 8; ++i) NEED(r.skip_bits(2));
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) NEED(r.skip_bits(88));
        if (level_present[i]) NEED(r.skip_bits(8));
    }
    return go;
}

step parse_h265_scaling_list_data(sps_patch_bit_reader& r) {
    uint32_t v;
    for (int size = 0; size < 4; ++size) {
        // The largest size codes matrices 0 and 3 only, hence the step of 3.
        for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
            NEED(r.read_bits(1, v));
            if (!v) {
                NEED(r.read_ue(v) && v <= 5);
                continue;
            }
            // Sizes 0 to 3 give 16, 64, 256 and 1024, and the last two are cut to 64 coded values.
            // Those two also carry a separate DC value first.
            int coefs = 1 << (4 + (size << 1));
            if (coefs > 64) coefs = 64;
            int32_t s;
            if (size > 1) NEED(r.read_se(s));
            for (int i = 0; i < coefs; ++i) NEED(r.read_se(s));
        }
    }
    return go;
}

step parse_h265_sps(sps_patch_bit_reader& r, const sps_patch_options& o) {
    uint32_t v, max_sub;
    NEED(r.skip_bits(4));
    NEED(r.read_bits(3, max_sub) && max_sub <= 6);
    NEED(r.skip_bits(1));
    step s = parse_h265_ptl(r, static_cast<int>(max_sub));
    if (s.done) return s;
    NEED(r.read_ue(v) && v <= 15);
    uint32_t chroma;
    NEED(r.read_ue(chroma) && chroma <= 3);
    if (chroma == 3) NEED(r.skip_bits(1));
    NEED(r.read_ue(v));
    NEED(r.read_ue(v));
    NEED(r.read_bits(1, v));
    if (v)
        for (int i = 0; i < 4; ++i) NEED(r.read_ue(v));
    NEED(r.read_ue(v) && v <= 8);
    NEED(r.read_ue(v) && v <= 8);
    uint32_t log2_poc_lsb_minus4;
    NEED(r.read_ue(log2_poc_lsb_minus4) && log2_poc_lsb_minus4 <= 12);
    uint32_t ordering_all;
    NEED(r.read_bits(1, ordering_all));
    uint32_t max_dec_pic_buffering_minus1 = 0;
    // Without the flag a single entry is coded, for the highest sub-layer. Either way the last one
    // read is that sub-layer's, and it bounds the reference counts further down.
    for (uint32_t i = ordering_all ? 0 : max_sub; i <= max_sub; ++i) {
        NEED(r.read_ue(max_dec_pic_buffering_minus1) && max_dec_pic_buffering_minus1 <= 15);
        NEED(r.read_ue(v));
        NEED(r.read_ue(v));
    }
    for (int i = 0; i < 6; ++i) NEED(r.read_ue(v));
    NEED(r.read_bits(1, v));
    if (v) {
        NEED(r.read_bits(1, v));
        if (v) {
            s = parse_h265_scaling_list_data(r);
            if (s.done) return s;
        }
    }
    NEED(r.skip_bits(2));
    NEED(r.read_bits(1, v));
    if (v) {
        NEED(r.skip_bits(8));
        NEED(r.read_ue(v));
        NEED(r.read_ue(v));
        NEED(r.skip_bits(1));
    }
    uint32_t sets;
    NEED(r.read_ue(sets) && sets <= 64);
    // Holds the picture count of each set, because a predicted set is as long as the one before it
    // plus one.
    uint32_t delta_pocs[65] = {};
    for (uint32_t idx = 0; idx < sets; ++idx) {
        uint32_t inter = 0;
        if (idx != 0) NEED(r.read_bits(1, inter));
        if (inter) {
            NEED(r.skip_bits(1));
            NEED(r.read_ue(v) && v <= 32767);
            uint32_t count = 0;
            // The bound is inclusive: after a set of 2 pictures, 3 entries follow. An entry counts
            // unless both flags are 0, and the second flag is coded only when the first is 0,
            // otherwise it defaults to 1.
            for (uint32_t j = 0; j <= delta_pocs[idx - 1]; ++j) {
                uint32_t used, use_delta = 1;
                NEED(r.read_bits(1, used));
                if (!used) NEED(r.read_bits(1, use_delta));
                if (used || use_delta) ++count;
            }
            // This count becomes the loop bound of the next predicted set, so it is limited before
            // being stored.
            if (count > 32) return stop(SPS_PATCH_ERROR);
            delta_pocs[idx] = count;
        } else {
            uint32_t neg, pos;
            NEED(r.read_ue(neg) && neg <= max_dec_pic_buffering_minus1);
            NEED(r.read_ue(pos) && pos <= max_dec_pic_buffering_minus1);
            for (uint32_t j = 0; j < neg + pos; ++j) {
                NEED(r.read_ue(v) && v <= 32767);
                NEED(r.skip_bits(1));
            }
            delta_pocs[idx] = neg + pos;
        }
    }
    NEED(r.read_bits(1, v));
    if (v) {
        uint32_t count;
        NEED(r.read_ue(count) && count <= 32);
        // Each entry is an order count of log2_poc_lsb_minus4 + 4 bits and one flag, for example 4
        // + 4 + 1 = 9 bits.
        for (uint32_t i = 0; i < count; ++i) NEED(r.skip_bits(static_cast<int>(log2_poc_lsb_minus4) + 4 + 1));
    }
    NEED(r.skip_bits(2));
    NEED(r.read_bits(1, v));
    if (!v) return stop(SPS_PATCH_UNSUPPORTED);
    s = patch_vui_colour(r, o);
    if (s.done) return s;
    // These fields follow the written ones. Should the data end here, the result is an error and
    // the changed copy is dropped.
    NEED(r.read_bits(1, v));
    if (v) {
        NEED(r.read_ue(v));
        NEED(r.read_ue(v));
    }
    NEED(r.skip_bits(3));
    return go;
}

#undef NEED

sps_patch_result apply_copy(unsigned char* data, const std::vector<uint8_t>& copy) {
    // Reports unchanged when the stream already carried the wanted values. Both buffers have the
    // same length, so the copy back fits.
    if (memcmp(data, copy.data(), copy.size()) == 0) return SPS_PATCH_UNCHANGED;
    memcpy(data, copy.data(), copy.size());
    return SPS_PATCH_PATCHED;
}

} // namespace

sps_patch_result patch_h264_nalu(const sps_patch_options& options, unsigned char* data, int len) {
    // With writing turned off this comes before the data checks, so even a null buffer answers
    // unchanged.
    if (!options.write_colour) return SPS_PATCH_UNCHANGED;
    if (!data || len <= 0) return SPS_PATCH_ERROR;
    int sc = start_code_length(data, len);
    if (sc == 0 || len <= sc + 1) return SPS_PATCH_ERROR;
    int type = data[sc] & 0x1f;
    if (type == 6) return SPS_PATCH_UNCHANGED;
    if (type != 7) return SPS_PATCH_UNSUPPORTED;
    std::vector<uint8_t> copy(data, data + len);
    // Parsing starts behind the start code and the one-byte header; 0x67 & 0x1f is 7, an SPS.
    size_t body = static_cast<size_t>(sc + 1);
    sps_patch_bit_reader r(data + body, copy.data() + body, static_cast<size_t>(len) - body);
    step s = parse_h264_sps(r, options);
    if (s.done) return s.result;
    return apply_copy(data, copy);
}

sps_patch_result patch_h265_nalu(const sps_patch_options& options, unsigned char* data, int len) {
    if (!options.write_colour) return SPS_PATCH_UNCHANGED;
    if (!data || len <= 0) return SPS_PATCH_ERROR;
    int sc = start_code_length(data, len);
    // The H.265 header has two bytes, and at least one byte must follow it. The type sits above
    // the lowest bit of the first: 0x42 >> 1 is 33, an SPS.
    if (sc == 0 || len - sc < 3) return SPS_PATCH_ERROR;
    int type = (data[sc] >> 1) & 0x3f;
    if (type == 39) return SPS_PATCH_UNCHANGED;
    if (type != 32 && type != 33) return SPS_PATCH_UNSUPPORTED;
    std::vector<uint8_t> copy(data, data + len);
    size_t body = static_cast<size_t>(sc + 2);
    sps_patch_bit_reader r(data + body, copy.data() + body, static_cast<size_t>(len) - body);
    // A VPS has no colour fields. It is parsed only as far as its profile and level, to tell
    // broken data from good, and is never changed.
    if (type == 32) {
        uint32_t v, max_sub;
        if (!r.skip_bits(4 + 2 + 6) || !r.read_bits(3, max_sub) || max_sub > 6 || !r.skip_bits(1 + 16))
            return SPS_PATCH_ERROR;
        (void)v;
        step s = parse_h265_ptl(r, static_cast<int>(max_sub));
        return s.done ? s.result : SPS_PATCH_UNCHANGED;
    }
    step s = parse_h265_sps(r, options);
    if (s.done) return s.result;
    return apply_copy(data, copy);
}

// Accepts only an SPS that starts with a start code at offset 0. The payload type selects how the
// header is read: 96 as H.264 and 265 as H.265. The first parameter is ignored.
bool should_patch_nalu(int, int payload_type, const unsigned char* data, int len) {
    if (!data || len <= 3) return false;
    int sc = start_code_length(data, len);
    if (sc == 0 || len <= sc) return false;
    if (payload_type == 96) return (data[sc] & 0x1f) == 7;
    if (payload_type == 265) return ((data[sc] >> 1) & 0x3f) == 33;
    return false;
}

namespace {
// Per channel (16 = the channels above 15) and codec: unsupported reported,
// error reported. Stream pump thread only.
uint8_t unsupported_logged[17][2];
uint8_t error_logged[17][2];
} // namespace

// Patches one NAL in place and logs a problem once per channel and codec. A patched or unchanged
// result clears both marks, so the next problem is logged again.
void patch_video_nalu(int channel, int payload_type, unsigned char* data, int len) {
    if (!data || len < 1) return;
    sps_patch_options options = make_sps_patch_options(channel, payload_type);
    sps_patch_result result;
    int codec = -1;
    if (payload_type == 96) {
        codec = 0;
        result = patch_h264_nalu(options, data, len);
    } else if (payload_type == 265) {
        codec = 1;
        result = patch_h265_nalu(options, data, len);
    } else {
        result = SPS_PATCH_UNSUPPORTED;
    }
    const char* name = codec == 0 ? "h264" : codec == 1 ? "h265" : "unknown";
    // Without a codec there is no slot to remember the warning in, so it is logged on each such
    // call.
    if (codec < 0) {
        if (result == SPS_PATCH_UNSUPPORTED) log_warn_c(__FILE__, "sps patch unsupported: codec=%s chn=%d", name, channel);
        return;
    }
    // Channels 0 to 15 have their own slot; 20 or -1 goes to 16, which keeps the index within the
    // arrays.
    int slot = channel >= 0 && channel < 16 ? channel : 16;
    if (result == SPS_PATCH_PATCHED || result == SPS_PATCH_UNCHANGED) {
        unsupported_logged[slot][codec] = 0;
        error_logged[slot][codec] = 0;
    } else if (result == SPS_PATCH_UNSUPPORTED) {
        if (!unsupported_logged[slot][codec])
            log_warn_c(__FILE__, "sps patch unsupported: codec=%s chn=%d", name, channel);
        unsupported_logged[slot][codec] = 1;
    } else if (result == SPS_PATCH_ERROR) {
        if (!error_logged[slot][codec]) log_error_c(__FILE__, "sps patch error: codec=%s chn=%d", name, channel);
        error_logged[slot][codec] = 1;
    }
}
