#pragma once
// Expected stored values of the settings page tests: box.ini keys, each with
// the value it must hold after a request, or "=" for "as the fixture had it".
#include <string>
#include <utility>
#include <vector>

using stored_values = std::vector<std::pair<std::string, std::string>>;

// The key's value in its box.ini form (a test failure for an unknown key).
std::string setting_value(const std::string& key);

// Notes what the keys hold when made; verify() checks every key afterwards.
class stored_check {
public:
    explicit stored_check(const stored_values& expected);
    void verify() const;

private:
    const stored_values& expected_;
    std::vector<std::string> before_;
};
