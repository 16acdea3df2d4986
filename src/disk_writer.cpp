#include "disk_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <boost/thread.hpp>
#include <chrono>
#include <thread>

#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk.h"
#include "log.h"
#include "ssxxx_comm_sys.h"
#include "sync_muxer.h"
#include "web_manager.h"

namespace {

std::atomic<disk_writer*> g_writer{nullptr};

// The limit is read again at every enqueue: the platform may change it.
uint64_t queue_limit() {
    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    return caps.disk_queue_limit > 0 ? uint64_t(caps.disk_queue_limit) : 0;
}

// Each group's recording, counted up at every start and at every stop by a
// failure. Record data carries the count it was queued under: data queued
// before a failure closed its file, or before the group started again, never
// opens a file (it would begin between key frames, or on a failing storage).
std::atomic<uint32_t> g_runs[4];

void stop_all_groups() {
    for (int g = 0; g < 4; ++g) {
        ++g_runs[g];
        g_sys.recording[g] = 0;
        record_start_time(4 * g) = 0;
    }
    release_record_pause();
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a stop waits for the record output's muxer thread to end the file
// after a whole unit; a pipeline that delivers nothing (being rebuilt, an
// encoder that stopped) has the writer end it.
constexpr int64_t stop_wait_ms = 500;

// errno of a failed record or snapshot write -> storage flags.
void map_errno(int err) {
    if (err == ENOSPC) g_sys.full = 1;
    else if (err == EIO || err == ENETDOWN || err == ENETUNREACH || err == ETIMEDOUT)
        g_sys.slow = 1;
}

// Writes the whole block; false with errno when it was not written whole.
bool write_block(int fd, const uint8_t* data, uint64_t len) {
    const ssize_t n = device::block().write_file(fd, data, len);
    if (n == ssize_t(len)) return true;
    if (n >= 0) errno = ENOSPC; // a short write means the medium is full
    return false;
}

// Marks a task that closes every open record file (no channel can be 16).
constexpr int close_all_channel = 16;

} // namespace

void fwriter::close() {
    if (fd >= 0) device::block().close_file(fd);
    fd = -1;
    path.clear();
}

disk_writer& disk_writer::get() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: the thread runs until the process ends.
        if (!g_writer.load()) g_writer = new disk_writer(true);
    });
    return *g_writer.load();
}

void disk_writer::use_instance(disk_writer* writer) { g_writer = writer; }

disk_writer::disk_writer(bool start_thread) {
    new_file_.fill(1);
    if (start_thread) thread_ = std::make_shared<boost::thread>([this] { thread_loop(); });
}

disk_writer::~disk_writer() {
    run_ = false;
    if (g_writer.load() == this) g_writer = nullptr;
}

void disk_writer::thread_loop() {
    prctl(PR_SET_NAME, "disk.writer", 0, 0, 0);
    while (run_.load()) {
        if (!run_one()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        disk_manager::get().do_disk_misc();
        end_waiting_stops();
    }
}

bool disk_writer::run_one() {
    disk_task task;
    if (!queue_.pop_front(task)) return false;
    if (!task.path.empty()) t_snapshot(task);
    else t_write(task);
    return true;
}

bool disk_writer::admits(int channel, uint32_t& run) {
    const int group = channel / 4;
    if (channel < 0 || group > 3) return false;
    // Read before the gate: a start after this read counts up, so data that
    // passes the gate meanwhile is known as an earlier recording's.
    run = g_runs[group].load();
    const record_channel& rc = record_channel_of(channel);
    // Pause and signal are judged by the record output between two units
    // (`passing`), so a file gains and loses whole units only; a stop lets
    // through what its muxer still held.
    if (!rc.passing) return false;
    if (!g_sys.recording[group] && rc.stop_asked.load() == 0) return false;
    if (rc.start.load() == 0) return false;
    if (!g_sys.disk_mount) return false;
    if (g_sys.slow == 1) return false;
    if (queue_.bytes() > queue_limit()) {
        stop_all_groups();
        if (g_sys.slow == 0) {
            g_sys.slow = 1;
            log_error_c(__FILE__, "recording stopped: record storage too slow, %llu bytes waiting",
                        static_cast<unsigned long long>(queue_.bytes()));
            queue_close_all();
        }
        return false;
    }
    return true;
}

void disk_writer::write(int channel, const unsigned char* data, int len) {
    if (!data) {
        queue_stop(channel);
        return;
    }
    // An empty chunk is nothing to write (and no stop marker).
    if (len <= 0) return;
    uint32_t run = 0;
    if (!admits(channel, run)) return;
    disk_task task;
    task.buf.meta[0] = channel;
    task.buf.meta[1] = int32_t(run);
    if (data && !task.buf.assign(data, uint64_t(len))) return;
    queue_.push_back(task);
}

void disk_writer::gather_ts(int channel, const unsigned char* data, int len) {
    if (channel < 0 || channel > 15 || !data || len <= 0) return;
    // Nothing to gather while nothing passes (the gate would drop the frame).
    if (!record_channel_of(channel).passing) return;
    std::lock_guard<std::mutex> lock(frame_lock_);
    // Storage that cannot grow loses the frame, never a piece of it.
    if (!frame_[channel].append_gathering(data, uint64_t(len))) frame_[channel] = axis::shared_buffer();
}

void disk_writer::end_ts_frame(int channel) {
    if (channel < 0 || channel > 15) return;
    axis::shared_buffer frame;
    {
        std::lock_guard<std::mutex> lock(frame_lock_);
        if (frame_[channel].length() == 0) return;
        frame = frame_[channel];
        frame_[channel] = axis::shared_buffer();
    }
    uint32_t run = 0;
    if (!admits(channel, run)) return;
    // The gathered block is the writer's own: queued as it is.
    disk_task task;
    task.buf = frame;
    task.buf.meta[0] = channel;
    task.buf.meta[1] = int32_t(run);
    queue_.push_back(task);
}

void disk_writer::set_fmp4_header(int channel, const unsigned char* data, int len) {
    if (channel < 0 || channel > 15 || !data || len <= 0) return;
    axis::shared_buffer fresh;
    if (!fresh.assign(data, uint64_t(len))) return;
    std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
    fmp4_header_[channel] = fresh;
}

void disk_writer::queue_stop(int channel) {
    // A stop marker passes whatever the pause, signal or storage state: it
    // carries no data, and a file must never stay open after its stop.
    if (channel < 0 || channel > 15) return;
    disk_task task;
    task.buf.meta[0] = channel;
    task.buf.meta[1] = int32_t(g_runs[channel / 4].load());
    queue_.push_back(task);
}

void disk_writer::end_waiting_stops() {
    const int64_t now = steady_ms();
    for (int g = 0; g < 4; ++g) {
        record_channel& rc = record_channel_of(4 * g);
        const int64_t asked = rc.stop_asked.load();
        if (asked == 0 || now - asked < stop_wait_ms) continue;
        std::lock_guard<std::mutex> guard(rc.lock);
        if (rc.stop_asked.load() == 0) continue; // its muxer ended the file meanwhile
        rc.passing = false;
        rc.start = 0;
        rc.stop_asked = 0;
        queue_stop(4 * g);
    }
}

void disk_writer::queue_close_all() {
    disk_task task;
    task.buf.meta[0] = close_all_channel;
    queue_.push_back(task);
}

int disk_writer::queue_snapshot(int channel, const axis::shared_buffer& picture, const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
    if (queue_limit() / 2 < queue_.total + picture.length()) {
        log_error_c(__FILE__, "snapshot refused: disk task queue busy %u bytes", unsigned(queue_.total));
        return -5;
    }
    disk_task task;
    task.buf = picture;
    task.buf.meta[0] = channel;
    task.path = path;
    queue_.push_back(task);
    log_info_c(__FILE__, "snapshot request %s %u bytes", path.c_str(), unsigned(picture.length()));
    return 0;
}

void disk_writer::close_all() {
    for (int c = 0; c < 16; ++c) {
        if (!slots_[c].path.empty()) log_info_c(__FILE__, "close record file %s", slots_[c].path.c_str());
        {
            std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
            slots_[c].close();
        }
        new_file_[c] = 1;
    }
    mount_readonly_if_idle();
}

void disk_writer::stop_and_close_all() {
    // Every group stops: close the other channels' files too, so that none is
    // left open on a storage that failed.
    stop_all_groups();
    close_all();
}

void disk_writer::t_write(const disk_task& task) {
    const int c = task.buf.meta[0];
    if (c == close_all_channel) {
        close_all();
        return;
    }
    if (c < 0 || c > 15) return;
    fwriter& s = slots_[c];
    if (task.buf.length() == 0) {
        if (!s.path.empty()) log_info_c(__FILE__, "close record file %s", s.path.c_str());
        {
            std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
            s.close();
        }
        new_file_[c] = 1;
        mount_readonly_if_idle();
        return;
    }
    if (new_file_[c]) {
        // Data queued before a failure or an overflow stopped the group, or
        // before it started again, opens no file; what came before a plain
        // stop still does, though the group stopped meanwhile.
        if (uint32_t(task.buf.meta[1]) != g_runs[c / 4].load()) return;
        axis::shared_buffer header;
        {
            std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
            header = fmp4_header_[c];
        }
        const bool fmp4 = g_sys.file_record_type == 9;
        if (fmp4 && header.length() == 0) return; // wait for the initialisation segment
        const std::string wanted = get_record_file_name(c);
        std::string path;
        {
            std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
            s.close();
        }
        const int fd = open_new_file(wanted, path);
        if (fd < 0) {
            s.error = errno;
            s.failed = true;
            log_error_c(__FILE__, "Failed to create record file %s: %s", wanted.c_str(), strerror(s.error));
            g_sys.slow = 1;
            stop_and_close_all();
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
            s.fd = fd;
            s.path = path;
        }
        s.error = 0;
        s.failed = false;
        new_file_[c] = 0;
        s.timeline.reset();
        if (fmp4) s.timeline.set_mp4_init(header.data(), header.length());
        if (fmp4 && !write_block(fd, header.data(), header.length())) {
            s.error = errno;
            s.failed = true;
            {
                std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
                s.close();
            }
            log_error_c(__FILE__, "Failed to write fmp4 header to %s: %s", path.c_str(), strerror(s.error));
            g_sys.slow = 1;
            new_file_[c] = 1;
            stop_and_close_all();
            return;
        }
    }
    // The queued bytes are the writer's own copy.
    if (g_sys.file_record_type == 9)
        s.timeline.rebase_mp4(task.buf.data(), task.buf.length());
    else
        s.timeline.rebase_ts(task.buf.data(), task.buf.length());
    if (!write_block(s.fd, task.buf.data(), task.buf.length())) {
        s.error = errno;
        s.failed = true;
        log_error_c(__FILE__, "Failed to write to record file %s: %s", s.path.c_str(), strerror(s.error));
        {
            std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
            s.close();
        }
        map_errno(s.error);
        new_file_[c] = 1;
        stop_and_close_all();
    }
}

void disk_writer::t_snapshot(const disk_task& task) {
    if (!g_sys.disk_mount || g_sys.unformat || g_sys.full) {
        log_error_c(__FILE__, "snapshot drop %s: disk not writable", task.path.c_str());
        return;
    }
    mount_readwrite();
    std::string name = task.path;
    const int fd = open_new_file(task.path, name);
    if (fd < 0) {
        const int err = errno;
        log_error_c(__FILE__, "snapshot write %s failed: %s", name.c_str(), strerror(err));
        map_errno(err);
    } else {
        if (write_block(fd, task.buf.data(), task.buf.length())) {
            log_info_c(__FILE__, "snapshot saved %s %u bytes", name.c_str(), unsigned(task.buf.length()));
        } else {
            const int err = errno;
            log_error_c(__FILE__, "snapshot write %s failed: %s", name.c_str(), strerror(err));
            map_errno(err);
        }
        device::block().close_file(fd);
    }
    mount_readonly_if_idle();
}

void disk_writer::mount_readonly_if_idle() {
    if (is_any_file_recording()) return;
    for (int f : new_file_)
        if (!f) return;
    mount_readonly();
}

void disk_writer::active_files(std::set<std::string>& out) {
    std::lock_guard<std::recursive_mutex> lock(queue_.mutex);
    for (auto& s : slots_)
        if (!s.path.empty()) out.insert(s.path);
}

void begin_group_recording(int group) {
    if (group < 0 || group > 3) return;
    // The start time first: no data passes the gate with an earlier file's.
    record_start_time(4 * group) = 0;
    ++g_runs[group];
    g_sys.recording[group] = 1;
}

void end_group_recording(int group) {
    if (group < 0 || group > 3) return;
    // The record output ends the file between two units, after what its
    // muxer still holds; without units the writer ends it (end_waiting_stops).
    int64_t none = 0;
    record_channel_of(4 * group).stop_asked.compare_exchange_strong(none, std::max<int64_t>(steady_ms(), 1));
    g_sys.recording[group] = 0;
}

bool record_gate_open(int group) {
    if (group < 0 || group > 3) return false;
    if (!g_sys.recording[group]) return false;
    if (g_sys.record_pause == 1) return false;
    if (!g_sys.disk_mount) return false;
    if (g_sys.slow == 1) return false;
    // While the input has no signal its data is dropped when the operator
    // asked for that, except for a stream of sound only.
    if (g_sys.audio_only == 0 && g_sys.no_record_no_sig && g_group[group].vi_no_signal == 1) return false;
    return true;
}

void stop_recording_now() {
    if (disk_writer* w = g_writer.load())
        w->stop_and_close_all();
    else
        stop_all_groups();
}

void get_active_record_files(std::set<std::string>& out) {
    // Before the writer exists no record file is open.
    if (disk_writer* w = g_writer.load()) w->active_files(out);
}

void push_ts_to_file(int channel, unsigned char* data, int len) {
    if (g_sys.file_record_type != 0 || channel % 4 != 0) return;
    disk_writer& w = disk_writer::get();
    if (data) {
        w.gather_ts(channel, data, len);
        return;
    }
    // A stream break or a split from the muxer: what it handed out before
    // goes first.
    w.end_ts_frame(channel);
    w.write(channel, nullptr, 0);
}

void push_ts_end_to_file(int channel) {
    if (g_sys.file_record_type != 0 || channel % 4 != 0) return;
    disk_writer::get().end_ts_frame(channel);
}

void push_fmp4_to_file(int channel, unsigned char* data, int len, int kind) {
    if (g_sys.file_record_type != 9 || channel % 4 != 0) return;
    if (kind == 3) disk_writer::get().set_fmp4_header(channel, data, len);
    else disk_writer::get().write(channel, data, len);
}

void push_stop_to_file(int channel) {
    push_ts_to_file(channel, nullptr, 0);
    push_fmp4_to_file(channel, nullptr, 0, 0);
}

void push_stop_to_file() {
    for (int c = 0; c < 16; ++c) push_stop_to_file(c);
}

std::string get_local_time() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char text[32];
    snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return text;
}

std::string get_record_file_name(int channel) {
    std::string path =
        disk_dir() + get_local_time() + "_" + std::to_string(channel) + (g_sys.file_record_type == 0 ? ".ts" : ".mp4");
    log_info_c(__FILE__, "begin record %s", path.c_str());
    return path;
}

int open_new_file(const std::string& path, std::string& opened) {
    make_dirs(disk_dir());
    const size_t dot = path.rfind('.');
    const bool has_ext = dot != std::string::npos && path.find('/', dot) == std::string::npos;
    const std::string stem = has_ext ? path.substr(0, dot) : path;
    const std::string ext = has_ext ? path.substr(dot) : "";
    for (int i = 0; i < 100; ++i) {
        opened = i == 0 ? path : stem + "_" + std::to_string(i) + ext;
        const int fd = device::block().open_file(appliance_path(opened), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    log_error_c(__FILE__, "no free name for %s", path.c_str());
    errno = EEXIST;
    return -1;
}

int web_snapshot(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return -1;
    const auto& st = g_group[group].stream[stream];
    const unsigned codec = st.venc_codec;
    if (codec != 1002) {
        log_info_c(__FILE__, "snapshot refused: group %d stream %d codec %u is not mjpeg", group, stream, codec);
        return -2;
    }
    if (!st.venc_enable || st.venc_no_use) {
        log_info_c(__FILE__, "snapshot refused: group %d stream %d not encoding", group, stream);
        return -2;
    }
    if (!g_sys.disk_mount || g_sys.unformat || g_sys.full || g_sys.slow) {
        log_info_c(__FILE__, "snapshot refused: disk %u %u %u %u", unsigned(g_sys.disk_mount), unsigned(g_sys.unformat),
                   unsigned(g_sys.full), unsigned(g_sys.slow));
        return -3;
    }
    const int channel = group * 4 + stream;
    axis::shared_buffer picture;
    if (!http_jpg_get(channel, picture, 5000)) {
        log_info_c(__FILE__, "snapshot refused: group %d stream %d no fresh mjpeg frame", group, stream);
        return -4;
    }
    const std::string path = disk_dir() + get_local_time() + "_" + std::to_string(channel) + ".jpg";
    return disk_writer::get().queue_snapshot(channel, picture, path);
}
