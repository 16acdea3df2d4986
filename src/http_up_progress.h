#pragma once
// Uploads after their body has arrived: the progress of every upload by its
// id (read by the page "/up_progress"), and the one background writer that
// puts an uploaded file in place, or checks, unpacks and runs an update
// package, on its own thread "long_progress.write_file".
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "shared_buffer.h"

// Progress codes besides 0..100 (the fraction done, in per cent).
enum upload_code {
    k_up_failed = -1,        // no "upgrade" part; the writer failed; the writer is busy; a logo failed
    k_up_name_open = -2,     // the file name has no closing quote (or is over 255 bytes)
    k_up_no_data = -3,       // no empty line after the part's headers
    k_up_no_end = -4,        // no closing boundary
    k_up_login = -5,         // the login of the upload request failed
    k_up_bad_name = -6,      // no target for the file name
    k_up_logo_large = -8,    // a converted logo is over the platform's pixel limit
    k_up_logo_size = -9,     // a logo file over 1536000 bytes
    k_up_no_space = -10,     // not enough free space for the target
    k_up_logo_format = -11,  // a converted logo is not a usable bitmap
    k_up_bad_request = -12,  // the upload's request line cannot be parsed
    k_up_bad_package = -13,  // an update package without a valid signature
};

// Upload id -> progress code. Keeps the codes of the last k_up_progress_ids
// ids set, so that ids chosen by clients cannot grow it without end.
constexpr size_t k_up_progress_ids = 64;

class up_progress {
public:
    // Inserts or overwrites; the id becomes the newest.
    void set(const std::string& id, int code);
    // The code, 0 when the id is unknown.
    int get(const std::string& id);
    size_t size();

private:
    std::mutex lock_;
    std::list<std::string> order_;  // oldest first
    std::map<std::string, std::pair<int, std::list<std::string>::iterator>> codes_;
};

extern up_progress g_up_progress;

void http_up_progress(const std::string& id, int code);
int http_up_progress(const std::string& id);
// The page's text for a code: "0", "-6", "1" for 100, "0.07" for 7.
std::string up_progress_text(int code);

// An uploaded file's bytes: a part of the upload's held body, shared with the
// receiver (never copied), with the share of the upload memory it holds.
struct upload_file {
    axis::shared_buffer bytes;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::shared_ptr<void> hold;  // released with the last copy of this record
};

// The target of an update package; the writer treats it as one.
std::string update_package_target();

class long_progress {
public:
    ~long_progress();
    // Starts the writer for one file, or, while the previous one still runs
    // after a 10 ms wait, stores -1 for `id` and returns -1 (the running
    // writer's id, path and data stay as they are).
    int thread_write_file(const std::string& id, const std::string& path, const upload_file& file);
    // True once no writer runs (waits at most `ms`).
    bool wait_idle(int ms);

private:
    void write_file(std::string id, std::string path, upload_file file);

    std::mutex lock_;
    std::unique_ptr<boost::thread> thread_;
    std::string id_;
    std::string path_;
};

extern long_progress g_long_progress;

// Forwards to g_long_progress.
int thread_write_file(const std::string& id, const std::string& path, const upload_file& file);

// Writes `length` bytes to `path` through a temporary file in the same
// directory (flushed, given `mode`, renamed over the target), so a failure
// leaves the old file whole. After each piece of at most 10240 bytes stores
// 50 + written * 50 / length for `id` (never 100). 0 or -1 (logged
// "open file(%s) fail" / "write file(%s) fail").
int write_upload_file(const std::string& id, const std::string& path, const uint8_t* bytes, uint64_t length,
                      unsigned mode);
