/*
 * Checks the MD5 code in two ways: whole strings against fixed hex digests, then every length from
 * 0 to 200 bytes against mbedtls. The second test runs the one-call md5() and the MD5Init,
 * MD5Update, MD5Final sequence over the same bytes, so a mistake in carrying a partly filled block
 * between updates shows up apart from one in the digest itself.
 */
#include "md5.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <string>
#include <vector>

namespace {

TEST(Md5, Rfc1321TestSuite) {
    struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5(c.text), c.digest) << c.text;
}

// Lengths around 56 (one or two padding blocks) and 64, and inputs fed in
// uneven pieces, against the TLS library's implementation.
TEST(Md5, AllLengthsAndSplitUpdatesMatchReference) {
    std::string m(200, '\0');
    // 31 is odd, so the 200 bytes all differ, and a byte dropped, repeated or moved changes the
    // input.
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(i * 31 + 1);
    for (size_t len = 0; len <= m.size(); ++len) {
        unsigned char ref[16];
        mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(m.data()), len, ref);
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", ref[i]);
        ASSERT_EQ(md5(m.substr(0, len)), std::string(hex)) << "length " << len;

        MD5_CTX ctx;
        MD5Init(&ctx);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m.data());
        size_t done = 0;
        // Steps run 1, 4, 13, 40, 51, 14 and stay within 1 to 70, so the loop ends. The first four
        // pieces make 58 bytes and the fifth crosses the 64-byte block edge.
        for (uint32_t step = 1; done < len; step = step * 3 % 70 + 1) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, len - done));
            MD5Update(&ctx, p + done, n);
            done += n;
        }
        unsigned char out[16];
        MD5Final(&ctx, out);
        ASSERT_EQ(0, memcmp(out, ref, 16)) << "split, length " << len;
    }
}

} // namespace
