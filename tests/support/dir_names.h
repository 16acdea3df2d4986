#pragma once
// The names in a directory, for tests that check what a directory holds.
#include <set>
#include <string>

// Every name but those beginning with "."; empty when it cannot be read.
std::set<std::string> dir_names(const std::string& dir);
