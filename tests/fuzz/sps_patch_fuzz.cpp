// Parameter-set patching over arbitrary NAL units: never reads or writes
// outside the unit, never changes its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sps_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    sps_patch_options o{true, 1, 1, 1};
    for (int codec = 0; codec < 2; ++codec) {
        std::vector<uint8_t> unit = {0, 0, 0, 1};
        unit.insert(unit.end(), data, data + size);
        std::vector<uint8_t> before = unit;
        sps_patch_result r = codec ? patch_h265_nalu(o, unit.data(), (int)unit.size())
                                   : patch_h264_nalu(o, unit.data(), (int)unit.size());
        if (r != SPS_PATCH_PATCHED && unit != before) abort();
        if (unit.size() != before.size()) abort();
    }
    return 0;
}
