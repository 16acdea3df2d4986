#pragma once
// The recording writer: the one thread, "disk.writer", that writes record
// files and snapshots. Producers (the stream pump, the sync muxer's splits,
// the web server's snapshots) only copy their bytes into a byte-bounded FIFO
// under one short lock; the thread takes one task at a time, writes it
// through the block seam's file calls, and after each task (or every
// millisecond while idle) runs the storage housekeeping
// (disk_manager::do_disk_misc).
//
// Lock order: a muxer's own mutex, then the queue mutex. The queue mutex is
// never held while a disk_manager mutex is taken.
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "record_timeline.h"
#include "shared_buffer.h"

namespace boost {
class thread;
}

// One queued job: record data (no path, bytes), a stop marker (no path, no
// bytes; closes the channel's file) or a snapshot (path and one JPEG). The
// channel id is the payload's first metadata field.
struct disk_task {
    axis::shared_buffer buf;
    std::string path;
};

// A FIFO with the running byte total of its payloads.
template <typename T>
class memory_list {
public:
    void push_back(const T& item) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        items.push_back(item);
        total += item.buf.length();
    }
    bool pop_front(T& out) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (items.empty()) return false;
        out = items.front();
        items.pop_front();
        total -= out.buf.length();
        return true;
    }
    uint64_t bytes() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return total;
    }
    size_t count() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return items.size();
    }
    std::recursive_mutex mutex;
    std::list<T> items;
    uint64_t total = 0;
};

// The open record file of one channel.
struct fwriter {
    int fd = -1;
    std::string path;
    record_timeline timeline; // the file's timestamps start near 0
    int error = 0;
    bool failed = false;
    void close();
    ~fwriter() { close(); }
};

class disk_writer {
public:
    // The singleton; the first call starts the thread (a failure to create
    // it throws and leaves no instance).
    static disk_writer& get();
    // A writer without a thread, driven by calling run_one(); tests install
    // one with use_instance() before anything reaches get().
    explicit disk_writer(bool start_thread);
    ~disk_writer();
    static void use_instance(disk_writer* writer);
    disk_writer(const disk_writer&) = delete;
    disk_writer& operator=(const disk_writer&) = delete;

    // Names itself "disk.writer", then takes tasks one at a time, each
    // followed by one housekeeping tick; one tick per millisecond while idle.
    void thread_loop();
    // Takes and runs the oldest task; false when the queue is empty.
    bool run_one();

    // The gate and enqueue of record data; a null `data` queues a stop
    // marker. The bytes are copied.
    void write(int channel, const unsigned char* data, int len);
    // Muxer thread: an MPEG-TS frame comes in pieces; they are gathered
    // and pass the gate as one chunk at the frame's end, so a stop from
    // another thread never lands inside a frame.
    void gather_ts(int channel, const unsigned char* data, int len);
    void end_ts_frame(int channel);
    // Replaces the channel's fMP4 initialisation segment.
    void set_fmp4_header(int channel, const unsigned char* data, int len);
    // Snapshot checks that need the queue, then the enqueue; see web_snapshot.
    int queue_snapshot(int channel, const axis::shared_buffer& picture, const std::string& path);
    // Closes every open record file from the writer thread: queued as a task
    // that passes the gate, so the files close after the data before it.
    void queue_close_all();
    // Queues a stop marker: the channel's file closes after the data queued
    // before it.
    void queue_stop(int channel);
    // Writer thread: ends the files of stops that their record output has
    // not ended within half a second (no units came).
    void end_waiting_stops();

    // Writer thread: every group stops and every open record file closes
    // now, without waiting for a stop marker (the storage is gone).
    void stop_and_close_all();
    void t_write(const disk_task& task);
    void t_snapshot(const disk_task& task);
    // Read-only again once no group records and no record file is open.
    void mount_readonly_if_idle();
    void active_files(std::set<std::string>& out);
    uint64_t queued_bytes() { return queue_.bytes(); }
    size_t queued_tasks() { return queue_.count(); }
    bool is_new_file(int channel) const { return new_file_[channel] != 0; }

private:
    // Whether data (or a stop marker) of `channel` may be queued now; `run`
    // is the group's start count, read before the checks.
    bool admits(int channel, uint32_t& run);
    void close_all();
    memory_list<disk_task> queue_;
    std::array<fwriter, 16> slots_;
    std::array<int, 16> new_file_;
    std::array<axis::shared_buffer, 16> fmp4_header_;
    std::mutex frame_lock_;
    std::array<axis::shared_buffer, 16> frame_; // MPEG-TS pieces of the frame in progress
    std::atomic<bool> run_{true};
    std::shared_ptr<boost::thread> thread_;
};

// Group g starts recording (writer thread): stream 0's data waits for its
// next key frame, and data queued while the group recorded before never
// opens a file of this recording.
void begin_group_recording(int group);
// Group g stops recording: stream 0's record output ends the file after its
// next whole unit (or the writer after half a second without one), and a
// later start waits for a key frame again.
void end_group_recording(int group);
// Whether group g's data is recorded now: recording, not paused, storage
// mounted and keeping up, and a signal unless told to record without one.
// The record output judges it between two units (record_channel::passing).
bool record_gate_open(int group);
// Writer thread: every group stops and every open record file closes at
// once (the record storage went away, so no stop marker would pass).
void stop_recording_now();

// Inserts the full path of every record file being written.
void get_active_record_files(std::set<std::string>& out);

// The stream distributors' entries: stream 0 of a group (channel a multiple
// of 4) in the configured record format only. Kind 3 of fMP4 is the
// initialisation segment.
void push_ts_to_file(int channel, unsigned char* data, int len);
void push_fmp4_to_file(int channel, unsigned char* data, int len, int kind);
// One stop marker for a stream-0 channel (closes its file); without argument
// for every channel.
void push_stop_to_file(int channel);
// The muxer ended an MPEG-TS frame (or sound unit) of `channel`.
void push_ts_end_to_file(int channel);
void push_stop_to_file();

// "20240301_090507": the local time, used in file names.
std::string get_local_time();
// The record directory + local time + "_" + channel + ".ts" or ".mp4".
std::string get_record_file_name(int channel);
// Opens `path` for writing through the block seam without replacing a file:
// when it is taken, NAME_1.ext ... NAME_99.ext are tried. The descriptor, or
// -1 with errno (EEXIST when all names are taken); `opened` gets the name.
int open_new_file(const std::string& path, std::string& opened);

// Queues a JPEG snapshot of an MJPEG stream for the recorder: 0 queued, -1 a
// group or stream outside 0..3, -2 not an encoding MJPEG stream, -3 storage
// not ready, -4 no fresh picture, -5 queue busy.
int web_snapshot(int group, int stream);
