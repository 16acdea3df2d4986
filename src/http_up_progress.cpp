/*
 * Keeps a bounded table of progress codes by upload id and runs one background thread that puts an
 * uploaded file on disk. A caller hands a file to thread_write_file, which refuses it while the
 * earlier writer is still running. Otherwise the new thread either installs the bytes as an update
 * package or writes them to their path, and stores its codes in the same table. The table has its
 * own lock, apart from the one that guards the thread handle, so progress can be read while a
 * writer works.
 */
#include "http_up_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/chrono.hpp>

#include "current_dir.h"
#include "log.h"
#include "logo_upload.h"
#include "shell.h"
#include "thread_registry.h"
#include "update_package.h"

up_progress g_up_progress;
long_progress g_long_progress;

// ---------------------------------------------------------------- progress

void up_progress::set(const std::string& id, int code) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = codes_.find(id);
    if (it != codes_.end()) {
        // Splicing moves the list node without copying it, so the iterator kept in the map stays
        // valid and the front remains the id set longest ago.
        order_.splice(order_.end(), order_, it->second.second);
        it->second.first = code;
        return;
    }
    if (codes_.size() >= k_up_progress_ids) {
        // With 64 ids held, a 65th pushes out the oldest, which then reads as 0. The map entry
        // goes first because its key is read from the list node that pop_front destroys.
        codes_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(id);
    codes_.emplace(id, std::make_pair(code, std::prev(order_.end())));
}

int up_progress::get(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = codes_.find(id);
    return it == codes_.end() ? 0 : it->second.first;
}

size_t up_progress::size() {
    std::lock_guard<std::mutex> g(lock_);
    return codes_.size();
}

void http_up_progress(const std::string& id, int code) { g_up_progress.set(id, code); }

int http_up_progress(const std::string& id) { return g_up_progress.get(id); }

std::string up_progress_text(int code) {
    if (code <= 0) return std::to_string(code);
    // The format below would turn 100 into "0.100".
    if (code == 100) return "1";
    char text[16];
    snprintf(text, sizeof text, "0.%02d", code);
    return text;
}

// ---------------------------------------------------------------- writing

namespace {

constexpr uint64_t k_write_piece = 10240;

bool ends_with(const std::string& text, const char* tail) {
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

bool is_logo_path(const std::string& path) {
    return ends_with(path, ".png") || ends_with(path, ".bmp") || ends_with(path, ".jpg") || ends_with(path, ".jpeg");
}

// The private key and the configuration files hold secrets: owner only.
unsigned mode_for(const std::string& path) {
    if (path == private_key_file() || path == config_dir() + "box.ini" || path == config_dir() + "box_persistent.ini")
        return 0600;
    return 0644;
}

} // namespace

std::string update_package_target() { return tmp_dir() + "uk.rar"; }

int write_upload_file(const std::string& id, const std::string& path, const uint8_t* bytes, uint64_t length,
                      unsigned mode) {
    size_t slash = path.rfind('/');
    // For "/a/b.png" the pattern is "/a/.b.png.XXXXXX". Staying in the target's directory keeps
    // the rename within one file system, where it replaces the old file in one step.
    std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        log_error_c(__FILE__, "open file(%s) fail", path.c_str());
        return -1;
    }
    // mkostemp creates the file for the owner alone; the wanted mode is set before any byte is
    // written and does not depend on the umask.
    bool ok = fchmod(fd, mode) == 0;
    uint64_t done = 0;
    while (ok && done < length) {
        size_t piece = (size_t)std::min(k_write_piece, length - done);
        ssize_t n = write(fd, bytes + done, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += (uint64_t)n;
        // With 20480 bytes, the first piece of 10240 gives 50 + 50 / 2 = 75. The last piece gives
        // 100, which is held back because the flush, close or rename can still fail. An empty file
        // never enters the loop, so nothing is divided by zero.
        int code = 50 + (int)(done * 100 / length) / 2;
        if (code != 100) http_up_progress(id, code);
    }
    // The data must be on disk before the rename, or a power cut could leave the final name on an
    // incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
    if (!ok) {
        log_error_c(__FILE__, "write file(%s) fail", path.c_str());
        unlink(name.data());
        return -1;
    }
    // The rename itself must survive a power cut too.
    int dir = open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// ---------------------------------------------------------------- the writer

long_progress::~long_progress() {
    // At the end of the run a writer still busy is left to the process's end.
    if (thread_ && thread_->joinable()) thread_->detach();
}

int long_progress::thread_write_file(const std::string& id, const std::string& path, const upload_file& file) {
    std::lock_guard<std::mutex> g(lock_);
    // A successful join leaves the thread no longer joinable, so its handle can be replaced below.
    if (thread_ && thread_->joinable() && !thread_->try_join_for(boost::chrono::milliseconds(10))) {
        log_error_c(__FILE__, "uploading %s still runs, %s refused", path_.c_str(), path.c_str());
        http_up_progress(id, k_up_failed);
        return -1;
    }
    id_ = id;
    path_ = path;
    // The thread object keeps its function until joined: the bytes move on,
    // so that they are freed when the writer ends.
    thread_ = std::make_unique<boost::thread>(
        [this, id, path, file]() mutable { write_file(std::move(id), std::move(path), std::move(file)); });
    return 0;
}

bool long_progress::wait_idle(int ms) {
    std::lock_guard<std::mutex> g(lock_);
    // The lock is held during the wait, so a thread_write_file call made meanwhile blocks for up
    // to the same time.
    return !thread_ || !thread_->joinable() || thread_->try_join_for(boost::chrono::milliseconds(ms));
}

void long_progress::write_file(std::string id, std::string path, upload_file file) {
    thread_register("long_progress.write_file", false);
    log_info_c(__FILE__, "uploading %s", path.c_str());
    const uint8_t* bytes = file.bytes.data() + file.offset;
    if (path == update_package_target()) {
        install_update_package(id, bytes, file.length);
    } else if (write_upload_file(id, path, bytes, file.length, mode_for(path)) != 0) {
        http_up_progress(id, k_up_failed);
    } else {
        box_system("sync");
        // Logos are converted and moved into the configuration directory;
        // every other file is done once it is in place.
        http_up_progress(id, is_logo_path(path) ? store_uploaded_logo(path) : 100);
    }
    // The upload memory is free before the next writer may start.
    file = upload_file();
    thread_unregister(false);
}

int thread_write_file(const std::string& id, const std::string& path, const upload_file& file) {
    return g_long_progress.thread_write_file(id, path, file);
}
