#pragma once
// Record and snapshot files: name rules and file-system helpers used by the
// record downloads of the web server; the file and block-device lists of
// the status pages.
#include <cstdint>
#include <sstream>
#include <string>

// The path exists.
bool file_exist(const char* path);
inline bool file_exist(const std::string& path) { return file_exist(path.c_str()); }
// 8 digits "_" 6 digits "_" 1-2 digits, then ".jpg" or "_" 1-2 digits ".jpg".
bool is_snapshot_file(const char* name);
// Ends with ".ts", ".mp4" or ".m4s", or is a snapshot name.
bool is_record_file(const char* name);
// 1..255 bytes, no "/", "\\", control byte or 127, and a record file name: the
// only names ever joined to the record directory from outside.
bool is_safe_record_filename(const std::string& name);

// Size and free space of the record storage in MiB at the last measurement;
// 0 before any. Minimal form: the storage is not measured yet.
uint32_t disk_totalspace();
uint32_t disk_freespace();

// Record-file listing and cache XML of "/get_record_files" and
// "/get_status". Minimal forms until the record storage is built: no files
// are listed.
// "<record_files>\r\n" ... "</record_files>\r\n".
std::string record_files_xml();
// Appends "<hls_mp4_cache>" with the fragmented-MP4 cache files per stream.
void cached_files_xml(std::stringstream& out);
// Appends "<disk_list>\r\n", the enumerator's "<disk>" elements without
// internal storage, "</disk_list>\r\n".
void disks_xml(std::stringstream& out);
