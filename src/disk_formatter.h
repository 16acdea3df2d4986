#pragma once
// The disk formatter's web entry: the one place that decides which device an
// operator may format, and the format request itself.
//
// Minimal form: the block-device enumerator and the formatter are not built
// yet, so no device is a candidate and every request is refused.
#include <string>

// Whether the web format request may touch `device`: a plain device path
// "/dev/<name>" (letters, digits, "-" and "_" only: no further "/", no "..",
// no control byte) that the block-device enumerator lists, exactly, as a
// removable record-storage candidate, never the disk of "/" or of the
// configuration directory.
bool is_formattable_disk(const std::string& device);

// Formats the device (or the disk of a partition) as exFAT after releasing
// its mounters and verifies it by mounting; true on success. Runs on the
// caller's thread. Refuses (false) every device is_formattable_disk refuses.
bool disk_format(const std::string& device);
