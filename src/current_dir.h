#pragma once
// Every absolute path of the appliance comes from here. With BOX_ROOT set in
// the environment (the simulated board, tests) the paths resolve below it, so
// nothing the program opens, writes or probes is the host's own file.
#include <cstdint>
#include <string>

// BOX_ROOT without a trailing slash; empty on the device.
const std::string& box_root();
// The appliance's absolute path `path` as seen by this process. Relative
// paths are returned unchanged.
std::string box_path(const std::string& path);

// Directories of the appliance (each ends with '/').
const std::string& config_dir();      // /box/
const std::string& runtime_dir();     // /tmp/
const std::string& tmp_dir();         // /tmp/
const std::string& fmp4_dir();        // /tmp/fmp4/
const std::string& disk_dir();        // /tmp/disk/
const std::string& public_key_file(); // /box/public.crt
const std::string& private_key_file();// /box/private.key

// Board variant, probed on every call from the drivers' device nodes.
bool is_vga();
bool is_sdi();
bool is_fpga();
bool is_cvbs();
bool is_gsv2011();

// Clocks.
uint64_t millisecond();
uint64_t monotonic_millisecond();
uint64_t microsecond();
