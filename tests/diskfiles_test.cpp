#include "diskfiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RecordNames, SnapshotAndRecordFiles) {
    struct {
        const char* name;
        bool snapshot;
        bool record;
    } cases[] = {
        {"20240301_090507_4.jpg", true, true},
        {"20240301_090507_12_7.jpg", true, true},
        {"20240301_090507_4_99.jpg", true, true},
        {"20240301_090507_123.jpg", false, false},
        {"20240301_090507_4_100.jpg", false, false},
        {"20240301_090507_4.jpeg", false, false},
        {"20240301_090507_4.jpg.txt", false, false},
        {"2024031_090507_4.jpg", false, false},
        {"20240301_090507_4.ts", false, true},
        {"anything.mp4", false, true},
        {"x.m4s", false, true},
        {"x.txt", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_snapshot_file(c.name), c.snapshot) << c.name;
        EXPECT_EQ(is_record_file(c.name), c.record) << c.name;
    }
}

TEST(RecordNames, SafeNamesOnly) {
    struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"x.ts", true},
        {"20240301_090507_4.jpg", true},
        {"\xc3\xa9t\xc3\xa9.ts", true}, // bytes from 0x80 up are allowed
        {"", false},
        {"a/b.ts", false},
        {"../x.ts", false},
        {"a\\b.ts", false},
        {"a\tb.ts", false},
        {std::string("a\0b.ts", 6), false},
        {"a\x7f.ts", false},
        {"notes.txt", false},
        {std::string(252, 'a') + ".ts", true},  // 255 bytes
        {std::string(253, 'a') + ".ts", false}, // 256 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_record_filename(c.name), c.safe) << c.name.size();
}

TEST(FileExist, ExistingAndMissing) {
    EXPECT_TRUE(file_exist("/"));
    EXPECT_FALSE(file_exist("/nonexistent-path-for-box-tests/x"));
    EXPECT_FALSE(file_exist(nullptr));
}

} // namespace
