/*
 * Checks how a text becomes glyphs: characters are sorted into script classes, neighbouring ones
 * form runs, and a run is drawn from the font of its class. The shaping tests compare the
 * resulting bitmaps with reference glyphs rendered from a chosen font file, so a match shows which
 * face was used. They share one font directory, the cache behind osd_font_cache::get() and the
 * language in g_sys.
 */
#include "osd_font.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "board/font_files.h"
#include "config.h"
#include "osd_test_fonts.h"

namespace {

// Debian's CJK collection: JP, KR, SC, TC.
constexpr int deb_jp = 0, deb_sc = 2;

class OsdFont : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        ASSERT_EQ(sim_lay_font_files(test_fonts_dir()), 16);
    }
    // The language picks the CJK face and is global, so it is reset before each test. Otherwise
    // the "japanese" left by CjkVariantFollowsLanguage would carry over into whichever test runs
    // next.
    void SetUp() override { g_sys.language = "chinese"; }

    static std::string latin() { return test_fonts_dir() + "latin.otf"; }
    static std::string cjk() { return test_fonts_dir() + "NotoSansCJK-VF.otf.ttc"; }

    static std::vector<osd_glyph> shape(const wchar_t* text, int size = 24) {
        std::vector<osd_glyph> g;
        EXPECT_EQ(osd_shape_text(size, text, g), 0);
        return g;
    }
};

} // namespace

// Class 0 marks characters without a script of their own, such as spaces, punctuation, surrogates
// and gaps between blocks (0x0530, 0x0B00). It has no font file, hence the null pointer below. A
// language without its own CJK variant, like "english", gets the SC one.
TEST(OsdScriptClass, Table) {
    struct {
        wchar_t c;
        int cls;
    } cases[] = {
        {L'a', 1},      {L'Z', 1},      {L'7', 1},      {L' ', 0},      {L'!', 0},      {0x00E9, 1},
        {0x02B0, 0},    {0x0300, 1},    {0x0410, 1},    {0x0530, 0},    {0x4E2D, 2},    {0xAC00, 2},
        {0xFF01, 2},    {0x3000, 2},    {0x0627, 3},    {0xFEFF, 3},    {0x05D0, 4},    {0xFB1D, 4},
        {0x0915, 5},    {0x0995, 6},    {0x0A15, 7},    {0x0A95, 8},    {0x0B00, 0},    {0x0B95, 9},
        {0x0C15, 10},   {0x0C95, 11},   {0x0D15, 12},   {0x0E01, 13},   {0x0E81, 14},   {0x1000, 15},
        {0x1780, 16},   {0x19E0, 16},   {0xD83D, 0},    {0x1F600, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(osd_script_class_of(c.c), c.cls) << std::hex << unsigned(c.c);
    EXPECT_STREQ(osd_font_file_of_class(3), "arabic.otf");
    EXPECT_EQ(osd_font_file_of_class(0), nullptr);
    EXPECT_EQ(osd_cjk_variant_for_language("japanese"), osd_cjk_jp);
    EXPECT_EQ(osd_cjk_variant_for_language("chinese_traditional"), osd_cjk_tc);
    EXPECT_EQ(osd_cjk_variant_for_language("korean"), osd_cjk_kr);
    EXPECT_EQ(osd_cjk_variant_for_language("english"), osd_cjk_sc);
}

TEST_F(OsdFont, EmptyAndLongTexts) {
    // The vector is filled first so that the empty results below prove the call clears old glyphs,
    // for a null text as well as an empty one.
    std::vector<osd_glyph> g = shape(L"xy");
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(osd_shape_text(24, nullptr, g), 0);
    EXPECT_TRUE(g.empty());
    g = shape(L"xy");
    EXPECT_EQ(osd_shape_text(24, L"", g), 0);
    EXPECT_TRUE(g.empty());
    std::wstring long_text(1500, L'a');
    // Output stops at 1024 glyphs: 1500 letters still return success, checked inside shape(), but
    // the rest are dropped.
    EXPECT_EQ(shape(long_text.c_str(), 8).size(), 1024u);
}

TEST_F(OsdFont, SizeIsPointsAt96Dpi) {
    shape(L"a");  // opens the Latin face
    const auto& faces = osd_font_cache::get().faces;
    ASSERT_EQ(faces.count("latin.otf"), 1u);
    FT_Face face = faces.at("latin.otf");
    ASSERT_NE(face, nullptr);
    // A point is 1/72 inch, so the pixel size is points * 96 / 72: 24 gives 32 and 36 gives 48.
    EXPECT_EQ(osd_font_set_size(face, 24), 32);
    EXPECT_EQ(osd_font_set_size(face, 36), 48);
    std::vector<osd_glyph> g = shape(L"M", 24);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(same_glyph(g[0], render_ref(latin(), 0, 24, 'M')));
    EXPECT_GT(g[0].rows, 20);  // about 0.7 em of 32 pixels
    EXPECT_LT(g[0].rows, 26);
}

TEST_F(OsdFont, NeutralsJoinNeighbouringScripts) {
    const ref_glyph latin_bang = render_ref(latin(), 0, 24, '!');
    const ref_glyph cjk_bang = render_ref(cjk(), deb_sc, 24, '!');
    // Guards the comparisons below: if the reference were blank, an empty glyph would match it and
    // prove nothing.
    ASSERT_FALSE(same_glyph(osd_glyph{}, latin_bang));
    {
        SCOPED_TRACE("only neutrals: Latin chain");
        auto g = shape(L"! !");
        ASSERT_EQ(g.size(), 3u);
        EXPECT_TRUE(same_glyph(g[0], latin_bang));
        EXPECT_TRUE(same_glyph(g[2], latin_bang));
    }
    {
        SCOPED_TRACE("leading punctuation takes the next letter's class");
        auto g = shape(L"!\u4E2D");
        ASSERT_EQ(g.size(), 2u);
        EXPECT_TRUE(same_glyph(g[0], cjk_bang));
        EXPECT_FALSE(same_glyph(g[0], latin_bang));
    }
    {
        SCOPED_TRACE("between two scripts the letter before wins");
        // The first mark follows the Latin letter and stays Latin although a Han character comes
        // next; the last one follows that character and is drawn from the CJK face.
        auto g = shape(L"a!\u4E2D!");
        ASSERT_EQ(g.size(), 4u);
        EXPECT_TRUE(same_glyph(g[1], latin_bang));
        EXPECT_TRUE(same_glyph(g[3], cjk_bang));
    }
    {
        SCOPED_TRACE("digits split Arabic into three runs in text order");
        auto g = shape(L"\u0645\u0631 12 \u0645\u0631");
        auto arabic_alone = shape(L"\u0645\u0631 ");
        // The runs are the first word with its space, then "12 " with 3 glyphs, then the last word
        // with 2. Each space goes with the run before it, which is why the reference text also
        // ends in a space.
        ASSERT_EQ(g.size(), arabic_alone.size() + 3 + 2);
        const size_t mid = arabic_alone.size();
        for (size_t i = 0; i < mid; ++i) EXPECT_TRUE(same_glyph(g[i], arabic_alone[i])) << i;
        EXPECT_TRUE(same_glyph(g[mid], render_ref(latin(), 0, 24, '1')));
        EXPECT_TRUE(same_glyph(g[mid + 1], render_ref(latin(), 0, 24, '2')));
        EXPECT_TRUE(same_glyph(g[mid + 2], render_ref(latin(), 0, 24, ' ')));
    }
}

TEST_F(OsdFont, ArabicAndHebrewAreShapedRightToLeft) {
    // Lam + alef form one ligature glyph.
    EXPECT_EQ(shape(L"\u0644\u0627").size(), 1u);
    // Joined forms differ from isolated ones: the first letter of a word
    // joined to the next is not drawn like the letter alone.
    auto word = shape(L"\u0628\u0628");
    // Both letters of the word are the same character, so any difference from this isolated form
    // comes from joining alone.
    auto alone = shape(L"\u0628");
    ASSERT_EQ(word.size(), 2u);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_FALSE(same_glyph(word[0], alone[0]));
    EXPECT_FALSE(same_glyph(word[1], alone[0]));
    // Hebrew alef, bet: visual order puts bet first.
    auto alef = shape(L"\u05D0"), bet = shape(L"\u05D1"), both = shape(L"\u05D0\u05D1");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(same_glyph(both[0], bet[0]));
    EXPECT_TRUE(same_glyph(both[1], alef[0]));
}

TEST_F(OsdFont, ComplexScriptsComeFromTheirFonts) {
    struct {
        const char* file;
        const wchar_t* text;
        size_t chars;
        // Checked in one direction only: false means that the glyph count is not tested, not that
        // it must equal chars.
        bool ligates;  // the shaper merges characters into fewer glyphs
    } cases[] = {
        {"devanagari.otf", L"\u0915\u094D\u0937", 3, true},   // conjunct k.ssa
        {"bengali.otf", L"\u0995\u09CD\u09B7", 3, true},
        {"gurmukhi.otf", L"\u0A38\u0A24", 2, false},
        {"gujarati.otf", L"\u0A95\u0ACD\u0AB7", 3, true},
        {"tamil.otf", L"\u0B95\u0BCD\u0BB7", 3, false},
        {"telugu.otf", L"\u0C15\u0C4D\u0C37", 3, false},
        {"kannada.otf", L"\u0C95\u0CCD\u0CB7", 3, false},
        {"malayalam.otf", L"\u0D15\u0D4D\u0D37", 3, true},
        {"thai.otf", L"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", 6, false},
        {"lao.otf", L"\u0EAA\u0EB0\u0E9A\u0EB2\u0E8D", 5, false},
        {"myanmar.otf", L"\u1019\u1004\u103A\u1039\u1002\u101C\u102C", 7, true},
        {"khmer.otf", L"\u179F\u17BD\u179F\u17D2\u178F\u17B8", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto g = shape(c.text);
        ASSERT_FALSE(g.empty());
        if (c.ligates) {
            EXPECT_LT(g.size(), c.chars);
        }
        // Two missing glyphs are ruled out: the script font's own, for a character it lacks, and
        // the Latin font's, which would appear if the run had gone to the Latin chain.
        const ref_glyph missing = render_ref(test_fonts_dir() + c.file, 0, 24, 0, 0);
        const ref_glyph latin_missing = render_ref(latin(), 0, 24, 0, 0);
        int inked = 0;
        for (const auto& x : g) {
            EXPECT_FALSE(same_glyph(x, missing));
            EXPECT_FALSE(same_glyph(x, latin_missing));
            // Single glyphs may be blank, but a text with no visible rows at all fails.
            inked += x.rows > 0;
        }
        EXPECT_GT(inked, 0);
    }
}

TEST_F(OsdFont, CjkVariantFollowsLanguage) {
    const wchar_t han[] = L"\u76F4";  // drawn differently in the JP and SC faces
    const ref_glyph sc = render_ref(cjk(), deb_sc, 24, 0x76F4);
    const ref_glyph jp = render_ref(cjk(), deb_jp, 24, 0x76F4);
    // If both faces drew this character alike, the checks below could not tell which one was used.
    ASSERT_NE(sc.bitmap, jp.bitmap);
    // "korean_x" shows that the name is matched whole, not by its prefix.
    for (const char* language : {"chinese", "english", "", "korean_x"}) {
        SCOPED_TRACE(language);
        // Changed without resetting the font cache, so the variant has to follow the language on
        // the next call.
        g_sys.language = language;
        auto g = shape(han);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_TRUE(same_glyph(g[0], sc));
    }
    g_sys.language = "japanese";
    auto g = shape(han);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(same_glyph(g[0], jp));
    // The face indices were learnt from the fallback collection's family names.
    const auto& cache = osd_font_cache::get();
    EXPECT_TRUE(cache.cjk_face_index_scanned);
    // The collection's order is JP, KR, SC, TC, so the indices run 0, 1, 2, 3 in that order.
    EXPECT_EQ(cache.cjk_face_index[osd_cjk_sc], 2);
    EXPECT_EQ(cache.cjk_face_index[osd_cjk_tc], 3);
    EXPECT_EQ(cache.cjk_face_index[osd_cjk_jp], 0);
    EXPECT_EQ(cache.cjk_face_index[osd_cjk_kr], 1);
}

TEST_F(OsdFont, SurrogateUnitsAreMissingGlyphs) {
    // In UTF-16 these two units together encode U+1F600. They are not combined here: each gives
    // one glyph, and being class 0 with no letters around, both come from the Latin font.
    const wchar_t units[] = {0xD83D, 0xDE00, 0};
    auto g = shape(units);
    ASSERT_EQ(g.size(), 2u);
    const ref_glyph missing = render_ref(latin(), 0, 24, 0, 0);
    EXPECT_TRUE(same_glyph(g[0], missing));
    EXPECT_TRUE(same_glyph(g[1], missing));
}

TEST_F(OsdFont, ConcurrentShapingGivesTheSameGlyphs) {
    const wchar_t* texts[] = {L"Hello 123", L"\u4E2D\u6587\u5B57", L"\u0645\u0631\u062D\u0628\u0627",
                              L"\u05E9\u05DC\u05D5\u05DD", L"\u0928\u092E\u0938\u094D\u0924\u0947"};
    std::vector<std::vector<osd_glyph>> expect;
    // The expected glyphs are made on one thread before the others start, so they cannot be
    // affected by the concurrency under test.
    for (const wchar_t* t : texts) expect.push_back(shape(t, 20));
    // Each thread writes only its own counter, so no lock is needed, and the totals are read after
    // the joins.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                // Threads start on different texts: in round 0 thread 0 takes text 0 and thread 3
                // takes text 3. Different scripts and fonts are thus in use at once, and 25 rounds
                // take each thread through the five texts five times.
                size_t k = size_t(round + t) % expect.size();
                std::vector<osd_glyph> g;
                // A wrong glyph count is one mismatch and skips the loop below, which would
                // otherwise index past the end of the shorter list.
                if (osd_shape_text(20, texts[k], g) != 0 || g.size() != expect[k].size()) {
                    ++mismatches[t];
                    continue;
                }
                for (size_t i = 0; i < g.size(); ++i) mismatches[t] += !same_glyph(g[i], expect[k][i]);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
