// Shaping with a reduced fonts directory: a "Latin" font without Latin
// letters, the CJK collection only under its fallback name, no Arabic font.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log.h"
#include "osd_font.h"
#include "osd_test_fonts.h"

namespace {

constexpr int deb_sc = 2;
const char* const thai_file = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";
const char* const cjk_file = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

std::vector<std::string> logged;
void record(int, const char*, const char* line) { logged.push_back(line); }

int count_logged(const std::string& text) {
    int n = 0;
    for (const auto& l : logged) n += l.find(text) != std::string::npos;
    return n;
}

class OsdFontFallback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        const std::string dir = test_fonts_dir();
        mkdir(dir.c_str(), 0755);
        ASSERT_EQ(symlink(thai_file, (dir + "latin.otf").c_str()), 0);
        ASSERT_EQ(symlink(cjk_file, (dir + "NotoSansCJK-VF.otf.ttc").c_str()), 0);
        set_log_sink(record);
    }
    static void TearDownTestSuite() { set_log_sink(nullptr); }

    static std::vector<osd_glyph> shape(const wchar_t* text) {
        std::vector<osd_glyph> g;
        EXPECT_EQ(osd_shape_text(24, text, g), 0);
        return g;
    }
};

} // namespace

TEST_F(OsdFontFallback, FontPathPrefersPrimaryThenFallbackName) {
    const std::string dir = test_fonts_dir();
    EXPECT_EQ(osd_font_path("latin.otf"), dir + "latin.otf");
    EXPECT_EQ(osd_font_path("cjk.otc"), dir + "NotoSansCJK-VF.otf.ttc");
    EXPECT_EQ(osd_font_path("arabic.otf"), dir + "arabic.otf");  // neither: the primary name
    EXPECT_EQ(osd_font_path("other.otf"), dir + "other.otf");
}

TEST_F(OsdFontFallback, LatinLetterMissingFromLatinFontComesFromCjkFace) {
    auto g = shape(L"A");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(same_glyph(g[0], render_ref(cjk_file, deb_sc, 24, 'A')));
}

TEST_F(OsdFontFallback, ArabicWithoutItsFontIsDrawnUnshapedFromLatinChain) {
    logged.clear();
    // Lam + alef would be one ligature when shaped: here two characters that
    // neither the Latin font nor the SC face has, each the Latin missing glyph.
    auto g = shape(L"\u0644\u0627");
    ASSERT_EQ(g.size(), 2u);
    const ref_glyph missing = render_ref(thai_file, 0, 24, 0, 0);
    EXPECT_TRUE(same_glyph(g[0], missing));
    EXPECT_TRUE(same_glyph(g[1], missing));
    shape(L"\u0644");
    // The missing font is reported once, not per text.
    const std::string path = test_fonts_dir() + "arabic.otf";
    EXPECT_EQ(count_logged("osd_font: load " + path + " failed"), 1);
    EXPECT_EQ(count_logged("osd_font: hb blob " + path + " failed"), 1);
}

TEST_F(OsdFontFallback, HanStillRendersFromScannedCollection) {
    auto g = shape(L"\u4E2D");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(same_glyph(g[0], render_ref(cjk_file, deb_sc, 24, 0x4E2D)));
}
