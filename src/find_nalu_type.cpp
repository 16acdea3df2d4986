/*
 * Finds NAL units in a byte stream with start codes and turns their type numbers into names for
 * the debug log. Both public searches share one scanner that hands back the raw header byte; the
 * codecs differ just in how the type is cut out of that byte. No state is kept between calls, so a
 * caller walks a stream by searching again behind the last hit.
 */
#include "find_nalu_type.h"

#include "log.h"

namespace {

// The result points at the first zero of the run, not at the 01: in 00 00 00 01 67 the hit is
// offset 0 and header becomes 67 hex. On a miss header is left alone.
unsigned char* find_start_code(unsigned char* data, unsigned len, unsigned char& header) {
    if (!data) return nullptr;
    for (unsigned i = 0; i + 3 < len; ++i) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        unsigned j = i + 2;
        while (j < len && data[j] == 0) ++j;
        // A 01 in the last byte is no hit, because the header byte behind it must still lie inside
        // the buffer.
        if (j + 1 < len && data[j] == 1) {
            header = data[j + 1];
            return data + i;
        }
        // With the loop's own ++i the search resumes at j, the first non-zero byte, so a long run
        // of zeros is scanned once and not again from each of its bytes.
        i = j - 1;  // a run of zeros not ending in 01
    }
    return nullptr;
}

} // namespace

unsigned char* find_h264_start_code(unsigned char* data, unsigned len, unsigned char& nal_type) {
    unsigned char header = 0;
    unsigned char* p = find_start_code(data, len, header);
    // The type is the low five bits: 67 hex gives 7, an SPS. Without a hit nal_type keeps the
    // caller's value.
    if (p) nal_type = header & 0x1f;
    return p;
}

unsigned char* find_h265_start_code(unsigned char* data, unsigned len, unsigned char& nal_type) {
    unsigned char header = 0;
    unsigned char* p = find_start_code(data, len, header);
    // The type is the six bits above the lowest one: 40 hex gives 32, a VPS.
    if (p) nal_type = (header >> 1) & 0x3f;
    return p;
}

const char* h264_nal_type_name(int type) {
    switch (type) {
    case 1: return "H264_NAL_UNIT_TYPE_SLICE";
    case 2: return "H264_NAL_UNIT_TYPE_DPA";
    case 3: return "H264_NAL_UNIT_TYPE_DPB";
    case 4: return "H264_NAL_UNIT_TYPE_DPC";
    case 5: return "H264_NAL_UNIT_TYPE_IDR_SLICE";
    case 6: return "H264_NAL_UNIT_TYPE_SEI";
    case 7: return "H264_NAL_UNIT_TYPE_SPS";
    case 8: return "H264_NAL_UNIT_TYPE_PPS";
    case 9: return "H264_NAL_UNIT_TYPE_AUD";
    case 10: return "H264_NAL_UNIT_TYPE_END_SEQUENCE";
    case 11: return "H264_NAL_UNIT_TYPE_END_STREAM";
    case 12: return "H264_NAL_UNIT_TYPE_FILLER_DATA";
    case 13: return "H264_NAL_UNIT_TYPE_SPS_EXT";
    case 14: return "H264_NAL_UNIT_TYPE_PREFIX";
    case 15: return "H264_NAL_UNIT_TYPE_SUB_SPS";
    case 19: return "H264_NAL_UNIT_TYPE_AUXILIARY_SLICE";
    case 20: return "H264_NAL_UNIT_TYPE_SLICE_EXTENSION";
    default: return nullptr;
    }
}

const char* h265_nal_type_name(int type) {
    switch (type) {
    case 0: return "H265_NAL_UNIT_TYPE_TRAIL_N";
    case 1: return "H265_NAL_UNIT_TYPE_TRAIL_R";
    case 2: return "H265_NAL_UNIT_TYPE_TSA_N";
    case 3: return "H265_NAL_UNIT_TYPE_TSA_R";
    case 4: return "H265_NAL_UNIT_TYPE_STSA_N";
    case 5: return "H265_NAL_UNIT_TYPE_STSA_R";
    case 6: return "H265_NAL_UNIT_TYPE_RADL_N";
    case 7: return "H265_NAL_UNIT_TYPE_RADL_R";
    case 8: return "H265_NAL_UNIT_TYPE_RASL_N";
    case 9: return "H265_NAL_UNIT_TYPE_RASL_R";
    case 16: return "H265_NAL_UNIT_TYPE_BLA_W_LP";
    case 17: return "H265_NAL_UNIT_TYPE_BLA_W_RADL";
    case 18: return "H265_NAL_UNIT_TYPE_BLA_N_LP";
    case 19: return "H265_NAL_UNIT_TYPE_IDR_W_RADL";
    case 20: return "H265_NAL_UNIT_TYPE_IDR_N_LP";
    case 21: return "H265_NAL_UNIT_TYPE_CRA_NUT";
    case 32: return "H265_NAL_UNIT_TYPE_VPS";
    case 33: return "H265_NAL_UNIT_TYPE_SPS";
    case 34: return "H265_NAL_UNIT_TYPE_PPS";
    case 35: return "H265_NAL_UNIT_TYPE_AUD";
    case 36: return "H265_NAL_UNIT_TYPE_EOS";
    case 37: return "H265_NAL_UNIT_TYPE_EOB";
    case 38: return "H265_NAL_UNIT_TYPE_FD";
    case 39: return "H265_NAL_UNIT_TYPE_PREFIX_SEI";
    case 40: return "H265_NAL_UNIT_TYPE_SUFFIX_SEI";
    default: return nullptr;
    }
}

void print_h264_nal_type(int type) {
    const char* name = h264_nal_type_name(type);
    // The test keeps a null name away from %s; unlisted types are logged by number.
    if (name) log_debug_c(__FILE__, "%s", name);
    else log_debug_c(__FILE__, "Unknow H.264 Nal Type %d", type);
}

void print_h265_nal_type(int type) {
    const char* name = h265_nal_type_name(type);
    if (name) log_debug_c(__FILE__, "%s", name);
    else log_debug_c(__FILE__, "Unknow H.265 Nal Type %d", type);
}
