// The disk formatter over the simulated board's disks: image files laid by
// the block driver, written through the block seam, partitioned by Debian's
// fdisk and formatted by Debian's mkfs programs. Results are read back with
// sgdisk, sfdisk, fdisk, blkid and fsck.exfat on the images.
#include "disk_formatter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/block_devices.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk.h"
#include "disk_enumerator.h"
#include "disk_images.h"
#include "disk_writer.h"
#include "diskfiles.h"
#include "forwarding_block.h"
#include "log.h"
#include "log_capture.h"
#include "shell.h"
#include "sync_muxer.h"

namespace {

// 2 TiB is 2^41 bytes, exactly 2^32 sectors of 512 bytes. The last sector number is then
// 0xFFFFFFFF, the highest a 32-bit MBR field can hold.
const uint64_t tib2 = 2199023255552ULL;

// There is no bounds check: the caller must have at least `at` + 4 bytes. The top byte is cast
// before the shift because a byte of 0x80 or more, promoted to int, would be shifted into the sign
// bit.
uint32_t le32(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint64_t le64(const std::string& s, size_t at) { return le32(s, at) | ((uint64_t)le32(s, at + 4) << 32); }

// Reads the image file directly, past the block seam, so faults and lost writes scripted there do
// not affect what a test sees. A failed open or read gives an empty string and a read past the end
// a short one, which then fails a comparison by its length.
std::string read_bytes(const std::string& path, uint64_t offset, size_t len) {
    std::string out(len, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : pread(fd, &out[0], len, (off_t)offset);
    if (fd >= 0) close(fd);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

// The independent reference for the CRCs: neither the formatter's crc32_calc nor its table header
// code takes part in it.
uint32_t boost_crc(const std::string& bytes) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

// The exit code goes in front of the output as a line of its own, so one string serves for
// searching, for checking "rc=0\n" and for printing when an expectation fails.
std::string run(const std::string& cmd) {
    std::string out;
    int rc = run_client(cmd, &out);
    return "rc=" + std::to_string(rc) + "\n" + out;
}

// The value after the first "key": in sfdisk's JSON (a number or a quoted text).
std::string json_value(const std::string& json, const std::string& key) {
    // The quotes are part of the search, so "size" does not match inside "sectorsize". A missing
    // key gives an empty string.
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    // Skips the two quotes, the colon and the space as well as the key: for "start" that is 5 + 4
    // = 9 characters.
    at += key.size() + 4;
    // A value ends at a comma, a newline or a closing brace. If none follows, `end` is npos and
    // substr takes the rest of the text.
    size_t end = json.find_first_of(",\n}", at);
    std::string v = json.substr(at, end - at);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// The words of fdisk's listing line for `node`.
std::vector<std::string> fdisk_row(const std::string& listing, const std::string& node) {
    // The first word must equal `node` exactly, so fdisk's header lines are passed over. No match
    // gives an empty row, which callers must rule out before indexing.
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        if (!row.empty() && row[0] == node) return row;
    }
    return {};
}

// A sparse copy of `length` bytes of `image` from `offset`: the partition as
// a file of its own, for readers without an offset option.
bool extract(const std::string& image, uint64_t offset, uint64_t length, const std::string& out) {
    // The target gets its full length first, and then just the data runs of the source are copied
    // to the same relative places. This is what makes a partition of about 2 TiB practical to
    // extract: its holes are neither read nor written.
    if (!make_image(out, length)) return false;
    int in = open(image.c_str(), O_RDONLY | O_CLOEXEC), dst = open(out.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = in >= 0 && dst >= 0;
    std::vector<char> buf(1 << 20);
    for (uint64_t pos = 0; ok && pos < length;) {
        // lseek fails with ENXIO when no data follows. That is the normal end of a sparse image,
        // so the loop stops with `ok` still true.
        off_t data = lseek(in, (off_t)(offset + pos), SEEK_DATA);
        if (data < 0 || (uint64_t)data >= offset + length) break;
        // The end of a file counts as a hole, so a data run reaching the end of the image still
        // gets an end. The run is then cut at the partition's own end.
        off_t hole = lseek(in, data, SEEK_HOLE);
        uint64_t end = std::min<uint64_t>((uint64_t)hole, offset + length);
        // Copies one run in pieces of at most 1 MiB. A failed or empty read, or a short write,
        // clears `ok`, which ends both loops and becomes the result.
        for (uint64_t at = (uint64_t)data; ok && at < end;) {
            ssize_t n = pread(in, buf.data(), (size_t)std::min<uint64_t>(buf.size(), end - at), (off_t)at);
            ok = n > 0 && pwrite(dst, buf.data(), (size_t)n, (off_t)(at - offset)) == n;
            at += n > 0 ? (uint64_t)n : 0;
        }
        // `pos` counts from the partition's start while lseek works with image offsets, hence the
        // conversion. Continuing from the end of the run guarantees progress.
        pos = end - offset;
    }
    if (in >= 0) close(in);
    if (dst >= 0) close(dst);
    return ok;
}

// Gives each test an empty simulated board: no disks, no mounts, empty journals and a fresh work
// directory. The global g_sys is not part of the reset, so tests that change its storage or
// recording fields put them back themselves.
class DiskFormatter : public ::testing::Test {
protected:
    // The simulation is reset here as well as in TearDown, so a test does not depend on how the
    // run before it ended. The log capture comes last and is limited to the formatter's own
    // messages.
    void SetUp() override {
        root_ = test_box_root();
        device::sim::reset_all();
        shell_clear_journal();
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
        work_ = make_temp_dir("format");
        write_text_file(root_ + "/proc/mounts", "");
        make_dirs(disk_dir());
        capture_log("disk_formatter");
    }
    // The driver is reset before its image directory is removed, the same order the tests use when
    // they change disks between cases.
    void TearDown() override {
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
        remove_tree(work_);
        device::sim::reset_all();
    }
    // The image the driver works on. Tests damage and read back this file, not the one plug()
    // prepared in the work directory.
    std::string image(const std::string& name) { return root_ + "/sim/board/block/" + name + ".img"; }
    // Plugs a disk of `bytes` with an optional sfdisk script.
    void plug(const std::string& name, uint64_t bytes, const std::string& conf = "bus=usb\nremovable\n",
              const std::string& table = "") {
        const std::string img = work_ + "/" + name + ".img";
        ASSERT_TRUE(make_image(img, bytes));
        if (!table.empty()) {
            ASSERT_TRUE(sfdisk_image(img, table));
        }
        ASSERT_TRUE(plug_image(root_, name, img, conf));
        ASSERT_EQ(board::block_driver::get().scan(false), 1);
    }
    std::string root_, work_;
};

// Needs no board, so it runs without the fixture. Fixed vectors pin the CRC variant, and a long
// buffer is compared with Boost's result.
TEST(DiskFormatterPure, Crc32AndGuids) {
    // This local name hides nothing that is written as std::vector, so both can appear in the next
    // declaration.
    struct vector {
        std::string bytes;
        uint32_t crc;
    };
    // 0xCBF43926 for "123456789" is the usual check value of CRC-32. The empty input must give 0,
    // and the run of zero bytes shows that leading zeros count.
    const std::vector<vector> vectors = {
        {"", 0}, {"a", 0xE8B7BE43u}, {"123456789", 0xCBF43926u}, {std::string(32, '\0'), 0x190A55ADu}};
    for (const vector& v : vectors) EXPECT_EQ(disk_formatter::crc32_calc(v.bytes.data(), v.bytes.size()), v.crc);
    // 16384 bytes is the size of a GPT entry array, 128 entries of 128 bytes. As 7 is odd, i * 7 +
    // 3 goes through all 256 byte values in each block of 256.
    std::string mixed(16384, '\0');
    for (size_t i = 0; i < mixed.size(); i++) mixed[i] = (char)(i * 7 + 3);
    EXPECT_EQ(disk_formatter::crc32_calc(mixed.data(), mixed.size()), boost_crc(mixed));

    uint8_t a[16], b[16];
    for (int round = 0; round < 8; round++) {
        disk_formatter::generate_guid(a);
        disk_formatter::generate_guid(b);
        // The third GUID field is stored little-endian, so the version nibble, in the text form
        // the first digit of that field, lands in byte 7 instead of byte 6. The variant bits in
        // byte 8 belong to the part that is not swapped.
        EXPECT_EQ(a[7] & 0xF0, 0x40) << "version 4 in the GPT's byte order";
        EXPECT_EQ(a[8] & 0xC0, 0x80) << "RFC 4122 variant";
        EXPECT_NE(memcmp(a, b, 16), 0);
    }
}

TEST_F(DiskFormatter, DevicePathsAreCheckedBeforeAnyIo) {
    plug("sdb", 16 * mib);
    // Clears what plugging left in the journal, so that an empty journal below speaks for the
    // formatter alone.
    device::sim::block().clear_journal();
    struct path_case {
        std::string path;
        bool valid;
    };
    // The limit is 255 characters: "/dev/" with 250 letters passes, and with 251 it is refused.
    // The last case needs an explicit length of 8 because it ends in the control byte 0x7F.
    const std::vector<path_case> cases = {
        {"/dev/sdb", true},
        {"/dev/mmcblk1", true},
        {"/dev/disk/by-id/usb-Flash_0123", true},
        {"/dev/sdb;reboot", false},
        {"/dev/sdb 1", false},
        {"/dev/sdb\n", false},
        {"/dev/sdb\t", false},
        {"/dev/../etc/passwd", false},
        {"/dev/sdb..", false},
        {"dev/sdb", false},
        {"/tmp/sdb", false},
        {"", false},
        {"/dev/sdb$(x)", false},
        {"/dev/sdb|x", false},
        {"/dev/sdb&", false},
        {"/dev/`x`", false},
        {"/dev/sd{b}", false},
        {"/dev/sd[b]", false},
        {"/dev/sdb<", false},
        {"/dev/sdb'", false},
        {"/dev/sdb\"", false},
        {"/dev/sd\\b", false},
        {"/dev/sd*", false},
        {"/dev/sd?", false},
        {"/dev/~", false},
        {"/dev/" + std::string(250, 'a'), true},
        {"/dev/" + std::string(251, 'a'), false}, // 256 characters
        {std::string("/dev/sd\x7f", 8), false},
    };
    for (const path_case& c : cases) {
        EXPECT_EQ(disk_formatter::validate_device_path(c.path), c.valid) << c.path;
        // Accepted paths stop here: passing them on would start real device work and spoil the
        // journal check after the loop.
        if (c.valid) continue;
        clear_captured();
        EXPECT_FALSE(disk_formatter::format_disk(c.path, "exfat")) << c.path;
        // Counted right after format_disk, before the three other entry points can add the same
        // message.
        EXPECT_EQ(count_captured("Invalid device path"), 1u) << c.path;
        EXPECT_FALSE(disk_formatter::create_gpt_partition_table(c.path));
        EXPECT_FALSE(disk_formatter::clear_partition_table(c.path));
        EXPECT_FALSE(disk_formatter::is_gpt_disk(c.path));
    }
    // Checked once after the loop, so it covers the four entry points for each refused path.
    EXPECT_TRUE(device::sim::block().journal().empty()) << "no device was touched";
    EXPECT_TRUE(shell_journal().empty());

    // The file system type is also checked before the device is touched. The match is
    // case-sensitive and an empty type does not fall back to a default.
    clear_captured();
    EXPECT_FALSE(disk_formatter::format_disk("/dev/sdb", "xfs"));
    EXPECT_FALSE(disk_formatter::format_disk("/dev/sdb", ""));
    EXPECT_EQ(count_captured("Unsupported filesystem type: xfs"), 1u);
    EXPECT_TRUE(device::sim::block().journal().empty());
    EXPECT_TRUE(disk_formatter::validate_fstype("exfat"));
    EXPECT_FALSE(disk_formatter::validate_fstype("EXFAT"));
    EXPECT_FALSE(disk_formatter::validate_fstype(""));
}

// The GPT checked field by field, with CRCs recomputed independently.
struct gpt_expect {
    // Logical sector size in bytes. It sets how many sectors the entry array takes and the unit of
    // `start` and `end`.
    uint32_t sector;
    uint64_t bytes;
    // First and last sector of the partition, both inclusive, so its size is end - start + 1.
    uint64_t start, end; // 0, 0: too small, nothing written
};

// Checks the protective MBR, both headers and both entry arrays against the raw image. The image
// must hold a complete GPT with one partition, since the fields are taken from the bytes read
// without checking for short reads.
void check_gpt_bytes(const std::string& img, const gpt_expect& c) {
    // N is the disk's sector count and E the sectors of one entry array: 16384 / 512 = 32, or
    // 16384 / 4096 = 4.
    const uint64_t s = c.sector, n = c.bytes / s, e = 16384 / s;
    const std::string pmbr = read_bytes(img, 0, s);
    // The first MBR entry: not bootable, first CHS 0/0/2, type 0xEE and the highest CHS as its
    // end. The explicit length 8 keeps the string from stopping at its first zero byte.
    EXPECT_EQ(pmbr.substr(446, 8), std::string("\x00\x00\x02\x00\xEE\xFF\xFF\xFF", 8));
    EXPECT_EQ(le32(pmbr, 454), 1u);
    // The protective entry covers the disk from sector 1, so its size is N - 1 unless that needs
    // more than 32 bits. At 2 TiB + 1 MiB, N - 1 is 0x1000007FF and the field is capped at
    // 0xFFFFFFFF.
    EXPECT_EQ(le32(pmbr, 458), (uint32_t)std::min<uint64_t>(n - 1, 0xFFFFFFFFu));
    EXPECT_EQ(pmbr.substr(462, 48), std::string(48, '\0'));
    EXPECT_EQ(pmbr.substr(510, 2), "\x55\xAA");

    const std::string primary = read_bytes(img, s, s), backup = read_bytes(img, (n - 1) * s, s);
    const std::string entries = read_bytes(img, 2 * s, 16384);
    // The backup entries end right before the backup header. With N = 131075 and E = 32 they take
    // sectors 131042 to 131073, and the header takes 131074.
    EXPECT_EQ(read_bytes(img, (n - e - 1) * s, 16384), entries) << "backup entries at N - E - 1";
    // Signature, revision 1.0 and header size 0x5C, which is 92 bytes. The CRC below is taken over
    // exactly those 92.
    EXPECT_EQ(primary.substr(0, 16), std::string("EFI PART\x00\x00\x01\x00\x5C\x00\x00\x00", 16));
    EXPECT_EQ(le32(primary, 20), 0u);
    EXPECT_EQ(le64(primary, 24), 1u);
    EXPECT_EQ(le64(primary, 32), n - 1);
    // First usable sector, behind MBR, header and entries: 34 with 512-byte sectors and 6 with
    // 4096. The next line checks the last usable one, just before the backup entries.
    EXPECT_EQ(le64(primary, 40), e + 2);
    EXPECT_EQ(le64(primary, 48), n - e - 2);
    EXPECT_EQ(le64(primary, 72), 2u);
    EXPECT_EQ(le32(primary, 80), 128u);
    EXPECT_EQ(le32(primary, 84), 128u);
    EXPECT_EQ(le32(primary, 88), boost_crc(entries));
    EXPECT_EQ(primary.substr(92), std::string(s - 92, '\0'));
    for (const std::string* h : {&primary, &backup}) {
        // A header's CRC is computed with its own CRC field set to zero, so the copy is blanked at
        // offset 16 before the sum is taken.
        std::string head = h->substr(0, 92);
        memset(&head[16], 0, 4);
        EXPECT_EQ(le32(*h, 16), boost_crc(head));
    }
    // The backup differs only in its own LBA, the other LBA, its entries' LBA and its CRC.
    std::string p = primary, b = backup;
    // The CRC is 4 bytes wide and the three sector numbers 8. With them blanked, the two sectors
    // must be equal, disk GUID included.
    for (size_t at : {16u, 24u, 32u, 72u}) {
        memset(&p[at], 0, at == 16 ? 4 : 8);
        memset(&b[at], 0, at == 16 ? 4 : 8);
    }
    EXPECT_EQ(p, b);
    EXPECT_EQ(le64(backup, 24), n - 1);
    EXPECT_EQ(le64(backup, 32), 1u);
    EXPECT_EQ(le64(backup, 72), n - e - 1);

    // The type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 as stored: the first three fields are
    // byte-swapped and the last eight bytes keep their order. The readers in the next test print
    // the text form.
    EXPECT_EQ(entries.substr(0, 16), std::string("\xA2\xA0\xD0\xEB\xE5\xB9\x33\x44\x87\xC0\x68\xB6\xB7\x26\x99\xC7", 16));
    EXPECT_EQ(le64(entries, 32), c.start);
    EXPECT_EQ(le64(entries, 40), c.end);
    EXPECT_EQ(entries.substr(48), std::string(16384 - 48, '\0')) << "no attributes, no name, no other entry";
    // Offset 16 of the entry is the partition's own GUID, and its byte 7 holds the version nibble,
    // as in the GUID test.
    EXPECT_EQ((uint8_t)entries[16 + 7] & 0xF0, 0x40);
    EXPECT_NE(entries.substr(16, 16), primary.substr(56, 16)) << "disk and partition GUIDs differ";
}

TEST_F(DiskFormatter, GptLayoutByteByByteAndByRealReaders) {
    // The end is the last sector below a 1 MiB boundary that stays clear of the backup. For N =
    // 131075, (N - 33) / 2048 gives 63, and 63 * 2048 - 1 = 129023. With 4096-byte sectors N is
    // 16387, and 63 * 256 - 1 = 16127. The third disk has 68 sectors where 2 * 32 + 5 = 69 are
    // needed.
    const std::vector<gpt_expect> cases = {
        {512, 64 * mib + 3 * 512, 2048, 129023},                // the end below the last 1 MiB boundary
        {4096, 64 * mib + 3 * 4096, 256, 16127},                // 4 entry sectors, start at 256
        {512, 68 * 512, 0, 0},                                  // under 2E + 5 sectors
        {512, tib2 + mib, 2048, (tib2 + mib) / 512 - 2048 - 1}, // N - 1 above 0xFFFFFFFF
    };
    for (const gpt_expect& c : cases) {
        SCOPED_TRACE(std::to_string(c.sector) + " " + std::to_string(c.bytes));
        plug("sdb", c.bytes, "bus=usb\nremovable\nsector_size=" + std::to_string(c.sector) + "\n");
        const std::string img = image("sdb");
        clear_captured();
        // The refusal must come before the first write: the whole small image is compared with
        // zeros.
        if (c.end == 0) {
            EXPECT_FALSE(disk_formatter::create_gpt_partition_table("/dev/sdb"));
            EXPECT_EQ(count_captured("Disk too small for GPT layout (68 sectors)"), 1u);
            EXPECT_EQ(read_bytes(img, 0, c.bytes), std::string(c.bytes, '\0')) << "nothing written";
        } else {
            ASSERT_TRUE(disk_formatter::create_gpt_partition_table("/dev/sdb"));
            check_gpt_bytes(img, c);
            // An image file does not carry a sector size. The 512-byte images go to sgdisk and
            // sfdisk as they are, while fdisk is told 4096 with -b.
            if (c.sector == 512) {
                const std::string verified = run("sgdisk -v '" + img + "'");
                EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
                const std::string json = run("sfdisk --json '" + img + "'");
                EXPECT_EQ(json_value(json, "label"), "gpt") << json;
                EXPECT_EQ(json_value(json, "start"), "2048") << json;
                EXPECT_EQ(json_value(json, "size"), std::to_string(c.end - c.start + 1)) << json;
                EXPECT_EQ(json_value(json, "type"), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") << json;
            } else {
                const std::string listed = run("fdisk -b 4096 -l '" + img + "'");
                EXPECT_NE(listed.find("Disklabel type: gpt"), std::string::npos) << listed;
                // 16127 - 256 + 1 = 15872 sectors of 4096 bytes are 62 MiB. The type name has
                // spaces, so it spreads over three words of the row.
                EXPECT_EQ(fdisk_row(listed, img + "1"),
                          (std::vector<std::string>{img + "1", "256", "16127", "15872", "62M", "Microsoft", "basic",
                                                    "data"}))
                    << listed;
            }
        }
        // The next case uses the name sdb again, so the driver must forget this disk and its image
        // must go first.
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
    }
}

TEST_F(DiskFormatter, WipesEitherTableAndVerifiesIt) {
    // A GPT whose primary header is damaged, found by its protective MBR: both copies go.
    plug("sdb", 64 * mib, "bus=usb\nremovable\n", "label: gpt\nstart=2048, size=4096\nstart=8192\n");
    // Two partitions are in the table, so the wipe also has device nodes to take away.
    std::string img = image("sdb");
    const uint64_t n = 64 * mib / 512;
    // Spoils the signature of the primary header at sector 1 and leaves the protective MBR and the
    // backup header intact.
    ASSERT_TRUE(write_at(img, 512, "EFI_PART"));
    EXPECT_TRUE(disk_formatter::is_gpt_disk("/dev/sdb"));
    ASSERT_TRUE(disk_formatter::clear_partition_table("/dev/sdb"));
    // Seen twice because is_gpt_disk was called once directly and clear_partition_table detects
    // the type again.
    EXPECT_EQ(count_captured("Detected GPT disk by protective MBR (GPT header may be damaged)"), 2u);
    EXPECT_EQ(count_captured("Detected GPT partition table"), 1u);
    EXPECT_EQ(count_captured("Partition table successfully cleared and verified"), 1u);
    // Sectors 0 to 33 are the MBR, the primary header and 32 sectors of entries. Just the boot
    // signature at offset 510 remains.
    EXPECT_EQ(read_bytes(img, 0, 34 * 512), std::string(510, '\0') + "\x55\xAA" + std::string(33 * 512, '\0'));
    // The last 33 sectors are the backup entries and the backup header. If they stayed,
    // partitioning tools could restore the old table from them.
    EXPECT_EQ(read_bytes(img, (n - 33) * 512, 33 * 512), std::string(33 * 512, '\0'));
    EXPECT_FALSE(device::block().is_block_device("/dev/sdb1")) << "the re-read dropped the partitions";

    // An MBR with an extended partition holding a chain of three boot records.
    board::block_driver::get().reset();
    remove_tree(root_ + "/sim/board/block");
    plug("sdb", 64 * mib, "bus=usb\nremovable\n",
         "label: dos\nstart=2048, size=2048, type=83\nstart=8192, type=5\nstart=10240, size=2048\n"
         "start=16384, size=2048\nstart=24576, size=2048\n");
    img = image("sdb");
    // These bytes lie before the table at offset 446, so they show whether the wipe spares the
    // boot code.
    ASSERT_TRUE(write_at(img, 0, "BOOTCODE"));
    std::vector<uint64_t> ebrs;
    // Follows the chain before the wipe destroys it. The second entry of a boot record links to
    // the next one: its type is at 466 and its sector at 470, relative to the extended partition's
    // start at 8192. The limit of 8 ends the walk if the links form a loop.
    for (uint64_t lba = 8192, next = 0; ebrs.size() < 8; lba = 8192 + next) {
        std::string ebr = read_bytes(img, lba * 512, 512);
        if (ebr.substr(510, 2) != "\x55\xAA") break;
        ebrs.push_back(lba);
        next = le32(ebr, 470);
        if ((uint8_t)ebr[466] != 0x05) break;
    }
    ASSERT_EQ(ebrs.size(), 3u) << "sfdisk wrote a chain of three";
    clear_captured();
    ASSERT_TRUE(disk_formatter::clear_partition_table("/dev/sdb"));
    EXPECT_EQ(count_captured("Found extended partition at LBA 8192, clearing EBRs"), 1u);
    // The boot records are cleared as whole sectors, signature included, whereas the MBR keeps its
    // signature and boot code.
    for (uint64_t lba : ebrs) EXPECT_EQ(read_bytes(img, lba * 512, 512), std::string(512, '\0')) << lba;
    std::string mbr = read_bytes(img, 0, 512);
    EXPECT_EQ(mbr.substr(0, 8), "BOOTCODE") << "boot code stays";
    EXPECT_EQ(mbr.substr(446), std::string(64, '\0') + "\x55\xAA");
    EXPECT_EQ(run("sfdisk --json '" + img + "'").find("\"partitions\""), std::string::npos);

    // A first sector that cannot be read becomes zeros with the signature.
    ASSERT_TRUE(write_at(img, 0, "BOOTCODE"));
    // The fault stays on until it is set back to 0. The wipe still succeeds here, but with nothing
    // read there is no boot code to keep, so BOOTCODE is lost this time.
    device::sim::block().fail("read_at", EIO);
    EXPECT_TRUE(disk_formatter::clear_partition_table("/dev/sdb"));
    device::sim::block().fail("read_at", 0);
    EXPECT_EQ(read_bytes(img, 0, 512), std::string(510, '\0') + "\x55\xAA");

    // Writes that never arrive are caught by the verification.
    ASSERT_TRUE(sfdisk_image(img, "label: dos\nstart=2048, type=83\n"));
    auto& sim = device::sim::block();
    // Writes to the bytes from 0 up to 512 report success but never reach the image. The formatter
    // can notice this just by reading back.
    sim.script_lost_writes("/dev/sdb", 0, 512);
    clear_captured();
    EXPECT_FALSE(disk_formatter::clear_partition_table("/dev/sdb"));
    EXPECT_EQ(count_captured("MBR partition 1 not cleared (type=0x83)"), 1u);
    EXPECT_EQ(count_captured("successfully cleared"), 0u);

    ASSERT_TRUE(sfdisk_image(img, "label: gpt\nstart=2048\n"));
    // The loss now covers the last sector alone, so the primary copy goes and the backup header
    // survives.
    sim.script_lost_writes("/dev/sdb", (n - 1) * 512, n * 512);
    clear_captured();
    EXPECT_FALSE(disk_formatter::clear_partition_table("/dev/sdb"));
    EXPECT_EQ(count_captured("GPT backup header still present after clearing"), 1u);
    // Covers the MBR and the primary header, so both are reported. The new table still arrives,
    // because sfdisk writes to the image file and not through the seam.
    sim.script_lost_writes("/dev/sdb", 0, 1024);
    ASSERT_TRUE(sfdisk_image(img, "label: gpt\nstart=2048\n"));
    clear_captured();
    EXPECT_FALSE(disk_formatter::clear_partition_table("/dev/sdb"));
    EXPECT_EQ(count_captured("GPT primary header still present after clearing"), 1u);
    EXPECT_EQ(count_captured("MBR partition 1 not cleared after GPT clearing (type=0xEE)"), 1u);
    sim.script_lost_writes("", 0, 0);

    // A failing write ends the wipe at once.
    device::sim::block().fail("write_at", EIO);
    clear_captured();
    EXPECT_FALSE(disk_formatter::clear_partition_table("/dev/sdb"));
    // The disk still carries the GPT whose clearing was lost above, so the wipe takes the GPT path
    // and fails at its first write.
    EXPECT_EQ(count_captured("Failed to clear GPT primary partition table: Input/output error"), 1u);
    device::sim::block().fail("write_at", 0);
    device::sim::block().fail("open_device_for_writing", EACCES);
    EXPECT_FALSE(disk_formatter::clear_partition_table("/dev/sdb"));
    EXPECT_EQ(count_captured("Cannot open device: Permission denied"), 1u);
}

// One partition filling the disk: an MBR through fdisk up to exactly 2 TiB,
// this module's GPT one sector above; exFAT in it either way.
TEST_F(DiskFormatter, FormatsAcrossTheTwoTebibyteBoundary) {
    struct boundary_case {
        uint32_t sector;
        uint64_t bytes;
        bool gpt;
    };
    // At exactly 2 TiB the partition has 2^32 - 2048 sectors, which fits the MBR's 32-bit field.
    // The 4096-byte disk has just 536871212 sectors, few enough for an MBR's fields, and still
    // gets a GPT: the choice goes by bytes, not by sector count.
    const std::vector<boundary_case> cases = {
        {512, tib2, false}, {512, tib2 + 512, true}, {4096, tib2 + 4096 * 300ULL, true}};
    for (const boundary_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sector) + " " + std::to_string(c.bytes));
        // The old table: an MBR with a logical partition whose boot record must go.
        plug("sdb", c.bytes, "bus=usb\nremovable\nsector_size=" + std::to_string(c.sector) + "\n",
             c.sector == 512 ? "label: dos\nstart=2048, size=2048, type=c\nstart=8192, size=8192, type=5\n"
                               "start=10240, size=2048\n"
                             : "");
        const std::string img = image("sdb");
        clear_captured();
        // Whatever preparing the disk left in the shell journal must not count against format_disk
        // below.
        shell_clear_journal();
        ASSERT_TRUE(disk_formatter::format_disk("/dev/sdb", "exfat"));
        EXPECT_EQ(count_captured("Format completed!"), 1u);
        EXPECT_EQ(count_captured(c.gpt ? "using GPT partition table" : "using MBR partition table"), 1u);
        EXPECT_TRUE(shell_journal().empty()) << "nothing through a shell";
        if (c.sector == 512) {
            // The old extended partition began at sector 8192, where its first boot record was.
            EXPECT_EQ(read_bytes(img, 8192 * 512, 512), std::string(512, '\0')) << "old EBR";
        }

        const uint64_t n = c.bytes / c.sector;
        uint64_t start = 0, length = 0;
        if (!c.gpt) {
            const std::string json = run("sfdisk --json '" + img + "'");
            EXPECT_EQ(json_value(json, "label"), "dos") << json;
            EXPECT_EQ(json_value(json, "start"), "2048") << json;
            EXPECT_EQ(json_value(json, "size"), std::to_string(n - 2048)) << json;
            EXPECT_EQ(json_value(json, "type"), "7") << json;
            // Searches for a second "node" from just behind the first. Finding none means sfdisk
            // lists a single partition.
            EXPECT_EQ(json.find("\"node\"", json.find("\"node\"") + 1), std::string::npos) << "one partition";
            start = 2048 * 512;
            length = (n - 2048) * 512;
        } else if (c.sector == 512) {
            EXPECT_NE(run("sgdisk -v '" + img + "'").find("No problems found"), std::string::npos);
            // Here N is 2^32 + 1, so (N - 33) / 2048 rounds down to 2^21 - 1 and the partition
            // ends at sector 4294965247. The one sector above 2 TiB thus costs the last,
            // incomplete MiB.
            const uint64_t end = (n - 33) / 2048 * 2048 - 1;
            const std::string json = run("sfdisk --json '" + img + "'");
            EXPECT_EQ(json_value(json, "start"), "2048") << json;
            EXPECT_EQ(json_value(json, "size"), std::to_string(end - 2048 + 1)) << json;
            EXPECT_EQ(json_value(json, "type"), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") << json;
            EXPECT_EQ(read_bytes(img, (n - 1) * 512, 8), "EFI PART") << "backup header at N - 1";
            // N - 1 is 2^32 here, one more than the field can hold, so the capped value is
            // expected.
            EXPECT_EQ(le32(read_bytes(img, 0, 512), 458), 0xFFFFFFFFu);
            start = 2048 * 512;
            length = (end - 2048 + 1) * 512;
        } else {
            const std::string listed = run("fdisk -b 4096 -l '" + img + "'");
            const std::vector<std::string> row = fdisk_row(listed, img + "1");
            ASSERT_GE(row.size(), 2u) << listed;
            EXPECT_EQ(row[1], "256") << listed;
            EXPECT_EQ(le64(read_bytes(img, 4096, 512), 72), 2u);
            EXPECT_EQ(le64(read_bytes(img, 4096, 512), 40), 6u) << "behind 4 entry sectors";
            start = 256 * 4096;
            // N is 2^29 + 300 and (N - 5) / 256 * 256 gives 2^29 + 256. Without the 256 sectors in
            // front, 2^29 sectors of 4096 bytes remain, exactly 2 TiB.
            length = ((n - 5) / 256 * 256 - 256) * 4096;
        }
        EXPECT_NE(run("blkid -p -O " + std::to_string(start) + " '" + img + "'").find("TYPE=\"exfat\""),
                  std::string::npos);
        // The size comes from the block seam, not from the image, so it shows that the driver read
        // the new table after the format.
        uint64_t size = 0;
        ASSERT_EQ(device::block().device_size("/dev/sdb1", size), 0) << "the driver has the new partition";
        EXPECT_EQ(size, length);
        const std::string part = work_ + "/part.img";
        ASSERT_TRUE(extract(img, start, length, part));
        std::string fsck = run("fsck.exfat -n '" + part + "'");
        EXPECT_NE(fsck.find("rc=0\n"), std::string::npos) << fsck;
        // Removed in each round, so the next extract starts without the previous copy.
        unlink(part.c_str());
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
    }
}

TEST_F(DiskFormatter, EachFileSystemItsTypeAndProgram) {
    struct fs_case {
        // The name a caller passes. "vfat" and "fat32" lead to the same program and the same
        // partition type.
        const char* fstype;
        const char* disk;
        uint8_t type;
        // The expected command line without a directory. The exFAT case gets runtime_dir() put in
        // front when the journal is searched.
        const char* command;
        const char* blkid;
    };
    const std::string rt = runtime_dir();
    // A disk name ending in a digit takes a "p" before the partition number, so mmcblk1 gives
    // mmcblk1p1 and sdb gives sdb1. Both name forms are used here.
    const std::vector<fs_case> cases = {
        {"vfat", "sdb", 0x0c, "mkfs.vfat -F 32 /dev/sdb1", "vfat"},
        {"fat32", "mmcblk1", 0x0c, "mkfs.vfat -F 32 /dev/mmcblk1p1", "vfat"},
        {"exfat", "mmcblk1", 0x07, "mkfs.exfat /dev/mmcblk1p1", "exfat"},
        {"ntfs", "sdb", 0x07, "mkfs.ntfs -f /dev/sdb1", "ntfs"},
        {"ext4", "sdb", 0x83, "mkfs.ext4 -F /dev/sdb1", "ext4"},
        {"ext3", "sdb", 0x83, "mkfs.ext3 -F /dev/sdb1", "ext3"},
        {"ext2", "sdb", 0x83, "mkfs.ext2 -F /dev/sdb1", "ext2"},
    };
    for (const fs_case& c : cases) {
        SCOPED_TRACE(c.fstype);
        plug(c.disk, 64 * mib, c.disk[0] == 'm' ? "bus=sd\nremovable\n" : "bus=usb\nremovable\n");
        const std::string dev = std::string("/dev/") + c.disk;
        ASSERT_TRUE(disk_formatter::format_disk(dev, c.fstype));
        const std::string img = image(c.disk);
        // The type is byte 4 of the first MBR entry, which starts at offset 446.
        EXPECT_EQ((uint8_t)read_bytes(img, 446 + 4, 1)[0], c.type);
        std::vector<std::string> journal = device::sim::block().journal();
        std::string expected = std::string("run ") + (c.blkid == std::string("exfat") ? rt : "") + c.command;
        EXPECT_NE(std::find(journal.begin(), journal.end(), expected), journal.end()) << expected;
        EXPECT_NE(std::find(journal.begin(), journal.end(), "run fdisk " + dev), journal.end());
        // 1048576 is 2048 * 512, the start of the partition.
        std::string probed = run("blkid -p -O 1048576 '" + img + "'");
        EXPECT_NE(probed.find(std::string("TYPE=\"") + c.blkid + "\""), std::string::npos) << probed;
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
        // The journal keeps growing otherwise, and a command from an earlier case could satisfy
        // the search in a later one.
        device::sim::block().clear_journal();
    }
}

TEST_F(DiskFormatter, FailuresStopTheFormat) {
    plug("sdb", 64 * mib);
    // The partition step still runs normally, so /dev/sdb1 exists after this failed format. The
    // re-read cases below depend on that.
    device::sim::block().script_tool_exit("mkfs.exfat", 1);
    EXPECT_FALSE(disk_formatter::format_disk("/dev/sdb", "exfat"));
    EXPECT_EQ(count_captured("Format failed"), 1u);
    EXPECT_EQ(count_captured("Format completed!"), 0u);
    device::sim::block().script_tool_exit("mkfs.exfat", -1);

    device::sim::block().fail("reread_partitions", EBUSY);
    clear_captured();
    // A busy device is fatal even with a partition node present: the kernel may still hold the old
    // table, and mkfs would then write to the wrong range.
    EXPECT_FALSE(disk_formatter::create_partition("/dev/sdb", "exfat"));
    EXPECT_EQ(count_captured("Partition re-read failed (device busy); aborting format of /dev/sdb"), 1u);
    // Any other re-read error is judged by whether the partition node exists. Here the first
    // format left it, so the step succeeds.
    device::sim::block().fail("reread_partitions", EIO);
    clear_captured();
    EXPECT_TRUE(disk_formatter::create_partition("/dev/sdb", "exfat")) << "the node was there already";
    device::sim::block().fail("reread_partitions", 0);

    // A table fdisk could not write leaves no partition node.
    ASSERT_TRUE(disk_formatter::clear_partition_table("/dev/sdb"));
    // The wipe before this took the node away, so a failing fdisk cannot be hidden by an old
    // /dev/sdb1.
    device::sim::block().script_tool_exit("fdisk", 1);
    clear_captured();
    EXPECT_FALSE(disk_formatter::create_partition("/dev/sdb", "exfat"));
    EXPECT_EQ(count_captured("Failed to create partition"), 1u);
    // Called on its own, the mkfs step finds no node either and gives up before running a program.
    EXPECT_FALSE(disk_formatter::format_partition("/dev/sdb", "exfat"));
    EXPECT_EQ(count_captured("Cannot find partition device node"), 1u);
}

// Only the disk's own mounts go: found by the enumerator's parent links, so
// /dev/sda never reaches /dev/sdaa1.
TEST_F(DiskFormatter, UnmountsOnlyTheDisksOwnPartitions) {
    // Real exFAT in each partition, as a mount expects.
    for (const char* name : {"sda", "sdaa"}) {
        const std::string img = work_ + "/" + name + ".img";
        ASSERT_TRUE(make_image(img, 64 * mib));
        // The first partition takes sectors 2048 to 43007, which is 20 MiB, and the second runs
        // from 43008 to the end of the disk.
        ASSERT_TRUE(sfdisk_image(img, "label: dos\nstart=2048, size=40960, type=7\nstart=43008, type=7\n"));
        // The file systems go into the image before it is plugged. This is why plug() is not used
        // here, and why the one scan below reports two disks.
        ASSERT_TRUE(mkfs_into(img, "exfat", 2048 * 512, 40960 * 512));
        ASSERT_TRUE(mkfs_into(img, "exfat", 43008 * 512, 64 * mib - 43008 * 512));
        ASSERT_TRUE(plug_image(root_, name, img, "bus=usb\nremovable\n"));
    }
    ASSERT_EQ(board::block_driver::get().scan(false), 2);
    for (const char* dir : {"/tmp/disk", "/tmp/a2", "/tmp/aa1"}) make_dirs(root_ + dir);
    auto& block = device::block();
    ASSERT_EQ(block.mount("/dev/sda1", "/tmp/disk", "exfat", 0, ""), 0);
    ASSERT_EQ(block.mount("/dev/sda2", "/tmp/a2", "exfat", 0, ""), 0);
    ASSERT_EQ(block.mount("/dev/sdaa1", "/tmp/aa1", "exfat", 0, ""), 0);
    ASSERT_TRUE(disk_formatter::unmount_all_partitions("/dev/sda"));
    // A comparison by name prefix would also take /dev/sdaa1, which starts with "/dev/sda". Its
    // mount must be the one left.
    EXPECT_EQ(device::sim::block().mounts(), (std::map<std::string, std::string>{{"/tmp/aa1", "/dev/sdaa1"}}));
    EXPECT_EQ(count_captured("Unmounting partition: /tmp/disk"), 1u);
    EXPECT_EQ(count_captured("Unmounting partition: /tmp/a2"), 1u);

    // A partition that stays mounted makes format_disk return false, and the system's error text
    // reaches the log.
    ASSERT_EQ(block.mount("/dev/sda1", "/tmp/disk", "exfat", 0, ""), 0);
    device::sim::block().fail("umount", EBUSY);
    clear_captured();
    EXPECT_FALSE(disk_formatter::format_disk("/dev/sda", "exfat"));
    EXPECT_EQ(count_captured("Unmount failed: Device or resource busy"), 1u);
    EXPECT_EQ(count_captured("Warning: Some partitions failed to unmount, continuing may be risky"), 1u);
    device::sim::block().fail("umount", 0);
}

TEST_F(DiskFormatter, RemovableChecksAndList) {
    plug("sdb", 16 * mib);
    plug("sda", 16 * mib, "bus=sata\n", "label: dos\nstart=2048\n");
    EXPECT_TRUE(disk_formatter::check_removable("/dev/sdb"));
    EXPECT_FALSE(disk_formatter::check_removable("/dev/sda"));
    // A partition of a fixed disk is refused like the disk itself, and a malformed path gives
    // false as well.
    EXPECT_FALSE(disk_formatter::check_removable("/dev/sda1"));
    EXPECT_FALSE(disk_formatter::check_removable("/dev/sd;b"));
    list_removable_devices();
    EXPECT_EQ(count_captured("Removable storage device list:"), 1u);
    // 16 MiB is shown with two decimals, so about 0.016 becomes 0.02.
    EXPECT_EQ(count_captured("  /dev/sdb - 0.02 GB"), 1u);
    EXPECT_EQ(count_captured("/dev/sda "), 0u);
    shell_script("true", 0);
    shell_script("false", 1);
    // safe_system returns the command's exit code itself, 1 for a failing command, and not a raw
    // wait status.
    EXPECT_EQ(disk_formatter::safe_system("true"), 0);
    EXPECT_EQ(disk_formatter::safe_system("false"), 1);
    shell_clear_script();
}

TEST_F(DiskFormatter, OnlyRemovableCandidatesAwayFromTheSystem) {
    // The disks differ in one property at a time: bus, removable flag or where they are mounted.
    // Each has one partition, so the whole disk and its partition can both be asked about.
    plug("sdb", 16 * mib, "bus=usb\nremovable\n", "label: dos\nstart=2048, type=7\n"); // the one candidate
    plug("sdd", 16 * mib, "bus=usb\n", "label: dos\nstart=2048, type=7\n");         // USB, not flagged removable
    plug("sda", 16 * mib, "bus=sata\n", "label: dos\nstart=2048, type=7\n");        // a fixed disk
    plug("mmcblk0", 16 * mib, "bus=mmc\n", "label: dos\nstart=2048, type=7\n");     // internal eMMC
    plug("sdc", 16 * mib, "bus=usb\nremovable\n", "label: dos\nstart=2048, type=7\n");
    plug("mmcblk1", 16 * mib, "bus=sd\nremovable\n", "label: dos\nstart=2048, type=7\n");
    plug("sde", 16 * mib, "bus=usb\nremovable\n", "label: dos\nstart=2048, type=7\n");
    plug("sdf", 16 * mib, "bus=usb\nremovable\n", "label: dos\nstart=2048, type=7\n");
    // The system's mounts: "/" and the configuration on two sticks, the
    // record storage, and one a user made.
    write_text_file(root_ + "/proc/mounts",
                    "/dev/mmcblk1p1 / exfat rw 0 0\n/dev/sdc1 /box exfat rw 0 0\n"
                    "/dev/sde1 /tmp/disk exfat ro 0 0\n/dev/sdf1 /mnt/user exfat rw 0 0\n");

    struct gate_case {
        const char* device;
        bool formattable;
    };
    // A partition is judged by its disk: sdc is refused as a whole because sdc1 is mounted at
    // /box. A mount at /tmp/disk, the record storage, does not block sde, while the user's mount
    // blocks sdf. sdd passes on its USB bus without the removable flag. sdz does not exist, and
    // the rest are malformed paths.
    const std::vector<gate_case> cases = {
        {"/dev/sdb", true},       {"/dev/sdb1", true},   {"/dev/sdd", true},        {"/dev/sde", true},
        {"/dev/sde1", true},      {"/dev/sda", false},   {"/dev/sda1", false},      {"/dev/mmcblk0", false},
        {"/dev/mmcblk0p1", false}, {"/dev/sdc", false},  {"/dev/sdc1", false},      {"/dev/mmcblk1", false},
        {"/dev/mmcblk1p1", false}, {"/dev/sdf", false},  {"/dev/sdz", false},       {"sdb", false},
        {"/dev/", false},          {"/dev//sdb", false}, {"/dev/../dev/sdb", false}, {"/dev/sdb ", false},
        {"/dev/sdb\n", false},     {"/dev/sdb;reboot", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_formattable_disk(c.device), c.formattable) << c.device;
}

// The web request: the whole disk of a listed removable device, formatted
// as exFAT and handed to the record storage as its device.
TEST_F(DiskFormatter, FormatRequestTakesTheWholeDisk) {
    plug("sdb", 64 * mib, "bus=usb\nremovable\n", "label: dos\nstart=2048, size=4096, type=c\nstart=8192, type=83\n");
    plug("sda", 64 * mib, "bus=sata\n", "label: dos\nstart=2048, type=83\n");
    g_sys.storage_type = 0;
    g_sys.storage_local_device = "";

    EXPECT_FALSE(disk_formatter::disk_format("/dev/nosuch"));
    EXPECT_EQ(count_captured("Device /dev/nosuch not found"), 1u);
    EXPECT_FALSE(disk_formatter::disk_format("/dev/sdb;reboot"));
    EXPECT_EQ(count_captured("Invalid device path"), 1u);
    // The partition is resolved to its disk before the check, so the refusal names /dev/sda.
    EXPECT_FALSE(disk_formatter::disk_format("/dev/sda1"));
    EXPECT_EQ(count_captured("Refusing to format /dev/sda: not a removable disk, or mounted by the system"), 1u);
    EXPECT_EQ(read_bytes(image("sda"), 446 + 4, 1), "\x83") << "the fixed disk is untouched";

    clear_captured();
    // The return value depends on mounting the new partition, which may not work where the test
    // runs. Both outcomes are accepted, provided that the result, g_sys.disk_mount and the log
    // agree.
    const bool mounted = disk_formatter::disk_format("/dev/sdb2");
    EXPECT_EQ(count_captured("Target is a partition /dev/sdb2, will format parent disk /dev/sdb"), 1u);
    EXPECT_EQ(count_captured("Formatting device /dev/sdb as exfat"), 1u);
    EXPECT_EQ(count_captured("Format succeeded for device /dev/sdb"), 1u);
    // The request named the second partition, but the storage device becomes the first one of the
    // new table. It is set whether or not the mount worked.
    EXPECT_EQ(g_sys.storage_local_device.get(), "/dev/sdb1");
    EXPECT_EQ(g_sys.storage_type, 1u);
    EXPECT_EQ(mounted, g_sys.disk_mount == 1) << "success is the new partition mounted";
    EXPECT_EQ(count_captured(mounted ? "Format verified & mounted: /dev/sdb1"
                                     : "Format verify failed: /dev/sdb1 could not be mounted after formatting"),
              1u);
    const std::string img = image("sdb");
    EXPECT_EQ(json_value(run("sfdisk --json '" + img + "'"), "type"), "7");
    EXPECT_NE(run("blkid -p -O 1048576 '" + img + "'").find("TYPE=\"exfat\""), std::string::npos);
    // The old second partition must be gone from the driver too, not just from the table on the
    // disk.
    EXPECT_FALSE(device::block().is_block_device("/dev/sdb2"));

    // An mkfs that fails gives a failed request.
    device::sim::block().script_tool_exit("mkfs.exfat", 1);
    clear_captured();
    EXPECT_FALSE(disk_formatter::disk_format("/dev/sdb"));
    // Messages are counted by substring, so the request's "Format failed for device /dev/sdb"
    // counts here as well.
    EXPECT_EQ(count_captured("Format failed"), 2u) << "the mkfs step, then the request";
    EXPECT_EQ(count_captured("Format failed for device /dev/sdb"), 1u);
    // g_sys outlives the test and the fixture does not reset it.
    g_sys.storage_type = 0;
    g_sys.storage_local_device = "";
}

// A disk whose table stays busy through 12 re-read attempts is not touched;
// one released meanwhile is formatted.
TEST_F(DiskFormatter, BusyDiskIsNotFormatted) {
    plug("sdb", 64 * mib, "bus=usb\nremovable\n", "label: dos\nstart=2048, type=83\n");
    // The first MiB holds the MBR and the gap before the partition at sector 2048, the area a new
    // table would overwrite.
    const std::string before = read_bytes(image("sdb"), 0, 1 << 20);
    auto rereads = [] {
        size_t n = 0;
        // Each matching line adds 1, as the comparison is a bool added to the count.
        for (const std::string& line : device::sim::block().journal()) n += line == "reread_partitions /dev/sdb";
        return n;
    };
    device::sim::block().fail("reread_partitions", EBUSY);
    EXPECT_FALSE(disk_formatter::disk_format("/dev/sdb"));
    // The request probes for exclusive access by re-reading the table before it writes. After the
    // 12th busy answer it gives up, and the bytes on the disk are unchanged.
    EXPECT_EQ(rereads(), 12u);
    EXPECT_EQ(count_captured("Device /dev/sdb still busy after releasing mounters; refusing to format"), 1u);
    EXPECT_EQ(count_captured("Aborting format: device /dev/sdb is busy (could not acquire exclusive access)"), 1u);
    EXPECT_EQ(read_bytes(image("sdb"), 0, 1 << 20), before);

    device::sim::block().fail("reread_partitions", 0);
    clear_captured();
    // Three busy answers and then success, well within the 12 attempts.
    device::sim::block().script_busy_rereads(3);
    // The result is left unused because it also depends on the mount after the format. The log
    // shows that the format itself succeeded.
    disk_formatter::disk_format("/dev/sdb");
    EXPECT_EQ(count_captured("Device /dev/sdb released for format after 3 retries"), 1u);
    EXPECT_EQ(count_captured("Format succeeded for device /dev/sdb"), 1u);
    g_sys.storage_type = 0;
    g_sys.storage_local_device = "";
}

// The simulated board's block seam, but while mkfs runs the writer's
// housekeeping ticks on its own thread with a record command and a hot-plug
// event waiting: what it does to them shows what it does during a format.
struct ticks_during_mkfs : forwarding_block {
    // Both fields start with the opposite of what the test expects, so it fails if mkfs never
    // passes through this hook.
    bool command_applied = true;
    size_t events_left = 1;
    int run_disk_tool(const std::vector<std::string>& argv, const std::string& input) override {
        // The program name can carry a directory in front, as mkfs.exfat does, so it is searched
        // for and not compared as a whole.
        if (argv[0].find("mkfs.") != std::string::npos) {
            disk_manager& m = disk_manager::get();
            web_record_group(1, 1);
            disk_event(0, "/dev/sdb1");
            // The ticks come from a thread other than the formatting one, and joining it holds
            // mkfs back until they are done. A tick that waited for the format to end would hang
            // the test here.
            std::thread([&m] {
                for (int i = 0; i < 200; ++i) m.do_disk_misc();
            }).join();
            command_applied = g_sys.record[1] != 0;
            events_left = m.event_count();
        }
        // The real program still runs, so the format completes and can be mounted afterwards.
        return sim.run_disk_tool(argv, input);
    }
};

// The record disk is not formatted while a group records on it, nor while a
// record file is still open there or being downloaded (it would be lost, and
// on the board the busy disk fails the format half-way). Once the file
// closed and the download ended it is; the
// writer meanwhile applies no record command and only notes the hot-plug
// events of the format's own table re-reads.
TEST_F(DiskFormatter, RecordDiskIsFormattedOnlyWhenNothingRecords) {
    const std::string img = work_ + "/sdb.img";
    ASSERT_TRUE(make_image(img, 64 * mib));
    ASSERT_TRUE(sfdisk_image(img, "label: dos\nstart=2048, type=c\n"));
    // The partition starts at sector 2048, which is 1 MiB, and takes the other 63 MiB of the disk.
    ASSERT_TRUE(mkfs_into(img, "fat32", 1 * mib, 63 * mib));
    ASSERT_TRUE(plug_image(root_, "sdb", img, "bus=usb\nremovable\n"));
    ASSERT_EQ(board::block_driver::get().scan(false), 1);
    // The writer is driven by hand through run_one() below, so the moment the record file is
    // opened and written is fixed. It is a local, and the shared instance pointer is taken back at
    // the end of the test.
    disk_writer writer(false);
    disk_writer::use_instance(&writer);
    g_sys.file_record_type = 0;
    g_group[1].stream[0].http_ts_enable = 1;
    g_sys.storage_type = 1;
    g_sys.storage_local_device = "";
    // The probe has to find the partition before the storage is opened on it. The assertion after
    // that makes sure the record directory is really the mounted disk and not a plain directory.
    disk_exist_probe();
    storage_open();
    ASSERT_TRUE(is_mountpoint(disk_dir()));
    mount_readwrite();
    g_sys.recording[0] = 1;
    record_start_time(0) = 1000;
    record_channel_of(0).passing = true;
    writer.write(0, reinterpret_cast<const unsigned char*>("data"), 4);
    ASSERT_TRUE(writer.run_one());
    // Taken after the record write, so a later difference would come from a format attempt.
    const std::string before = read_bytes(image("sdb"), 0, 1 << 20);

    EXPECT_FALSE(disk_formatter::disk_format("/dev/sdb1")) << "a group records";
    // Clears the recording flag but leaves the file open in the writer. The second refusal
    // therefore rests on the open file, with the same message as the first, which makes the count
    // 2.
    g_sys.recording[0] = 0;
    EXPECT_FALSE(disk_formatter::disk_format("/dev/sdb")) << "its file is still open";
    EXPECT_EQ(count_captured("Cannot format /dev/sdb: recording in progress"), 2u);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 1 MiB each.
    EXPECT_TRUE(read_bytes(image("sdb"), 0, 1 << 20) == before) << "the disk is untouched";
    EXPECT_TRUE(is_mountpoint(disk_dir()));

    // Closes the record file. The listing then shows one file, and its size of 4 bytes matches the
    // "data" written above.
    writer.stop_and_close_all();
    record_channel_of(0).passing = false;
    std::vector<record_file> listed;
    list_dir_files(disk_dir(), listed);
    ASSERT_EQ(listed.size(), 1u);
    uint64_t size = 0;
    // The returned pointer stands for the running download: while it is held the format is
    // refused, and releasing it brings record_downloads() back to 0.
    std::shared_ptr<FILE> download = open_record_download(disk_dir() + listed[0].name, size);
    ASSERT_TRUE(download);
    EXPECT_EQ(size, 4u);
    EXPECT_FALSE(disk_formatter::disk_format("/dev/sdb"));
    EXPECT_EQ(count_captured("Cannot format /dev/sdb: record file download in progress"), 1u);
    download.reset();
    EXPECT_EQ(record_downloads(), 0);
    ticks_during_mkfs ticks;
    // The seam now points at a local object, so it must be set back before `ticks` goes out of
    // scope. The checks in between are EXPECTs, which do not leave the test early.
    device::set_block(&ticks);
    EXPECT_TRUE(disk_formatter::disk_format("/dev/sdb"));
    EXPECT_FALSE(ticks.command_applied);
    EXPECT_EQ(ticks.events_left, 0u) << "noted, not kept for later";
    disk_manager& m = disk_manager::get();
    // The record command was held back during the format and not dropped: ordinary ticks
    // afterwards apply it to group 1.
    for (int i = 0; i < 50; ++i) m.do_disk_misc();
    EXPECT_EQ(g_sys.record[1].load(), 1u) << "applied once the format ended";
    EXPECT_TRUE(is_mountpoint(disk_dir()));
    device::set_block(nullptr);
    g_sys.record[1] = 0;
    g_sys.disk_mount = 0;
    g_sys.storage_type = 0;
    g_sys.storage_local_device = "";
    disk_writer::use_instance(nullptr);
}

} // namespace
