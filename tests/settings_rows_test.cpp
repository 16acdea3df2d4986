// The row engine of the settings write pages on fields of its own: change
// kinds, refusals, normalisation, masked secrets, control characters,
// numbers that do not fit, alternative names and steps in order.
#include "settings_rows.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "config.h"

namespace {

struct fields {
    uint32_t u = 5;
    int32_t i = -3;
    atomic_u32 a{7};
    safe_text t{"stored"};
    safe_text secret{"hunter2"};
    safe_text url{"rtmp://u:pw@h/app/key"};
};

TEST(SettingsRows, ChangeKinds) {
    // value sent, stored 5, rule 1..10 with non-zero (it is) -> as is
    struct kind_case {
        const char* sent;
        row_change change;
        bool changed;
        uint32_t stored_after;
    };
    const row_rule range = in_range(1, 10);
    const std::vector<kind_case> cases = {
        {"5", row_change::sent, false, 5},       {"6", row_change::sent, true, 6},
        {"60", row_change::sent, true, 5},       // refused, but differs as sent
        {"60", row_change::accepted, false, 5},  // refused: never a change
        {"6", row_change::accepted, true, 6},    {"5", row_change::always, true, 5},
        {"60", row_change::always, false, 5},    {"6", row_change::none, false, 6},
        {"x", row_change::sent, true, 5},  // reads as 0, refused
    };
    for (const auto& c : cases) {
        fields f;
        unsigned flags = apply_rows({{"n", c.sent}}, {row("n", field_ref(f.u), range, c.change, 4)});
        EXPECT_EQ(flags, c.changed ? 4u : 0u) << c.sent << " " << int(c.change);
        EXPECT_EQ(f.u, c.stored_after) << c.sent;
    }
    // normalised: compared after the rule rewrote the value
    fields f;
    f.u = 1;
    EXPECT_EQ(apply_rows({{"n", "9"}}, {row("n", field_ref(f.u), nonzero_to_one(), row_change::normalised)}), 0u);
    EXPECT_EQ(apply_rows({{"n", "9"}}, {row("n", field_ref(f.u), nonzero_to_one(), row_change::sent)}), 1u);
    EXPECT_EQ(f.u, 1u);
}

TEST(SettingsRows, NumbersMustFitTheirField) {
    fields f;
    const std::vector<setting_row> rows = {row("u", field_ref(f.u), nullptr, row_change::sent),
                                           row("i", field_ref(f.i), nullptr, row_change::sent),
                                           row("a", field_ref(f.a), nullptr, row_change::sent)};
    EXPECT_EQ(apply_rows({{"u", "4294967295"}, {"i", "-2147483648"}, {"a", "-1"}}, rows), 1u);
    EXPECT_EQ(f.u, 4294967295u);
    EXPECT_EQ(f.i, INT32_MIN);
    EXPECT_EQ(f.a.load(), 4294967295u);  // negative numbers wrap as box.ini reads them
    // beyond 32 bits: refused, yet a change (no stored value equals it)
    EXPECT_EQ(apply_rows({{"u", "4294967296"}}, rows), 1u);
    EXPECT_EQ(apply_rows({{"i", "2147483648"}}, rows), 1u);
    EXPECT_EQ(apply_rows({{"a", "99999999999999999999999"}}, rows), 1u);
    EXPECT_EQ(f.u, 4294967295u);
    EXPECT_EQ(f.i, INT32_MIN);
    EXPECT_EQ(f.a.load(), 4294967295u);
    // leading digits count, as the argument readers do
    EXPECT_EQ(apply_rows({{"u", "12abc"}}, rows), 1u);
    EXPECT_EQ(f.u, 12u);
}

TEST(SettingsRows, TextsUnmaskedAndRefusedWithControlCharacters) {
    fields f;
    const std::vector<setting_row> rows = {
        row("gb28181_user_pwd", field_ref(f.secret), nullptr, row_change::sent),
        row("rtmp_publish_uri_0", field_ref(f.url), nullptr, row_change::sent),
        row("sap_name", field_ref(f.t), nullptr, row_change::sent),
    };
    // what the read page showed comes back: stored values kept, no change
    EXPECT_EQ(apply_rows({{"gb28181_user_pwd", SECRET_MASK},
                          {"rtmp_publish_uri_0", std::string("rtmp://u:") + SECRET_MASK + "@h/app/" + SECRET_MASK}},
                         rows),
              0u);
    EXPECT_EQ(f.secret.get(), "hunter2");
    EXPECT_EQ(f.url.get(), "rtmp://u:pw@h/app/key");
    // a new secret is stored
    EXPECT_EQ(apply_rows({{"gb28181_user_pwd", "new"}}, rows), 1u);
    EXPECT_EQ(f.secret.get(), "new");
    // CR, LF or any control character: refused (the sent value still differs)
    for (const char* bad : {"a\r\nb:1", "tab\there", "nul\x01"}) {
        EXPECT_EQ(apply_rows({{"sap_name", bad}}, rows), 1u) << bad;
        EXPECT_EQ(f.t.get(), "stored");
    }
    EXPECT_EQ(apply_rows({{"sap_name", "Hall \xc3\xa9"}}, rows), 1u);  // UTF-8 passes
    EXPECT_EQ(f.t.get(), "Hall \xc3\xa9");
}

TEST(SettingsRows, TextRules) {
    struct text_case {
        const char* rule_name;
        row_rule rule;
        const char* sent;
        bool accepted;
        const char* stored;
    };
    const std::vector<text_case> cases = {
        {"path", stream_path(), "live", true, "/live"},
        {"path", stream_path(), "/a/b", true, "/a/b"},
        {"path", stream_path(), "/", false, "old"},
        {"path", stream_path(), "", false, "old"},
        {"zero", zero_means_empty(), "0", true, ""},
        {"zero", zero_means_empty(), "00", true, "00"},
        {"zero", zero_means_empty(), " 0", true, " 0"},
        {"prefix", starts_with_any({"rtmp://", "rtsp://"}), "rtsp://h/x", true, "rtsp://h/x"},
        {"prefix", starts_with_any({"rtmp://", "rtsp://"}), "RTMP://h/x", false, "old"},
        {"cut", cut_to(3), "english", true, "eng"},
        {"cut", cut_to(3), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true, "\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"cut", cut_to(3), "e", true, "e"},
        {"trim", trimmed(), " a b \t", true, "a b"},
        {"trim", trimmed(), "   ", true, ""},
        {"zero or rule", zero_clears_or(at_most(2)), "0", true, ""},
        {"zero or rule", zero_clears_or(at_most(2)), "ab", true, "ab"},
        {"zero or rule", zero_clears_or(at_most(2)), "abc", false, "old"},
        {"at most", at_most(2), "\xc3\xa9\xc3\xa9", true, "\xc3\xa9\xc3\xa9"},  // characters, not bytes
        {"text is", text_is([](const std::string& t) { return t == "yes"; }), "no", false, "old"},
    };
    for (const auto& c : cases) {
        safe_text t("old");
        apply_rows({{"x", c.sent}}, {row("x", field_ref(t), c.rule)});
        EXPECT_EQ(t.get(), c.stored) << c.rule_name << " " << c.sent;
    }
}

TEST(SettingsRows, OneOrZeroAndSelectors) {
    for (const auto& c : std::vector<std::pair<const char*, uint32_t>>{{"1", 1}, {"2", 0}, {"-1", 0}, {"x", 0}}) {
        uint32_t u = 7;
        apply_rows({{"n", c.first}}, {row("n", field_ref(u), one_or_zero())});
        EXPECT_EQ(u, c.second) << c.first;
    }
    const std::vector<std::pair<const char*, int>> selectors = {{"2", 2}, {"7", 3}, {"-4", 0}, {"x", 0}};
    for (const auto& c : selectors) EXPECT_EQ(arg_selector({{"input", c.first}}, "input"), c.second) << c.first;
    EXPECT_EQ(arg_selector({}, "input"), 0);
}

// A service that must see the new values runs once, right after its rows,
// and only when one of them changed.
TEST(SettingsRows, OnChangeCallsOnceAfterItsRows) {
    fields f;
    std::vector<std::string> order;
    const std::vector<setting_row> rows = {
        on_change({row("a", field_ref(f.u), nullptr, row_change::normalised, 2),
                   row("b", field_ref(f.i), nullptr, row_change::normalised, 2)},
                  [&] { order.push_back("service:" + std::to_string(f.u) + "," + std::to_string(f.i)); }),
        step([&](const http_args&) {
            order.push_back("next");
            return 0u;
        }),
    };
    EXPECT_EQ(apply_rows({{"a", "6"}, {"b", "4"}}, rows), 2u);
    EXPECT_EQ(apply_rows({{"a", "6"}, {"b", "4"}}, rows), 0u);  // nothing new: no call
    EXPECT_EQ(order, (std::vector<std::string>{"service:6,4", "next", "next"}));
}

TEST(SettingsRows, AlternativeNamesAndStepsRunInOrder) {
    fields f;
    std::vector<std::string> order;
    setting_row alt = row("first", field_ref(f.u), in_range(0, 1), row_change::sent);
    alt.alt = "second";
    const std::vector<setting_row> rows = {
        step([&](const http_args&) {
            order.push_back("step1:" + std::to_string(f.u));
            return 0u;
        }),
        alt,
        step([&](const http_args&) {
            order.push_back("step2:" + std::to_string(f.u));
            return 8u;
        }),
    };
    EXPECT_EQ(apply_rows({{"second", "1"}}, rows), 9u);  // the alternative name when the first is absent
    EXPECT_EQ(f.u, 1u);
    EXPECT_EQ(apply_rows({{"second", "0"}, {"first", "1"}}, rows), 8u);  // the first name wins
    EXPECT_EQ(f.u, 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"step1:5", "step2:1", "step1:1", "step2:1"}));
}

}  // namespace
