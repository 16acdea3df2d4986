#pragma once
// The device's live status as XML elements for "/get_status".
//
// Minimal form: no status elements are written yet; the device status module
// replaces this one.
#include <sstream>

// Appends the device status elements to `out`; never fails.
void status2xml(std::stringstream& out);
