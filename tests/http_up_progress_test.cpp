// Upload progress codes and the one upload writer. Runs in the test sandbox:
// the cases about full file systems mount small tmpfs of their own in the
// sandbox's private mount namespace.
#include "http_up_progress.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "http_service.h"
#include "shell.h"
#include "thread_registry.h"

namespace {

bool wait_until(const std::function<bool()>& cond, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

upload_file file_of(const std::string& text) {
    upload_file f;
    f.bytes.assign(text.data(), text.size());
    f.length = text.size();
    return f;
}

unsigned mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Holds the writer at its "sync" until released: a writer that is surely busy.
struct sync_gate {
    static std::mutex lock;
    static std::condition_variable cv;
    static bool open;
    static std::atomic<int> waiting;
    static shell_reply answer(const std::string&) {
        std::unique_lock<std::mutex> g(lock);
        waiting++;
        cv.wait(g, [] { return open; });
        waiting--;
        return {};
    }
    static void close_gate() {
        std::lock_guard<std::mutex> g(lock);
        open = false;
        shell_board_answer("sync", answer);
    }
    static void release() {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        cv.notify_all();
    }
};
std::mutex sync_gate::lock;
std::condition_variable sync_gate::cv;
bool sync_gate::open = true;
std::atomic<int> sync_gate::waiting{0};

// A tmpfs of `size` mounted on `dir` for the scope, in the sandbox only.
class small_fs {
public:
    small_fs(const std::string& dir, const char* size) : dir_(dir) {
        make_dirs(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~small_fs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

class UploadWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        make_dirs(config_dir());
        make_dirs(tmp_dir());
    }
    void TearDown() override {
        sync_gate::release();
        ASSERT_TRUE(g_long_progress.wait_idle(20000));
        shell_board_answer("sync", nullptr);
    }
};

TEST(UploadProgress, PageTextsAndUnknownIds) {
    struct {
        int code;
        const char* text;
    } cases[] = {{0, "0"}, {7, "0.07"}, {55, "0.55"}, {99, "0.99"}, {100, "1"}, {-10, "-10"}, {-6, "-6"}};
    for (const auto& c : cases) EXPECT_EQ(up_progress_text(c.code), c.text) << c.code;
    up_progress p;
    EXPECT_EQ(p.get("never"), 0);
    p.set("a", 7);
    p.set("a", -6);
    EXPECT_EQ(p.get("a"), -6);
    EXPECT_EQ(p.size(), 1u);
}

// Ids come from clients: only the last 64 set are kept; setting an old id
// again makes it new.
TEST(UploadProgress, KeepsTheLast64Ids) {
    up_progress p;
    for (int i = 0; i < 64; i++) p.set("id" + std::to_string(i), 100);
    p.set("id0", 42);
    for (int i = 64; i < 70; i++) p.set("id" + std::to_string(i), 100);
    EXPECT_EQ(p.size(), 64u);
    EXPECT_EQ(p.get("id0"), 42);
    for (int i = 1; i <= 6; i++) EXPECT_EQ(p.get("id" + std::to_string(i)), 0) << i;
    for (int i = 7; i < 70; i++) EXPECT_EQ(p.get("id" + std::to_string(i)), 100) << i;
}

// Each target is replaced whole with its mode: secrets owner-only.
TEST_F(UploadWriter, WritesTargetsWithTheirModes) {
    struct {
        std::string path;
        unsigned mode;
    } cases[] = {
        {config_dir() + "box.ini", 0600},
        {config_dir() + "box_persistent.ini", 0600},
        {private_key_file(), 0600},
        {public_key_file(), 0644},
        {tmp_dir() + "uImage", 0644},
    };
    for (const auto& c : cases) {
        write_text_file(c.path, "old content that is longer than the new");
        chmod(c.path.c_str(), 0666);
        shell_clear_journal();
        const std::string text(30000, 'n');
        ASSERT_EQ(thread_write_file("w-" + c.path, c.path, file_of(text)), 0) << c.path;
        ASSERT_TRUE(g_long_progress.wait_idle(20000));
        EXPECT_EQ(http_up_progress("w-" + c.path), 100) << c.path;
        EXPECT_EQ(read_text_file(c.path), text) << c.path;
        EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
        EXPECT_TRUE(shell_ran("sync")) << c.path;
    }
}

// While a file is being written a second upload is refused with -1 at once;
// the running writer keeps its id, path and bytes.
TEST_F(UploadWriter, SecondUploadRefusedWhileOneIsWritten) {
    const std::string first = tmp_dir() + "uImage", second = tmp_dir() + "mtd_debug";
    unlink(second.c_str());
    sync_gate::close_gate();
    ASSERT_EQ(thread_write_file("first", first, file_of("FIRST")), 0);
    ASSERT_TRUE(wait_until([] { return sync_gate::waiting.load() == 1; }));
    bool named = false;
    for (const auto& t : g_ids.snapshot()) named |= t.second.name == "long_progress.write_file";
    EXPECT_TRUE(named) << "the writer registers under its name";
    const int before = http_up_progress("first");

    EXPECT_EQ(thread_write_file("second", second, file_of("SECOND")), -1);
    EXPECT_EQ(http_up_progress("second"), -1);
    EXPECT_EQ(http_up_progress("first"), before);
    EXPECT_NE(access(second.c_str(), F_OK), 0);

    sync_gate::release();
    ASSERT_TRUE(g_long_progress.wait_idle(20000));
    EXPECT_EQ(http_up_progress("first"), 100);
    EXPECT_EQ(read_text_file(first), "FIRST");
    EXPECT_NE(access(second.c_str(), F_OK), 0);
    // The next upload after it may start a writer again.
    ASSERT_EQ(thread_write_file("third", second, file_of("THIRD")), 0);
    ASSERT_TRUE(g_long_progress.wait_idle(20000));
    EXPECT_EQ(http_up_progress("third"), 100);
}

// A write that fails half-way (the file system fills up) leaves the old file
// whole and no temporary file behind.
TEST_F(UploadWriter, FailedWriteKeepsTheOldFile) {
    const std::string dir = make_temp_dir("smallfs");
    small_fs fs(dir, "256k");
    ASSERT_TRUE(fs.mounted()) << "needs the test sandbox's own mount namespace";
    const std::string target = dir + "/box.ini";
    write_text_file(target, "a=1\n");
    ASSERT_EQ(thread_write_file("full", target, file_of(std::string(1 << 20, 'x'))), 0);
    ASSERT_TRUE(g_long_progress.wait_idle(20000));
    EXPECT_EQ(http_up_progress("full"), -1);
    EXPECT_EQ(read_text_file(target), "a=1\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"box.ini"});
}

// Free space is measured on the target's own file system: a small temporary
// directory refuses what the configuration directory still takes.
TEST_F(UploadWriter, FreeSpaceOfTheTargetsOwnFileSystem) {
    small_fs fs(tmp_dir(), "1m");
    ASSERT_TRUE(fs.mounted()) << "needs the test sandbox's own mount namespace";
    EXPECT_TRUE(upload_fits(tmp_dir() + "uImage", 512 * 1024));
    EXPECT_FALSE(upload_fits(tmp_dir() + "uImage", 1024 * 1024 - 102400 + 4096));
    EXPECT_TRUE(upload_fits(config_dir() + "box.ini", 1024 * 1024));
}

} // namespace
