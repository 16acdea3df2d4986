/*
 * Checks a signed update package held in memory, unpacks it and runs its script.
 * install_update_package drives the sequence: package_verify uses package_split to find the parts,
 * checks the key and the signature, and hands back the archive length, which is all that gets
 * written to disk. Each failure stores a progress code for the upload id and ends the
 * installation.
 */
#include "update_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include "current_dir.h"
#include "http_up_progress.h"
#include "log.h"
#include "shell.h"
#include "sys.h"

bool package_split(const uint8_t* data, uint64_t size, package_layout& out) {
    // The size test comes first, because tail would otherwise point before the buffer.
    if (data == nullptr || size < k_package_trailer) return false;
    const uint8_t* tail = data + size - k_package_trailer;
    if (memcmp(tail + 4, k_package_magic, 8) != 0) return false;
    const uint64_t n = ((uint64_t)tail[0] << 24) | ((uint64_t)tail[1] << 16) | ((uint64_t)tail[2] << 8) | tail[3];
    // Comparing with size - k_package_trailer cannot wrap after the first test. Example: 1000
    // bytes with a 70-byte signature give signature_offset and archive_length 1000 - 12 - 70 =
    // 918.
    if (n == 0 || n > k_package_max_signature || n > size - k_package_trailer) return false;
    out.signature_length = n;
    out.signature_offset = size - k_package_trailer - n;
    out.archive_length = out.signature_offset;
    return true;
}

std::string update_key_file() { return box_path("/etc/box/update_key.pem"); }

namespace {

// Only keys strong enough for firmware: ECDSA on P-256 or RSA of 2048 bits
// and more.
bool acceptable_key(mbedtls_pk_context& pk, std::string& why) {
    // The type decides what may be read: mbedtls_pk_ec is valid only for the two elliptic-curve
    // types.
    switch (mbedtls_pk_get_type(&pk)) {
    case MBEDTLS_PK_RSA:
        if (mbedtls_pk_get_bitlen(&pk) >= 2048) return true;
        why = "RSA key under 2048 bits";
        return false;
    case MBEDTLS_PK_ECKEY:
    case MBEDTLS_PK_ECDSA:
        if (mbedtls_pk_ec(pk)->grp.id == MBEDTLS_ECP_DP_SECP256R1) return true;
        why = "elliptic-curve key not on P-256";
        return false;
    default:
        why = "unsupported key type";
        return false;
    }
}

} // namespace

int package_verify(const uint8_t* data, uint64_t size, const std::string& key_file, uint64_t& archive_length,
                   std::string& why) {
    package_layout layout;
    if (!package_split(data, size, layout)) {
        why = "no signature trailer";
        return -1;
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // Starts as a failure, and only the last branch changes it. The chain has no early return, so
    // the key context is freed on each path.
    int result = -1;
    unsigned char hash[32];
    if (mbedtls_pk_parse_public_keyfile(&pk, key_file.c_str()) != 0) {
        why = "no usable key " + key_file;
    } else if (acceptable_key(pk, why)) {
        // The hash covers the archive alone, not the signature or the trailer. The final 0 selects
        // SHA-256 rather than SHA-224.
        if (mbedtls_sha256_ret(data, (size_t)layout.archive_length, hash, 0) != 0) {
            why = "hash failed";
        } else if (mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, data + layout.signature_offset,
                                     (size_t)layout.signature_length) != 0) {
            why = "bad signature";
        } else {
            // Set only on success, so a caller must not use the length after -1.
            archive_length = layout.archive_length;
            result = 0;
        }
    }
    mbedtls_pk_free(&pk);
    return result;
}

void install_update_package(const std::string& id, const uint8_t* data, uint64_t size) {
    uint64_t archive_length = 0;
    std::string why;
    if (package_verify(data, size, update_key_file(), archive_length, why) != 0) {
        log_error_c(__FILE__, "update package refused: %s", why.c_str());
        http_up_progress(id, k_up_bad_package);
        return;
    }
    // A directory of its own that nobody else can write into: what is
    // unpacked and run is what was verified.
    std::string pattern = tmp_dir() + "uk.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a zero
    // byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (mkdtemp(name.data()) == nullptr) {
        log_error_c(__FILE__, "open file(%s) fail", pattern.c_str());
        http_up_progress(id, k_up_failed);
        return;
    }
    const std::string dir = std::string(name.data()) + "/";
    const std::string archive = dir + "uk.rar";
    // Writes archive_length bytes, not size, so signature and trailer stay out of the file.
    if (write_upload_file(id, archive, data, archive_length, 0600) != 0) {
        rmdir(dir.c_str());
        http_up_progress(id, k_up_failed);
        return;
    }
    box_system("sync");
    // The option -o+ overwrites without asking, so no prompt can stall the installation.
    int ret = box_system(config_dir() + "unrar x -o+ " + shell_quote(archive) + " " + shell_quote(dir));
    log_info_c(__FILE__, "ret == %d", ret);
    if (ret != 0) {
        unlink(archive.c_str());
        rmdir(dir.c_str());
        http_up_progress(id, k_up_failed);
        return;
    }
    // Stored before the script runs, since the reboot after it leaves no later moment to report
    // success.
    http_up_progress(id, 100);
    box_system("sh " + shell_quote(dir + "uk.txt"));
    reboot_now();
}
