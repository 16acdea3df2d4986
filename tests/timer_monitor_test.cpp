// The per-group request flags the stream pump takes, and the audio ticks.
#include "timer_monitor.h"

#include <gtest/gtest.h>


namespace {

TEST(TimerMonitorTest, RequestFlagsAreTakenOncePerGroup) {
    struct {
        void (*request)(int);
        bool (*clear)(int);
    } kinds[] = {{RequestResetGroup, ClearResetGroup}, {RequestRestartVi, ClearRestartVi}};
    for (auto& k : kinds) {
        for (int g = 0; g < 4; ++g) k.clear(g);
        EXPECT_FALSE(k.clear(2));       // nothing asked
        k.request(2);
        k.request(2);                   // two requests before one take: one rebuild
        EXPECT_FALSE(k.clear(1));       // other groups untouched
        EXPECT_FALSE(k.clear(3));
        EXPECT_TRUE(k.clear(2));
        EXPECT_FALSE(k.clear(2));
        k.request(-1);                  // out of range: ignored
        k.request(4);
        for (int g = 0; g < 4; ++g) EXPECT_FALSE(k.clear(g)) << g;
        EXPECT_FALSE(k.clear(4));
        EXPECT_FALSE(k.clear(-1));
    }
    // The two kinds are separate.
    RequestResetGroup(0);
    EXPECT_FALSE(ClearRestartVi(0));
    EXPECT_TRUE(ClearResetGroup(0));
}

TEST(TimerMonitorTest, AudioTicksCountAndClear) {
    atick_clear();
    atick(0);
    atick(0);
    atick(3);
    atick(7); // ignored
    EXPECT_EQ(get_atick(0), 2u);
    EXPECT_EQ(get_atick(1), 0u);
    EXPECT_EQ(get_atick(3), 1u);
    EXPECT_EQ(get_atick(7), 0u);
    atick_clear();
    for (int g = 0; g < 4; ++g) EXPECT_EQ(get_atick(g), 0u);
}

} // namespace
