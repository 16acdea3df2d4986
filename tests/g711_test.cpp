/*
 * Checks the A-law and µ-law conversions in three ways: against fixed codes, by sending each code
 * through decoder and encoder, and against ffmpeg over the whole 16-bit range. The table builder
 * is tested apart, by comparing its choice with the distance of all 256 codes. The small file
 * helpers only serve the exchange with ffmpeg, which reads and writes raw files in a temporary
 * directory.
 */
#include "g711.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

// A file that cannot be opened gives an empty vector, so the comparison in the test fails instead
// of the read.
std::vector<unsigned char> read_file(const std::string& path) {
    std::vector<unsigned char> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return v;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

// A failed ASSERT leaves only this helper; the calling test runs on.
void write_file(const std::string& path, const void* data, size_t len) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(data, 1, len, f);
    fclose(f);
}

// The encoders take the length in bytes, two per sample, and write one code per sample. The
// samples are passed by value because the encoders want a pointer to writable data.
std::vector<unsigned char> encode(void (*enc)(unsigned char*, unsigned long, unsigned char*),
                                  std::vector<int16_t> samples) {
    std::vector<unsigned char> codes(samples.size());
    enc(reinterpret_cast<unsigned char*>(samples.data()), samples.size() * 2, codes.data());
    return codes;
}

TEST(G711, KnownCodes) {
    g711_init();
    struct {
        int16_t sample;
        unsigned char alaw, ulaw;
    } cases[] = {
        {0, 0xD5, 0xFF},       {-1, 0x55, 0x7E},      {1, 0xD5, 0xFF},      {32767, 0xAA, 0x80},
        {-32768, 0x2A, 0x00},  {1000, 0xFA, 0xCE},    {-1000, 0x7A, 0x4E},  {8, 0xD5, 0xFE},
        {-8, 0x55, 0x7E},      {16, 0xD4, 0xFD},      {4096, 0x9A, 0xAF},   {-4096, 0x1A, 0x2F},
    };
    for (auto& c : cases) {
        EXPECT_EQ(encode(g711a_encode, {c.sample})[0], c.alaw) << c.sample;
        EXPECT_EQ(encode(g711u_encode, {c.sample})[0], c.ulaw) << c.sample;
    }
    // A-law has no zero: its two smallest codes expand to 8 and -8. µ-law has two codes for zero,
    // 0xFF and 0x7F.
    EXPECT_EQ(alaw2linear(0xD5), 8);
    EXPECT_EQ(alaw2linear(0x55), -8);
    EXPECT_EQ(alaw2linear(0xAA), 32256);
    EXPECT_EQ(alaw2linear(0x2A), -32256);
    EXPECT_EQ(ulaw2linear(0xFF), 0);
    EXPECT_EQ(ulaw2linear(0x7F), 0);
    EXPECT_EQ(ulaw2linear(0x80), 32124);
    EXPECT_EQ(ulaw2linear(0x00), -32124);
}

TEST(G711, EveryCodeEncodesBackToItself) {
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<unsigned char>(c);
        EXPECT_EQ(encode(g711a_encode, {static_cast<int16_t>(alaw2linear(code))})[0], code) << c;
        // µ-law's negative zero comes back as the positive one.
        const unsigned char u = c == 0x7F ? 0xFF : code;
        EXPECT_EQ(encode(g711u_encode, {static_cast<int16_t>(ulaw2linear(code))})[0], u) << c;
    }
}

TEST(G711, TablesMapToTheNearestExpansion) {
    unsigned char table[16384];
    build_xlaw_table(table, alaw2linear, 0xD5);
    for (int i = 0; i < 16384; i += 7) {
        // The 16384 entries cover 65536 sample values, four to a cell. Entry 0 stands for -32768
        // to -32765 with the middle taken as -32766, and entry 8192 for 0 to 3 with 2.
        const int v = (i - 8192) * 4 + 2;  // middle of the table cell
        const int got = std::abs(alaw2linear(table[i]) - v);
        // No code may be nearer than the chosen one by more than 4, the width of a cell, because
        // one entry has to serve all four of its samples.
        for (int c = 0; c < 256; ++c)
            ASSERT_LE(got, std::abs(alaw2linear(static_cast<unsigned char>(c)) - v) + 4) << i;
    }
}

// FFmpeg's own G.711 codecs agree with ours on every 16-bit sample and code.
TEST(G711, AgreesWithFfmpeg) {
    const std::string dir = make_temp_dir("g711");
    std::vector<int16_t> all(65536);
    // Index 0 holds -32768 and index 65535 holds 32767, so each possible sample occurs once.
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
    write_file(dir + "/in.raw", all.data(), all.size() * 2);
    std::vector<unsigned char> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<unsigned char>(i);
    write_file(dir + "/codes.bin", codes.data(), codes.size());

    struct {
        const char* format;
        void (*enc)(unsigned char*, unsigned long, unsigned char*);
        int (*dec)(unsigned char);
    } laws[] = {{"alaw", g711a_encode, alaw2linear}, {"mulaw", g711u_encode, ulaw2linear}};
    for (auto& law : laws) {
        std::string out;
        const std::string f = law.format;
        ASSERT_EQ(run_client("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + dir + "/in.raw -f " + f + " " +
                                 dir + "/ref." + f,
                             &out),
                  0)
            << out;
        EXPECT_EQ(read_file(dir + "/ref." + f), encode(law.enc, all)) << f;

        ASSERT_EQ(run_client("ffmpeg -v error -y -f " + f + " -ar 8000 -ac 1 -i " + dir +
                                 "/codes.bin -f s16le " + dir + "/dec." + f,
                             &out),
                  0)
            << out;
        std::vector<unsigned char> pcm = read_file(dir + "/dec." + f);
        // One 16-bit sample for each of the 256 codes.
        ASSERT_EQ(pcm.size(), 512u);
        for (int c = 0; c < 256; ++c) {
            int16_t s;
            // Copying avoids reading the bytes through a pointer of another type. The s16le output
            // matches int16_t directly on a little-endian host.
            memcpy(&s, &pcm[2 * c], 2);
            EXPECT_EQ(law.dec(static_cast<unsigned char>(c)), s) << f << " code " << c;
        }
    }
    remove_tree(dir);
}

}  // namespace
