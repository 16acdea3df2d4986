/*
 * Checks the Base64 encoder and decoder against fixed vectors, output limits, malformed input and
 * the coreutils base64 command. Both wrappers pass the buffer size in through len and read the
 * produced length back from it, so the tests compare plain strings and see a refusal as the text
 * <fail>.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "box_process.h"

namespace {

// A room of 0 still allocates one byte so that &out[0] names a real element, while len carries the
// true limit.
std::string encode(const std::string& in, int room = 1024) {
    std::string out(room > 0 ? room : 1, '\0');
    int len = room;
    if (base64_encode((const unsigned char*)in.data(), (int)in.size(), &out[0], &len) != 0) return "<fail>";
    out.resize(len);
    return out;
}

std::string decode(const std::string& in, int room = 1024) {
    std::string out(room > 0 ? room : 1, '\0');
    int len = room;
    if (base64_decode(in.data(), (int)in.size(), (unsigned char*)&out[0], &len) != 0) return "<fail>";
    out.resize(len);
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    struct {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& c : cases) {
        EXPECT_EQ(encode(c.plain), c.coded);
        EXPECT_EQ(decode(c.coded), c.plain);
    }
    // The bits regroup as 111110 111111 111110 111111, that is 62, 63, 62, 63, which reaches the
    // last two characters of the alphabet.
    EXPECT_EQ(encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, EncodeRoom) {
    // One byte needs four characters and four bytes need eight, with no room for a terminator, so
    // 3 and 7 each fall one short.
    EXPECT_EQ(encode("f", 3), "<fail>");
    EXPECT_EQ(encode("f", 4), "Zg==");
    EXPECT_EQ(encode("foob", 7), "<fail>");
    int len = 10;
    char out[10];
    EXPECT_EQ(base64_encode(nullptr, 1, out, &len), -1);
    EXPECT_EQ(base64_encode((const unsigned char*)"a", -1, out, &len), -1);
}

TEST(Base64, DecodeRules) {
    struct {
        const char* coded;
        const char* plain; // nullptr: refused
    } cases[] = {
        {" Zm9v\r\nYmFy\t", "foobar"},
        {"Zm 9v", "foo"},          // white space inside a group
        {"Zm9vYg== \n", "foob"},   // white space after the padded end
        {"Zm9", nullptr},          // incomplete group
        {"Zg==Zg==", nullptr},     // data after a padded group
        {"Z===", nullptr},         // three pads
        {"Zm9v!", nullptr},        // outside the alphabet
        {"Zm9v-_", nullptr},       // URL-safe alphabet is not this one
    };
    for (auto& c : cases) EXPECT_EQ(decode(c.coded), c.plain ? c.plain : "<fail>") << c.coded;
    // Room for the group's bytes is checked before writing; the length stays.
    unsigned char out[2];
    int len = 2;
    EXPECT_EQ(base64_decode("Zm9v", 4, out, &len), -1);
    EXPECT_EQ(len, 2);
    len = 2;
    EXPECT_EQ(base64_decode("Zm8=", 4, out, &len), 0);
    EXPECT_EQ(len, 2);
}

TEST(Base64, AgreesWithCoreutils) {
    // The fixed seed repeats the same 1000 bytes on each run. They encode to 334 groups, or 1336
    // characters, more than the default room of 1024.
    std::mt19937 rng(7);
    std::string blob(1000, '\0');
    for (auto& c : blob) c = (char)rng();
    std::string dir = make_temp_dir("b64");
    write_text_file(dir + "/blob", blob);
    std::string out;
    // -w0 turns off line wrapping, so the output compares byte for byte.
    ASSERT_EQ(run_client("base64 -w0 " + dir + "/blob", &out), 0);
    EXPECT_EQ(encode(blob, 2000), out);
    EXPECT_EQ(decode(out, 2000), blob);
    remove_tree(dir);
}

} // namespace
