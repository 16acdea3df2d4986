/*
 * Converts between bytes and Base64 text by collecting 24 bits at a time and splitting them into
 * four 6-bit symbols or three bytes. Both directions write into the caller's buffer, check its
 * room before writing and set the output length only on success.
 */
#include "base64.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet, with -1 for each character outside it, '=' included; the decoder
// handles padding before it looks here.
struct decode_table {
    signed char value[256];
    decode_table() {
        for (int i = 0; i < 256; i++) value[i] = -1;
        for (int i = 0; i < 64; i++) value[(unsigned char)alphabet[i]] = (signed char)i;
    }
};

const decode_table& table() {
    static const decode_table t;
    return t;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

int base64_encode(const unsigned char* data, int len, char* out, int* out_len) {
    if (!data || !out || !out_len || len < 0) return -1;
    // Each started group of three bytes takes four characters: 3 bytes need 4, 4 bytes need 8.
    // Computed in 64 bits because the result can exceed an int.
    long long need = 4LL * ((len + 2LL) / 3);
    if (*out_len < 0 || need > *out_len) return -1;
    int o = 0;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        unsigned v = (unsigned)data[i] << 16 | (unsigned)data[i + 1] << 8 | data[i + 2];
        out[o++] = alphabet[v >> 18 & 63];
        out[o++] = alphabet[v >> 12 & 63];
        out[o++] = alphabet[v >> 6 & 63];
        out[o++] = alphabet[v & 63];
    }
    if (len - i == 1) {
        // The missing low bytes count as zero bits: the single byte 0x4D becomes "TQ==".
        unsigned v = (unsigned)data[i] << 16;
        out[o++] = alphabet[v >> 18 & 63];
        out[o++] = alphabet[v >> 12 & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (len - i == 2) {
        unsigned v = (unsigned)data[i] << 16 | (unsigned)data[i + 1] << 8;
        out[o++] = alphabet[v >> 18 & 63];
        out[o++] = alphabet[v >> 12 & 63];
        out[o++] = alphabet[v >> 6 & 63];
        out[o++] = '=';
    }
    *out_len = o;
    return 0;
}

int base64_decode(const char* text, int len, unsigned char* out, int* out_len) {
    if (!text || !out || !out_len || len < 0) return -1;
    if (len == 0) {
        *out_len = 0;
        return 0;
    }
    const decode_table& t = table();
    int room = *out_len;
    int written = 0;
    unsigned group = 0;
    int symbols = 0, pads = 0;
    bool ended = false; // a padded group closed the data
    for (int i = 0; i < len; i++) {
        char c = text[i];
        if (is_space(c)) continue;
        if (ended) return -1;
        int v;
        if (c == '=') {
            // Padding fills the group with zero bits and each '=' takes one byte off its output,
            // so "TWE=" yields two bytes.
            v = 0;
            pads++;
        } else {
            v = t.value[(unsigned char)c];
            if (v < 0) return -1;
        }
        group = group << 6 | (unsigned)v;
        if (++symbols < 4) continue;
        if (pads > 2) return -1;
        int n = 3 - pads;
        if (room - written < n) return -1;
        out[written++] = (unsigned char)(group >> 16);
        if (n > 1) out[written++] = (unsigned char)(group >> 8);
        if (n > 2) out[written++] = (unsigned char)group;
        // After a padded group only white space may follow; a further symbol fails the call.
        if (pads) ended = true;
        group = 0;
        symbols = pads = 0;
    }
    // An incomplete last group is an error, so text whose padding was left out is refused.
    if (symbols != 0) return -1;
    *out_len = written;
    return 0;
}
