/*
 * Reads settings as text by key and checks them against a list, where "=" stands for the value
 * read at construction.
 */
#include "settings_values.h"

#include <gtest/gtest.h>

#include "config.h"

std::string setting_value(const std::string& key) {
    config_field f = find_config_field(key);
    EXPECT_TRUE(f) << key;
    return f ? config_field_text(f) : std::string();
}

stored_check::stored_check(const stored_values& expected) : expected_(expected) {
    // Filled in step with expected_, so before_[k] belongs to the key of expected_[k].
    for (const auto& kv : expected_) before_.push_back(setting_value(kv.first));
}

void stored_check::verify() const {
    for (size_t k = 0; k < expected_.size(); ++k) {
        const auto& kv = expected_[k];
        EXPECT_EQ(setting_value(kv.first), kv.second == "=" ? before_[k] : kv.second) << kv.first;
    }
}
