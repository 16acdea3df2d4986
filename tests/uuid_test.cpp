/*
 * Checks how UUID text is validated, generated, combined with a device id and read from a file.
 * The validity table comes first, and the tests of generated values then rely on valid_uuid. The
 * version test also runs python3, which must be installed on the host.
 */
#include "uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "box_process.h"

namespace {

TEST(Uuid, Validity) {
    // The row with the missing dash still has 36 characters, so a length check alone would accept
    // it.
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567e89b-12d3-a456-4266141740000", false}, // dash missing
        {"123e4567-e89b-12d3-a456-42661417400", false},   // 35
        {"123e4567-e89b-12d3-a456-4266141740000", false}, // 37
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(valid_uuid(c.text), c.valid) << c.text;
    EXPECT_FALSE(valid_uuid(nullptr));
}

TEST(Uuid, Version4Form) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string id = uuid_v4();
        ASSERT_TRUE(valid_uuid(id.c_str())) << id;
        // Index 14 is the first digit of the third group, the version. Index 19 starts the fourth
        // group; its top two bits are 10, which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id, [&] { std::string l = id; for (auto& c : l) c = (char)tolower(c); return l; }());
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    // A real reader agrees on version and variant.
    std::string id = uuid_v4(), out;
    ASSERT_EQ(run_client("python3 -c \"import uuid; u=uuid.UUID('" + id + "'); print(u.version, u.variant)\"", &out), 0);
    EXPECT_EQ(out, "4 specified in RFC 4122\n");
}

TEST(Uuid, NilAndDeviceId) {
    EXPECT_TRUE(is_nil_uuid(""));
    EXPECT_TRUE(is_nil_uuid("00000000-0000-0000-0000-000000000000"));
    // The third group is ignored, because get_uuid puts the device id there. An id made of zeros
    // and a device id still counts as nil.
    EXPECT_TRUE(is_nil_uuid("00000000-0000-1a2b-0000-000000000000"));
    EXPECT_FALSE(is_nil_uuid("00000000-0000-0000-0000-00000000000"));
    EXPECT_FALSE(is_nil_uuid("00000000-0000-0000-0000-000000000001"));

    std::string id = get_uuid(0x1a2b);
    ASSERT_TRUE(valid_uuid(id.c_str()));
    EXPECT_EQ(id.substr(14, 4), "1a2b");
    std::string short_text = "abc";
    // Text too short to hold the third group is left alone.
    embed_sys_id(short_text, 0x1a2b);
    EXPECT_EQ(short_text, "abc");
}

TEST(Uuid, ReadsFirstLineOfFile) {
    std::string dir = make_temp_dir("uuid");
    struct {
        const char* content;
        bool ok;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000\r\n", true},
        {"123e4567-e89b-12d3-a456-426614174000\nrest", true},
        {"123e4567e89b-12d3-a456-4266141740000\n", false},
        {"", false},
    };
    for (auto& c : cases) {
        write_text_file(dir + "/u", c.content);
        std::string out = "unchanged";
        EXPECT_EQ(read_uuid_file((dir + "/u").c_str(), out), c.ok) << c.content;
        // The line ending is cut off, and a failed read leaves the caller's string unchanged.
        EXPECT_EQ(out, c.ok ? "123e4567-e89b-12d3-a456-426614174000" : "unchanged");
    }
    std::string out;
    EXPECT_FALSE(read_uuid_file((dir + "/missing").c_str(), out));
    remove_tree(dir);
}

} // namespace
