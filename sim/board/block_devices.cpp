/*
 * Presents disk images in a directory as block devices of the simulated board: a sysfs tree, node
 * files in /dev, entries in the device seam and uevent messages. A thread calls scan() about every
 * 250 ms; it compares the images with disks_, and calls pull() for what went and plug() for what
 * came. plug() reads the .conf and the partition table, lays the tree, attaches the devices and
 * then sends events, while rescan() repeats the partition steps for a disk already present. mutex_
 * guards the disks and the event socket; run_mutex_ guards only the running flag.
 */
#include "board/block_devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "current_dir.h"
#include "device_seams.h"
#include "driver_socket.h"
#include "log.h"
#include "usb_monitor.h"

namespace fs = std::filesystem;

namespace board {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// How many digits (or lower-case letters) stand from `pos` on.
size_t run_of(const std::string& s, size_t pos, bool digits) {
    size_t n = 0;
    while (pos + n < s.size() &&
           (digits ? (s[pos + n] >= '0' && s[pos + n] <= '9') : (s[pos + n] >= 'a' && s[pos + n] <= 'z')))
        n++;
    return n;
}

// True when one run of 1 to 3 characters reaches from `pos` to the end of the name. For "sda1"
// from 2 the run stops at the digit, so the answer is false.
bool whole_run(const std::string& s, size_t pos, bool digits) {
    size_t n = run_of(s, pos, digits);
    return n >= 1 && n <= 3 && pos + n == s.size();
}

// A disk's or partition's kernel name: sda, sda1, mmcblk0, mmcblk0p1.
bool is_node_name(const std::string& name) {
    if (is_disk_name(name)) return true;
    size_t end = name.size();
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') end--;
    // Without trailing digits, or with nothing but digits, it cannot be a partition.
    if (end == name.size() || end == 0) return false;
    // sdp1 is a partition of sdp, mmcblk0p1 one of mmcblk0.
    std::string base = name.substr(0, end);
    // partition_name() decides whether the "p" is a separator. "mmcblk0p1" gives before_p
    // "mmcblk0", whose partition 1 is indeed "mmcblk0p1". "sdabcp1" gives "sdabc", whose partition
    // would be "sdabc1", so it is refused. The 1 stands in for any number.
    std::string before_p = base.back() == 'p' ? base.substr(0, end - 1) : "";
    return (is_disk_name(base) && partition_name(base, 1) == base + "1") ||
           (is_disk_name(before_p) && partition_name(before_p, 1) == base + "1");
}

// sda -> 0, sdz -> 25, sdaa -> 26 (vdX likewise).
int letters_index(const std::string& letters) {
    int index = 0;
    // Letters count from 1, not 0, which keeps "a" and "aa" apart: "aa" gives 1 * 26 + 1 = 27,
    // less one is 26.
    for (char c : letters) index = index * 26 + (c - 'a' + 1);
    return index - 1;
}

int number_at(const std::string& s, size_t pos) { return atoi(s.c_str() + pos); }

// Assembled byte by byte, so the field needs no alignment. The top byte is widened to unsigned
// first, because shifting it into the sign bit of an int must be avoided.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint64_t le64(const unsigned char* p) { return le32(p) | ((uint64_t)le32(p + 4) << 32); }

uint32_t crc32_of(const unsigned char* data, size_t n) {
    boost::crc_32_type crc;
    crc.process_bytes(data, n);
    return crc.checksum();
}

bool read_exact(const disk_reader& read, uint64_t offset, std::vector<unsigned char>& buf, size_t n) {
    // A short read is continued where it stopped; end of data or an error before `n` bytes fails
    // the whole read. Asking for 0 bytes succeeds with an empty buffer.
    buf.assign(n, 0);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(offset + got, buf.data() + got, n - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

const size_t gpt_entry_size = 128;
const size_t max_partitions = 255;      // the kernel's limit per disk
// 4 MiB leaves room for 32768 entries of 128 bytes.
const size_t max_entry_bytes = 4 << 20; // bound on the entry array read

// The GPT header at `lba` with its entries when both are valid.
bool valid_gpt(const disk_reader& read, uint64_t lba, uint64_t last_lba, uint32_t sector,
               std::vector<unsigned char>& header, std::vector<unsigned char>& entries) {
    // LBA 0 holds the MBR, so a header can never be there.
    if (lba == 0 || lba > last_lba) return false;
    if (!read_exact(read, lba * sector, header, sector)) return false;
    const unsigned char* h = header.data();
    if (memcmp(h, "EFI PART", 8) != 0) return false;
    // This size comes from the disk and sets how much is copied and summed, so it is bounded
    // first: 92 bytes cover every field read below, and no more than one sector was read.
    uint32_t header_size = le32(h + 12);
    if (header_size < 92 || header_size > sector) return false;
    std::vector<unsigned char> copy(h, h + header_size);
    // The checksum is defined over the header with its own checksum field set to zero.
    memset(copy.data() + 16, 0, 4);
    if (crc32_of(copy.data(), copy.size()) != le32(h + 16)) return false;
    // A header names the sector it belongs in, so a copy of the primary found in the backup's
    // place is refused.
    if (le64(h + 24) != lba) return false;
    uint64_t first_usable = le64(h + 40), last_usable = le64(h + 48);
    if (first_usable > last_lba || last_usable > last_lba || last_usable < first_usable) return false;
    uint32_t count = le32(h + 80);
    if (le32(h + 84) != gpt_entry_size) return false;
    // Multiplied in 64 bits so that a huge count cannot wrap, then limited before any memory is
    // taken. The usual 128 entries need 16384 bytes.
    uint64_t bytes = (uint64_t)count * gpt_entry_size;
    if (bytes > max_entry_bytes) return false;
    uint64_t entry_lba = le64(h + 72);
    if (entry_lba > last_lba) return false;
    // Only the first sector of the array was checked against the disk. An array that runs past the
    // end fails here, as the reader returns 0 there.
    if (!read_exact(read, entry_lba * sector, entries, (size_t)bytes)) return false;
    return crc32_of(entries.data(), entries.size()) == le32(h + 88);
}

void add_span(std::vector<partition_span>& out, int number, uint64_t start, uint64_t length, uint64_t disk_bytes) {
    // A start beyond the disk must be dropped first, or the subtraction below would wrap. A span
    // that only ends beyond it is cut: start 900 and length 200 on 1000 bytes leaves 100.
    if (length == 0 || start >= disk_bytes) return;
    length = std::min(length, disk_bytes - start);
    out.push_back(partition_span{number, start, length});
}

std::string trim_value(const std::string& s) {
    // Only carriage returns at the end go, for files with CRLF line ends; blanks stay part of the
    // value.
    size_t e = s.find_last_not_of("\r");
    return e == std::string::npos ? "" : s.substr(0, e + 1);
}

// An empty value means true, so a bare key switches its flag on. On text it does not know, it
// returns false and leaves `out` as it was.
bool flag_value(const std::string& value, bool& out) {
    if (value.empty() || value == "1" || value == "yes" || value == "true") {
        out = true;
        return true;
    }
    if (value == "0" || value == "no" || value == "false") {
        out = false;
        return true;
    }
    return false;
}

// Host path of a path below BOX_ROOT/sys.
std::string sys_path(const std::string& below) { return box_path("/sys/" + below); }

void write_attr(const std::string& below, const std::string& text) {
    // Missing parent directories are made here, so lay() can write attributes in whatever order
    // suits it.
    std::string path = sys_path(below);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    string2file(path, text);
}

void make_dir(const std::string& host) {
    std::error_code ec;
    fs::create_directories(host, ec);
}

// `link` (a host path) points at `target` relative to the link's directory.
void relative_link(const std::string& link, const std::string& target_host) {
    std::error_code ec;
    fs::path link_path(link);
    fs::create_directories(link_path.parent_path(), ec);
    // Creating a symlink fails when the path exists, so the old one goes first; rescan() relies on
    // this when it lays the same disk again.
    fs::remove(link_path, ec);
    // The relative path is worked out from the text of both paths alone, so links keep working if
    // the whole tree is moved.
    fs::create_symlink(fs::path(target_host).lexically_relative(link_path.parent_path()), link_path, ec);
}

} // namespace

// ---------------------------------------------------------------- pure parts

block_conf parse_block_conf(const std::string& text, std::vector<std::string>* problems) {
    // A bad line does not stop the parsing: it is reported when `problems` is given and its
    // setting keeps the previous value. When a key is repeated, the last good value wins.
    block_conf c;
    std::istringstream in(text);
    std::string line;
    auto problem = [&](const std::string& what) {
        if (problems) problems->push_back(what);
    };
    while (std::getline(in, line)) {
        line = trim_value(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        // A line without "=" is all key with an empty value. So "stall" alone equals "stall=1",
        // and "model" alone sets an empty model, which is still laid, unlike an absent one.
        std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "bus") {
            static const char* const buses[] = {"usb", "sata", "sd", "mmc", "nvme", "virtio"};
            if (std::find_if(std::begin(buses), std::end(buses), [&](const char* b) { return value == b; }) ==
                std::end(buses))
                problem("unknown bus " + value);
            else
                c.bus = value;
        } else if (key == "removable" || key == "rotational" || key == "stall") {
            bool& flag = key == "removable" ? c.removable : key == "rotational" ? c.rotational : c.stall;
            if (!flag_value(value, flag))
                problem("bad " + key + " " + value);
        } else if (key == "model") {
            c.model = value;
        } else if (key == "serial") {
            c.serial = value;
        } else if (key == "wwid") {
            c.wwid = value;
        } else if (key == "sector_size") {
            if (value == "512" || value == "4096")
                c.sector_size = (uint32_t)atoi(value.c_str());
            else
                problem("bad sector_size " + value);
        } else {
            problem("unknown key " + key);
        }
    }
    return c;
}

// Accepts whole disks only, with each letter or number part 1 to 3 characters long: "sda", "vdb",
// "mmcblk0" and "nvme0n1" pass, while "sda1" and "nvme0" do not.
bool is_disk_name(const std::string& name) {
    if (starts_with(name, "sd") || starts_with(name, "vd")) return whole_run(name, 2, false);
    if (starts_with(name, "mmcblk")) return whole_run(name, 6, true);
    if (starts_with(name, "nvme")) {
        // In "nvme0n1" the run at 4 is one digit, the "n" stands at 5, and the rest from 6 must be
        // digits to the end.
        size_t n = run_of(name, 4, true);
        return n >= 1 && n <= 3 && 4 + n < name.size() && name[4 + n] == 'n' && whole_run(name, 5 + n, true);
    }
    return false;
}

std::string partition_name(const std::string& disk, int number) {
    // A disk name that ends in a digit needs the "p" to keep the numbers apart: "mmcblk0" gives
    // "mmcblk0p1", "sda" gives "sda1".
    bool digit_end = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
    return disk + (digit_end ? "p" : "") + std::to_string(number);
}

std::vector<partition_span> find_partitions(const disk_reader& read, uint64_t disk_bytes, uint32_t sector) {
    std::vector<partition_span> out;
    // An empty result means a disk without partitions; unreadable or damaged tables end the same
    // way and are not reported as errors.
    if (sector < 512 || disk_bytes / sector < 2) return out;
    // LBAs count from 0: 1 MiB in 512-byte sectors has 2048 of them, the last being 2047.
    uint64_t last_lba = disk_bytes / sector - 1;
    std::vector<unsigned char> mbr;
    if (!read_exact(read, 0, mbr, 512) || mbr[510] != 0x55 || mbr[511] != 0xAA) return out;

    // A protective entry (0xEE from LBA 1) makes it a GPT disk.
    bool protective = false, any_ee = false;
    for (int slot = 0; slot < 4; slot++) {
        const unsigned char* e = mbr.data() + 446 + 16 * slot;
        if (e[4] == 0xEE) {
            any_ee = true;
            // An 0xEE entry that starts elsewhere sets only any_ee. Such a disk is read neither as
            // GPT nor as MBR and yields no partitions.
            if (le32(e + 8) == 1) protective = true;
        }
    }
    if (protective) {
        std::vector<unsigned char> header, entries;
        bool good = valid_gpt(read, 1, last_lba, sector, header, entries);
        // The backup header sits in the last sector and is tried only when the primary or its
        // entries fail; both buffers are then filled anew.
        if (!good) good = valid_gpt(read, last_lba, last_lba, sector, header, entries);
        if (good) {
            size_t count = std::min<size_t>(le32(header.data() + 80), max_partitions);
            static const unsigned char zero_guid[16] = {0};
            for (size_t i = 0; i < count; i++) {
                const unsigned char* e = entries.data() + i * gpt_entry_size;
                uint64_t first = le64(e + 32), last = le64(e + 40);
                // An all-zero type GUID marks an unused slot. Entries that lie outside the disk or
                // end before they start are skipped one by one, without giving up the rest.
                if (memcmp(e, zero_guid, 16) == 0 || first > last_lba || last > last_lba || last < first) continue;
                // The number follows the slot, so gaps stay: slots 0 and 2 become partitions 1 and
                // 3. `last` is inclusive, hence the + 1: LBA 2048 to 4095 is 2048 sectors.
                add_span(out, (int)i + 1, first * sector, (last - first + 1) * sector, disk_bytes);
            }
            return out;
        }
    }
    // A damaged GPT leaves the disk without partitions: its MBR is only a guard.
    if (any_ee) return out;
    for (int slot = 0; slot < 4; slot++) {
        unsigned char boot = mbr[446 + 16 * slot];
        if (boot != 0 && boot != 0x80) return out; // a boot sector, not a partition table
    }
    for (int slot = 0; slot < 4; slot++) {
        const unsigned char* e = mbr.data() + 446 + 16 * slot;
        uint64_t start = (uint64_t)le32(e + 8) * sector, length = (uint64_t)le32(e + 12) * sector;
        if (length == 0) continue;
        unsigned char type = e[4];
        // These types are extended partitions, containers for others. Only their first 1024 bytes
        // are exposed, or one sector when that is larger, as Linux does; the partitions inside are
        // not looked for.
        if (type == 0x05 || type == 0x0F || type == 0x85)
            length = std::min<uint64_t>(length, std::max<uint64_t>(sector, 1024));
        add_span(out, slot + 1, start, length, disk_bytes);
    }
    return out;
}

std::string block_image_dir() { return box_path("/sim/board/block/"); }

// ---------------------------------------------------------------- driver

block_driver& block_driver::get() {
    static block_driver driver;
    return driver;
}

block_driver::block_driver() {
    device::sim::block().set_rescan_hook([this](const std::string& device) { return rescan(device); });
    // The disk's .conf is read at every write, so a stick can get stuck and
    // come back while box runs.
    device::sim::block().set_hold_hook([](const std::string& disk) {
        const std::string name = disk.substr(disk.rfind('/') + 1);
        return parse_block_conf(file2string(block_image_dir() + name + ".conf")).stall;
    });
}

block_driver::~block_driver() {
    // The seam outlives us: it was made first.
    device::sim::block().set_rescan_hook(nullptr);
    device::sim::block().set_hold_hook(nullptr);
    stop();
    // The thread may send events on this socket, so it is closed only after stop() has joined it.
    if (fd_ >= 0) close(fd_);
}

void block_driver::start() {
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        // A second start, or one without a box root, changes nothing.
        if (running_ || box_root().empty()) return;
        running_ = true;
    }
    // A new boot: nothing is mounted any more.
    device::sim::block().boot();
    clear_laid_tree();
    // Done on the caller's thread, so disks present from the beginning are in place when start()
    // returns. They are not announced: no events are sent for them.
    scan(false);
    thread_ = std::thread([this] { loop(); });
}

void block_driver::stop() {
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        running_ = false;
    }
    run_cv_.notify_all();
    // Joined without holding run_mutex_, since loop() has to take it again before it can leave.
    // Without a running thread this does nothing.
    if (thread_.joinable()) thread_.join();
}

void block_driver::loop() {
    std::unique_lock<std::mutex> lock(run_mutex_);
    while (running_) {
        // stop() cuts the wait short. An early wake-up for no reason merely brings the next scan
        // forward.
        run_cv_.wait_for(lock, std::chrono::milliseconds(250));
        if (!running_) break;
        // Released during the scan so that stop() can clear the flag at once; its join still waits
        // for the scan to finish.
        lock.unlock();
        scan(true);
        lock.lock();
    }
}

// Forgets every disk without sending events. If the thread is running, its next scan takes the
// images for new ones and plugs them in again, with "add" events.
void block_driver::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : disks_) {
        for (auto& p : d.second.parts) device::sim::block().detach_device("/dev/" + p.name);
        device::sim::block().detach_device("/dev/" + d.first);
    }
    disks_.clear();
    ignored_.clear();
    clear_laid_tree();
}

std::vector<std::string> block_driver::disks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto& d : disks_) out.push_back(d.first);
    return out;
}

void block_driver::clear_laid_tree() {
    if (box_root().empty()) return;
    std::error_code ec;
    for (const char* below : {"block", "class/block", "devices/platform/soc", "devices/pci0000:00"})
        fs::remove_all(sys_path(below), ec);
    // Node files of disks and partitions an earlier run made.
    for (const auto& e : fs::directory_iterator(box_path("/dev"), ec)) {
        std::error_code ec2;
        // lay() makes its nodes as plain empty files, so only regular files with a disk or
        // partition name are removed; real device nodes and other files stay.
        if (is_node_name(e.path().filename().string()) && e.is_regular_file(ec2)) fs::remove(e.path(), ec2);
    }
}

// Returns how many disks were pulled plus how many were plugged in. A directory that cannot be
// opened counts as empty, so every disk is then pulled.
int block_driver::scan(bool announce) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> present; // name -> image
    std::string dir = block_image_dir();
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string file = e->d_name;
            if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".img") != 0) continue;
            std::string name = file.substr(0, file.size() - 4);
            if (!is_disk_name(name)) {
                // insert() reports true only for a new name, so a wrongly named image is warned
                // about once and not at each scan; reset() lets the warning come again.
                if (ignored_.insert(name).second)
                    log_warn_c(__FILE__, "block image %s ignored: not a disk name (sdX, mmcblkN, nvmeNnM, vdX)",
                               file.c_str());
                continue;
            }
            present[name] = dir + file;
        }
        closedir(d);
    }
    int changes = 0;
    std::vector<std::string> gone;
    for (auto& d : disks_) {
        auto it = present.find(d.first);
        struct stat st;
        // Device and inode identify the image. A new file under the old name is therefore a pull
        // followed by a plug, while writing into the same file goes unnoticed here and needs
        // rescan().
        bool same = it != present.end() && stat(it->second.c_str(), &st) == 0 && st.st_dev == d.second.image_dev &&
                    st.st_ino == d.second.image_ino;
        if (!same) gone.push_back(d.first);
    }
    // Pulled from a separate list because pull() erases from disks_, which would break the loop
    // above. It comes before plugging so that a replaced image finds its name free.
    for (const std::string& name : gone) {
        pull(name, announce);
        changes++;
    }
    for (auto& p : present) {
        if (disks_.count(p.first)) continue;
        if (plug(p.first, p.second, announce)) changes++;
    }
    return changes;
}

bool block_driver::plug(const std::string& name, const std::string& image, bool announce) {
    struct stat st;
    // An image that has vanished or is not a regular file is not counted, and the next scan tries
    // it again.
    if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    disk d;
    d.name = name;
    d.image = image;
    d.image_dev = st.st_dev;
    d.image_ino = st.st_ino;
    std::vector<std::string> problems;
    std::string conf_text = file2string(block_image_dir() + name + ".conf");
    d.conf = parse_block_conf(conf_text, &problems);
    for (const std::string& p : problems) log_warn_c(__FILE__, "%s.conf: %s", name.c_str(), p.c_str());

    uint32_t sector = d.conf.sector_size;
    // Only whole sectors count: an image of 1000000 bytes with 512-byte sectors becomes 1953
    // sectors, 999936 bytes.
    d.bytes = (uint64_t)st.st_size / sector * sector;

    // The bus decides the device path; a bus that cannot carry this kind of
    // name falls back to the kind's usual one.
    char buf[160];
    const std::string& bus = d.conf.bus;
    if (starts_with(name, "sd")) {
        // For "sdb" the index is 1, which gives device number 8:16, USB port 1-2 and SCSI host 1.
        int i = letters_index(name.substr(2));
        d.bus = bus == "sata" ? "sata" : "usb";
        d.major = 8;
        d.minor = i * 16;
        if (d.bus == "usb") {
            snprintf(buf, sizeof buf, "devices/platform/soc/usb-ehci/usb1/1-%d", i + 1);
            // removal_dir is what pull() deletes later. The buffer is then reused for the levels
            // between it and the disk, and both are joined into block_dir below.
            d.removal_dir = buf;
            snprintf(buf, sizeof buf, "/1-%d:1.0/host%d/target%d:0:0/%d:0:0:0", i + 1, i, i, i);
        } else {
            snprintf(buf, sizeof buf, "devices/platform/soc/sata-ahci/ata%d", i + 1);
            d.removal_dir = buf;
            snprintf(buf, sizeof buf, "/host%d/target%d:0:0/%d:0:0:0", i, i, i);
        }
        d.block_dir = d.removal_dir + buf + "/block/" + name;
    } else if (starts_with(name, "mmcblk")) {
        int n = number_at(name, 6);
        d.bus = bus == "mmc" ? "mmc" : "sd";
        d.major = 179;
        d.minor = n * 8;
        snprintf(buf, sizeof buf, "devices/platform/soc/mmc-host%d/mmc_host/mmc%d/mmc%d:0001", n, n, n);
        d.removal_dir = buf;
        d.block_dir = d.removal_dir + "/block/" + name;
    } else if (starts_with(name, "nvme")) {
        int ctrl = number_at(name, 4);
        d.bus = "nvme";
        d.major = 259;
        d.minor = ctrl * 16;
        // Namespaces sit below their controller, without a "block" level.
        snprintf(buf, sizeof buf, "devices/pci0000:00/0000:00:%02x.0/nvme/nvme%d", (1 + ctrl) & 0xff, ctrl);
        d.block_dir = std::string(buf) + "/" + name;
        // Only the namespace's own directory goes on a pull, since another namespace may sit below
        // the same controller.
        d.removal_dir = d.block_dir;
    } else {
        int i = letters_index(name.substr(2));
        d.bus = "virtio";
        d.major = 254;
        d.minor = i * 16;
        snprintf(buf, sizeof buf, "devices/pci0000:00/0000:00:%02x.0", (0x20 + i) & 0xff);
        d.removal_dir = buf;
        d.block_dir = d.removal_dir + "/virtio" + std::to_string(i) + "/block/" + name;
    }
    // A .conf that names no bus gets the default quietly. With "usb" set for an mmcblk disk, "sd"
    // is used and this warning appears.
    if (!bus.empty() && bus != d.bus)
        log_warn_c(__FILE__, "%s.conf: bus %s cannot carry %s; %s used", name.c_str(), bus.c_str(), name.c_str(),
                   d.bus.c_str());

    // lay() and attach_parts() both work from this list, so it is read first. Events come last, so
    // that whoever receives an "add" finds the tree, the node and the device ready.
    d.parts = read_parts(d);
    lay(d);
    device::sim::block().attach_device(device::sim::sim_block_device{"/dev/" + name, image, 0, d.bytes, sector, ""});
    attach_parts(d);
    log_info_c(__FILE__, "disk %s plugged in: %llu bytes, %zu partitions, bus %s", name.c_str(),
               (unsigned long long)d.bytes, d.parts.size(), d.bus.c_str());
    // `d` is moved from here on; only it->second may be used.
    auto it = disks_.emplace(name, std::move(d)).first;
    if (announce) {
        send_event("add", it->second, nullptr);
        for (const part& p : it->second.parts) send_event("add", it->second, &p);
    }
    return true;
}

std::vector<block_driver::part> block_driver::read_parts(const disk& d) {
    std::vector<part> parts;
    int fd = open(d.image.c_str(), O_RDONLY | O_CLOEXEC);
    // The disk is still plugged in when its image cannot be opened, only without partitions.
    if (fd < 0) return parts;
    uint64_t bytes = d.bytes;
    disk_reader read = [fd, bytes](uint64_t offset, void* out, size_t len) -> ssize_t {
        // Reads end at the rounded size, so a partial sector at the end of the image stays out of
        // sight. The descriptor is captured by value and has to stay open until find_partitions()
        // returns.
        if (offset >= bytes) return 0;
        return pread(fd, out, (size_t)std::min<uint64_t>(len, bytes - offset), (off_t)offset);
    };
    for (const partition_span& s : find_partitions(read, d.bytes, d.conf.sector_size))
        parts.push_back(part{partition_name(d.name, s.number), s.number, s.start, s.length});
    close(fd);
    return parts;
}

void block_driver::attach_parts(const disk& d) {
    // A partition is a window into the disk's own image, given by byte offset and length; the last
    // field names its disk, which is left empty for the disk itself.
    for (const part& p : d.parts)
        device::sim::block().attach_device(device::sim::sim_block_device{"/dev/" + p.name, d.image, p.start, p.length,
                                                                         d.conf.sector_size, "/dev/" + d.name});
}

void block_driver::remove_parts(const disk& d, bool announce) {
    std::error_code ec;
    // Works from d.parts, so it has to run before that list is replaced or the disk is erased.
    for (const part& p : d.parts) {
        device::sim::block().detach_device("/dev/" + p.name);
        fs::remove_all(sys_path(d.block_dir + "/" + p.name), ec);
        fs::remove(sys_path("class/block/" + p.name), ec);
        fs::remove(box_path("/dev/" + p.name), ec);
        if (announce) send_event("remove", d, &p);
    }
}

int block_driver::rescan(const std::string& device) {
    // Reached through the hook set in the constructor, so this lock keeps it apart from the
    // scanning thread.
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes "/dev/sda" as well as "sda". A partition's name is not found and ends in ENOENT.
    auto it = disks_.find(device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : device);
    if (it == disks_.end()) {
        errno = ENOENT;
        return -1;
    }
    disk& d = it->second;
    // The old partitions have to go while d.parts still lists them. Each one is removed and added
    // again with events, even if the new table leaves it unchanged.
    remove_parts(d, true);
    d.parts = read_parts(d);
    lay(d);
    attach_parts(d);
    send_event("change", d, nullptr);
    for (const part& p : d.parts) send_event("add", d, &p);
    log_info_c(__FILE__, "disk %s partition table re-read: %zu partitions", d.name.c_str(), d.parts.size());
    return 0;
}

void block_driver::lay(const disk& d) {
    const std::string& b = d.block_dir;
    auto dev_text = [&](int minor_offset) {
        // A partition's minor is the disk's plus its number: "sdb" is 8:16, so "sdb2" is 8:18.
        return std::to_string(d.major) + ":" + std::to_string(d.minor + minor_offset) + "\n";
    };
    write_attr(b + "/dev", dev_text(0));
    // Linux gives sizes and starts in sysfs in units of 512 bytes whatever the sector size, so 1
    // MiB reads 2048 on a 4096-byte disk too.
    write_attr(b + "/size", std::to_string(d.bytes / 512) + "\n");
    write_attr(b + "/removable", d.conf.removable ? "1\n" : "0\n");
    write_attr(b + "/ro", "0\n");
    write_attr(b + "/queue/rotational", d.conf.rotational ? "1\n" : "0\n");
    write_attr(b + "/queue/logical_block_size", std::to_string(d.conf.sector_size) + "\n");
    write_attr(b + "/queue/physical_block_size", std::to_string(d.conf.sector_size) + "\n");
    make_dir(sys_path(b + "/holders"));
    make_dir(sys_path(b + "/slaves"));

    // The device behind the disk: the SCSI unit, the card, the controller.
    std::string device_dir = b.substr(0, b.rfind('/'));
    // From ".../1:0:0:0/block/sdb" the first cut leaves ".../1:0:0:0/block" and this one
    // ".../1:0:0:0". An NVMe disk has no such level, so its first cut already gives the
    // controller.
    if (d.bus != "nvme") device_dir = device_dir.substr(0, device_dir.rfind('/')); // above "block"
    bool scsi = d.bus == "usb" || d.bus == "sata";
    if (d.conf.model) {
        std::string model = *d.conf.model;
        if (scsi) model.resize(16, ' '); // SCSI inquiry text: 16 characters, blank-padded
        write_attr(device_dir + "/model", model + "\n");
    }
    // The attribute file exists only when the .conf has the key.
    if (d.conf.serial) write_attr(device_dir + "/serial", *d.conf.serial + "\n");
    if (d.conf.wwid) write_attr(device_dir + "/wwid", *d.conf.wwid + "\n");
    if (d.bus == "sd" || d.bus == "mmc") write_attr(device_dir + "/type", d.bus == "sd" ? "SD\n" : "MMC\n");
    relative_link(sys_path(b + "/device"), sys_path(device_dir));

    for (const part& p : d.parts) {
        std::string pb = b + "/" + p.name;
        write_attr(pb + "/dev", dev_text(p.number));
        write_attr(pb + "/partition", std::to_string(p.number) + "\n");
        write_attr(pb + "/start", std::to_string(p.start / 512) + "\n");
        write_attr(pb + "/size", std::to_string(p.length / 512) + "\n");
        write_attr(pb + "/ro", "0\n");
        make_dir(sys_path(pb + "/holders"));
        relative_link(sys_path("class/block/" + p.name), sys_path(pb));
    }
    relative_link(sys_path("block/" + d.name), sys_path(b));
    relative_link(sys_path("class/block/" + d.name), sys_path(b));
    make_dirs(box_path("/dev/"));
    string2file(box_path("/dev/" + d.name), "");
    for (const part& p : d.parts) string2file(box_path("/dev/" + p.name), "");
}

void block_driver::pull(const std::string& name, bool announce) {
    auto it = disks_.find(name);
    if (it == disks_.end()) return;
    disk& d = it->second;
    std::error_code ec;
    // Partitions leave before their disk, the reverse of plug().
    remove_parts(d, announce);
    device::sim::block().detach_device("/dev/" + name);
    fs::remove(sys_path("block/" + name), ec);
    fs::remove(sys_path("class/block/" + name), ec);
    fs::remove(box_path("/dev/" + name), ec);
    // Takes the device's own attributes along with the disk, as they lie above block_dir but below
    // removal_dir.
    fs::remove_all(sys_path(d.removal_dir), ec);
    if (announce) send_event("remove", d, nullptr);
    log_info_c(__FILE__, "disk %s pulled", name.c_str());
    // Has to be last, because `d` refers into this entry.
    disks_.erase(it);
}

void block_driver::send_event(const std::string& action, const disk& d, const part* p) {
    std::string devpath = "/" + d.block_dir + (p ? "/" + p->name : "");
    std::string name = p ? p->name : d.name;
    // Laid out like a kernel uevent: "add@/devices/..." first, then KEY=value strings, each closed
    // by a zero byte.
    std::string msg = action + "@" + devpath;
    msg.push_back('\0');
    auto add = [&msg](const std::string& kv) {
        msg += kv;
        msg.push_back('\0');
    };
    add("ACTION=" + action);
    add("DEVPATH=" + devpath);
    add("SUBSYSTEM=block");
    add("MAJOR=" + std::to_string(d.major));
    add("MINOR=" + std::to_string(d.minor + (p ? p->number : 0)));
    add("DEVNAME=" + name);
    add(std::string("DEVTYPE=") + (p ? "partition" : "disk"));
    if (p) add("PARTN=" + std::to_string(p->number));
    // Counts every event, delivered or not. scan() and rescan() hold mutex_ around this call,
    // which also protects the socket.
    add("SEQNUM=" + std::to_string(++seqnum_));

    std::string from = uevent_driver_socket();
    // The socket is bound at the first event and kept until the driver's path changes. After a
    // failed bind fd_ stays negative, so the next event tries again.
    if (fd_ < 0 || fd_path_ != from) {
        if (fd_ >= 0) close(fd_);
        fd_ = driver_bind(from);
        if (fd_ < 0) return;
        fd_path_ = from;
        // A burst (a disk with many partitions) waits for the monitor to
        // catch up instead of being lost, but never for long.
        timeval tv{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    sockaddr_un to;
    socklen_t to_len = 0;
    if (!unix_address(uevent_monitor_socket(), to, to_len)) return;
    // An event that cannot be delivered is dropped with a debug message; the disk stays as laid.
    if (sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), to_len) !=
        (ssize_t)msg.size())
        log_debug_c(__FILE__, "event %s@%s not delivered: %s", action.c_str(), devpath.c_str(), strerror(errno));
}

} // namespace board
