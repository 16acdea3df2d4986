/*
 * Computes MD5 digests in a streaming way and formats them as hexadecimal text. A context goes
 * through MD5Init, then MD5Update for each piece of input, then MD5Final; md5() runs that sequence
 * for a string. MD5Update passes full 64-byte blocks to MD5Transform and keeps the remainder in
 * the context's buffer until more input or the final padding completes it.
 */
#include "md5.h"

#include <cstdio>
#include <cstring>

namespace {

// n must stay within 1 to 31, because a shift by 32 is undefined; k_shift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-round shift amounts and the sine-derived constants of RFC 1321.
const int k_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
const uint32_t k_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

} // namespace

void MD5Init(MD5_CTX* ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

// The low six bits of the byte count give the fill of the buffer, so index must be read before the
// count grows. Example: with 60 bytes buffered and len 70, part is 4, one block completes from the
// buffer, i + 63 = 67 is below 70 so no, one more block follows from input, and 2 bytes remain.
void MD5Update(MD5_CTX* ctx, const unsigned char* input, uint32_t len) {
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    // A sum smaller than what was added means the low word wrapped, so carry one into the high
    // word.
    if ((ctx->count[0] += len << 3) < (len << 3)) ctx->count[1]++;
    ctx->count[1] += len >> 29;
    uint32_t part = 64 - index;
    uint32_t i = 0;
    if (len >= part) {
        memcpy(ctx->buffer + index, input, part);
        MD5Transform(ctx->state, ctx->buffer);
        for (i = part; i + 63 < len; i += 64) MD5Transform(ctx->state, input + i);
        index = 0;
    }
    // After a completed block index is 0 and the tail starts the buffer afresh; otherwise i is 0
    // and the input is appended.
    if (len > i) memcpy(ctx->buffer + index, input + i, len - i);
}

void MD5Final(MD5_CTX* ctx, unsigned char digest[16]) {
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // The length must be saved first, since the padding calls to MD5Update advance the count too.
    MD5Encode(bits, ctx->count, 8);
    // Extend to 56 bytes modulo 64, then the 64-bit bit count.
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    // At least one padding byte is always added: index 55 gives 1, while index 56 gives 64 and
    // spills into a further block.
    uint32_t pad = index < 56 ? 56 - index : 120 - index;
    MD5Update(ctx, padding, pad);
    MD5Update(ctx, bits, 8);
    MD5Encode(digest, ctx->state, 16);
    // The context is zeroed, so it needs MD5Init before another use.
    memset(ctx, 0, sizeof(*ctx));
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    MD5Decode(x, block, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        int round = i / 16;
        switch (round) {
        case 0: f = F(b, c, d); g = i; break;
        case 1: f = G(b, c, d); g = (5 * i + 1) % 16; break;
        case 2: f = H(b, c, d); g = (3 * i + 5) % 16; break;
        default: f = I(b, c, d); g = (7 * i) % 16; break;
        }
        // The four words rotate roles each step, and only b receives a newly computed value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + k_t[i] + x[g], k_shift[round][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Little-endian whatever the host order: 0x67452301 becomes 01 23 45 67. len counts bytes and must
// be a multiple of 4.
void MD5Encode(unsigned char* out, const uint32_t* in, uint32_t len) {
    for (uint32_t i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i]);
        out[j + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[j + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[j + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

void MD5Decode(uint32_t* out, const unsigned char* in, uint32_t len) {
    for (uint32_t i = 0, j = 0; j < len; ++i, j += 4)
        out[i] = uint32_t(in[j]) | uint32_t(in[j + 1]) << 8 | uint32_t(in[j + 2]) << 16 | uint32_t(in[j + 3]) << 24;
}

std::string md5(const std::string& text) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    // The length argument is 32-bit: feed huge texts in slices.
    for (size_t left = text.size(); left > 0;) {
        // A full slice of 0x40000000 bytes is 2^33 bits: len << 3 wraps to 0 and len >> 29 adds 2
        // to the high word, so the count stays exact.
        uint32_t n = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        MD5Update(&ctx, p, n);
        p += n;
        left -= n;
    }
    unsigned char digest[16];
    MD5Final(&ctx, digest);
    char hex[33];
    // Each call also writes a terminator that the next pair overwrites; the last one lands in
    // hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}
