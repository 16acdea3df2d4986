// Uploaded logos: pictures made by ffmpeg are converted by the converter
// library (answering the journalled command line in this process), checked
// against the platform's size limit and moved into the configuration
// directory. The test runs inside the sandbox, where it mounts small tmpfs
// file systems of its own to split or shrink the directories.
#include "logo_upload.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bmp_read.h"
#include "board/png2bmp_command.h"
#include "box_process.h"
#include "current_dir.h"
#include "dir_names.h"
#include "log_capture.h"
#include "shell.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool ends_with_bmp(const std::string& path) { return path.size() > 4 && path.compare(path.size() - 4, 4, ".bmp") == 0; }

// A picture of w x h in the format its extension names, written by ffmpeg.
std::string picture(const std::string& path, int w, int h) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    EXPECT_EQ(run_client("ffmpeg -v error -y -f lavfi -i testsrc=s=" + size + " -frames:v 1 '" + path + "'"), 0);
    return read_text_file(path);
}

// Mounting is only ever done in the sandbox's own namespaces.
bool sandboxed() {
    std::string why;
    return in_test_sandbox(&why);
}

class LogoUpload : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        sim_answer_png2bmp();
        shell_clear_script();
        shell_clear_journal();
        capture_log();
        for (const std::string& dir : {config_dir(), tmp_dir()})
            for (const std::string& n : dir_names(dir)) unlink((dir + n).c_str());
    }
    void TearDown() override {
        for (const std::string& dir : mounted_) umount2(dir.c_str(), MNT_DETACH);
    }
    // A fresh tmpfs of `kib` KiB over `dir`, removed again after the test.
    void mount_tmpfs(const std::string& dir, int kib) {
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()), 0)
            << dir;
        mounted_.push_back(dir);
    }
    std::string converter_line(const std::string& p, const std::string& c) {
        return current_dir() + "png2bmp " + shell_quote(p) + " " + shell_quote(c) + " 5";
    }
    std::vector<std::string> mounted_;
};

} // namespace

TEST_F(LogoUpload, EachFormatIsConvertedAndBothFilesStored) {
    struct {
        const char* name;
        const char* converted;  // where the converter writes, beside the upload
        int w, h;
    } cases[] = {
        {"logo_png.png", "logo_png.osd", 1280, 720},  // the largest allowed area
        {"logo_jpg.jpg", "logo_jpg.osd", 64, 48},
        {"logo-j.jpeg", "logo-j.osd", 33, 17},
        {"logo_bmp.bmp", "logo_bmp.bmp.cvt", 40, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_clear_journal();
        const std::string p = tmp_dir() + c.name, conv = tmp_dir() + c.converted;
        const std::string bytes = picture(p, c.w, c.h);
        ASSERT_EQ(store_uploaded_logo(p), 100);
        EXPECT_EQ(shell_journal(), (std::vector<std::string>{converter_line(p, conv), "sync"}));
        const std::string osd = config_dir() + osd_logo_cache_osd_filename(c.name);
        EXPECT_EQ(read_text_file(config_dir() + c.name), bytes);
        long w = 0, h = 0, bits = 0;
        ASSERT_TRUE(check_bmp(w, h, bits, osd.c_str()));
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(bits, 32);
        // A real reader agrees.
        std::string probed;
        run_client("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 -f bmp_pipe '" + osd +
                       "'",
                   &probed);
        EXPECT_EQ(probed, "bmp," + std::to_string(c.w) + "," + std::to_string(c.h) + "\n");
        // The overlays draw it under its logo name, whatever the source format.
        axis::shared_buffer drawn;
        load_logo(drawn, c.name);
        EXPECT_EQ(drawn.meta[5], c.w);
        EXPECT_EQ(drawn.meta[6], c.h);
        EXPECT_FALSE(exists(p));
        EXPECT_FALSE(exists(conv));
        EXPECT_EQ(count_captured(std::string(" logo saved ") + config_dir() + c.name + " and " + osd), 1u);
    }
}

TEST_F(LogoUpload, RefusalsLeaveTheConfigurationDirectoryAlone) {
    picture(config_dir() + "logo_old.png", 8, 8);
    const std::set<std::string> before = dir_names(config_dir());
    struct {
        const char* name;
        int w;
        const char* script;  // the converter's scripted answer, or null for the real one
        bool garbage_bitmap;
        int code;
        const char* logged;
    } cases[] = {
        {"logo_big.png", 1281, nullptr, false, -8, "PNG converted BMP resolution exceeds limit 1281x720"},
        {"logo_big.jpg", 1281, nullptr, false, -8, "JPG converted BMP resolution exceeds limit 1281x720"},
        {"logo_big.bmp", 1281, nullptr, false, -8, "BMP converted resolution exceeds limit 1281x720"},
        {"logo_fail.png", 16, "png2bmp: no", false, -1, "png2bmp failed for "},
        {"logo_junk.jpg", 16, "png2bmp: success", true, -11, "JPG converted BMP format error "},
        {"logo 1.png", 16, nullptr, false, -6, "unsupported png logo filename logo 1.png"},
        {"lo_go.bmp", 16, nullptr, false, -6, "unsupported bmp logo filename lo_go.bmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_clear_script();
        shell_clear_journal();
        clear_captured();
        const std::string p = tmp_dir() + c.name;
        picture(p, c.w, 720);
        const std::string conv = ends_with_bmp(p) ? p + ".cvt" : osd_logo_cache_osd_filename(p);
        if (c.script) shell_script(current_dir() + "png2bmp ", 0, c.script);
        if (c.garbage_bitmap) write_text_file(conv, "BM not really");
        EXPECT_EQ(store_uploaded_logo(p), c.code);
        EXPECT_EQ(count_captured(c.logged), 1u);
        EXPECT_EQ(dir_names(config_dir()), before);
        EXPECT_FALSE(exists(conv));
        EXPECT_TRUE(exists(p));  // the upload stays where it was written
        EXPECT_FALSE(shell_ran("sync"));
        if (c.code == -6) {
            EXPECT_TRUE(shell_journal().empty());  // nothing run for a bad name
        }
        unlink(p.c_str());
    }
}

TEST_F(LogoUpload, StaleSourcesAreDeletedAndTheBitmapReplaced) {
    for (const char* old : {"logo_a.jpg", "logo_a.jpeg", "logo_a.bmp"}) write_text_file(config_dir() + old, "old");
    write_text_file(config_dir() + "logo_a.osd", "old bitmap");
    write_text_file(config_dir() + "logo_ab.png", "another logo");
    const std::string p = tmp_dir() + "logo_a.png";
    picture(p, 20, 10);
    ASSERT_EQ(store_uploaded_logo(p), 100);
    EXPECT_EQ(dir_names(config_dir()), (std::set<std::string>{"logo_a.png", "logo_a.osd", "logo_ab.png"}));
    long w = 0, h = 0, bits = 0;
    EXPECT_TRUE(check_bmp(w, h, bits, (config_dir() + "logo_a.osd").c_str()));
    EXPECT_EQ(w, 20);
    for (const char* old : {"logo_a.jpg", "logo_a.jpeg", "logo_a.bmp"})
        EXPECT_EQ(count_captured(std::string("delete stale source logo ") + config_dir() + old), 1u) << old;
}

TEST_F(LogoUpload, MoveAndCopyHelpersReportFailures) {
    const std::string src = tmp_dir() + "logo_x.png";
    write_text_file(src, "picture");
    // A missing target directory: nothing moves, nothing is left behind.
    EXPECT_FALSE(move_file(src, config_dir() + "nodir/logo_x.png"));
    EXPECT_EQ(count_captured("move " + src + " to " + config_dir() + "nodir/logo_x.png fail, errno=2"), 1u);
    EXPECT_FALSE(copy_file_replace(src, config_dir() + "nodir/logo_x.png"));
    EXPECT_EQ(count_captured("copy_file_replace create tmp for " + config_dir() + "nodir/logo_x.png fail"), 1u);
    EXPECT_FALSE(copy_file_replace(tmp_dir() + "missing.png", config_dir() + "logo_x.png"));
    EXPECT_EQ(count_captured("copy_file_replace open src " + tmp_dir() + "missing.png fail"), 1u);
    // A copy replaces the target whole and keeps the source.
    write_text_file(config_dir() + "logo_x.png", "older and longer content");
    ASSERT_TRUE(copy_file_replace(src, config_dir() + "logo_x.png"));
    EXPECT_EQ(read_text_file(config_dir() + "logo_x.png"), "picture");
    EXPECT_TRUE(exists(src));
    EXPECT_EQ(dir_names(config_dir()), std::set<std::string>{"logo_x.png"});
}

TEST_F(LogoUpload, AcrossFileSystemsBothFilesAreCopiedAndCounted) {
    if (!sandboxed()) GTEST_SKIP() << "needs the sandbox's own mount namespace";
    struct {
        const char* what;
        int config_kib;  // the configuration directory's own tmpfs
        int code;
    } cases[] = {
        // 100 x 100: about 40 KiB of bitmap plus the picture must fit above the 100 KiB reserve.
        {"room for both copies", 256, 100},
        {"the reserve alone", 128, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mount_tmpfs(config_dir(), c.config_kib);
        clear_captured();
        const std::string p = tmp_dir() + "logo_far.jpg", conv = tmp_dir() + "logo_far.osd";
        const std::string bytes = picture(p, 100, 100);
        EXPECT_EQ(store_uploaded_logo(p), c.code);
        if (c.code == 100) {
            // rename() cannot cross file systems: both arrived by copy, whole, and left the temporary directory.
            EXPECT_EQ(dir_names(config_dir()), (std::set<std::string>{"logo_far.jpg", "logo_far.osd"}));
            EXPECT_EQ(read_text_file(config_dir() + "logo_far.jpg"), bytes);
            long w = 0, h = 0, bits = 0;
            EXPECT_TRUE(check_bmp(w, h, bits, (config_dir() + "logo_far.osd").c_str()));
            EXPECT_FALSE(exists(p));
        } else {
            EXPECT_EQ(count_captured("storage space not enough for jpg logo logo_far.jpg"), 1u);
            EXPECT_TRUE(dir_names(config_dir()).empty());
            EXPECT_TRUE(exists(p));
            unlink(p.c_str());
        }
        EXPECT_FALSE(exists(conv));
        umount2(config_dir().c_str(), MNT_DETACH);
        mounted_.clear();
    }
}

TEST_F(LogoUpload, OnOneFileSystemOnlyTheReserveIsNeeded) {
    if (!sandboxed()) GTEST_SKIP() << "needs the sandbox's own mount namespace";
    // Both directories on one 160 KiB tmpfs: after the conversion less than
    // reserve + picture + bitmap is free, yet renames need no room.
    const std::string root = box_root();
    mount_tmpfs(root, 160);
    ASSERT_EQ(mkdir(config_dir().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp_dir().c_str(), 0755), 0);
    const std::string p = tmp_dir() + "logo_near.png";
    picture(p, 100, 100);
    EXPECT_EQ(store_uploaded_logo(p), 100);
    EXPECT_EQ(dir_names(config_dir()), (std::set<std::string>{"logo_near.osd", "logo_near.png"}));
}

TEST_F(LogoUpload, AFailedCopyKeepsTheOldFileWhole) {
    if (!sandboxed()) GTEST_SKIP() << "needs the sandbox's own mount namespace";
    mount_tmpfs(config_dir(), 64);
    write_text_file(config_dir() + "logo_z.png", "the stored logo");
    const std::string src = tmp_dir() + "logo_z.png";
    write_text_file(src, std::string(200 * 1024, 'n'));  // more than the file system holds
    EXPECT_FALSE(move_file(src, config_dir() + "logo_z.png"));
    EXPECT_EQ(count_captured("copy_file_replace write tmp " + config_dir() + "logo_z.png.tmp."), 1u);
    EXPECT_EQ(read_text_file(config_dir() + "logo_z.png"), "the stored logo");
    EXPECT_EQ(dir_names(config_dir()), std::set<std::string>{"logo_z.png"});  // no temporary file left
    EXPECT_TRUE(exists(src));  // a move that did not arrive keeps its source
}
