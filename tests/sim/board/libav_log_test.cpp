/*
 * Sends messages through libav's own av_log and collects what reaches the program's log sink,
 * checking that each message becomes one line at its mapped level and that quieter ones are
 * dropped.
 */
#include "board/libav_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "log.h"

namespace {

std::vector<std::string> g_lines;
void record(int, const char*, const char* line) { g_lines.push_back(line); }

TEST(LibavLog, MessagesBecomeSingleLogLinesByLevel) {
    set_log_sink(record);
    sim_route_libav_log();
    av_log(nullptr, AV_LOG_ERROR, "first part.\nTry again.\n");
    av_log(nullptr, AV_LOG_WARNING, "careful\n");
    av_log(nullptr, AV_LOG_INFO, "chatter at info\n");  // debug: below the default level
    av_log(nullptr, AV_LOG_TRACE, "trace\n");
    set_log_sink(nullptr);
    // The callback is global to the process, so libav's own is put back for whatever runs next.
    av_log_set_callback(av_log_default_callback);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("[error] libav: first part. Try again."), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[1].find("[warn ] libav: careful"), std::string::npos) << g_lines[1];
}

} // namespace
