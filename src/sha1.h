#pragma once
// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104) over byte arrays, no state
// between calls; used by the WS-Security password digest.
#include <cstddef>

void sha1_hash(const unsigned char* data, size_t len, unsigned char out[20]);
void hmac_sha1(const unsigned char* key, size_t key_len, const unsigned char* data, size_t data_len,
               unsigned char out[20]);
