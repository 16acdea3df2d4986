/*
 * Converts between 8-bit G.711 codes and 16-bit samples. Expansion is computed from the bits of
 * the code; encoding is a table lookup, and each table is derived from the matching expander so
 * that the two directions agree. The encoders make sure the tables exist first, and call_once
 * makes a concurrent first caller wait until they are filled.
 */
#include "g711.h"

#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

unsigned char alaw_encode_table[16384];
unsigned char ulaw_encode_table[16384];
std::once_flag g_tables_once;

void encode_with(const unsigned char* table, const unsigned char* pcm, unsigned long bytes,
                 unsigned char* out) {
    const unsigned long n = bytes / 2;
    for (unsigned long i = 0; i < n; ++i) {
        int16_t s;
        memcpy(&s, pcm + 2 * i, 2);
        // The offset and shift turn -32768..32767 into 0..16383; samples 0 to 3 share entry 8192.
        out[i] = table[(s + 32768) >> 2];
    }
}

}  // namespace

int alaw2linear(unsigned char code) {
    code ^= 0x55;
    int t = (code & 0x0f) << 4;
    const int seg = (code & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    // A set sign bit means positive here: 0xD5 expands to 8 and 0x55 to -8.
    return (code & 0x80) ? t : -t;
}

int ulaw2linear(unsigned char code) {
    const int bias = 0x84;
    code = static_cast<unsigned char>(~code);
    int t = ((code & 0x0f) << 3) + bias;
    t <<= (code & 0x70) >> 4;
    return (code & 0x80) ? (bias - t) : (t - bias);
}

void build_xlaw_table(unsigned char* table, int (*decoder)(unsigned char), int mask) {
    table[8192] = static_cast<unsigned char>(mask);
    int j = 1;
    for (int i = 0; i < 127; ++i) {
        const int v1 = decoder(static_cast<unsigned char>(i ^ mask));
        const int v2 = decoder(static_cast<unsigned char>((i + 1) ^ mask));
        // Midpoint of two neighbouring expansions, rounded and scaled to 14 bits: A-law 8 and 24
        // give (8 + 24 + 4) >> 3 = 4, so entries 1 to 3 above the centre get the code of 8.
        const int v = (v1 + v2 + 4) >> 3;
        for (; j < v; ++j) {
            table[8192 + j] = static_cast<unsigned char>(i ^ mask);
            table[8192 - j] = static_cast<unsigned char>(i ^ (mask ^ 0x80));
        }
    }
    for (; j < 8192; ++j) {
        table[8192 + j] = static_cast<unsigned char>(127 ^ mask);
        table[8192 - j] = static_cast<unsigned char>(127 ^ (mask ^ 0x80));
    }
    // The mirrored writes stop at 8192 - 8191 = 1, so entry 0 has to be copied.
    table[0] = table[1];
}

void g711_init() {
    std::call_once(g_tables_once, [] {
        build_xlaw_table(alaw_encode_table, alaw2linear, 0xD5);
        build_xlaw_table(ulaw_encode_table, ulaw2linear, 0xFF);
    });
}

// Encoding builds the tables if start-up has not, rather than emitting zeros.
void g711a_encode(unsigned char* pcm, unsigned long bytes, unsigned char* out) {
    g711_init();
    encode_with(alaw_encode_table, pcm, bytes, out);
}

void g711u_encode(unsigned char* pcm, unsigned long bytes, unsigned char* out) {
    g711_init();
    encode_with(ulaw_encode_table, pcm, bytes, out);
}
