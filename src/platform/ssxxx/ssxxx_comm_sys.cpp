#include "ssxxx_comm_sys.h"

#include <cctype>
#include <fstream>
#include <string>

#include "current_dir.h"

platform_capabilities& GetPlatformCapabilities(platform_capabilities& caps) {
    caps.audio_mute_available = 1;
    caps.device_model_code = 1440;
    caps.enc_pps_cap = 597196800;
    caps.mosaic_available = 1;
    return caps;
}

int GetMaxVencResolution(int stream, int& width, int& height) {
    if (stream == 0) {
        width = 3840;
        height = 2160;
    } else if (stream == 1) {
        width = 1920;
        height = 1200;
    } else {
        width = 1280;
        height = 720;
    }
    return height;
}

int platform_av_time_base() { return 1000000; }

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(tolower((unsigned char)c));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool GetBoardIdentifier(uint8_t id[8]) {
    std::ifstream in(box_path("/sim/board/board_id"));
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    std::string digits;
    for (char c : text)
        if (!isspace((unsigned char)c) && c != ':') digits += c;
    if (digits.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        id[i] = uint8_t(hi * 16 + lo);
    }
    return true;
}
