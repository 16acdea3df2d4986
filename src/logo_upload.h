#pragma once
// The last steps of an uploaded overlay logo, run on the upload writer's
// thread once the file is written and synced into the temporary directory:
// conversion into the ".osd" bitmap the overlays draw, the platform's size
// limit, and the move of source and bitmap into the configuration directory,
// where the overlays and the logo pages find them.
#include <string>

// `temp_path`: tmp_dir() + the logo's file name (".png", ".bmp", ".jpg" or
// ".jpeg"). Returns the upload's final progress code: 100 stored; -6 not a
// valid logo name; -1 the converter or a move failed; -11 the converted
// bitmap is unusable; -8 it is larger than the platform allows; -10 not
// enough free space in the configuration directory. Every failure is logged;
// nothing half-written ever stands under a stored name.
int store_uploaded_logo(const std::string& temp_path);

// Copies `source` over `target` through a temporary file in the target's
// directory that is renamed over it, so the target is always whole. False
// (logged, the temporary file removed) on any failure.
bool copy_file_replace(const std::string& source, const std::string& target);
// Renames `source` to `target`; across file systems copies (as above) and
// deletes the source. False (logged) when the file did not arrive.
bool move_file(const std::string& source, const std::string& target);
// Deletes the logo's source files in the other formats from the
// configuration directory; `name` is the file name just stored.
void delete_stale_logo_sources(const std::string& name);
