#pragma once
// Reads a reply body with Python's own XML or JSON reader.
#include <string>
#include <vector>

// XML: the root tag, then per query its text (ElementTree path), for "#path"
// the number of matches, for "!path" the tags of the matches joined by one
// blank. JSON: "key=value" per member of the object, keys sorted. Values
// travel as hex, so any byte survives; an unreadable body gives nothing.
std::vector<std::string> read_with_python(const char* kind, const std::string& body,
                                          const std::vector<std::string>& queries = {});
