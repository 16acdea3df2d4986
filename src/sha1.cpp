/*
 * Computes SHA-1 digests and builds HMAC-SHA1 on top of them. sha1_hash feeds the input to
 * sha1_block in 64-byte blocks, each updating the five-word state, then pads the remainder and
 * writes the state out big-endian. hmac_sha1 runs that hash twice, the second time over the first
 * digest.
 */
#include "sha1.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Needs n from 1 to 31, since n = 0 would shift by the full 32 bits; the callers use 1, 5 and 30.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void sha1_block(uint32_t h[5], const unsigned char* p) {
    uint32_t w[80];
    // Words are read big-endian whatever the CPU; widening to uint32_t first keeps the shift by 24
    // out of the sign bit of int.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    // The result is added to the incoming state, not stored over it, which chains each block to
    // those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void sha1_hash(const unsigned char* data, size_t len, unsigned char out[20]) {
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    size_t full = len / 64 * 64;
    for (size_t off = 0; off < full; off += 64) sha1_block(h, data + off);
    // Tail: the rest, 0x80, zeros, the bit length; two blocks when fewer than 9 bytes are left.
    unsigned char tail[128];
    size_t rest = len - full;
    if (rest) memcpy(tail, data + full, rest);
    tail[rest] = 0x80;
    // The marker byte and the length need 9 bytes: a rest of 55 fits one block (55 + 9 = 64), a
    // rest of 56 takes two. A length that is a multiple of 64, zero included, still gets one block
    // of padding.
    size_t tail_len = rest + 9 <= 64 ? 64 : 128;
    memset(tail + rest + 1, 0, tail_len - rest - 1);
    uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    sha1_block(h, tail);
    if (tail_len == 128) sha1_block(h, tail + 64);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<unsigned char>(h[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
}

void hmac_sha1(const unsigned char* key, size_t key_len, const unsigned char* data, size_t data_len,
               unsigned char out[20]) {
    // The zeros pad a short key to the block size; a key over 64 bytes is replaced by its 20-byte
    // digest, and one of exactly 64 is used unchanged.
    unsigned char k[64] = {0};
    if (key_len > 64)
        sha1_hash(key, key_len, k);
    else if (key_len)
        memcpy(k, key, key_len);
    std::vector<unsigned char> inner(64 + data_len);
    for (int i = 0; i < 64; ++i) inner[i] = k[i] ^ 0x36;
    if (data_len) memcpy(inner.data() + 64, data, data_len);
    // 64 bytes of masked key followed by the 20-byte inner digest.
    unsigned char outer[84];
    for (int i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
    sha1_hash(inner.data(), inner.size(), outer + 64);
    sha1_hash(outer, sizeof(outer), out);
}
