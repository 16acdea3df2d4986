#pragma once
// UUID texts (8-4-4-4-12 hex digits) that name a stream to the WebRTC
// signalling server, with the device's 16-bit id in the third group.
#include <string>

// A new random version-4 UUID in lower case. Throws std::runtime_error
// ("getrandom failed: ...") when the kernel gives no random bytes.
std::string uuid_v4();
// 32 lower-case hex digits of 128 random bits; throws as uuid_v4 does.
std::string random_hex128();
// The kernel's fresh UUID ("/proc/sys/kernel/random/uuid"); true and `out`
// set when it is well formed.
bool read_proc_uuid(std::string& out);
// The same from any file: its first line, one trailing CR dropped.
bool read_uuid_file(const char* path, std::string& out);
// 36 characters, dashes at 8, 13, 18, 23, hex digits (either case) elsewhere.
bool valid_uuid(const char* text);
// Empty, or 36 characters of zeros apart from the dashes and the device id.
bool is_nil_uuid(const std::string& text);
// Writes "%04x" of the device id (g_sys.deviceid) into positions 14..17 of a
// 36-character text; other texts are left alone.
void embed_sys_id(std::string& text);
void embed_sys_id(std::string& text, unsigned device_id);
// A fresh UUID (kernel, else random) carrying the device id.
std::string get_uuid();
std::string get_uuid(unsigned device_id);
