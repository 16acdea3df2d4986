// Signed update packages, with keys and signatures made by openssl: which
// packages verify, and what the writer does with a good and a bad one (the
// shell and reboot seams record instead of running).
#include "update_package.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "device_seams.h"
#include "http_up_progress.h"
#include "reboot_recorder.h"
#include "shell.h"

namespace {

// dir ends with a slash, so callers join it directly with a file name. ok stays false unless the
// whole key script exits with 0.
struct keys {
    std::string dir;
    bool ok = false;
};

// Keys: "ec" (P-256), "ec2" (another P-256), "rsa" (2048), "rsa1024", "ec384".
const keys& test_keys() {
    // The static is filled by the first caller, so the slow key generation runs once per process
    // and the tests in the file share the same key files.
    static keys k = [] {
        keys out;
        out.dir = make_temp_dir("pkgkeys") + "/";
        std::string d = out.dir;
        std::string cmd =
            "set -e; cd " + d +
            "; for n in ec ec2; do openssl ecparam -name prime256v1 -genkey -noout -out $n.key; done"
            "; openssl ecparam -name secp384r1 -genkey -noout -out ec384.key"
            "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null"
            "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.key 2>/dev/null"
            "; for n in ec ec2 ec384 rsa rsa1024; do openssl pkey -in $n.key -pubout -out $n.pub; done";
        std::string log;
        // Because of set -e the first failing openssl command ends the script with a non-zero
        // status, so ok means that all five key pairs exist.
        out.ok = run_client(cmd, &log) == 0;
        return out;
    }();
    return k;
}

// Signs through files in the key directory, because openssl dgst reads and writes paths. "archive"
// and "sig" are overwritten by each call, so calls must not run in parallel. A failed openssl run
// gives an empty signature, which package() would turn into a zero length field.
std::string sign(const std::string& key, const std::string& archive) {
    const std::string dir = test_keys().dir;
    write_text_file(dir + "archive", archive);
    if (run_client("openssl dgst -sha256 -sign " + dir + key + ".key -out " + dir + "sig " + dir + "archive") != 0)
        return "";
    return read_text_file(dir + "sig");
}

// Builds the layout the verifier expects: archive, signature, four length bytes with the highest
// first, then eight magic bytes. The trailer after the signature is thus 12 bytes. A 2048-bit RSA
// signature has 256 bytes, so its length field is 00 00 01 00.
std::string package(const std::string& archive, const std::string& signature) {
    std::string out = archive + signature;
    const uint32_t n = (uint32_t)signature.size();
    out += (char)(n >> 24);
    out += (char)(n >> 16);
    out += (char)(n >> 8);
    out += (char)n;
    return out + "BOXSIG01";
}

// Verifies against a public key from the test key directory, picked by its base name. The result
// of package_verify is handed through, and the archive length is copied out even when the package
// is refused, so callers look at it only after a 0.
int verify(const std::string& pkg, const std::string& key, uint64_t* length = nullptr) {
    uint64_t n = 0;
    std::string why;
    int r = package_verify(reinterpret_cast<const uint8_t*>(pkg.data()), pkg.size(), test_keys().dir + key + ".pub",
                           n, why);
    if (length) *length = n;
    return r;
}

const std::string k_archive = "Rar!\x1a\x07\x00 an archive with uk.txt inside " + std::string(5000, 'z');

TEST(UpdatePackage, SignaturesFromOpenssl) {
    ASSERT_TRUE(test_keys().ok);
    const std::string ec = package(k_archive, sign("ec", k_archive));
    const std::string rsa = package(k_archive, sign("rsa", k_archive));
    std::string tampered = ec;
    // Flips one bit inside the archive part. Signature, length and magic stay intact, so the
    // package still splits correctly and only the signature check can refuse it.
    tampered[10] ^= 1;
    // Cutting 3 bytes damages the magic, while keeping only the last 12 leaves a length field with
    // no signature in front of it. The 1024-bit RSA and P-384 packages are signed correctly and
    // checked with their own keys, so their -1 shows that key type and size are restricted too. No
    // "missing.pub" is ever made.
    struct {
        const char* what;
        std::string pkg;
        const char* key;
        int result;
    } cases[] = {
        {"ECDSA P-256", ec, "ec", 0},
        {"RSA 2048", rsa, "rsa", 0},
        {"unsigned archive", k_archive, "ec", -1},
        {"truncated", ec.substr(0, ec.size() - 3), "ec", -1},
        {"trailer only", ec.substr(ec.size() - 12), "ec", -1},
        {"tampered archive", tampered, "ec", -1},
        {"another key", ec, "ec2", -1},
        {"RSA signature, EC key", rsa, "ec", -1},
        {"RSA of 1024 bits", package(k_archive, sign("rsa1024", k_archive)), "rsa1024", -1},
        {"P-384", package(k_archive, sign("ec384", k_archive)), "ec384", -1},
        {"no key file", ec, "missing", -1},
    };
    for (const auto& c : cases) {
        uint64_t length = 0;
        EXPECT_EQ(verify(c.pkg, c.key, &length), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(length, k_archive.size()) << c.what;
        }
    }
}

TEST(UpdatePackage, TrailerBounds) {
    // The explicit sizes keep the NUL bytes that a plain literal would end at: 3 bytes in front, 4
    // of length and 8 of magic make 15. Length bytes 0 0 4 1 mean 4 * 256 + 1 = 1025, one over the
    // limit, and 0 0 4 0 mean 1024, just allowed. A length of 4 with 3 bytes in front would reach
    // before the start.
    struct {
        const char* what;
        std::string bytes;
        bool ok;
        uint64_t signature_length;
    } cases[] = {
        {"empty", "", false, 0},
        {"magic only", "BOXSIG01", false, 0},
        {"zero length", std::string("abc\0\0\0\0BOXSIG01", 15), false, 0},
        {"length past the start", std::string("abc\0\0\0\4BOXSIG01", 15), false, 0},
        {"whole front is signature", std::string("abc\0\0\0\3BOXSIG01", 15), true, 3},
        {"over 1024", std::string(2000, 's') + std::string("\0\0\4\1BOXSIG01", 12), false, 0},
        {"1024", std::string(1024, 's') + std::string("\0\0\4\0BOXSIG01", 12), true, 1024},
        {"wrong magic", std::string("abc\0\0\0\3BOXSIG02", 15), false, 0},
    };
    for (const auto& c : cases) {
        package_layout l;
        EXPECT_EQ(package_split(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), l), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(l.signature_length, c.signature_length) << c.what;
            // The three parts must account for every byte. With "abc" as the signature the archive
            // is empty, and 0 + 3 + 12 gives the 15 bytes passed in.
            EXPECT_EQ(l.archive_length + l.signature_length + 12, c.bytes.size()) << c.what;
        }
    }
}

// Finds what the installer left by the "uk." prefix of its directory names. The names are appended
// directly to tmp_dir(), which has to end with a slash. A directory that cannot be opened gives an
// empty list.
std::vector<std::string> package_dirs() {
    std::vector<std::string> out;
    if (DIR* d = opendir(tmp_dir().c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "uk.", 3) == 0) out.push_back(tmp_dir() + e->d_name);
        closedir(d);
    }
    return out;
}

// Runs the installer inside the test box root. The recorder is static because the reboot seam is
// set once for the suite and keeps being used by each test.
class PackageInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        make_dirs(tmp_dir());
        make_dirs(box_path("/etc/box/"));
        device::set_reboot(&reboots_);
    }
    void SetUp() override {
        ASSERT_TRUE(test_keys().ok);
        // Written anew for each test, since one of them deletes the key file. The installed key is
        // "ec", so only packages signed with that key can pass.
        write_text_file(update_key_file(), read_text_file(test_keys().dir + "ec.pub"));
        // Directories left by an earlier test would break the checks that expect exactly one
        // directory or none.
        for (const auto& d : package_dirs()) remove_tree(d);
        shell_clear_journal();
        shell_clear_script();
        reboots_.clear();
    }
    static void install(const std::string& id, const std::string& pkg) {
        install_update_package(id, reinterpret_cast<const uint8_t*>(pkg.data()), pkg.size());
    }
    static reboot_recorder reboots_;
};
reboot_recorder PackageInstall::reboots_;

// A verified archive is unpacked in a private directory of its own, then
// its script runs and the device reboots.
TEST_F(PackageInstall, VerifiedPackageIsUnpackedRunAndRebooted) {
    install("pkg-good", package(k_archive, sign("ec", k_archive)));
    EXPECT_EQ(http_up_progress("pkg-good"), 100);
    auto dirs = package_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
    // Only the owner may enter the directory, so other users cannot swap the archive or the script
    // between unpacking and running.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_text_file(dirs[0] + "/uk.rar"), k_archive) << "the trailer is cut";
    const std::string dir = dirs[0] + "/";
    auto journal = shell_journal();
    // Gives the position of an exact command in the journal, or the journal's size if it is
    // absent. The two ASSERT_LT checks therefore prove that both commands ran before their order
    // is compared.
    auto at = [&](const std::string& cmd) { return std::find(journal.begin(), journal.end(), cmd) - journal.begin(); };
    const auto unpack = at(config_dir() + "unrar x -o+ '" + dir + "uk.rar' '" + dir + "'");
    const auto script = at("sh '" + dir + "uk.txt'");
    ASSERT_LT(unpack, (long)journal.size());
    ASSERT_LT(script, (long)journal.size());
    EXPECT_LT(unpack, script);
    for (const auto& line : journal) EXPECT_EQ(line.find("chmod"), std::string::npos) << line;
    EXPECT_TRUE(reboots_.wait_for_exits(1, 20000)) << "reboot_now ends the process";
}

// A package that does not verify leaves nothing behind: no file, no command,
// no reboot, code -13.
TEST_F(PackageInstall, RefusedPackagesWriteAndRunNothing) {
    std::string tampered = package(k_archive, sign("ec", k_archive));
    // Turns the '!' of the archive's first bytes (0x21) into 0x01 and leaves the trailer as it
    // was.
    tampered[3] ^= 0x20;
    // In order: no trailer at all, a changed archive under an otherwise valid signature, and a
    // correct signature by a key that is not the installed one.
    const std::string cases[] = {k_archive, tampered, package(k_archive, sign("ec2", k_archive))};
    for (const auto& pkg : cases) {
        install("pkg-bad", pkg);
        EXPECT_EQ(http_up_progress("pkg-bad"), -13);
    }
    // Without a key file even a correctly signed package must be refused. SetUp writes the file
    // back for the next test.
    unlink(update_key_file().c_str());
    install("pkg-nokey", package(k_archive, sign("ec", k_archive)));
    EXPECT_EQ(http_up_progress("pkg-nokey"), -13);
    // Checked once after all four refusals, so a trace left by any of them fails the test.
    EXPECT_TRUE(package_dirs().empty());
    EXPECT_TRUE(shell_journal().empty());
    EXPECT_TRUE(reboots_.events().empty());
}

// A failing unpacker: -1, the script is not run, no reboot.
TEST_F(PackageInstall, FailedUnpackStopsBeforeTheScript) {
    // The package itself verifies and only the unpack command is made to fail, which is why the
    // code below is -1 and not the -13 of a refused package.
    shell_script(config_dir() + "unrar", 2);
    install("pkg-unrar", package(k_archive, sign("ec", k_archive)));
    EXPECT_EQ(http_up_progress("pkg-unrar"), -1);
    EXPECT_FALSE(shell_ran("sh "));
    EXPECT_TRUE(reboots_.events().empty());
    EXPECT_TRUE(package_dirs().empty()) << "the archive and its directory are removed";
}

} // namespace
