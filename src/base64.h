#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) into caller buffers, for
// WS-Security digests and HTTP Basic authentication.

// On entry *out_len is the room of `out`; on success it becomes the number of
// characters written (no terminating zero, no line breaks). 0 or -1.
int base64_encode(const unsigned char* data, int len, char* out, int* out_len);
// Skips blanks, tabs, CR and LF anywhere. On entry *out_len is the room of
// `out`; on success the number of bytes written. 0 or -1; on failure *out_len
// is unchanged (bytes already written to `out` stay).
int base64_decode(const char* text, int len, unsigned char* out, int* out_len);
