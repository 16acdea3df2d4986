// The real box records on a simulated FAT32 stick: web commands start and
// stop a group, files split at key frames after file_split_time, the record
// list and "/disk/" serve them, "/snapshot" stores JPEGs, a stuck stick ends
// recording with "slow" until the next on-command, and the weekly schedule
// records only once the clock is set. Every file is read by ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "disk_images.h"

namespace {

constexpr int split_s = 2;
constexpr double frame_s = 1.0 / 30;
constexpr double gop_s = 15 * frame_s;
const char* const small_input = "width=320\nheight=240\nfps=30\n";

bool wait_until(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms && !done(); waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A 1200 MiB FAT32 stick (sparse; below 900 MiB a storage counts as full) with the record storage set to local disks; box
// started with small inputs and the web page on a free port.
class recorder_box {
public:
    explicit recorder_box(std::map<std::string, std::string> ini) : port_(free_tcp_port()) {
        ini["http_port1"] = std::to_string(port_);
        ini["http_port2_enable"] = "0";
        ini["https_enable"] = "0";
        ini["rtsp_port1"] = std::to_string(free_tcp_port());
        ini["rtsp_port2_enable"] = "0";
        ini["rtmp_port"] = std::to_string(free_tcp_port());
        ini["html_username"] = "admin";
        ini["html_password"] = "pw";
        ini["storage_type"] = "1";
        ini["file_split_time"] = std::to_string(split_s);
        for (int g = 0; g < 4; ++g) ini["g" + std::to_string(g) + "_s0_venc_gop"] = "15";
        box_ = std::make_unique<box_process>(ini);
        work_ = make_temp_dir("recording");
    }
    ~recorder_box() {
        box_->stop();
        remove_tree(work_);
    }
    void start() {
        const std::string& root = box_->root();
        mkdir((root + "/sim").c_str(), 0755);
        for (int n = 0; n < 4; ++n) set_input(n, small_input);
        const std::string image = work_ + "/sdb.img";
        ASSERT_TRUE(make_image(image, 1200 * mib));
        ASSERT_TRUE(sfdisk_image(image, "label: dos\nstart=2048, type=c\n"));
        ASSERT_TRUE(mkfs_into(image, "fat32", 1 * mib, 1199 * mib));
        ASSERT_TRUE(plug_image(root, "sdb", image, conf()));
        ASSERT_TRUE(box_->start());
        ASSERT_TRUE(box_->wait_for_log("Auto-selected and mounted device: /dev/sdb1", 60000)) << box_->log();
        ASSERT_TRUE(wait_for_tcp_port(port_, 30000)) << box_->log();
    }
    box_process& box() { return *box_; }
    const std::string& work() const { return work_; }
    std::string url(const std::string& page) const {
        return "http://127.0.0.1:" + std::to_string(port_) + page + (page.find('?') == std::string::npos ? "?" : "&") +
               "user=admin&pass=pw";
    }
    std::string get(const std::string& page) const {
        std::string out;
        run_client("curl -s -m 10 '" + url(page) + "'", &out);
        return out;
    }
    // One value of the status page's <disk> element, read by a real XML reader.
    std::string disk_status(const std::string& key) { return status("r.find('disk').findtext('" + key + "')"); }
    // What a real XML reader finds for `expr` over the status page's root `r`.
    std::string status(const std::string& expr) {
        const std::string file = work_ + "/status.xml";
        if (run_client("curl -s -m 10 -o '" + file + "' '" + url("/get_status") + "'") != 0) return "";
        std::string v = xml_values(file, expr);
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    void set_input(int n, const std::string& conf) {
        write_text_file(box_->root() + "/sim/input" + std::to_string(n) + ".conf", conf);
    }
    // The stick's file system as the box wrote it.
    std::string stick_dir() const { return box_->root() + "/sim/board/block/sdb1.files/"; }
    std::vector<std::string> stick_files(const std::string& suffix) const {
        std::vector<std::string> out;
        if (DIR* d = opendir(stick_dir().c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                    out.push_back(n);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end()); // time-named: oldest first
        return out;
    }
    // Writes the stick's .conf: bus and flags, and whether it is stuck.
    void set_stuck(bool stuck) { write_text_file(box_->root() + "/sim/board/block/sdb.conf", conf(stuck)); }

private:
    static std::string conf(bool stuck = false) {
        return std::string("bus=usb\nremovable\nmodel=Stick\n") + (stuck ? "stall=1\n" : "");
    }
    int port_;
    std::unique_ptr<box_process> box_;
    std::string work_;
};

// The codecs of a file's streams, in order, as ffprobe names them.
std::string codecs_of(const std::string& path) {
    std::string out, codecs;
    run_client("ffprobe -v error -show_entries stream=codec_name -of flat '" + path + "'", &out);
    std::istringstream in(out);
    std::string line;
    // "streams.stream.0.codec_name="h264"" (an MPEG-TS program lists them once more)
    while (std::getline(in, line))
        if (line.compare(0, 15, "streams.stream.") == 0 && line.find("codec_name=\"") != std::string::npos)
            codecs += line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1) + " ";
    return codecs;
}

struct video_packets {
    std::vector<double> pts; // sorted
    std::vector<double> key_pts;
    bool first_is_key = false;
    bool in_order = true; // no picture's time before the one before it in the file
};

video_packets video_of(const std::string& path) {
    std::string out;
    video_packets v;
    run_client("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" + path + "'",
               &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.compare(0, comma, "N/A") == 0) continue;
        // Only packet lines: a message of the reader may share the output.
        const std::string number = line.substr(0, comma);
        char* end = nullptr;
        const double pts = strtod(number.c_str(), &end);
        if (number.empty() || end != number.c_str() + number.size()) continue;
        const bool key = line.find('K', comma) != std::string::npos;
        if (v.pts.empty()) v.first_is_key = key;
        if (!v.pts.empty() && pts < v.pts.back()) v.in_order = false;
        if (key) v.key_pts.push_back(pts);
        v.pts.push_back(pts);
    }
    std::sort(v.pts.begin(), v.pts.end());
    return v;
}

// ffmpeg decodes the whole file without a single error.
void expect_decodes_whole(const std::string& path) {
    std::string out;
    EXPECT_EQ(run_client("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &out, 120), 0) << out;
    EXPECT_EQ(out, "") << path;
}

// A split file: it starts at a key frame, lasts at least the split time and
// ends at the first key frame that completes it, so no key frame within
// half a picture of the split time or later is in it. (A loaded machine may
// lose frames, which stretches a GOP's time: judged by the key frames, not
// by the GOP's nominal length.)
void expect_split_file(const std::string& path) {
    SCOPED_TRACE(path);
    video_packets v = video_of(path);
    ASSERT_GE(v.pts.size(), 2u);
    EXPECT_TRUE(v.first_is_key);
    EXPECT_TRUE(v.in_order);
    const double lasts = v.pts.back() - v.pts.front() + frame_s;
    EXPECT_GE(lasts, split_s - 0.01);
    for (double key : v.key_pts)
        EXPECT_LT(key - v.pts.front(), split_s - frame_s / 2) << "a key frame that completes the split time";
    expect_decodes_whole(path);
}

// A record file's timeline starts near 0, whatever the live output's time
// when the file began: within one GOP (and an MPEG-TS file's multiplexing
// delay, `mux_delay_s`), and its duration is its own (a split file's: the
// split time and the rest of a GOP, with a second's room for a loaded
// machine's lost frames).
void expect_timeline_from_zero(const std::string& path, double mux_delay_s) {
    SCOPED_TRACE(path);
    std::string out;
    run_client("ffprobe -v error -show_entries format=start_time,duration -of csv=p=0 '" + path + "'", &out);
    double start = -1, duration = -1;
    ASSERT_EQ(sscanf(out.c_str(), "%lf,%lf", &start, &duration), 2) << out;
    EXPECT_GE(start, 0.0) << out;
    EXPECT_LE(start, gop_s + mux_delay_s + 0.01) << out;
    EXPECT_LT(duration, split_s + 1.0 + mux_delay_s) << out;
}

// An MPEG-TS file begins with its tables: the PAT and then the PMT it names
// come before the first PES packet.
void expect_tables_first(const std::string& path) {
    SCOPED_TRACE(path);
    const std::string ts = read_text_file(path);
    ASSERT_EQ(ts.size() % 188, 0u);
    auto byte = [&](size_t at) { return unsigned(uint8_t(ts[at])); };
    bool pat = false, pmt = false;
    unsigned pmt_pid = 0x2000;
    for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
        ASSERT_EQ(byte(p), 0x47u);
        const unsigned pid = (byte(p + 1) & 0x1f) << 8 | byte(p + 2);
        if (!(byte(p + 1) & 0x40)) continue; // no unit starts here
        size_t at = p + 4;
        if (byte(p + 3) & 0x20) at += 1 + byte(at);
        if (pid == 0) {
            pat = true;
            const size_t section = at + 1 + byte(at); // after the pointer field
            pmt_pid = (byte(section + 10) & 0x1f) << 8 | byte(section + 11);
        } else if (pat && pid == pmt_pid) {
            pmt = true;
        } else if (byte(at) == 0 && byte(at + 1) == 0 && byte(at + 2) == 1) {
            EXPECT_TRUE(pat && pmt) << "a PES packet before the tables";
            return;
        }
    }
    FAIL() << "no PES packet";
}

// The record files the process holds open, as its /proc/<pid>/fd shows them.
std::vector<std::string> open_record_files(box_process& box) {
    std::vector<std::string> out;
    const std::string fds = "/proc/" + std::to_string(box.pid()) + "/fd/";
    const std::string stick = box.root() + "/sim/board/block/";
    const std::string bare = box.root() + "/tmp/disk/";
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[4096];
            const ssize_t n = readlink((fds + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string t(target, size_t(n));
            if (t.compare(0, stick.size(), stick) == 0 || t.compare(0, bare.size(), bare) == 0) out.push_back(t);
        }
        closedir(d);
    }
    return out;
}

// Top-level boxes of an MP4 file, in order.
std::vector<std::string> mp4_boxes(const std::string& path, bool& whole) {
    const std::string f = read_text_file(path);
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 8 <= f.size()) {
        const uint64_t size = uint64_t(uint8_t(f[at])) << 24 | uint64_t(uint8_t(f[at + 1])) << 16 |
                              uint64_t(uint8_t(f[at + 2])) << 8 | uint64_t(uint8_t(f[at + 3]));
        out.push_back(f.substr(at + 4, 4));
        if (size < 8) break;
        at += size;
    }
    whole = at == f.size();
    return out;
}

// Web commands record group 0 as MPEG-TS with MP2 audio in files split every
// 2 s; the list and the downloads serve them, a snapshot of the MJPEG stream
// lands beside them. Then the stick gets stuck: the queue fills, every group
// stops with "slow", and once the stick answers the held data land and the
// file closes; the next on-command (for every group) clears "slow".
TEST(Recording, WebCommandsSplitDownloadsSnapshotsAndAStuckStick) {
    recorder_box r({{"file_record_type", "0"},
                    {"g0_aenc_codec", "6"},
                    // A constant 20 Mbit/s: a stuck stick fills the 10 MiB queue in seconds.
                    {"g0_s0_venc_ts_muxrate", "20000"},
                    {"g0_s1_venc_codec", "1002"},
                    {"g0_s1_venc_prefer_width", "320"},
                    {"g0_s1_venc_prefer_height", "240"}});
    ASSERT_NO_FATAL_FAILURE(r.start());
    box_process& box = r.box();

    EXPECT_EQ(r.get("/set_misc?file_record=1&file_record_group=0"), "succeed");
    ASSERT_TRUE(box.wait_for_log("goto_recording 1 0 0 0", 20000)) << box.log();
    // Three files begun: the first two closed by the split.
    ASSERT_TRUE(wait_until([&] { return count_of(box.log(), "begin record") >= 3; }, 60000)) << box.log();
    EXPECT_EQ(r.get("/snapshot?input=0&output=1"), "succeed");
    ASSERT_TRUE(box.wait_for_log("snapshot saved", 20000)) << box.log();
    EXPECT_EQ(r.disk_status("recording"), "1");
    // The file in progress holds about a second (20 Mbit/s) before the stop:
    // the muxer sends sound in bursts, and a shorter file may have none.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> now = r.stick_files(".ts");
        struct stat st {};
        return now.size() >= 3 && stat((r.stick_dir() + now.back()).c_str(), &st) == 0 && st.st_size > 2500000;
    }, 20000)) << box.log();
    EXPECT_EQ(r.get("/set_misc?file_record=0"), "succeed");
    ASSERT_TRUE(wait_until([&] { return r.disk_status("recording") == "0"; }, 20000)) << box.log();
    ASSERT_TRUE(wait_until([&] { return read_text_file(box.root() + "/proc/mounts").find("/tmp/disk vfat ro") !=
                                        std::string::npos; },
                           20000))
        << "read-only again once the last file closed";

    std::vector<std::string> ts = r.stick_files(".ts");
    ASSERT_GE(ts.size(), 3u) << box.log();
    for (const std::string& f : ts) {
        EXPECT_NE(f.find("_0"), std::string::npos) << "only group 0 records: " << f;
        EXPECT_EQ(codecs_of(r.stick_dir() + f), "h264 mp2 ") << f;
        expect_tables_first(r.stick_dir() + f);
    }
    for (size_t i = 0; i + 1 < ts.size(); ++i) {
        expect_split_file(r.stick_dir() + ts[i]);
        expect_timeline_from_zero(r.stick_dir() + ts[i], 0.7); // the TS muxer's delay
    }
    EXPECT_TRUE(video_of(r.stick_dir() + ts.back()).first_is_key) << "the stopped file starts at a key frame too";
    expect_decodes_whole(r.stick_dir() + ts.back()); // and ends on whole frames

    std::vector<std::string> jpg = r.stick_files(".jpg");
    ASSERT_EQ(jpg.size(), 1u);
    EXPECT_NE(jpg[0].find("_1.jpg"), std::string::npos) << "named by channel 1";
    std::string picture;
    run_client("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + r.stick_dir() + jpg[0] +
                   "'",
               &picture);
    EXPECT_EQ(picture, "mjpeg,320,240\n");

    // The list names every file with its size; each downloads byte for byte.
    const std::string list = r.work() + "/files.xml";
    ASSERT_EQ(run_client("curl -s -m 10 -o '" + list + "' '" + r.url("/get_record_files") + "'"), 0);
    std::string listed = xml_values(list, "sorted((f.findtext('name'), f.findtext('size')) for f in r.findall('file'))");
    std::vector<std::string> all = ts;
    all.insert(all.end(), jpg.begin(), jpg.end());
    std::sort(all.begin(), all.end());
    std::string expected = "[";
    for (const std::string& f : all) {
        struct stat st;
        ASSERT_EQ(stat((r.stick_dir() + f).c_str(), &st), 0);
        expected += std::string(expected.size() > 1 ? ", " : "") + "('" + f + "', '" + std::to_string(st.st_size) +
                    "')";
    }
    EXPECT_EQ(listed, expected + "]\n");
    for (const std::string& f : {ts.front(), jpg[0]}) {
        const std::string got = r.work() + "/download";
        ASSERT_EQ(run_client("curl -s -f -m 30 -o '" + got + "' '" + r.url("/disk/" + f) + "'"), 0) << f;
        EXPECT_TRUE(read_text_file(got) == read_text_file(r.stick_dir() + f)) << f;
    }

    // A stuck stick: the writer waits in a write, the queue reaches its
    // limit, every group stops and "slow" shows.
    const size_t before = ts.size();
    EXPECT_EQ(r.get("/set_misc?file_record=1&file_record_group=0"), "succeed");
    ASSERT_TRUE(wait_until([&] { return r.stick_files(".ts").size() > before; }, 30000)) << box.log();
    r.set_stuck(true);
    ASSERT_TRUE(wait_until([&] { return r.disk_status("slow") == "1"; }, 60000)) << box.log();
    EXPECT_EQ(r.disk_status("recording"), "0");
    EXPECT_EQ(r.disk_status("record"), "1") << "the operator's wish stays";
    const std::string held = r.stick_files(".ts").back();
    const std::string closed = "close record file " + box.root() + "/tmp/disk/" + held;
    EXPECT_EQ(box.log().find(closed), std::string::npos);
    EXPECT_TRUE(read_text_file(box.root() + "/proc/mounts").find("/tmp/disk vfat rw") != std::string::npos);
    auto size_of = [&](const std::string& f) {
        struct stat st;
        return stat((r.stick_dir() + f).c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    };
    const uint64_t stuck_at = size_of(held);
    // Answering again: the data queued for the open file lands up to its
    // split, the file closes, and no new file opens for the stopped group.
    r.set_stuck(false);
    ASSERT_TRUE(box.wait_for_log(closed, 30000)) << box.log();
    ASSERT_TRUE(wait_until([&] { return read_text_file(box.root() + "/proc/mounts").find("/tmp/disk vfat ro") !=
                                        std::string::npos; },
                           30000));
    EXPECT_GT(size_of(held), stuck_at);
    EXPECT_EQ(r.stick_files(".ts").back(), held);
    EXPECT_EQ(box.log().find("Failed to create record file"), std::string::npos);
    EXPECT_EQ(codecs_of(r.stick_dir() + held), "h264 mp2 ");
    EXPECT_TRUE(video_of(r.stick_dir() + held).first_is_key);
    expect_decodes_whole(r.stick_dir() + held);
    EXPECT_NE(box.log().find("recording stopped: record storage too slow"), std::string::npos) << box.log();
    EXPECT_EQ(r.disk_status("slow"), "1") << "slow stays until an on-command";

    // Without a group, the on-command starts every group.
    EXPECT_EQ(r.get("/set_misc?file_record=1"), "succeed");
    ASSERT_TRUE(wait_until([&] { return r.disk_status("recording") == "1"; }, 20000)) << box.log();
    EXPECT_EQ(r.disk_status("slow"), "0");
    auto begun = [&](const char* channel) {
        for (const std::string& f : r.stick_files(".ts"))
            if (f.find(channel) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return begun("_4.ts") && begun("_8.ts") && begun("_12.ts"); }, 30000))
        << box.log();
    EXPECT_EQ(r.get("/set_misc?file_record=0"), "succeed");
    ASSERT_TRUE(wait_until([&] { return r.disk_status("recording") == "0"; }, 20000)) << box.log();
    EXPECT_TRUE(box.running());
}

// Group 1 is scheduled all week as H.265 in fragmented MP4, but the clock is
// not set: nothing records. Once the web page sets the clock the schedule
// starts the group without a web command; each closed file is "ftyp",
// "moov", then fragments, and lasts one split.
TEST(Recording, ScheduleRecordsFmp4OnlyWithAValidClock) {
    recorder_box r({{"file_record_type", "9"},
                    {"g1_s0_venc_codec", "265"},
                    {"schedule_record_g1_seg_enable0", "1"},
                    {"schedule_record_g1_weekdays0", "127"},
                    {"schedule_record_g1_start0", "0"},
                    {"schedule_record_g1_end0", "0"}});
    ASSERT_NO_FATAL_FAILURE(r.start());
    box_process& box = r.box();
    // The schedule is looked at every 5 s: at least one look without a clock.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(box.log().find("goto_recording"), std::string::npos) << box.log();
    EXPECT_EQ(r.disk_status("recording"), "0");
    EXPECT_TRUE(r.stick_files(".mp4").empty());

    EXPECT_EQ(r.get("/set_misc?sync_time=" + std::to_string(time(nullptr))), "succeed");
    ASSERT_TRUE(box.wait_for_log("goto_recording 1 0 0 0", 20000)) << box.log();
    EXPECT_EQ(r.disk_status("record"), "0") << "no operator request";
    EXPECT_EQ(r.disk_status("recording"), "1");
    ASSERT_TRUE(wait_until([&] { return count_of(box.log(), "begin record") >= 3; }, 60000)) << box.log();
    ASSERT_TRUE(wait_until([&] { return r.stick_files(".mp4").size() >= 3; }, 20000)) << box.log();

    std::vector<std::string> files = r.stick_files(".mp4");
    for (const std::string& f : files) EXPECT_NE(f.find("_4"), std::string::npos) << "only group 1 records: " << f;
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        const std::string path = r.stick_dir() + files[i];
        SCOPED_TRACE(path);
        bool whole = false;
        std::vector<std::string> boxes = mp4_boxes(path, whole);
        EXPECT_TRUE(whole);
        ASSERT_GE(boxes.size(), 4u);
        EXPECT_EQ(boxes[0], "ftyp");
        EXPECT_EQ(boxes[1], "moov");
        for (size_t b = 2; b < boxes.size(); ++b)
            EXPECT_EQ(boxes[b], b % 2 == 0 ? "moof" : "mdat") << "box " << b;
        EXPECT_EQ(codecs_of(path), "hevc aac ");
        expect_split_file(path);
        expect_timeline_from_zero(path, 0);
    }
    EXPECT_TRUE(box.running());
}

// The stick is pulled while group 0 records: within 5 s no record file is
// open, no group records and the log says why, and nothing lands in the bare
// record directory. Plugged in again it is mounted and records a file that
// decodes whole. A format asked while the group records is refused and the
// recording goes on; once it stopped the same request formats, and the
// writer leaves the disk alone meanwhile (the format's own hot-plug events
// unmount nothing and switch nothing off).
TEST(Recording, PulledStickReplugAndFormat) {
    recorder_box r({{"file_record_type", "0"}, {"g0_aenc_codec", "6"}});
    ASSERT_NO_FATAL_FAILURE(r.start());
    box_process& box = r.box();
    const std::string image = box.root() + "/sim/board/block/sdb.img";
    const std::string aside = r.work() + "/pulled.img";

    EXPECT_EQ(r.get("/set_misc?file_record=1&file_record_group=0"), "succeed");
    ASSERT_TRUE(wait_until([&] { return !open_record_files(box).empty(); }, 20000)) << box.log();
    ASSERT_EQ(rename(image.c_str(), aside.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return open_record_files(box).empty() && r.disk_status("recording") == "0"; }, 5000))
        << box.log();
    EXPECT_NE(box.log().find("remove /dev/sdb1"), std::string::npos);
    EXPECT_NE(box.log().find("recording stopped: record storage /dev/sdb1 gone"), std::string::npos) << box.log();
    EXPECT_EQ(r.disk_status("disk_mount"), "0");
    EXPECT_EQ(r.disk_status("storage_type"), "1") << "a pull keeps the storage choice";
    std::string bare;
    run_client("ls -A '" + box.root() + "/tmp/disk/'", &bare);
    EXPECT_EQ(bare, "") << "nothing written beside the stick";

    const size_t before = r.stick_files(".ts").size();
    ASSERT_EQ(rename(aside.c_str(), image.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return r.disk_status("disk_mount") == "1"; }, 20000)) << box.log();
    EXPECT_EQ(r.disk_status("storage_local_device"), "/dev/sdb1");
    EXPECT_EQ(r.get("/set_misc?file_record=1&file_record_group=0"), "succeed");
    // The first file after the plug, closed by a split, starts at a key frame
    // and decodes whole.
    ASSERT_TRUE(wait_until([&] { return r.stick_files(".ts").size() > before + 1; }, 30000)) << box.log();
    const std::string again = r.stick_dir() + r.stick_files(".ts")[before];
    EXPECT_TRUE(video_of(again).first_is_key);
    expect_decodes_whole(again);

    // Refused under the open file: the recording goes on.
    const std::string open_file = r.stick_dir() + r.stick_files(".ts").back();
    struct stat st;
    ASSERT_EQ(stat(open_file.c_str(), &st), 0);
    const off_t size_before = st.st_size;
    EXPECT_EQ(r.get("/set_misc?format_disk=/dev/sdb"), "failed");
    EXPECT_NE(box.log().find("Cannot format /dev/sdb: recording in progress"), std::string::npos) << box.log();
    EXPECT_EQ(r.disk_status("recording"), "1");
    EXPECT_TRUE(wait_until([&] { return stat(open_file.c_str(), &st) == 0 && st.st_size > size_before; }, 10000));
    EXPECT_EQ(r.get("/set_misc?file_record=0"), "succeed");
    ASSERT_TRUE(wait_until([&] { return open_record_files(box).empty() && r.disk_status("recording") == "0"; }, 20000))
        << box.log();

    std::string reply;
    run_client("curl -s -m 120 '" + r.url("/set_misc?format_disk=/dev/sdb") + "'", &reply);
    EXPECT_EQ(reply, "succeed") << box.log();
    EXPECT_TRUE(box.wait_for_log("Format verified & mounted: /dev/sdb1", 30000)) << box.log();
    // The hot-plug events of the format's own table re-reads are only noted.
    EXPECT_NE(box.log().find("remove /dev/sdb1: disk format in progress"), std::string::npos) << box.log();
    EXPECT_EQ(box.log().find("Failed to unmount"), std::string::npos) << box.log();
    EXPECT_EQ(r.disk_status("storage_type"), "1");
    EXPECT_EQ(r.disk_status("storage_local_device"), "/dev/sdb1");
    EXPECT_EQ(r.disk_status("disk_mount"), "1");
    EXPECT_TRUE(r.stick_files(".ts").empty());
    EXPECT_TRUE(box.running());
}

// Seconds on the test's clock.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Group 0 records across two rebuilds of its encoder, a new input format and
// a new codec, in each record format: every file begins at a key frame, its
// timestamps never go back, it decodes whole, and together the files cover
// the time recorded but for the rebuilds themselves (a GOP each).
TEST(Recording, FilesStayWholeAcrossEncoderRebuilds) {
    struct format {
        const char* type;
        const char* ext;
        const char* opened; // the record output's muxer opening, logged
    };
    for (const format& f :
         {format{"0", ".ts", "muxer 0,type:0,url: open success."}, format{"9", ".mp4", "muxer 0,type:9,"}}) {
        SCOPED_TRACE(f.ext);
        recorder_box r({{"file_record_type", f.type}, {"g0_s0_venc_codec", "96"}});
        ASSERT_NO_FATAL_FAILURE(r.start());
        box_process& box = r.box();
        auto begun = [&] { return count_of(box.log(), "begin record"); };
        auto opened = [&] { return count_of(box.log(), f.opened); };
        // A split: two more seconds recorded.
        auto split = [&] {
            const size_t before = begun();
            ASSERT_TRUE(wait_until([&] { return begun() > before; }, 30000)) << box.log();
        };
        // The encoder rebuilt: until the record output's muxer opened again
        // and the next file began.
        double rebuilding = 0;
        auto rebuilt = [&](double asked) {
            const size_t was_opened = opened(), was_begun = begun();
            ASSERT_TRUE(wait_until([&] { return opened() > was_opened; }, 30000)) << box.log();
            rebuilding += now_s() - asked;
            ASSERT_TRUE(wait_until([&] { return begun() > was_begun; }, 30000)) << box.log();
        };

        EXPECT_EQ(r.get("/set_misc?file_record=1&file_record_group=0"), "succeed");
        ASSERT_TRUE(wait_until([&] { return begun() > 0; }, 20000)) << box.log();
        const double first = now_s();
        r.set_input(0, "width=352\nheight=288\nfps=25\n");
        ASSERT_NO_FATAL_FAILURE(rebuilt(now_s()));
        ASSERT_NO_FATAL_FAILURE(split());
        EXPECT_EQ(r.get("/set_output?input=0&output=0&venc_codec=265"), "succeed");
        ASSERT_NO_FATAL_FAILURE(rebuilt(now_s()));
        ASSERT_NO_FATAL_FAILURE(split());
        const double stopped = now_s();
        EXPECT_EQ(r.get("/set_misc?file_record=0"), "succeed");
        ASSERT_TRUE(wait_until([&] { return open_record_files(box).empty(); }, 20000)) << box.log();

        const std::vector<std::string> files = r.stick_files(f.ext);
        ASSERT_GE(files.size(), 5u) << "each encoder's first file, and a split of the later two";
        double covered = 0;
        for (const std::string& name : files) {
            const std::string path = r.stick_dir() + name;
            SCOPED_TRACE(path);
            video_packets v = video_of(path);
            ASSERT_GE(v.pts.size(), 2u);
            EXPECT_TRUE(v.first_is_key);
            EXPECT_TRUE(v.in_order) << "a picture's time goes back";
            expect_decodes_whole(path);
            covered += v.pts.back() - v.pts.front() + 1.0 / 25;
        }
        EXPECT_EQ(codecs_of(r.stick_dir() + files.front()).substr(0, 5), "h264 ");
        EXPECT_EQ(codecs_of(r.stick_dir() + files.back()).substr(0, 5), "hevc ");
        // From the first file to the stop, less the rebuilds and a GOP each,
        // and a second for the writer's lag at the first file.
        EXPECT_GE(covered, stopped - first - rebuilding - 2 * gop_s - 1.0) << box.log();
    }
}

// A stop, also while the recording is paused, while the input has no signal
// or while the stick is stuck for a moment, closes the file within 2 s, the
// file ends on whole frames, and a format of the stick is accepted at once.
TEST(Recording, EveryStopClosesItsFile) {
    recorder_box r({{"file_record_type", "0"}, {"g0_aenc_codec", "6"}});
    ASSERT_NO_FATAL_FAILURE(r.start());
    box_process& box = r.box();
    auto video_ok = [&] { return r.status("[v.findtext('video_ok') for v in r.iter('vi') if v.get('id') == '0'][0]"); };
    struct stop_case {
        const char* name;
        std::function<void()> before; // before the stop
        std::function<void()> after;  // once the stop is given
    };
    const stop_case cases[] = {
        {"plain", [] {}, [] {}},
        {"paused",
         [&] {
             EXPECT_EQ(r.get("/set_misc?file_record_pause=1"), "succeed");
             EXPECT_EQ(r.disk_status("record_pause"), "1");
         },
         [] {}},
        {"no signal",
         [&] {
             r.set_input(0, "present=0\n");
             ASSERT_TRUE(wait_until([&] { return video_ok() == "0"; }, 20000)) << box.log();
         },
         [&] {
             r.set_input(0, small_input);
             ASSERT_TRUE(wait_until([&] { return video_ok() == "1"; }, 20000)) << box.log();
         }},
        {"stick stuck", [&] { r.set_stuck(true); }, [&] { r.set_stuck(false); }},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.get("/set_misc?file_record=1&file_record_group=0"), "succeed");
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<std::string> now = r.stick_files(".ts");
                struct stat st {};
                // About a second, at the stream's 340 kbit/s.
                return now.size() == 1 && stat((r.stick_dir() + now[0]).c_str(), &st) == 0 && st.st_size > 40000;
            },
            30000))
            << box.log();
        ASSERT_NO_FATAL_FAILURE(c.before());
        EXPECT_EQ(r.get("/set_misc?file_record=0"), "succeed");
        ASSERT_NO_FATAL_FAILURE(c.after());
        EXPECT_TRUE(wait_until([&] { return open_record_files(box).empty(); }, 2000)) << box.log();
        ASSERT_TRUE(wait_until([&] { return open_record_files(box).empty(); }, 20000));
        EXPECT_EQ(r.disk_status("recording"), "0");
        const std::vector<std::string> files = r.stick_files(".ts");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(video_of(r.stick_dir() + files[0]).first_is_key);
        expect_decodes_whole(r.stick_dir() + files[0]);

        const size_t formats = count_of(box.log(), "Format verified & mounted: /dev/sdb1");
        std::string reply;
        run_client("curl -s -m 120 '" + r.url("/set_misc?format_disk=/dev/sdb") + "'", &reply, 130);
        EXPECT_EQ(reply, "succeed") << box.log();
        EXPECT_EQ(count_of(box.log(), "Format verified & mounted: /dev/sdb1"), formats + 1);
        EXPECT_TRUE(r.stick_files(".ts").empty());
    }
    EXPECT_TRUE(box.running());
}

// Group 0 is turned on and off again and again in fragmented MP4, for
// times shorter and longer than the split: every file, whether closed by a
// stop or a split, starts with the initialisation segment and a key frame
// and decodes whole; a start logs no closing of a file that was not open.
TEST(Recording, EveryFileStartsAtAKeyFrame) {
    recorder_box r({{"file_record_type", "9"}, {"g0_s0_venc_codec", "96"}});
    ASSERT_NO_FATAL_FAILURE(r.start());
    box_process& box = r.box();
    for (int ms : {300, 2900, 100, 800, 2900}) {
        const size_t begun = count_of(box.log(), "begin record");
        EXPECT_EQ(r.get("/set_misc?file_record=1&file_record_group=0"), "succeed");
        ASSERT_TRUE(wait_until([&] { return count_of(box.log(), "begin record") > begun; }, 20000)) << box.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        EXPECT_EQ(r.get("/set_misc?file_record=0"), "succeed");
        ASSERT_TRUE(wait_until([&] { return open_record_files(box).empty(); }, 20000)) << box.log();
    }
    std::vector<std::string> files = r.stick_files(".mp4");
    EXPECT_GE(files.size(), 7u) << "five starts and two splits";
    for (const std::string& f : files) {
        const std::string path = r.stick_dir() + f;
        SCOPED_TRACE(path);
        bool whole = false;
        std::vector<std::string> boxes = mp4_boxes(path, whole);
        ASSERT_GE(boxes.size(), 3u);
        EXPECT_EQ(boxes[0], "ftyp");
        EXPECT_EQ(boxes[1], "moov");
        EXPECT_TRUE(whole);
        EXPECT_TRUE(video_of(path).first_is_key);
        expect_decodes_whole(path);
    }
    EXPECT_EQ(count_of(box.log(), "close record file \n"), 0u) << box.log();
    EXPECT_EQ(count_of(box.log(), "close record file"), files.size());
}

} // namespace
