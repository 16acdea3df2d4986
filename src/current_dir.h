#pragma once
// Every absolute path of the appliance comes from here. With BOX_ROOT set in
// the environment (the simulated board, tests) the paths resolve below it, so
// nothing the program opens, writes or probes is the host's own file.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// BOX_ROOT without a trailing slash; empty on the device.
const std::string& box_root();
// The appliance's absolute path `path` as seen by this process. Relative
// paths are returned unchanged.
std::string box_path(const std::string& path);
// The reverse: the appliance path of a path box_path() made (BOX_ROOT taken
// off its front); any other path is returned unchanged.
std::string appliance_path(const std::string& path);

// Directories of the appliance (each ends with '/').
const std::string& config_dir();      // /box/
const std::string& runtime_dir();     // /tmp/
const std::string& tmp_dir();         // /tmp/
const std::string& fmp4_dir();        // /tmp/fmp4/
const std::string& disk_dir();        // /tmp/disk/
const std::string& public_key_file(); // /box/public.crt
const std::string& private_key_file();// /box/private.key

// Board variant, probed on every call from the drivers' device nodes
// (VGA: never on the appliance's platform; on the simulated board the fact
// $BOX_ROOT/sim/board/vga).
bool is_vga();
bool is_sdi();
bool is_fpga();
bool is_cvbs();
bool is_gsv2011();

// Clocks.
uint64_t millisecond();
uint64_t monotonic_millisecond();
uint64_t microsecond();

// Files. Paths given here are used as they are: build appliance paths with
// box_path() or the directory functions first.
// The whole file (binary-safe), at most `limit` bytes; empty when it cannot
// be opened.
std::string file2string(const char* path, size_t limit = std::string::npos);
inline std::string file2string(const std::string& path, size_t limit = std::string::npos) {
    return file2string(path.c_str(), limit);
}
// Creates or truncates the file with `text`; logs "open file %s failed".
void string2file(const char* path, const std::string& text);
inline void string2file(const std::string& path, const std::string& text) { string2file(path.c_str(), text); }
// For configuration and secret files: writes a temporary file in the same
// directory, flushes it to disk and renames it over `path`, so a reader sees
// the old or the new content, never a part. 0 or -1 (logged; the old file
// stays).
int string2file_atomic(const std::string& path, const std::string& text, mode_t mode = 0600);
// Writes `text` only when the file's content differs (compared as C strings);
// else logs "%s has the same content.".
void write_if_necessary(const std::string& path, const std::string& text);
// Appends the lines of len bytes (LF ends a line, a CR before it is dropped).
void get_lines(const char* text, unsigned int len, std::vector<std::string>& lines);
// The pieces of `text` between `sep` characters, empty ones included: n
// separators give n + 1 pieces.
std::vector<std::string> split_text(const std::string& text, char sep);

// Byte lists in box.ini: every value in decimal followed by ",".
void string2vector(const std::string& text, std::vector<uint8_t>& bytes);
std::string vector2string(const std::vector<uint8_t>& bytes);

// Directory of the running program, ending with "/" (empty on failure).
std::string get_exe_path();
// The same, cached; falls back to the working directory.
std::string current_dir();
// Creates a directory and its missing parents (mode 0755); 0 or -1.
int make_dirs(const std::string& dir);
