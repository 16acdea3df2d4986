#include "onvif.h"

#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "config.h"
#include "sha1.h"

namespace {

std::string b64(const std::string& raw) {
    char out[256];
    int len = sizeof out;
    base64_encode(reinterpret_cast<const unsigned char*>(raw.data()), (int)raw.size(), out, &len);
    return std::string(out, (size_t)len);
}

std::string token_digest(const std::string& nonce, const std::string& created, const std::string& password) {
    std::string text = nonce + created + password;
    unsigned char d[20];
    sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return b64(std::string(reinterpret_cast<char*>(d), 20));
}

TEST(OnvifDigest, UsernameTokenCheck) {
    g_sys.html_username = "admin";
    g_sys.html_password = "pw";
    const std::string nonce(std::string("\x01\x00\xff" "abc", 6));
    const std::string created = "2024-03-01T09:05:07Z";
    const std::string good = token_digest(nonce, created, "pw");
    EXPECT_TRUE(onvif_digest_check("admin", b64(nonce), created, good));
    EXPECT_FALSE(onvif_digest_check("Admin", b64(nonce), created, good));
    EXPECT_FALSE(onvif_digest_check("admin", b64(nonce), "2024-03-01T09:05:08Z", good));
    EXPECT_FALSE(onvif_digest_check("admin", b64(nonce), created, token_digest(nonce, created, "x")));
    EXPECT_FALSE(onvif_digest_check("admin", "!!not base64!!", created, good));
    g_sys.html_username = "";
    g_sys.html_password = "";
    EXPECT_FALSE(onvif_digest_check("", b64(nonce), created, token_digest(nonce, created, "")));
}

} // namespace
