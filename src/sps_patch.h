#pragma once
// Rewrites the colour description in the VUI of H.264 and H.265 sequence
// parameter sets in place, from the device's colour-gamut setting. Only the
// three existing 8-bit code points are overwritten: the unit keeps its length.
#include <cstddef>
#include <cstdint>

struct sps_patch_options {
    bool write_colour = false;
    uint8_t colour_primaries = 0;
    uint8_t transfer_characteristics = 0;
    uint8_t matrix_coefficients = 0;
};

enum sps_patch_result : int {
    SPS_PATCH_PATCHED = 0,
    SPS_PATCH_UNCHANGED = 1,
    SPS_PATCH_UNSUPPORTED = 2,
    SPS_PATCH_ERROR = 3,
};

// Reads bits of `source` and writes bits into `destination` (same length,
// same positions), skipping emulation-prevention bytes of the source.
class sps_patch_bit_reader {
public:
    sps_patch_bit_reader(const uint8_t* source, uint8_t* destination, size_t size)
        : source_(source), destination_(destination), size_(size) {}
    bool read_bit(uint32_t& bit);
    bool read_bits(int n, uint32_t& value);
    bool skip_bits(int n);
    bool write_bits(int n, uint32_t value);
    bool read_ue(uint32_t& value);
    bool read_se(int32_t& value);
    bool failed() const { return failed_; }
    size_t byte_position() const { return byte_; }
    int bit_position() const { return bit_; }

private:
    bool fail() {
        failed_ = true;
        return false;
    }
    void advance();

    const uint8_t* source_;
    uint8_t* destination_;
    size_t size_;
    size_t byte_ = 0;
    int bit_ = 7;
    bool failed_ = false;
};

sps_patch_options make_sps_patch_options(int channel, int payload_type);
sps_patch_result patch_h264_nalu(const sps_patch_options& options, unsigned char* data, int len);
sps_patch_result patch_h265_nalu(const sps_patch_options& options, unsigned char* data, int len);
const char* sps_patch_result_name(sps_patch_result result);

bool should_patch_nalu(int channel, int payload_type, const unsigned char* data, int len);
void patch_video_nalu(int channel, int payload_type, unsigned char* data, int len);
