/*
 * Checks a SHA-1 and an HMAC-SHA1 routine in two ways: against fixed digests with known answers,
 * and against mbedTLS over ranges of lengths where padding and key handling change course. Both
 * routines write 20 raw bytes into a caller's buffer. The helpers turn those bytes into hex text,
 * so a failed comparison prints readable digests. The inputs are generated by formula or written
 * out, so a failing length can be repeated exactly.
 */
#include "sha1.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/sha1.h>

#include <string>
#include <vector>

namespace {

// Writes the high four bits of a byte first, in lower case, to match the digest literals: 0x0b
// gives "0b".
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string sha1_hex(const std::string& m) {
    unsigned char out[20];
    sha1_hash(reinterpret_cast<const unsigned char*>(m.data()), m.size(), out);
    return hex(out, 20);
}

std::string hmac_hex(const std::string& key, const std::string& data) {
    unsigned char out[20];
    hmac_sha1(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return hex(out, 20);
}

// The cases cover no data, less than a block, a tail that needs a second block, and a million
// bytes. The last is exactly 15625 blocks of 64, so its padding fills a block of its own.
TEST(Sha1, StandardVectors) {
    struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha1_hex(c.message), c.digest) << c.message.size();
}

// Every length around the padding boundaries (55/56 one or two tail blocks,
// 64 an exact block) against the TLS library's independent implementation.
TEST(Sha1, AllLengthsUpTo200MatchReference) {
    std::vector<unsigned char> m(200);
    // As 7 is odd, i * 7 + 3 does not repeat within 256 steps. All 200 bytes differ, so a skipped
    // or swapped byte changes the input.
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 7 + 3);
    for (size_t len = 0; len <= m.size(); ++len) {
        unsigned char ours[20], ref[20];
        sha1_hash(m.data(), len, ours);
        mbedtls_sha1_ret(m.data(), len, ref);
        ASSERT_EQ(hex(ours, 20), hex(ref, 20)) << "length " << len;
    }
}

TEST(HmacSha1, Rfc2202Cases) {
    struct {
        std::string key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) EXPECT_EQ(hmac_hex(c.key, c.data), c.mac) << c.data;

    // A key longer than the block equals its digest used as key.
    std::string long_key(80, '\xaa');
    // HMAC hashes a key longer than the 64-byte block first. The 80-byte key must therefore give
    // the same MAC as its own 20-byte digest.
    unsigned char digest[20];
    sha1_hash(reinterpret_cast<const unsigned char*>(long_key.data()), long_key.size(), digest);
    std::string digest_key(reinterpret_cast<char*>(digest), 20);
    EXPECT_EQ(hmac_hex(long_key, "data"), hmac_hex(digest_key, "data"));
}

TEST(HmacSha1, KeyLengthsAroundBlockMatchReference) {
    std::vector<unsigned char> key(100), data(130);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i ^ 0x5a);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    // Keys of 63 and 64 bytes are used directly, 65 is the first to be hashed. The inner hash puts
    // a 64-byte key block before the data, so 55 and 56 bytes of data still fall on either side of
    // the padding boundary.
    for (size_t klen : {0, 1, 63, 64, 65, 100})
        for (size_t dlen : {0, 55, 56, 64, 130}) {
            unsigned char ours[20], ref[20];
            hmac_sha1(key.data(), klen, data.data(), dlen, ours);
            mbedtls_md_hmac(info, key.data(), klen, data.data(), dlen, ref);
            EXPECT_EQ(hex(ours, 20), hex(ref, 20)) << klen << "/" << dlen;
        }
}

} // namespace
