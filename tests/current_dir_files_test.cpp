/*
 * Checks the helpers that read and write whole files, split text into lines, convert byte lists to
 * and from text, and find the program's directory. The file tests share a fixture that makes a
 * temporary directory for each test and installs a log sink. The sink appends to g_lines, so a
 * test can assert on what a helper logged as well as on the file it left. The remaining tests need
 * no fixture.
 */
#include "current_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "log.h"

namespace {

std::vector<std::string> g_lines;
void recorder(int, const char*, const char* line) { g_lines.push_back(line); }

class FileHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("files");
        g_lines.clear();
        set_log_sink(recorder);
    }
    void TearDown() override {
        set_log_sink(nullptr);
        remove_tree(dir_);
    }
    std::string dir_;
};

TEST_F(FileHelpers, WholeFilesAreBinarySafe) {
    // The explicit length keeps the NUL; built from the literal alone, the string would stop after
    // "a".
    std::string blob("a\0b\r\n\xff", 6);
    blob += std::string(3000, 'z'); // more than one read piece
    string2file(dir_ + "/f", blob);
    EXPECT_EQ(file2string(dir_ + "/f"), blob);
    EXPECT_EQ(file2string(dir_ + "/missing"), "");
    string2file(dir_ + "/no/such/dir/f", "x");
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(g_lines.back().find("open file " + dir_ + "/no/such/dir/f failed"), std::string::npos);
}

TEST_F(FileHelpers, AtomicWriteReplacesWholeFileWithMode0600) {
    std::string path = dir_ + "/box.ini";
    write_text_file(path, "old content that is longer than the new one\n");
    // Widened first, so the 0600 check below shows that the write itself sets the mode instead of
    // keeping the old file's.
    chmod(path.c_str(), 0644);
    ASSERT_EQ(string2file_atomic(path, "new\n"), 0);
    EXPECT_EQ(read_text_file(path), "new\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    std::string listing;
    run_client("ls -A " + dir_, &listing);
    EXPECT_EQ(listing, "box.ini\n");
    // A directory that does not exist fails and reports it.
    EXPECT_EQ(string2file_atomic(dir_ + "/none/x", "y"), -1);
}

TEST_F(FileHelpers, WriteIfNecessary) {
    std::string path = dir_ + "/w";
    write_if_necessary(path, "abc");
    EXPECT_EQ(read_text_file(path), "abc");
    // Drops whatever the first write logged, so the count of one belongs to the skipped write
    // alone.
    g_lines.clear();
    write_if_necessary(path, "abc");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find(path + " has the same content."), std::string::npos);
    write_if_necessary(path, "abd");
    EXPECT_EQ(read_text_file(path), "abd");
}

TEST(Lines, Splitting) {
    struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {std::string("a\r\nb\n\nc"), {"a", "b", "", "c"}},
        {"\nx", {"", "x"}},
        {"one\r", {"one"}},
        {"a\n", {"a"}},
        {"", {}},
    };
    for (auto& c : cases) {
        // Starts non-empty because get_lines appends: earlier entries must survive in front of the
        // new ones.
        std::vector<std::string> lines{"kept"};
        get_lines(c.text.data(), (unsigned)c.text.size(), lines);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, want) << c.text;
    }
}

TEST(ByteLists, TextForm) {
    EXPECT_EQ(vector2string({1, 2, 255}), "1,2,255,");
    EXPECT_EQ(vector2string({}), "");
    struct {
        std::string text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1,2,255,", {1, 2, 255}}, {"300", {44}}, {"1,,2,", {1, 2}}, {" 7, x,-1", {7, 0, 255}}, {"", {}},
    };
    for (auto& c : cases) {
        // Unlike get_lines, string2vector replaces the old content. Numbers wrap to a byte, so 300
        // gives 300 - 256 = 44 and -1 gives 255; an empty item is skipped, while "x" counts as 0.
        std::vector<uint8_t> bytes{9, 9};
        string2vector(c.text, bytes);
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(ProgramDir, EndsWithSlashAndHoldsTheBinary) {
    std::string dir = get_exe_path();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(current_dir(), dir);
    struct stat st;
    EXPECT_EQ(stat((dir + "current_dir_files_test").c_str(), &st), 0);
}

} // namespace
