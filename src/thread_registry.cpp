/*
 * Keeps a mutex-guarded map of threads by kernel thread id, beside a separate count of TCP
 * threads. A thread enters and leaves by itself, since registering and unregistering both use the
 * caller's own id. The debug text is built from the map, the count and three stream clocks.
 */
#include "thread_registry.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include "push_speeds.h"
#include "system_util.h"

id_map g_ids;

void id_map::add(const ptid& p, bool tcp_thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.emplace(p.tid, p);
    if (tcp_thread) tcp_count_++;
}

void id_map::remove(int32_t tid, bool tcp_thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(tid);
    // Falls even if the id was not recorded, so a flag that differs from the registration's leaves
    // the count wrong.
    if (tcp_thread) tcp_count_--;
}

int32_t id_map::tcp_threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tcp_count_;
}

std::map<int32_t, ptid> id_map::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
}

static void write_clock(std::ostringstream& s, const char* name, uint64_t us) {
    // Whole seconds, then the remaining microseconds without leading zeros: 2000005 gives 2,5.
    s << '<' << name << '>' << us / 1000000 << ',' << us % 1000000 << "</" << name << '>';
}

std::string id_map::thread_xml(uint64_t video_ts_us, uint64_t audio_ts_us, uint64_t audio_cal_ts_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream s;
    s << "<list>\r\n";
    s << "<tcp>" << tcp_count_ << "</tcp>";
    write_clock(s, "video_ts_now", video_ts_us);
    write_clock(s, "audio_ts_now", audio_ts_us);
    write_clock(s, "audio_ts_cal", audio_cal_ts_us);
    for (auto& kv : ids_) {
        const ptid& p = kv.second;
        s << "<thread>\r\n<name>" << p.name << "</name>\r\n<pid>" << p.pid << "</pid>\r\n<tid>" << p.tid
          << "</tid>\r\n</thread>\r\n";
    }
    s << "</list>\r\n";
    return s.str();
}

static int32_t current_tid() { return (int32_t)syscall(SYS_gettid); }

void thread_register(const std::string& name, bool tcp_thread) {
    // The kernel keeps the first 15 characters.
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    ptid p;
    p.pid = (int32_t)getpid();
    p.tid = current_tid();
    p.name = name;
    g_ids.add(p, tcp_thread);
    set_current_thread_affinity(0, 2);
}

void thread_register_id(const std::string& name, unsigned int id, bool tcp_thread) {
    // The number comes last, so the kernel's cut can drop it from a long name; the registry keeps
    // it.
    thread_register(name + std::to_string(id), tcp_thread);
}

void thread_unregister(bool tcp_thread) { g_ids.remove(current_tid(), tcp_thread); }

// The clocks are loaded one by one before the lock is taken, so they need not belong to one
// instant.
std::string threads_xml() { return g_ids.thread_xml(g_video_ts[0].load(), g_audio_ts[0].load(), g_audio_cal_ts[0].load()); }
