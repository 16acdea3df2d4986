#pragma once
// Byte helpers of the SADP tests: requests of a given declared length and
// command, and hexadecimal texts of replies and frames.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// A request of declared length `length` and command `command`, `size` bytes
// on the wire, with some bytes set.
inline std::vector<uint8_t> sadp_request(uint32_t length, uint16_t command,
                                         const std::map<size_t, uint8_t>& bytes = {}, size_t size = 40) {
    std::vector<uint8_t> r(size, 0);
    for (int k = 0; k < 4; ++k) r[k] = uint8_t(length >> (24 - 8 * k));
    r[8] = uint8_t(command >> 8);
    r[9] = uint8_t(command);
    for (const auto& b : bytes) r[b.first] = b.second;
    return r;
}

// Lower-case hexadecimal of bytes [begin, end).
template <typename It>
std::string hex_of(It begin, It end) {
    std::string out;
    char b[4];
    for (It it = begin; it != end; ++it) {
        snprintf(b, sizeof b, "%02x", unsigned(*it));
        out += b;
    }
    return out;
}
