// The front panel of the real program on the simulated board: the video LED
// words of "/dev/mem" follow the inputs' signal, and the 128x64 panel's rows
// and frame show the device type, CPU, temperature and address, drawn with
// the console font (read here on its own to draw the expected frame).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "box_process.h"
#include "sandbox_net.h"

namespace {

uint32_t mem_word(const std::string& root, uint64_t address) {
    uint8_t b[4] = {};
    int fd = open((root + "/dev/mem").c_str(), O_RDONLY);
    if (fd < 0) return 0xFFFFFFFF;
    const bool ok = pread(fd, b, 4, off_t(address)) == 4;
    close(fd);
    return ok ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24 : 0xFFFFFFFF;
}

std::map<std::string, std::string> rows_file(const std::string& root) {
    std::map<std::string, std::string> out;
    const std::string text = read_text_file(root + "/sim/board/oled12864.rows");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// The PSF1 console font: glyphs of 8 x height pixels and its Unicode table.
struct psf1 {
    unsigned height = 0;
    std::string glyphs;
    std::map<unsigned, unsigned> unicode;
};

psf1 read_font() {
    psf1 font;
    gzFile f = gzopen("/usr/share/consolefonts/Unifont-APL8x16.psf.gz", "rb");
    if (!f) return font;
    std::string d;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) d.append(buf, size_t(n));
    gzclose(f);
    if (d.size() < 4 || uint8_t(d[0]) != 0x36 || uint8_t(d[1]) != 0x04) return font;
    const unsigned count = (d[2] & 1) ? 512 : 256;
    font.height = uint8_t(d[3]);
    font.glyphs = d.substr(4, size_t(count) * font.height);
    size_t at = 4 + size_t(count) * font.height;
    for (unsigned g = 0; g < count && at + 1 < d.size(); ++g) {
        bool sequence = false;
        for (; at + 1 < d.size(); at += 2) {
            const unsigned u = uint8_t(d[at]) | uint8_t(d[at + 1]) << 8;
            if (u == 0xFFFF) break;
            if (u == 0xFFFE) sequence = true;
            if (!sequence) font.unicode.emplace(u, g);
        }
        at += 2;
    }
    return font;
}

std::string expected_frame(const psf1& font, const std::vector<std::string>& rows) {
    std::string pixels(rows.size() * 16 * 16, '\0');
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size() && c < 16; ++c) {
            auto it = font.unicode.find(uint8_t(rows[r][c]));
            if (it == font.unicode.end()) it = font.unicode.find('?');
            for (unsigned y = 0; y < 16; ++y) pixels[(r * 16 + y) * 16 + c] = font.glyphs[it->second * font.height + y];
        }
    return "P4\n128 " + std::to_string(rows.size() * 16) + "\n" + pixels;
}

// The frame shows the rows of the rows file (both files are rewritten at
// every row request, one after the other: wait until they agree).
bool frame_shows_rows(const std::string& root, const psf1& font) {
    return wait_until(
        [&] {
            std::map<std::string, std::string> rows = rows_file(root);
            return read_text_file(root + "/sim/board/oled12864.pbm") ==
                   expected_frame(font, {rows["row0"], rows["row1"], rows["row2"], rows["row3"]});
        },
        15000);
}

void input_conf(const std::string& root, int n, bool present) {
    write_text_file(root + "/sim/input" + std::to_string(n) + ".conf",
                    std::string("width=320\nheight=240\nfps=30\npresent=") + (present ? "1" : "0") + "\n");
}

TEST(FrontPanelSystem, LedsFollowTheInputsAndThePanelShowsTheStatus) {
    const psf1 font = read_font();
    ASSERT_EQ(font.height, 16u) << "psf-unifont is needed";
    const int port = free_tcp_port();
    box_process box({{"http_port1", std::to_string(port)},
                     {"http_port2_enable", "0"},
                     {"https_enable", "0"},
                     {"rtsp_port1", std::to_string(free_tcp_port())},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port", std::to_string(free_tcp_port())},
                     {"sadp_enable", "0"},
                     {"dev_type", "ENC Panel Test"},
                     {"ip0", "192.168.7.9"}});
    const std::string root = box.root();
    mkdir((root + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n) input_conf(root, n, n != 2);
    write_text_file(root + "/dev/oled12864", "");
    write_text_file(root + "/dev/tsensor", "603\n");  // 60 degrees
    ASSERT_TRUE(box.start());

    // Signal on groups 0, 1 and 3: their LED words are 0; group 2 never
    // had a signal, so nothing was written for it.
    ASSERT_TRUE(wait_until([&] { return mem_word(root, 0x11090008) == 0 && mem_word(root, 0x11091010) == 0; }, 30000))
        << box.log();
    EXPECT_EQ(mem_word(root, 0x11090004), 0u);
    EXPECT_EQ(mem_word(root, 0x11091020), 0u);  // the sparse file's zero, not a write
    input_conf(root, 0, false);
    EXPECT_TRUE(wait_until([&] { return mem_word(root, 0x11090008) == 2; }, 30000));
    input_conf(root, 0, true);
    EXPECT_TRUE(wait_until([&] { return mem_word(root, 0x11090008) == 0; }, 30000));

    // The status page.
    std::map<std::string, std::string> rows;
    ASSERT_TRUE(wait_until(
        [&] {
            rows = rows_file(root);
            return rows["row3"] == "192.168.7.9";
        },
        30000))
        << read_text_file(root + "/sim/board/oled12864.rows") << box.log();
    EXPECT_EQ(rows["row0"], "ENC Panel Test");
    EXPECT_TRUE(std::regex_match(rows["row1"], std::regex("CPU: \\d+%"))) << rows["row1"];
    EXPECT_EQ(rows["row2"], "Temp: 60");
    EXPECT_TRUE(frame_shows_rows(root, font)) << read_text_file(root + "/sim/board/oled12864.rows");

    // The sensor goes: only the temperature row is sent again.
    const std::string writes = rows["writes"];
    ASSERT_TRUE(std::regex_match(writes, std::regex("1,\\d+,1,1"))) << writes;
    unlink((root + "/dev/tsensor").c_str());
    ASSERT_TRUE(wait_until(
        [&] {
            rows = rows_file(root);
            return rows["row2"] == "Temp: -1";
        },
        30000));
    EXPECT_TRUE(std::regex_match(rows["writes"], std::regex("1,\\d+,2,1"))) << rows["writes"];
    EXPECT_TRUE(frame_shows_rows(root, font)) << read_text_file(root + "/sim/board/oled12864.rows");
    box.stop();
}

} // namespace
