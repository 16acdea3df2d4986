#pragma once
// Record space and record files: the free space of the record storage and
// whether it counts as full, deleting the oldest recordings when space runs
// short and overwriting is allowed, deleting record files on request, the
// name rules of record and snapshot files, and the XML lists of the record
// files, the HLS fMP4 cache and the block devices; besides, the small
// file-system helpers other modules use.
//
// Paths given here are paths as this process sees them (disk_dir(),
// config_dir() ...); figures come from the block seam (device::block()).
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// One file of a listed directory.
struct record_file {
    std::string name; // without directory
    uint64_t size = 0;
    time_t mtime = 0; // last modification, seconds since the epoch
};

// A storage smaller than this (MiB) is always full.
constexpr uint32_t record_storage_min_mib = 900;
// This much free space (MiB) is enough.
constexpr uint32_t record_space_enough_mib = 300;
// An automatic deletion frees more than this many bytes, when it can.
constexpr long record_free_target_bytes = 1073741824;

// The path exists.
bool file_exist(const char* path);
inline bool file_exist(const std::string& path) { return file_exist(path.c_str()); }
// The path is a regular file of at least `min_bytes` bytes.
bool file_has_content(const char* path, unsigned long min_bytes);

// Bytes available to unprivileged users on the file system of `path`
// (available blocks x block size); 0 when it cannot be measured.
uint64_t dir_freespace_byte(const char* path);
// The same in MiB; 0 on failure.
uint32_t dir_freespace(const char* path);
// The file system's size in MiB; 0 on failure.
uint32_t dir_totalspace(const char* path);

// Size and free space of the record storage in MiB at the last measurement;
// 0 before any. Written by whichever thread measures, read by the status page.
uint32_t disk_totalspace();
uint32_t disk_freespace();

// After each mount: measures size and free space and sets `full` (a storage
// under 900 MiB, or under 300 MiB free with nothing deletable). With
// `disk_overwrite_oldest` the oldest recordings go first and `full` follows
// the free space measured after that. 0 not full, -1 full.
int update_space();
// The periodic check: measures the free space only; under 300 MiB it deletes
// the oldest recordings when allowed and sets `full` by the space measured
// then. 0 while there is enough space (`full` not lowered otherwise), -1 when
// it set `full` (the caller stops recording).
int update_space_schedule();
// Deletes the recorder's own files of the record directory, oldest first,
// until more than `limit_bytes` are freed, sparing the record files being
// written (get_active_record_files). True when more than the limit was freed,
// and when no storage is mounted (nothing to free).
bool free_record_files(long limit_bytes);
// The same with the set of open record files (full paths) given.
bool free_record_files(long limit_bytes, const std::set<std::string>& open_files);

// Deletes every recording and snapshot of the recorder's own names (open
// ones too), on the caller's thread, the storage writable meanwhile.
void rm_record_file();
// Deletes one file of the record directory when is_safe_record_filename
// accepts the name; "Invalid filename: %s" otherwise.
void rm_record_file(const std::string& name);

// 8 digits "_" 6 digits "_" 1-2 digits, then ".jpg" or "_" 1-2 digits ".jpg".
bool is_snapshot_file(const char* name);
// Ends with ".ts", ".mp4" or ".m4s", or is a snapshot name: what the record
// list shows.
bool is_record_file(const char* name);
// 1..255 bytes, no "/", "\\", control byte or 127, and a record file name: the
// only names ever joined to the record directory from outside.
bool is_safe_record_filename(const std::string& name);
// A name the recorder itself writes, matched whole: 8 digits "_" 6 digits,
// up to two groups of "_" + 1-2 digits (channel, then collision number) and
// ".ts" or ".mp4"; or a snapshot name. Only these are ever deleted without
// being named one by one.
bool is_recorder_file(const char* name);

// Opens a record file for a download ("/disk/"): only the regular file of
// that very name, checked on the descriptor it is read from (no link is
// followed, a pipe or a device is never waited on), and its size. Null when
// the path names none. While the handle lives the download keeps the record
// storage busy (record_downloads).
std::shared_ptr<FILE> open_record_download(const std::string& path, uint64_t& size);
// Record downloads being served now.
int record_downloads();

// Appends {name, size, modification time} of every entry of `dir` (ending
// with "/") that is no directory and passes is_record_file (symbolic links
// followed), oldest first (equal times by name). Nothing when the directory
// cannot be opened.
void list_dir_files(const std::string& dir, std::vector<record_file>& out);
bool record_file_sort(const record_file& a, const record_file& b);
// The local time of `t` as "%04d-%02d-%02d %02d:%02d:%02d".
std::string file_local_time(long t);

// The answer of "/get_record_files": the record directory's list.
std::string record_files_xml();
// "<record_files>\r\n", one "<file>" per listed file (name, size, time, url
// "/disk/" + the percent-encoded name), "</record_files>\r\n". A name that
// is_safe_record_filename refuses or that is not UTF-8 is left out.
std::string record_files_xml(const std::vector<record_file>& files);
// Letters, digits, "_", "-", ".", "~" kept; every other byte as "%XX".
std::string percent_encode(const std::string& text);
// Appends "<hls_mp4_cache>" with the count and bytes of the fMP4 cache files
// of each of the 16 streams.
void cached_files_xml(std::stringstream& out);
// Appends "<disk_list>\r\n", the enumerator's "<disk>" elements without
// internal storage, "</disk_list>\r\n".
void disks_xml(std::stringstream& out);
