#pragma once
// The disk formatter's web entry: the one place that decides which device an
// operator may format, and the format request itself.
//
// Minimal form: the formatter itself is not built yet, so every request that
// passes the gate is still refused.
#include <string>

// Whether the web format request may touch `device`: a plain device path
// "/dev/<name>" (letters, digits, "-" and "_" only: no further "/", no "..",
// no control byte) that the block-device enumerator lists, exactly, as a
// record-storage candidate (internal storage left out) on a removable disk,
// and never on the disk holding "/" or the configuration directory.
bool is_formattable_disk(const std::string& device);

// Formats the device (or the disk of a partition) as exFAT after releasing
// its mounters and verifies it by mounting; true on success. Runs on the
// caller's thread. Refuses (false) every device is_formattable_disk refuses.
bool disk_format(const std::string& device);
