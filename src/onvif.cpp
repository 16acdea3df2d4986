#include "onvif.h"

#include <vector>

#include "base64.h"
#include "config.h"
#include "sha1.h"

bool onvif_digest_check(const std::string& username, const std::string& nonce, const std::string& created,
                        const std::string& password_digest) {
    if (username.empty() || username != g_sys.html_username.get()) return false;
    if (nonce.size() > 4096) return false;
    std::vector<unsigned char> raw(nonce.size() + 4);
    int raw_len = (int)raw.size();
    if (base64_decode(nonce.data(), (int)nonce.size(), raw.data(), &raw_len) != 0) return false;
    std::string text(reinterpret_cast<char*>(raw.data()), (size_t)raw_len);
    text += created;
    text += g_sys.html_password.get();
    unsigned char digest[20];
    sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char b64[64];
    int b64_len = (int)sizeof b64;
    if (base64_encode(digest, 20, b64, &b64_len) != 0) return false;
    return password_digest == std::string(b64, (size_t)b64_len);
}

void onvif_device_service(std::string&, const std::string&, const std::string&) {}
void onvif_media(std::string&, const std::string&, const std::string&) {}
void onvif_other(std::string&, const std::string&, const std::string&) {}
