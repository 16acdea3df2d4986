// Decoding outside text (HTTP Basic credentials, WS-Security nonces) never
// writes past the room given, and what decodes re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    int room = (int)(size % 97); // often too small
    std::vector<unsigned char> out((size_t)room + 8, 0xAA);
    int len = room;
    if (base64_decode((const char*)data, (int)size, out.data(), &len) == 0) {
        if (len < 0 || len > room) abort();
        for (size_t i = (size_t)room; i < out.size(); i++)
            if (out[i] != 0xAA) abort();
        std::vector<char> text(4 * ((size_t)len + 2) / 3 + 4);
        int tlen = (int)text.size();
        if (base64_encode(out.data(), len, text.data(), &tlen) != 0) abort();
        std::vector<unsigned char> back((size_t)len + 1);
        int blen = len + 1;
        if (base64_decode(text.data(), tlen, back.data(), &blen) != 0 || blen != len) abort();
        if (len && memcmp(back.data(), out.data(), (size_t)len) != 0) abort();
    } else if (len != room) {
        abort(); // a failed call leaves the length alone
    }
    return 0;
}
