/*
 * Checks text rendering by rebuilding the expected bitmap from the shaped glyphs and comparing it
 * with the real one. osd_shape_text supplies the glyphs, layout_of turns their metrics into
 * margins and width, and txt_to_argb32 fills a shared buffer whose meta[5] and meta[6] hold width
 * and height in pixels. The remaining tests compare renderings with each other, or check what a
 * refused call leaves in the buffer. The font files must be laid before any text is shaped, which
 * the suite's set-up does.
 */
#include "osd_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/font_files.h"
#include "osd_font.h"
#include "osd_test_fonts.h"

namespace {

// M is the largest vertical extent of a glyph, m the margin taken from it, T the highest glyph top
// above the baseline, and W the text width including pad.
struct layout {
    int M = 0, m = 0, T = 0, W = 0, pad = 0;
};

layout layout_of(const std::vector<osd_glyph>& g) {
    layout l;
    int w0 = 0;
    for (size_t i = 0; i < g.size(); ++i) {
        // A glyph of 20 rows with top 14 reaches 6 rows below the baseline and counts 20 + 6 = 26.
        l.M = std::max(l.M, g[i].rows + std::abs(g[i].rows - g[i].top));
        // The first top is taken as it is. Starting from 0 would be wrong for text that lies
        // wholly below the baseline, such as a lone underscore with a negative top.
        l.T = i ? std::max(l.T, g[i].top) : g[i].top;
        w0 += g[i].advance;
    }
    // Integer division: an extent of 26 gives a margin of 2, and one below 10 gives none.
    l.m = l.M / 10;
    // Advances adding up to 70 leave 6 over 32, so 26 columns are added and the width is 96. A sum
    // of 64 gets no padding.
    l.pad = w0 % 32 ? 32 - w0 % 32 : 0;
    l.W = w0 + l.pad;
    return l;
}

// Pixels take four bytes in the order blue, green, red, alpha, and rows follow each other without
// gaps. x and y are not checked here, so callers stay within meta[5] and meta[6].
uint8_t at(const axis::shared_buffer& b, int x, int y, int c) {
    return b.data()[(size_t(y) * b.meta[5] + x) * 4 + c];
}

class OsdText : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        ASSERT_EQ(sim_lay_font_files(test_fonts_dir()), 16);
    }
};

} // namespace

// Every script: the bitmap is the glyph coverage laid out as documented
// (text centred in the width rounded up to 32, baseline at T + 2m, even
// height, overlapping glyphs keeping the larger coverage, nothing else inked).
TEST_F(OsdText, LayoutMatchesGlyphMetrics) {
    const wchar_t* texts[] = {
        L"Hello, World 0123",           // Latin
        L"f\u0301j\u0327 x",            // combining marks overlap their base
        L"\u4E2D\u6587 \u65E5\u672C",   // CJK
        L"\u0645\u0631\u062D\u0628\u0627 123",  // Arabic, joined glyphs overlap
        L"\u05E9\u05DC\u05D5\u05DD",    // Hebrew
        L"\u0928\u092E\u0938\u094D\u0924\u0947",  // Devanagari
        L"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35",  // Thai
        L"gjpqy_",                      // descenders
        L".",
    };
    for (const wchar_t* text : texts) {
        for (int size : {8, 24, 72}) {
            SCOPED_TRACE(std::to_string(size) + " " + std::to_string(text[0]));
            std::vector<osd_glyph> g;
            // The metrics come from the shaper itself, so this test judges placement and coverage,
            // not the choice of glyphs.
            ASSERT_EQ(osd_shape_text(size, text, g), 0);
            const layout l = layout_of(g);
            axis::shared_buffer out;
            // With the transparent background the alpha byte is the glyph coverage, which is what
            // the comparison below reads.
            ASSERT_EQ(txt_to_argb32(size, text, out, 0xFFFFFF, osd_transparent_bcolor, 0), 0);
            const int width = out.meta[5], height = out.meta[6];
            ASSERT_EQ(width, l.W);
            EXPECT_EQ(width % 32, 0);
            EXPECT_EQ(height % 2, 0);
            ASSERT_EQ(out.length(), uint64_t(width) * height * 4);

            // Expected coverage and the lowest inked row.
            std::vector<uint8_t> expect(size_t(width) * height, 0);
            int pen = 0, bottom = 0;
            for (const auto& x : g) {
                // The glyph with the highest top starts at row 2m. With T 18, m 2 and top 14 a
                // glyph starts at row 8.
                const int y0 = l.T - x.top + 2 * l.m;
                // This adds the margin once, where y0 has it twice, so bottom lies m rows above
                // the real end of the lowest glyph.
                bottom = std::max(bottom, x.rows + l.T - x.top + l.m);
                // A blank glyph such as a space may have no bitmap to read, but its advance must
                // still move the pen.
                for (int r = 0; r < x.rows && x.bitmap.length(); ++r)
                    for (int k = 0; k < x.width; ++k) {
                        // Half the padding goes to the left of the text. x.left can be negative,
                        // as for a combining mark that sits over the letter before it.
                        int px = l.pad / 2 + pen + x.left + k, py = y0 + r;
                        if (px < 0 || px >= width || py < 0 || py >= 2 * (l.M + l.m)) continue;
                        uint8_t& e = expect[size_t(py) * width + px];
                        e = std::max(e, x.bitmap.data()[r * x.width + k]);
                    }
                pen += x.advance;
            }
            // A glyph of 20 rows with top 14, T 18 and m 2 gives bottom 26 and height 30. It ends
            // at row 28, so m rows stay empty below it; an odd bottom adds one more.
            EXPECT_EQ(height, bottom + (bottom & 1) + 2 * l.m);
            // Differences are counted so that a bad layout gives one failure instead of one for
            // each pixel. The ink count keeps an empty bitmap from passing against an empty
            // expectation.
            int wrong = 0, inked = 0;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    wrong += at(out, x, y, 3) != expect[size_t(y) * width + x];
                    inked += at(out, x, y, 3) != 0;
                }
            EXPECT_EQ(wrong, 0);
            EXPECT_GT(inked, 0);
            // 2m empty rows above the tallest glyph.
            for (int y = 0; y < 2 * l.m; ++y)
                for (int x = 0; x < width; ++x) ASSERT_EQ(at(out, x, y, 3), 0) << x << "," << y;
        }
    }
}

TEST_F(OsdText, ColoursAndBackground) {
    const wchar_t text[] = L"Ag\u4E2D";
    axis::shared_buffer clear, solid, tinted;
    ASSERT_EQ(txt_to_argb32(24, text, clear, 0x102030, osd_transparent_bcolor, 0), 0);
    ASSERT_EQ(txt_to_argb32(24, text, solid, 0xFFFFFF, 0x000000, 0), 0);
    ASSERT_EQ(txt_to_argb32(24, text, tinted, 0x102030, 0xA0B0C0, 0), 0);
    // Equal sizes let one loop read the same pixel from all three bitmaps.
    ASSERT_EQ(clear.meta[5], solid.meta[5]);
    ASSERT_EQ(clear.meta[6], solid.meta[6]);
    int partial = 0;
    for (int y = 0; y < clear.meta[6]; ++y)
        for (int x = 0; x < clear.meta[5]; ++x) {
            // The alpha of the transparent rendering serves as the coverage for checking the other
            // two.
            const unsigned a = at(clear, x, y, 3);
            // No background: text colour everywhere, coverage as alpha.
            ASSERT_EQ(at(clear, x, y, 0), 0x30);
            ASSERT_EQ(at(clear, x, y, 1), 0x20);
            ASSERT_EQ(at(clear, x, y, 2), 0x10);
            // White on black: opaque, grey level = coverage.
            ASSERT_EQ(at(solid, x, y, 3), 255);
            ASSERT_EQ(at(solid, x, y, 0), a);
            ASSERT_EQ(at(solid, x, y, 2), a);
            // Any other background: blended channel by channel.
            ASSERT_EQ(at(tinted, x, y, 3), 255);
            // At coverage 128 the blue byte is (192 * 127 + 48 * 128) / 255 = 119, with the
            // fraction dropped.
            ASSERT_EQ(at(tinted, x, y, 0), (0xC0 * (255 - a) + 0x30 * a) / 255);
            ASSERT_EQ(at(tinted, x, y, 1), (0xB0 * (255 - a) + 0x20 * a) / 255);
            ASSERT_EQ(at(tinted, x, y, 2), (0xA0 * (255 - a) + 0x10 * a) / 255);
            partial += a > 0 && a < 255;
        }
    EXPECT_GT(partial, 0);  // anti-aliased edges exist
}

TEST_F(OsdText, MinimumWidthPadsWithTransparentColumns) {
    const wchar_t text[] = L"ab";
    axis::shared_buffer narrow, wide;
    ASSERT_EQ(txt_to_argb32(24, text, narrow, 0xFFFFFF, 0x000000, 0), 0);
    const int W = narrow.meta[5];
    // The text must be narrower than the minimum asked for, or there would be no padded columns to
    // look at.
    ASSERT_LT(W, 200);
    ASSERT_EQ(txt_to_argb32(24, text, wide, 0xFFFFFF, 0x000000, 200), 0);
    // 200 is not a multiple of 32, so a requested minimum is used exactly and not rounded up.
    ASSERT_EQ(wide.meta[5], 200);
    ASSERT_EQ(wide.meta[6], narrow.meta[6]);
    for (int y = 0; y < wide.meta[6]; ++y) {
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(at(wide, x, y, c), at(narrow, x, y, c));
        for (int x = W; x < 200; ++x)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(at(wide, x, y, c), 0) << "opaque background past the text";
    }
    // A smaller minimum does not shrink the text width.
    ASSERT_EQ(txt_to_argb32(24, text, wide, 0xFFFFFF, 0x000000, 1), 0);
    EXPECT_EQ(wide.meta[5], W);
}

TEST_F(OsdText, RefusalsLeaveWhatTheCallerCanTrust) {
    axis::shared_buffer out;
    // Known content and a known meta value show later whether a refused call touched them.
    out.assign("keep", 4);
    out.meta[0] = 42;
    {
        SCOPED_TRACE("empty text");
        EXPECT_EQ(txt_to_argb32(24, L"", out, 0xFFFFFF, 0, 0), -1);
        // A refused call still reports the size it worked out: nothing for empty text, or the
        // requested minimum width.
        EXPECT_EQ(out.meta[5], 0);
        EXPECT_EQ(out.meta[6], 0);
        EXPECT_EQ(txt_to_argb32(24, L"", out, 0xFFFFFF, 0, 64), -1);
        EXPECT_EQ(out.meta[5], 64);
    }
    {
        SCOPED_TRACE("over 64 MiB");
        std::vector<osd_glyph> g;
        ASSERT_EQ(osd_shape_text(24, L"a", g), 0);
        const layout l = layout_of(g);
        // The limit is applied to this full working height, before the height is trimmed to the
        // lowest glyph.
        const unsigned h0 = 2 * (l.M + l.m);
        // With h0 at 40 and a limit of 64 MiB, 419430 columns fit and one more exceeds it.
        const unsigned fits = unsigned(osd_text_max_bytes / 4 / h0);
        EXPECT_EQ(txt_to_argb32(24, L"a", out, 0xFFFFFF, 0, fits + 1), -1);
        EXPECT_EQ(out.meta[5], int(fits + 1));
        EXPECT_EQ(out.meta[6], int(h0));
        // At this width the byte count no longer fits in 32 bits, and the call must still refuse.
        EXPECT_EQ(txt_to_argb32(24, L"a", out, 0xFFFFFF, 0, 0xFFFFFFFFu), -1);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), out.length()), "keep");
    {
        SCOPED_TRACE("bad character sets and text");
        EXPECT_EQ(txt_to_argb32(24, "\xff\xfe", out, 0xFFFFFF, 0, 0, "utf-8"), -1);
        EXPECT_EQ(txt_to_argb32(24, "abc", out, 0xFFFFFF, 0, 0, "no-such-charset"), -1);
        EXPECT_EQ(txt_to_argb32(24, "\xe4\xb8", out, 0xFFFFFF, 0, 0, "utf-8"), -1);  // cut short
        EXPECT_EQ(txt_to_argb32(24, static_cast<const char*>(nullptr), out, 0xFFFFFF, 0, 0, "utf-8"), -1);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), out.length()), "keep");
    EXPECT_EQ(out.meta[0], 42);
}

// Each narrow text must give the same bitmap, byte for byte, as its wide form. The last case,
// U+1F600, lies 0xF600 above 0x10000 and so splits into 0xD83D and 0xDE00.
TEST_F(OsdText, NarrowFormConvertsToUtf16Units) {
    struct {
        const char* text;
        const char* charset;
        std::wstring wide;
    } cases[] = {
        {"Ab \xe4\xb8\xad\xd8\xa8", "utf-8", L"Ab \u4E2D\u0628"},
        {"caf\xe9", "ISO-8859-1", L"caf\u00E9"},
        {"\xf0\x9f\x98\x80", "utf-8", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},  // two surrogates
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        axis::shared_buffer narrow, wide;
        ASSERT_EQ(txt_to_argb32(24, c.text, narrow, 0x00FF00, osd_transparent_bcolor, 0, c.charset), 0);
        ASSERT_EQ(txt_to_argb32(24, c.wide.c_str(), wide, 0x00FF00, osd_transparent_bcolor, 0), 0);
        EXPECT_EQ(narrow.meta[5], wide.meta[5]);
        EXPECT_EQ(narrow.meta[6], wide.meta[6]);
        ASSERT_EQ(narrow.length(), wide.length());
        EXPECT_EQ(memcmp(narrow.data(), wide.data(), wide.length()), 0);
    }
}

TEST_F(OsdText, ReusesTheBufferWhenLargeEnough) {
    axis::shared_buffer out;
    out.meta[1] = 7;
    out.text1 = "caller";
    ASSERT_EQ(txt_to_argb32(24, L"Long text here", out, 0xFFFFFF, 0, 0), 0);
    // The longer text goes first, so the second call has room enough and must keep both address
    // and capacity.
    const uint8_t* data = out.data();
    const uint64_t capacity = out.capacity();
    ASSERT_EQ(txt_to_argb32(24, L"ab", out, 0xFFFFFF, osd_transparent_bcolor, 0), 0);
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out.capacity(), capacity);
    EXPECT_EQ(out.length(), uint64_t(out.meta[5]) * out.meta[6] * 4);
    // Bytes of the earlier, larger bitmap do not leak into the smaller one.
    for (int y = 0; y < out.meta[6]; ++y)
        for (int x = out.meta[5] - 2; x < out.meta[5]; ++x) EXPECT_EQ(at(out, x, y, 3), 0);
    // Meta slots and text that do not describe the bitmap belong to the caller and survive both
    // calls.
    EXPECT_EQ(out.meta[1], 7);
    EXPECT_EQ(out.text1, "caller");
}
