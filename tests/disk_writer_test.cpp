// The recording writer and the record commands on a simulated stick: the
// gate, the byte limit of the queue, file opening without overwriting,
// fMP4 initialisation segments, failures and their flags, snapshots, and the
// command phase. The writer runs without its thread: tests take its tasks.
#include "disk_writer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <set>
#include <string>
#include <vector>

#include "board/block_devices.h"
#include "board/mount_commands.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk.h"
#include "disk_images.h"
#include "log_capture.h"
#include "shell.h"
#include "sync_muxer.h"

namespace {

bool logged(const std::string& text) { return count_captured(text) > 0; }

std::vector<std::string> record_files() {
    std::vector<std::string> out;
    if (DIR* d = opendir(disk_dir().c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

int button_reading = 0;
int read_button() { return button_reading; }
std::vector<bool> led_states; // the record indicator, one entry per command phase
void record_led_to(bool on) { led_states.push_back(on); }

class RecordWriter : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_box_root();
        work_ = make_temp_dir("writer");
        reset_simulated_storage(root_);
        g_sys.storage_type = 1;
        g_sys.storage_local_device = "";
        g_sys.file_record_type = 0;
        g_sys.no_record_no_sig = 0;
        g_sys.audio_only = 0;
        g_sys.record_pause = 0;
        g_sys.disk_mount = 0;
        g_sys.unformat = 0;
        g_sys.full = 0;
        g_sys.slow = 0;
        for (int g = 0; g < 4; ++g) {
            g_sys.record[g] = 0;
            g_sys.recording[g] = 0;
            g_sys.scheduled_recording[g] = 0;
            g_group[g].vi_no_signal = 0;
            g_group[g].stream[0].http_ts_enable = 1;
            g_group[g].stream[0].http_fmp4_enable = 1;
        }
        for (int c = 0; c < 16; ++c) {
            record_channel& rc = record_channel_of(c);
            rc.start = 0;
            rc.passing = false;
            rc.stop_asked = 0;
        }
        writer_ = new disk_writer(false);
        disk_writer::use_instance(writer_);
        capture_log();
    }
    void TearDown() override {
        delete writer_;
        disk_manager::get().set_button_reader(nullptr);
        disk_manager::get().set_record_led(nullptr);
        device::set_block(nullptr);
        device::sim::reset_all();
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board");
        remove_tree(work_);
        g_sys.disk_mount = 0;
        for (auto& r : g_sys.recording) r = 0;
        for (auto& r : g_sys.record) r = 0;
    }
    // A FAT32 stick of `bytes` plugged in.
    void plug_stick(uint64_t bytes) {
        std::string image = work_ + "/sdb.img";
        ASSERT_TRUE(make_image(image, bytes));
        ASSERT_TRUE(sfdisk_image(image, "label: dos\nstart=2048, type=c\n"));
        ASSERT_TRUE(write_at(image, 2048 * 512 + 82, "FAT32   "));
        ASSERT_TRUE(plug_image(root_, "sdb", image, "bus=usb\nremovable\n"));
        ASSERT_GE(board::block_driver::get().scan(false), 1);
    }
    // The same stick mounted on the record directory, writable.
    void mount_stick(uint64_t bytes) {
        ASSERT_NO_FATAL_FAILURE(plug_stick(bytes));
        disk_exist_probe();
        storage_open();
        ASSERT_EQ(g_sys.disk_mount.load(), 1u);
        mount_readwrite();
    }
    // Group g recording with its first key frame seen: its record output
    // lets its units through.
    void recording(int g) {
        g_sys.recording[g] = 1;
        record_start_time(4 * g) = 1000;
        record_channel_of(4 * g).passing = true;
    }
    void drain() {
        while (writer_->run_one()) {
        }
    }
    void chunk(int channel, const std::string& bytes) {
        writer_->write(channel, reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    }
    std::string root_, work_;
    disk_writer* writer_ = nullptr;
};

// The writer's own gate takes data only while the record output lets its
// units through and the storage takes them; a stop marker passes whatever
// the state, so no stop ever leaves a file open.
TEST_F(RecordWriter, GateDropsWhatMustNotBeRecorded) {
    g_sys.disk_mount = 1;
    struct {
        const char* name;
        int channel;
        void (*spoil)();
        size_t queued; // data and stop marker
    } cases[] = {
        {"all open", 4, [] {}, 2},
        {"group above 3", 16, [] {}, 0},
        {"negative channel", -4, [] {}, 0},
        {"not recording", 4, [] { g_sys.recording[1] = 0; }, 1},
        {"stopping", 4,
         [] {
             g_sys.recording[1] = 0;
             record_channel_of(4).stop_asked = 1;
         },
         2},
        {"no key frame yet", 4, [] { record_start_time(4) = 0; }, 1},
        {"held by the record output", 4, [] { record_channel_of(4).passing = false; }, 1},
        {"not mounted", 4, [] { g_sys.disk_mount = 0; }, 1},
        {"slow", 4, [] { g_sys.slow = 1; }, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording(1);
        record_channel_of(4).stop_asked = 0;
        g_sys.disk_mount = 1;
        g_sys.slow = 0;
        c.spoil();
        chunk(c.channel, "abc");
        writer_->write(c.channel, nullptr, 0);
        EXPECT_EQ(writer_->queued_tasks(), c.queued);
        drain();
    }
    record_channel_of(4).stop_asked = 0;
    // An empty chunk is no stop marker: it would split the file.
    recording(1);
    chunk(4, "");
    EXPECT_EQ(writer_->queued_tasks(), 0u);

    // Only stream 0 of a group, only in the configured format.
    disk_writer fresh(false);
    disk_writer::use_instance(&fresh);
    recording(0);
    g_sys.disk_mount = 1;
    g_sys.slow = 0;
    unsigned char b[4] = {1, 2, 3, 4};
    push_ts_to_file(1, b, 4);
    push_fmp4_to_file(0, b, 4, 1);
    EXPECT_EQ(fresh.queued_tasks(), 0u);
    push_ts_to_file(0, b, 4);
    push_stop_to_file(0);
    EXPECT_EQ(fresh.queued_tasks(), 2u) << "one stop marker per stream-0 channel";
    disk_writer::use_instance(writer_);
}

// What the record output asks between two units: is the group's data
// recorded now?
TEST_F(RecordWriter, RecordGateFollowsPauseSignalAndStorage) {
    struct {
        const char* name;
        void (*spoil)();
        bool open;
    } cases[] = {
        {"recording", [] {}, true},
        {"not recording", [] { g_sys.recording[1] = 0; }, false},
        {"paused", [] { g_sys.record_pause = 1; }, false},
        {"not mounted", [] { g_sys.disk_mount = 0; }, false},
        {"slow", [] { g_sys.slow = 1; }, false},
        {"no signal", [] { g_group[1].vi_no_signal = 1; }, false},
        {"no signal, recorded anyway",
         [] {
             g_group[1].vi_no_signal = 1;
             g_sys.no_record_no_sig = 0;
         },
         true},
        {"no signal, sound only",
         [] {
             g_group[1].vi_no_signal = 1;
             g_sys.audio_only = 1;
         },
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_sys.recording[1] = 1;
        g_sys.record_pause = 0;
        g_sys.disk_mount = 1;
        g_sys.slow = 0;
        g_sys.no_record_no_sig = 1;
        g_sys.audio_only = 0;
        g_group[1].vi_no_signal = 0;
        c.spoil();
        EXPECT_EQ(record_gate_open(1), c.open);
    }
    EXPECT_FALSE(record_gate_open(4));
    EXPECT_FALSE(record_gate_open(-1));
}

TEST_F(RecordWriter, QueueLimitStopsEveryGroupAndClosesEveryFile) {
    mount_stick(2048 * mib);
    for (int g = 0; g < 4; ++g) {
        recording(g);
        chunk(4 * g, "file of group " + std::to_string(g));
    }
    drain();
    std::set<std::string> open;
    get_active_record_files(open);
    ASSERT_EQ(open.size(), 4u);

    const uint64_t limit = 10485760;
    std::string big(limit - 1, 'x');
    chunk(0, big);
    chunk(0, "y");
    ASSERT_EQ(writer_->queued_bytes(), limit) << "exactly at the limit";
    chunk(0, "z");
    EXPECT_EQ(writer_->queued_bytes(), limit + 1) << "the limit is not exceeded yet: accepted";
    EXPECT_EQ(g_sys.slow.load(), 0u);
    chunk(4, "dropped");
    EXPECT_EQ(writer_->queued_bytes(), limit + 1);
    EXPECT_EQ(g_sys.slow.load(), 1u);
    chunk(8, "dropped too");
    EXPECT_EQ(count_captured("recording stopped: record storage too slow, 10485761 bytes waiting"), 1)
        << "one clear line when a storage that does not keep up stops recording";
    for (int g = 0; g < 4; ++g) EXPECT_EQ(g_sys.recording[g].load(), 0u);
    drain();
    open.clear();
    get_active_record_files(open);
    EXPECT_TRUE(open.empty()) << "all four files closed, not only channel 0's";
    for (int c = 0; c < 16; c += 4) EXPECT_TRUE(writer_->is_new_file(c));
    EXPECT_TRUE(storage_read_only());
    // Group 0's file holds everything queued before the overflow.
    std::vector<std::string> files = record_files();
    ASSERT_EQ(files.size(), 4u);
    for (const std::string& f : files) {
        if (f.find("_0.ts") == std::string::npos) continue;
        struct stat st;
        ASSERT_EQ(stat((disk_dir() + f).c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), limit + 1 + std::string("file of group 0").size());
    }
}

// A stuck stick ("stall" in its .conf) holds the writer inside a write while
// the producers keep queueing, until the byte limit stops every group with
// slow set; when the stick answers again the data queued for the open files
// land, no new file is opened for the stopped groups, and every file closes.
// A stuck stick pulled out ends the held write with EIO.
TEST_F(RecordWriter, StuckStickEndsRecordingSlow) {
    mount_stick(2048 * mib);
    const std::string conf = root_ + "/sim/board/block/sdb.conf";
    recording(0);
    recording(1);
    chunk(4, "group 1");
    chunk(0, "first ");
    drain();
    ASSERT_EQ(record_files().size(), 2u);
    std::string file0;
    for (const std::string& f : record_files())
        if (f.find("_0.ts") != std::string::npos) file0 = disk_dir() + f;

    write_text_file(conf, "bus=usb\nremovable\nstall=1\n");
    chunk(0, "held");
    std::thread held([&] { drain(); });
    auto waited = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(waited([&] { return writer_->queued_tasks() == 0; }));
    // Five seconds of data, a split, and more until the limit is reached.
    const std::string mib_chunk(mib, 'm');
    for (int i = 0; i < 5; ++i) chunk(0, mib_chunk);
    writer_->write(0, nullptr, 0);
    for (int i = 0; i < 20 && g_sys.recording[0]; ++i) chunk(0, mib_chunk);
    EXPECT_EQ(g_sys.slow.load(), 1u);
    EXPECT_EQ(g_sys.recording[0].load(), 0u);
    EXPECT_EQ(g_sys.recording[1].load(), 0u);
    EXPECT_EQ(read_text_file(file0), "first ") << "nothing written while the stick is stuck";
    std::set<std::string> open;
    get_active_record_files(open);
    EXPECT_EQ(open.size(), 2u);

    write_text_file(conf, "bus=usb\nremovable\nstall=0\n");
    held.join();
    open.clear();
    get_active_record_files(open);
    EXPECT_TRUE(open.empty());
    EXPECT_TRUE(storage_read_only());
    struct stat st;
    ASSERT_EQ(stat(file0.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 10 + 5 * mib) << "the held write and the chunks before the split landed";
    EXPECT_EQ(record_files().size(), 2u) << "no new file after recording stopped";
    EXPECT_FALSE(logged("Failed to create record file"));

    // Stuck again, then pulled out.
    g_sys.slow = 0;
    mount_readwrite();
    recording(0);
    chunk(0, "opens");
    drain();
    write_text_file(conf, "stall\n");
    chunk(0, "lost");
    std::thread pulled([&] { drain(); });
    ASSERT_TRUE(waited([&] { return writer_->queued_tasks() == 0; }));
    unlink((root_ + "/sim/board/block/sdb.img").c_str());
    board::block_driver::get().scan(false);
    pulled.join();
    EXPECT_TRUE(logged("Failed to write to record file"));
    EXPECT_TRUE(logged("Input/output error"));
    EXPECT_EQ(g_sys.slow.load(), 1u);
    EXPECT_EQ(g_sys.recording[0].load(), 0u);
}

TEST_F(RecordWriter, FilesAreNeverOverwritten) {
    mount_stick(2048 * mib);
    // The same second on one channel: a second name, the first file kept.
    recording(1);
    chunk(4, "first");
    writer_->write(4, nullptr, 0);
    chunk(4, "second");
    writer_->write(4, nullptr, 0);
    chunk(4, "third");
    writer_->write(4, nullptr, 0);
    drain();
    std::vector<std::string> files = record_files();
    ASSERT_GE(files.size(), 2u);
    std::string all;
    for (const std::string& f : files) all += read_text_file(disk_dir() + f);
    EXPECT_EQ(all.size(), std::string("firstsecondthird").size());

    // Names taken up to _99: refused, nothing replaced.
    const std::string base = disk_dir() + "20240301_090507_4.ts";
    write_text_file(base, "keep");
    for (int i = 1; i < 100; ++i) write_text_file(disk_dir() + "20240301_090507_4_" + std::to_string(i) + ".ts", "keep");
    std::string name;
    EXPECT_EQ(open_new_file(base, name), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_text_file(disk_dir() + "20240301_090507_4_99.ts"), "keep");
    unlink((disk_dir() + "20240301_090507_4_42.ts").c_str());
    int fd = open_new_file(base, name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(name, disk_dir() + "20240301_090507_4_42.ts");
    device::block().close_file(fd);
}

TEST_F(RecordWriter, Fmp4FilesBeginWithTheInitialisationSegment) {
    mount_stick(2048 * mib);
    g_sys.file_record_type = 9;
    recording(2);
    unsigned char frag[] = {'m', 'o', 'o', 'f'};
    unsigned char init[] = {'f', 't', 'y', 'p', 'm', 'o', 'o', 'v'};
    push_fmp4_to_file(8, frag, 4, 1);
    drain();
    EXPECT_TRUE(record_files().empty()) << "no file before the initialisation segment";
    EXPECT_TRUE(writer_->is_new_file(8));
    push_fmp4_to_file(8, init, 8, 3);
    EXPECT_EQ(writer_->queued_tasks(), 0u) << "the segment is kept, not queued";
    push_fmp4_to_file(8, frag, 4, 1);
    push_stop_to_file(8);
    drain();
    std::vector<std::string> files = record_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_8.mp4"), std::string::npos);
    EXPECT_EQ(read_text_file(disk_dir() + files[0]), "ftypmoovmoof");
}

TEST_F(RecordWriter, WriteFailuresStopRecordingAndSetFlags) {
    struct {
        int err;
        unsigned full, slow;
    } cases[] = {{ENOSPC, 1, 0}, {EIO, 0, 1}, {ENETDOWN, 0, 1}, {ENETUNREACH, 0, 1}, {ETIMEDOUT, 0, 1}, {EACCES, 0, 0}};
    mount_stick(2048 * mib);
    for (auto& c : cases) {
        SCOPED_TRACE(c.err);
        g_sys.full = 0;
        g_sys.slow = 0;
        clear_captured();
        mount_readwrite(); // as a group start does
        recording(0);
        recording(3);
        chunk(12, "other group");
        chunk(0, "opens");
        drain();
        device::sim::block().fail("write_file", c.err);
        chunk(0, "fails");
        drain();
        device::sim::block().fail("write_file", 0);
        EXPECT_EQ(g_sys.full.load(), c.full);
        EXPECT_EQ(g_sys.slow.load(), c.slow);
        EXPECT_EQ(g_sys.recording[0].load(), 0u);
        EXPECT_EQ(g_sys.recording[3].load(), 0u);
        std::set<std::string> open;
        get_active_record_files(open);
        EXPECT_TRUE(open.empty());
        EXPECT_TRUE(logged("Failed to write to record file"));
        EXPECT_FALSE(logged("Failed to create record file"));
        EXPECT_TRUE(storage_read_only()) << "read-only again with nothing open";
    }

    // A file that cannot be created stops every group as well, and the files
    // already open close.
    g_sys.slow = 0;
    clear_captured();
    mount_readwrite();
    recording(0);
    recording(3);
    chunk(12, "other group");
    drain();
    device::sim::block().fail("open_file", EACCES);
    chunk(0, "cannot open");
    drain();
    device::sim::block().fail("open_file", 0);
    EXPECT_TRUE(logged("Failed to create record file"));
    EXPECT_EQ(g_sys.slow.load(), 1u);
    EXPECT_EQ(g_sys.recording[3].load(), 0u);
    std::set<std::string> open;
    get_active_record_files(open);
    EXPECT_TRUE(open.empty()) << "group 3's file closed too";
    EXPECT_TRUE(storage_read_only());
}

TEST_F(RecordWriter, FullStickClosesTheFileCleanly) {
    mount_stick(4 * mib);
    g_sys.full = 0; // a small stick counts as full at mount; the writes tell
    recording(0);
    std::string piece(256 * 1024, 'd');
    for (int i = 0; i < 40 && g_sys.recording[0]; ++i) {
        chunk(0, piece);
        drain();
    }
    EXPECT_EQ(g_sys.full.load(), 1u);
    EXPECT_EQ(g_sys.recording[0].load(), 0u);
    std::vector<std::string> files = record_files();
    ASSERT_EQ(files.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((disk_dir() + files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_size % piece.size(), 0) << "only whole chunks were written";
    EXPECT_GT(st.st_size, 0);
    EXPECT_TRUE(storage_read_only());
}

TEST_F(RecordWriter, SnapshotsAndTheirRefusals) {
    EXPECT_EQ(web_snapshot(-1, 0), -1);
    EXPECT_EQ(web_snapshot(4, 0), -1);
    EXPECT_EQ(web_snapshot(0, 4), -1);
    g_group[0].stream[1].venc_codec = 96;
    EXPECT_EQ(web_snapshot(0, 1), -2);
    g_group[0].stream[1].venc_codec = 1002;
    g_group[0].stream[1].venc_enable = 0;
    EXPECT_EQ(web_snapshot(0, 1), -2);
    g_group[0].stream[1].venc_enable = 1;
    g_group[0].stream[1].venc_no_use = 0;
    EXPECT_EQ(web_snapshot(0, 1), -3);
    EXPECT_TRUE(logged("snapshot refused: disk 0 0 0 0"));

    mount_stick(2048 * mib);
    mount_readonly();
    axis::shared_buffer jpeg(reinterpret_cast<const uint8_t*>("\xff\xd8jpeg\xff\xd9"), 8);
    const std::string path = disk_dir() + "20240301_090507_1.jpg";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(writer_->queue_snapshot(1, jpeg, path), 0);
    drain();
    EXPECT_EQ(record_files(), (std::vector<std::string>{"20240301_090507_1.jpg", "20240301_090507_1_1.jpg",
                                                        "20240301_090507_1_2.jpg"}));
    EXPECT_TRUE(logged("snapshot saved " + path + " 8 bytes"));
    EXPECT_TRUE(storage_read_only()) << "read-only again after the snapshot";

    // The queue's half limit.
    recording(0);
    chunk(0, std::string(5242880 - 8, 'q'));
    EXPECT_EQ(writer_->queue_snapshot(1, jpeg, path), 0);
    EXPECT_EQ(writer_->queue_snapshot(1, jpeg, path), -5);
    EXPECT_TRUE(logged("snapshot refused: disk task queue busy"));

    // A storage that is not writable drops the task.
    g_sys.full = 1;
    drain();
    EXPECT_TRUE(logged("snapshot drop " + path + ": disk not writable"));
}

// What a group's record output does at a key frame (a split or the first of
// a recording): the file in progress ends, the next begins here.
void key_frame(int channel, uint64_t pts) {
    record_channel& rc = record_channel_of(channel);
    if (rc.start != 0) push_stop_to_file(channel);
    rc.start = pts;
    rc.passing = true;
}

// A stop whose record output sends no more units (its pipeline is being
// rebuilt) is ended by the writer after half a second.
void stop_waited_long(disk_writer& w, int channel) {
    record_channel_of(channel).stop_asked = 1; // asked long ago
    w.end_waiting_stops();
}

// A group that stops and starts again waits for a key frame: its start time
// is cleared at the stop and before the start shows, and data queued while
// it recorded before (still in the queue when a failure closed its file)
// never opens a file of the new recording.
TEST_F(RecordWriter, EveryStartWaitsForAKeyFrame) {
    mount_stick(2048 * mib);
    g_sys.record[0] = 1;
    check_recording();
    ASSERT_EQ(g_sys.recording[0].load(), 1u);
    chunk(0, "before the key frame");
    EXPECT_EQ(writer_->queued_tasks(), 0u);
    key_frame(0, 1000);
    chunk(0, "key1 ");
    drain();
    g_sys.record[0] = 0;
    check_recording();
    EXPECT_EQ(g_sys.recording[0].load(), 0u);
    stop_waited_long(*writer_, 0);
    EXPECT_EQ(record_start_time(0).load(), 0u) << "cleared at the stop";
    drain();

    g_sys.record[0] = 1;
    check_recording();
    key_frame(0, 2000);
    chunk(0, "key2 ");
    drain();
    device::sim::block().fail("write_file", EACCES);
    chunk(0, "fails");
    chunk(0, "stale");
    ASSERT_TRUE(writer_->run_one());
    device::sim::block().fail("write_file", 0);
    ASSERT_EQ(g_sys.recording[0].load(), 0u);
    check_recording(); // started again before the stale chunk was taken
    ASSERT_EQ(g_sys.recording[0].load(), 1u);
    key_frame(0, 3000);
    chunk(0, "key3");
    drain();
    std::vector<std::string> contents;
    for (const std::string& f : record_files()) contents.push_back(read_text_file(disk_dir() + f));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"key1 ", "key2 ", "key3"}));
}

// The muxer hands an MPEG-TS frame out in pieces while the command phase
// stops the group on the writer thread: the frame in progress is recorded
// whole and the file ends at the record output's next boundary, or, when no
// unit comes, half a second after the stop; an empty stop logs nothing.
TEST_F(RecordWriter, StopBetweenThePiecesOfAFrameEndsTheFileAtAWholeFrame) {
    mount_stick(64 * mib);
    auto piece = [](std::string bytes) {
        push_ts_to_file(0, reinterpret_cast<unsigned char*>(&bytes[0]), int(bytes.size()));
    };
    recording(0);
    piece("frame 1 a|");
    piece("frame 1 b|");
    push_ts_end_to_file(0);
    piece("frame 2 a|");
    drain(); // the writer keeps up with the muxer
    end_group_recording(0);
    piece("frame 2 b|");
    push_ts_end_to_file(0);
    std::set<std::string> open;
    get_active_record_files(open);
    EXPECT_EQ(open.size(), 1u) << "the stop waits for the record output";
    writer_->end_waiting_stops();
    EXPECT_EQ(writer_->queued_tasks(), 1u) << "not yet half a second";
    stop_waited_long(*writer_, 0);
    drain();
    std::vector<std::string> files = record_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_text_file(disk_dir() + files[0]), "frame 1 a|frame 1 b|frame 2 a|frame 2 b|");
    open.clear();
    get_active_record_files(open);
    EXPECT_TRUE(open.empty());
    EXPECT_TRUE(logged("close record file " + disk_dir() + files[0]));
    piece("frame 3|");
    push_ts_end_to_file(0);
    EXPECT_EQ(writer_->queued_tasks(), 0u) << "nothing passes after the stop";

    // A split by the muxer itself comes at a frame's end: the old file gets
    // every frame before it, the new one starts with the next.
    mount_readwrite();
    begin_group_recording(0);
    key_frame(0, 2000);
    piece("frame 3|");
    push_ts_end_to_file(0);
    piece("tail of 3|");
    push_stop_to_file(0);
    piece("frame 4|");
    push_ts_end_to_file(0);
    push_stop_to_file(0);
    drain();
    clear_captured();
    push_stop_to_file(0);
    drain();
    files = record_files();
    ASSERT_EQ(files.size(), 3u);
    std::string all;
    for (const std::string& f : files) all += "[" + read_text_file(disk_dir() + f) + "]";
    EXPECT_NE(all.find("[frame 3|tail of 3|]"), std::string::npos) << all;
    EXPECT_NE(all.find("[frame 4|]"), std::string::npos) << all;
    EXPECT_FALSE(logged("close record file")) << "a stop with no file open";

    // A recording stopped before the writer took its first data still has
    // its file.
    begin_group_recording(0);
    key_frame(0, 5000);
    chunk(0, "short");
    end_group_recording(0);
    stop_waited_long(*writer_, 0);
    drain();
    files = record_files();
    ASSERT_EQ(files.size(), 4u);
    all.clear();
    for (const std::string& f : files) all += "[" + read_text_file(disk_dir() + f) + "]";
    EXPECT_NE(all.find("[short]"), std::string::npos) << all;
}

// The stick is pulled while two groups record, seen by its removal event or,
// without one, by the periodic presence check: both groups stop and both
// files close at once (no stop marker could pass the gate once the storage
// is unmounted), the storage stays chosen, and data still queued lands
// nowhere, least of all in the bare record directory. The record requests
// end too: plugged in again, the stick records only after a new command.
TEST_F(RecordWriter, PulledStickClosesEveryFileAtOnce) {
    disk_manager& m = disk_manager::get();
    for (const bool event : {true, false}) {
        SCOPED_TRACE(event ? "removal event" : "presence check");
        g_sys.storage_type = 1;
        g_sys.storage_local_device = "";
        mount_stick(2048 * mib);
        ASSERT_EQ(g_sys.storage_local_device.get(), "/dev/sdb1");
        g_sys.record[0] = g_sys.record[3] = 1;
        recording(0);
        recording(3);
        chunk(0, "group 0");
        chunk(12, "group 3");
        drain();
        std::set<std::string> open;
        get_active_record_files(open);
        ASSERT_EQ(open.size(), 2u);
        chunk(0, "queued");
        clear_captured();
        ASSERT_EQ(unlink((root_ + "/sim/board/block/sdb.img").c_str()), 0);
        board::block_driver::get().scan(false);
        if (event) {
            disk_event(0, "/dev/sdb1");
            m.storage_phase();
        } else {
            m.space_phase();
        }
        EXPECT_TRUE(logged("recording stopped: record storage /dev/sdb1 gone"));
        EXPECT_FALSE(logged("force+detach")) << "nothing held the storage at the unmount";
        EXPECT_FALSE(is_any_file_recording());
        open.clear();
        get_active_record_files(open);
        EXPECT_TRUE(open.empty());
        EXPECT_EQ(g_sys.disk_mount.load(), 0u);
        EXPECT_EQ(g_sys.storage_type, 1u);
        EXPECT_EQ(g_sys.storage_local_device.get(), "");
        drain();
        EXPECT_TRUE(record_files().empty()) << "the bare record directory";
        while (m.command_count() > 0) m.command_phase();
        EXPECT_FALSE(is_any_file_record_requested());

        ASSERT_NO_FATAL_FAILURE(plug_stick(2048 * mib));
        disk_event(1, "/dev/sdb1");
        m.storage_phase();
        EXPECT_EQ(g_sys.disk_mount.load(), 1u);
        EXPECT_FALSE(is_any_file_recording()) << "no recording without a new command";
        ASSERT_TRUE(storage_umount());
        g_sys.disk_mount = 0;
    }
}

TEST_F(RecordWriter, CommandPhase) {
    disk_manager& m = disk_manager::get();
    m.set_button_reader(read_button);
    m.set_record_led(record_led_to);
    led_states.clear();
    // Nothing mounted: requests are kept, nothing records.
    web_record(1);
    m.command_phase();
    for (int g = 0; g < 4; ++g) EXPECT_EQ(g_sys.record[g].load(), 1u);
    EXPECT_FALSE(is_any_file_recording());
    web_record(0);
    m.command_phase();
    EXPECT_FALSE(is_any_file_record_requested());

    mount_stick(2048 * mib);
    mount_readonly();
    g_group[2].stream[0].http_ts_enable = 0;
    web_record_group(2, 1);
    m.command_phase();
    EXPECT_EQ(g_sys.record[2].load(), 1u);
    EXPECT_EQ(g_sys.recording[2].load(), 1u);
    EXPECT_EQ(g_sys.recording[1].load(), 0u);
    EXPECT_EQ(g_group[2].stream[0].http_ts_enable, 1u) << "the record format's output is turned on";
    EXPECT_FALSE(storage_read_only());
    EXPECT_TRUE(logged("goto_recording 1 0 0 0"));
    // The record indicator follows whether any group records, every phase.
    EXPECT_EQ(led_states, (std::vector<bool>{false, false, true}));

    // A schedule keeps a group recording that the web turns off.
    schedule_record_group(2, 1);
    web_record_group(2, 0);
    m.command_phase();
    EXPECT_EQ(g_sys.recording[2].load(), 1u);
    schedule_record_group(2, 0);
    g_sys.record_pause = 1;
    m.command_phase();
    EXPECT_EQ(g_sys.recording[2].load(), 0u);
    EXPECT_EQ(g_sys.record_pause.load(), 0u) << "pause released with no request left";
    EXPECT_EQ(writer_->queued_tasks(), 0u) << "stop marker offered after the file never opened: gated";

    // A group above 3 is ignored, but its on still clears slow; slow blocks starts.
    g_sys.slow = 1;
    web_record_group(1, 1);
    m.command_phase();
    EXPECT_EQ(g_sys.recording[1].load(), 1u) << "an on command clears slow";
    web_record_group(1, 0);
    m.command_phase();
    g_sys.slow = 1;
    web_record_group(7, 1);
    schedule_record_group(9, 1);
    m.command_phase();
    EXPECT_EQ(g_sys.slow.load(), 0u);
    EXPECT_FALSE(is_any_file_record_requested());
    EXPECT_FALSE(is_any_file_recording());

    // Button readings 0, 1, 1, 0 are one press: every group on; a second press: off.
    for (int r : {1, 1, 0}) {
        button_reading = r;
        m.command_phase();
    }
    EXPECT_TRUE(logged("record_button 0"));
    for (int g = 0; g < 4; ++g) EXPECT_EQ(g_sys.recording[g].load(), 1u);
    for (int r : {1, 0}) {
        button_reading = r;
        m.command_phase();
    }
    EXPECT_FALSE(is_any_file_record_requested());
    EXPECT_FALSE(is_any_file_recording());

    // The tick: commands are applied at tick mod 50 = 35 only.
    while (m.tick() % 50 != 33) m.do_disk_misc();
    web_record_group(0, 1);
    m.do_disk_misc();
    EXPECT_EQ(g_sys.record[0].load(), 0u);
    m.do_disk_misc();
    EXPECT_EQ(g_sys.record[0].load(), 1u);
}

} // namespace
