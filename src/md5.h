#pragma once
// MD5 (RFC 1321) in the structure of its reference implementation, and the
// lowercase hexadecimal digest text used by the Digest logins.
#include <cstdint>
#include <string>

struct MD5_CTX {
    uint32_t count[2];  // bit count, low word first
    uint32_t state[4];
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const unsigned char* input, uint32_t len);
void MD5Final(MD5_CTX* ctx, unsigned char digest[16]);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
void MD5Encode(unsigned char* out, const uint32_t* in, uint32_t len);
void MD5Decode(uint32_t* out, const unsigned char* in, uint32_t len);

// 32 lowercase hexadecimal digits of the MD5 digest of the text's bytes.
std::string md5(const std::string& text);
