#pragma once
// G.711 A-law and µ-law: expansion to 16-bit samples and encoding by lookup
// in two 16384-entry tables indexed by the top 14 bits of the offset sample.

// Builds the encode tables; once at start-up, before any audio (later calls
// do nothing).
void g711_init();

int alaw2linear(unsigned char code);
int ulaw2linear(unsigned char code);

// Fills a 16384-byte encode table from a decoder: each 14-bit input value
// maps to the code whose expansion is nearest; `mask` is the code of 0.
void build_xlaw_table(unsigned char* table, int (*decoder)(unsigned char), int mask);

// bytes / 2 little-endian 16-bit samples of `pcm` to bytes / 2 codes in `out`.
void g711a_encode(unsigned char* pcm, unsigned long bytes, unsigned char* out);
void g711u_encode(unsigned char* pcm, unsigned long bytes, unsigned char* out);
