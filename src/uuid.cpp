/*
 * Makes and checks 36-character UUID texts. get_uuid() takes the kernel's UUID, falls back to
 * uuid_v4() when that cannot be read or is malformed, and then has embed_sys_id() write the device
 * id over the third group.
 */
#include "uuid.h"

#include <errno.h>
#include <sys/random.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "config.h"

static void random_16(unsigned char (&b)[16]) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has until all 16 are filled.
    while (got < sizeof(b)) {
        ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom failed: ") + strerror(errno));
        }
        got += (size_t)n;
    }
}

std::string random_hex128() {
    unsigned char b[16];
    random_16(b);
    char text[33];
    // Each round writes two digits and a NUL that the next round overwrites; the last NUL lands in
    // text[32], hence 33 places.
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", b[i]);
    return std::string(text, 32);
}

std::string uuid_v4() {
    unsigned char b[16];
    random_16(b);
    // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
    char text[37];
    char* p = text;
    for (int i = 0; i < 16; i++) {
        p += sprintf(p, "%02x", b[i]);
        if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
    }
    *p = 0;
    return text;
}

static bool dash_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool valid_uuid(const char* text) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len != 36) return false;
    for (size_t i = 0; i < len; i++) {
        if (dash_position(i)) {
            if (text[i] != '-') return false;
        } else if (!isxdigit((unsigned char)text[i])) {
            return false;
        }
    }
    return true;
}

bool read_uuid_file(const char* path, std::string& out) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    std::string line;
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_uuid(line.c_str())) return false;
    out = line;
    return true;
}

bool read_proc_uuid(std::string& out) {
    // A reading of the kernel's generator, not a device setting.
    return read_uuid_file("/proc/sys/kernel/random/uuid", out);
}

bool is_nil_uuid(const std::string& text) {
    if (text.empty()) return true;
    if (text.size() != 36) return false;
    for (size_t i = 0; i < 36; i++) {
        if (dash_position(i) || (i >= 14 && i <= 17)) continue;
        if (text[i] != '0') return false;
    }
    return true;
}

void embed_sys_id(std::string& text, unsigned device_id) {
    if (text.size() != 36) return;
    char id[16];
    // The mask keeps the number to four digits: 0x12345 gives "2345". The group starts with the
    // version digit, so the result need not read as version 4.
    snprintf(id, sizeof(id), "%04x", device_id & 0xFFFF);
    text.replace(14, 4, id, 4);
}

std::string get_uuid(unsigned device_id) {
    std::string id;
    if (!read_proc_uuid(id)) id = uuid_v4();
    embed_sys_id(id, device_id);
    return id;
}

void embed_sys_id(std::string& text) { embed_sys_id(text, g_sys.deviceid); }

std::string get_uuid() { return get_uuid(g_sys.deviceid); }
