// Password guessing: free wrong logins, then a few checks a second per
// address; other addresses, IPv6 networks, forgetting, the bounded table and
// the one log line.
#include "login_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"

namespace {

class LoginGuard : public ::testing::Test {
protected:
    void SetUp() override {
        guard.clear();
        capture_log();
    }
    void TearDown() override { guard.clear(); }
    // Wrong logins from `peer` at `ms`, each checked first.
    void wrong(const std::string& peer, unsigned n, uint64_t ms) {
        for (unsigned i = 0; i < n; ++i) {
            ASSERT_TRUE(guard.may_check(peer, ms)) << i;
            guard.failed(peer, ms);
        }
    }
    login_guard& guard = login_guard::get();
};

TEST_F(LoginGuard, SlowsTheGuesserAloneAfterItsFreeFailures) {
    const uint64_t t0 = 1000000;
    wrong("10.0.0.1", k_free_login_failures, t0);
    EXPECT_EQ(count_captured("login failures from 10.0.0.1: 100 wrong logins, 5 checked a second from now on"), 1u);
    EXPECT_FALSE(guard.may_check("10.0.0.1", t0));
    EXPECT_TRUE(guard.may_check("10.0.0.2", t0)) << "another address is not touched";
    EXPECT_TRUE(guard.may_check("::ffff:10.0.0.3", t0));

    // Ten seconds of guessing as fast as possible: about five checks a second.
    unsigned checked = 0;
    for (uint64_t ms = t0; ms < t0 + 10000; ms += 1)
        if (guard.may_check("::ffff:10.0.0.1", ms)) {
            ++checked;
            guard.failed("10.0.0.1", ms);
        }
    EXPECT_GE(checked, 45u);
    EXPECT_LE(checked, 55u);
    // A line a minute at most while it keeps guessing.
    EXPECT_EQ(count_captured("login failures from 10.0.0.1"), 1u);
    const uint64_t t1 = t0 + k_login_log_ms + 1;
    wrong("10.0.0.1", k_login_checks_per_second, t1);
    EXPECT_FALSE(guard.may_check("10.0.0.1", t1));
    EXPECT_EQ(count_captured("login failures from 10.0.0.1:"), 2u);
    EXPECT_EQ(count_captured("logins refused unchecked"), 1u);

    // A right login passes the check it is allowed and costs nothing.
    EXPECT_TRUE(guard.may_check("10.0.0.1", t1 + 10000));
    EXPECT_TRUE(guard.may_check("10.0.0.1", t1 + 10000));
    // Quiet for long enough: forgotten.
    EXPECT_TRUE(guard.may_check("10.0.0.1", t1 + k_login_forget_ms + 1));
    EXPECT_EQ(guard.peers(), 0u);
}

TEST_F(LoginGuard, Ipv6CountsByNetworkAndTheTableIsBounded) {
    EXPECT_EQ(login_guard_key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(login_guard_key("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(login_guard_key("192.0.2.7"), "192.0.2.7");
    wrong("2001:db8:1:2::a", k_free_login_failures / 2, 5000);
    wrong("2001:db8:1:2::b", k_free_login_failures / 2, 5000);
    EXPECT_FALSE(guard.may_check("2001:db8:1:2::c", 5000)) << "one host, many addresses of its /64";
    EXPECT_TRUE(guard.may_check("2001:db8:1:3::a", 5000));

    for (size_t i = 0; i < k_login_guard_peers + 10; ++i) guard.failed("10.1." + std::to_string(i), 6000 + i);
    EXPECT_EQ(guard.peers(), k_login_guard_peers);
}

} // namespace
