#pragma once
// The process-wide registry of long-lived threads. Registering names the
// calling thread in the kernel (registering the main thread renames the
// process), records it for the debug page and restricts it to cores 0..2;
// nothing looks threads up in it.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct ptid {
    int32_t pid = 0;
    int32_t tid = 0;
    std::string name; // whole, not cut to the kernel's 15 characters
};

class id_map {
public:
    // Keeps the first record of a thread id; counts a TCP thread every time.
    void add(const ptid& p, bool tcp_thread);
    void remove(int32_t tid, bool tcp_thread);
    // "<list>\r\n<tcp>N</tcp>" the three stream clocks, one <thread> per
    // entry in thread id order, "</list>\r\n". Clocks are microseconds.
    std::string thread_xml(uint64_t video_ts_us, uint64_t audio_ts_us, uint64_t audio_cal_ts_us);
    int32_t tcp_threads();
    std::map<int32_t, ptid> snapshot();

private:
    std::mutex mutex_;
    std::map<int32_t, ptid> ids_;
    int32_t tcp_count_ = 0;
};

extern id_map g_ids;

// Called by a thread on itself as its first action.
void thread_register(const std::string& name, bool tcp_thread);
// The name gets `id` appended in decimal ("rtmp" and 5 give rtmp5).
void thread_register_id(const std::string& name, unsigned int id, bool tcp_thread);
// Called by a registered thread as its last action, with the same flag.
void thread_unregister(bool tcp_thread = false);
// The "/threads" page: the registry with the clocks of video channel 0,
// audio channel 0 and corrected audio of group 0.
std::string threads_xml();
