#include "input_monitor_uart.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "circular_buffer.h"
#include "config.h"
#include "input_monitor_it66021x4.h"
#include "log.h"
#include "timer_monitor.h"

namespace {

// The bytes since the last "#"; made on the first byte.
std::unique_ptr<circular_buffer> g_buffer;

// Leading decimal number as strtol reads it; what does not parse reads 0.
int read_number(const std::string& text) {
    long v = strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

void push_serial_uart3(unsigned char byte) {
    if (!g_buffer) g_buffer.reset(new circular_buffer());
    if (byte == '#') {
        check_msg_uart3(*g_buffer);
        return;
    }
    // A full buffer (noise without "#") drops the byte; the next "#" empties it.
    g_buffer->in(&byte, 1);
}

void check_msg_uart3(circular_buffer& buffer) {
    std::vector<char> text;
    {
        std::lock_guard<std::recursive_mutex> lock(buffer.mutex());
        size_t n = buffer.size();
        if (n == 0) return;
        text.resize(n + 1, 0);
        buffer.out(text.data(), n);
    }
    uart3_report r;
    if (parse_uart3_message(text.data(), text.size() - 1, r)) input_inspect(r.group, r.width, r.height, r.rate, r.scan);
}

bool parse_uart3_message(const char* text, size_t length, uart3_report& r) {
    if (text == nullptr || length < 4) return false;
    // The message is text: a zero byte ends it.
    std::string s(text, strnlen(text, length));
    size_t p1 = s.find(',');
    if (p1 == std::string::npos || p1 == 0) return false;
    size_t p2 = s.find(',', p1 + 1);
    if (p2 == std::string::npos) return false;
    char g = s[p1 - 1];
    if (g < '0' || g > '3') return false;
    std::string field = s.substr(p1 + 1, p2 - p1 - 1);
    size_t star = field.find('*');
    if (star == std::string::npos) return false;
    unsigned scan = scan_progressive;
    size_t letter = field.find('P', star + 1);
    if (letter == std::string::npos) {
        scan = scan_interlaced;
        letter = field.find('I', star + 1);
    }
    if (letter == std::string::npos) {
        scan = scan_half_height;
        letter = field.find('B', star + 1);
    }
    if (letter == std::string::npos) return false;
    r.group = g - '0';
    r.width = read_number(field.substr(0, star));
    r.height = read_number(field.substr(star + 1, letter - star - 1));
    r.rate = read_number(field.substr(letter + 1));
    r.scan = scan;
    return true;
}

void input_inspect(int group, int width, int height, int rate, unsigned scan) {
    if (static_cast<unsigned>(group) > 3) return;
    group_par& grp = g_group[group];
    if (width == 0 || height == 0 || rate == 0) {
        grp.vi_input_exist = 0;
        return;
    }
    grp.vi_input_exist = 1;

    const char* letter = "P";
    if (scan == scan_half_height) {
        grp.vi_half_height = 1;
        height /= 2;
        scan = scan_progressive;
    } else if (scan == scan_interlaced) {
        grp.vi_half_height = 0;
        letter = "I";
        // Full-rate deinterlacing doubles the field rate; rates past any
        // real input are clamped by the configuration check; just keep the
        // doubling from overflowing.
        if (g_sys.deinterlacing_algorithm == 2 && rate < 1000) rate *= 2;
    } else {
        grp.vi_half_height = 0;
        scan = scan_progressive;
    }

    char line[96];
    snprintf(line, sizeof line, "%d,%d*%d%s%d\n", group, width, height, letter, rate);
    resolution_output(group, line, false);

    uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height), fr = static_cast<uint32_t>(rate);
    // As the configuration check stores it: a format it clamps is not new
    // when the input repeats it.
    normalize_capture_format(group, w, h, fr);
    bool is_new = (h != 0 && h != grp.vi_cap_height) || fr != grp.vi_cap_framerate || w != grp.vi_cap_width ||
                  scan != grp.vi_cap_interlaced;
    if (!is_new) return;
    grp.ai_samplerate = 48000;
    grp.vi_cap_interlaced = scan;
    grp.vi_cap_width = w;
    grp.vi_cap_height = h;
    grp.vi_cap_framerate = fr;
    check_config();
    RequestResetGroup(group);
    log_debug_c(__FILE__, "Request Reset Group %d", group);
}
