#pragma once
// Expected stored values of the settings page tests: box.ini keys, each with
// the value it must hold after a request, or "=" for "as the fixture had it".
// Header only: the benchmarks build the other helpers without GoogleTest.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config.h"

using stored_values = std::vector<std::pair<std::string, std::string>>;

// The key's value in its box.ini form (a test failure for an unknown key).
inline std::string setting_value(const std::string& key) {
    config_field f = find_config_field(key);
    EXPECT_TRUE(f) << key;
    return f ? config_field_text(f) : std::string();
}

// Notes what the keys hold when made; verify() checks every key afterwards.
class stored_check {
public:
    explicit stored_check(const stored_values& expected) : expected_(expected) {
        for (const auto& kv : expected_) before_.push_back(setting_value(kv.first));
    }
    void verify() const {
        for (size_t k = 0; k < expected_.size(); ++k) {
            const auto& kv = expected_[k];
            EXPECT_EQ(setting_value(kv.first), kv.second == "=" ? before_[k] : kv.second) << kv.first;
        }
    }

private:
    const stored_values& expected_;
    std::vector<std::string> before_;
};
