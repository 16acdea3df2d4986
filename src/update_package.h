#pragma once
// Signed update packages. A package is the archive, then the DER signature
// (ECDSA P-256, or RSA of at least 2048 bits) over the archive's SHA-256,
// the signature's length as 4 bytes big-endian and the 8 bytes "BOXSIG01".
// Nothing of a package is written, unpacked or run before its signature
// verified against the appliance's own public key.
#include <cstdint>
#include <string>

constexpr const char* k_package_magic = "BOXSIG01";
constexpr uint64_t k_package_trailer = 12;  // length field and magic
constexpr uint64_t k_package_max_signature = 1024;

struct package_layout {
    uint64_t archive_length = 0;
    uint64_t signature_offset = 0;
    uint64_t signature_length = 0;
};

// Where archive and signature lie in a package; false when the trailer is
// missing or its length does not fit the bytes.
bool package_split(const uint8_t* data, uint64_t size, package_layout& out);

// The verification key: the appliance path "/etc/box/update_key.pem" (on the
// read-only system partition; never an upload target).
std::string update_key_file();

// 0 when the package's signature verifies with the public key in `key_file`;
// then `archive_length` is the archive's length. -1 otherwise, with the reason
// in `why`.
int package_verify(const uint8_t* data, uint64_t size, const std::string& key_file, uint64_t& archive_length,
                   std::string& why);

// On the writer thread, for an upload `id` that is an update package: verifies
// it (-13 and nothing else otherwise), writes the archive into a fresh private
// directory under tmp_dir(), unpacks it there, stores 100 once that worked
// (-1 otherwise), runs the package's script "uk.txt" and reboots.
void install_update_package(const std::string& id, const uint8_t* data, uint64_t size);
