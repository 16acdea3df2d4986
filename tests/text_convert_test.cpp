/*
 * Checks string_to_wstring, which decodes bytes of a named charset into UTF-16 units in a wstring,
 * against fixed values, the iconv program and input that must fail.
 */
#include "text_convert.h"

#include <gtest/gtest.h>

#include "box_process.h"

namespace {

TEST(TextConvert, Utf8ToUtf16Units) {
    // A, e-acute, a CJK character and U+1F600 (outside the basic plane).
    std::string text = "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    std::wstring out = L"x";
    ASSERT_EQ(string_to_wstring(text, out, "UTF-8"), 0);
    // The leading x survives because the result is appended. U+1F600 takes two units: 0xF600 above
    // 0x10000 splits into 0xD800 + 0x3D and 0xDC00 + 0x200.
    EXPECT_EQ(out, (std::wstring{L'x', 0x41, 0xE9, 0x4E2D, 0xD83D, 0xDE00}));
}

TEST(TextConvert, AgreesWithIconvProgram) {
    std::string text = "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xa5";
    std::string dir = make_temp_dir("iconv");
    write_text_file(dir + "/t", text);
    std::string be;
    ASSERT_EQ(run_client("iconv -f UTF-8 -t UTF-16BE " + dir + "/t", &be), 0);
    std::wstring want;
    // Joins big-endian byte pairs; without the unsigned char casts, a byte like 0xFC could
    // sign-extend and spoil the upper bits.
    for (size_t i = 0; i + 1 < be.size(); i += 2)
        want += (wchar_t)(((unsigned char)be[i] << 8) | (unsigned char)be[i + 1]);
    std::wstring out;
    ASSERT_EQ(string_to_wstring(text, out, "UTF-8"), 0);
    EXPECT_EQ(out, want);
    remove_tree(dir);
}

TEST(TextConvert, OtherCharsetsAndFailures) {
    std::wstring out;
    ASSERT_EQ(string_to_wstring("\xd6\xd0", out, "GBK"), 0); // the same CJK character
    EXPECT_EQ(out, std::wstring(1, (wchar_t)0x4E2D));
    out = L"keep";
    EXPECT_EQ(string_to_wstring("abc", out, "NO-SUCH-CHARSET"), -1);
    // Both inputs begin with valid text, yet a failure must append none of it.
    EXPECT_EQ(string_to_wstring("bad \xff\xfe", out, "UTF-8"), -1);
    EXPECT_EQ(string_to_wstring("cut \xe4\xb8", out, "UTF-8"), -1);
    EXPECT_EQ(out, L"keep");
    EXPECT_EQ(string_to_wstring("", out, "UTF-8"), 0);
    EXPECT_EQ(out, L"keep");
}

} // namespace
