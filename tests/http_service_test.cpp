// The page table's routing, without a network.
#include "http_service.h"

#include <gtest/gtest.h>

#include <string>

namespace {

page_handler answer(const std::string& text, bool handled = true) {
    return [text, handled](const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                           uint64_t, int, const std::string&) {
        reply = {"text/html", text};
        return handled;
    };
}

TEST(PageTable, ExactPagesFirstThenPatternsInKeyOrder) {
    http_service pages;
    pages.add_page("/a", answer("a"));
    pages.add_page("/a", answer("later")); // the first registration wins
    pages.add_page("/x.ts", answer("exact"));
    pages.add_pattern_page(".ts", answer("ts"));
    pages.add_pattern_page("/live", answer("live"));
    pages.add_pattern_page("/n", answer("declined", false));
    struct {
        const char* path;
        bool handled;
        const char* body;
    } cases[] = {
        {"/a", true, "a"},
        {"/x.ts", true, "exact"},         // exact beats any pattern
        {"/live/0.ts", true, "ts"},       // ".ts" < "/live" in key order
        {"/live/0.flv", true, "live"},
        {"/n/x", false, "declined"},      // a pattern's own false goes on to the files
        {"/b", false, ""},
    };
    for (const auto& c : cases) {
        http_reply reply;
        EXPECT_EQ(pages.on_page(c.path, {}, reply, "", "", 100, 80, "127.0.0.1"), c.handled) << c.path;
        EXPECT_EQ(reply.second, c.body) << c.path;
    }
}

TEST(FileNameTests, UploadNames) {
    struct {
        const char* name;
        bool uk, pub, priv;
    } cases[] = {
        {"uk_2.rar", true, false, false},  {"uk.bin", true, false, false},   {"xuk.rar", false, false, false},
        {"uk.zip", false, false, false},   {"public.crt", false, true, false}, {"public_1.pem", false, true, false},
        {"public.key", false, false, false}, {"private.key", false, false, true}, {"private.pem", false, false, true},
        {"private.crt", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_client::is_uk_rar(c.name), c.uk) << c.name;
        EXPECT_EQ(http_client::is_public_key(c.name), c.pub) << c.name;
        EXPECT_EQ(http_client::is_private_key(c.name), c.priv) << c.name;
    }
}

TEST(RegularFileSize, FilesOnly) {
    EXPECT_EQ(regular_file_size("/"), -1);
    EXPECT_EQ(regular_file_size("/nonexistent-box-test-file"), -1);
    EXPECT_GE(regular_file_size("/proc/self/exe"), 1);
}

} // namespace
