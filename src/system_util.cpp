/*
 * Sets scheduling, CPU affinity and interrupt affinity, and measures CPU and memory use from the
 * files under /proc. Scheduling changes and interrupt writes go through the device seams, and
 * failures there come back as false. CPU load is measured in two ways: cpu_usage_tick keeps its
 * previous counters between calls and publishes a figure for get_cpu_usage, while the sampling
 * functions read twice and sleep in between, blocking their caller. The three top-N lists share
 * top_usage and differ only in how they scan tasks and build records.
 */
#include "system_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "current_dir.h"
#include "device_seams.h"
#include "log.h"

// --- scheduling and affinity ---

const char* sched_policy_name(int policy) {
    // Indexed by the Linux policy number, so the order is fixed; number 4 has no name here and
    // keeps its place so that 5 and 6 stay aligned. The strings are static, so the returned
    // pointer stays valid.
    static const char* const names[] = {"SCHED_OTHER", "SCHED_FIFO", "SCHED_RR",      "SCHED_BATCH",
                                        "UNKNOWN",     "SCHED_IDLE", "SCHED_DEADLINE"};
    if (policy < 0 || policy > 6) return "UNKNOWN";
    return names[policy];
}

void log_current_thread_sched() {
    int policy = 0, priority = 0, nice = 0;
    // The result is the error number itself, so it goes to strerror directly and errno is not
    // consulted.
    int err = device::sched().get_policy(policy, priority);
    if (err != 0) {
        log_error_c(__FILE__, "pthread_getschedparam failed: %s", strerror(err));
        return;
    }
    device::sched().get_nice(nice);
    log_info_c(__FILE__, "thread sched: %s(%d), prio=%d, nice=%d", sched_policy_name(policy), policy, priority, nice);
}

bool set_current_thread_sched(int policy, int priority) {
    int err = device::sched().set_policy(policy, priority);
    if (err != 0) {
        log_error_c(__FILE__, "pthread_setschedparam(%s,%d) failed: %s", sched_policy_name(policy), priority,
                    strerror(err));
        return false;
    }
    // Reads the settings back, so the log shows what is in effect and not just what was asked for.
    log_current_thread_sched();
    return true;
}

bool set_current_thread_nice(int nice) {
    // Limits the value to the Linux nice range, where lower means more favoured: 40 becomes 19 and
    // -30 becomes -20.
    nice = std::max(-20, std::min(19, nice));
    int err = device::sched().set_nice(nice);
    if (err != 0) {
        log_error_c(__FILE__, "setpriority(%d) failed: %s", nice, strerror(err));
        return false;
    }
    log_current_thread_sched();
    return true;
}

// A negative `second` means the single core `first`; otherwise the two are the ends of an
// inclusive range, in either order. With 4 cores, (3, 1) selects 1 to 3, (2, 9) is cut to 2 to 3,
// and (5, 7) is refused because its start does not exist.
bool set_current_thread_affinity(int first, int second) {
    long ncpu = device::sched().cpu_count();
    // If the count is unknown, one core is assumed, which leaves core 0 as the only valid start.
    if (ncpu <= 0) ncpu = 1;
    int start = first, end = first;
    if (second >= 0) {
        start = std::min(first, second);
        end = std::max(first, second);
    }
    if (start < 0 || start >= ncpu) {
        log_error_c(__FILE__, "affinity: start_core %d out of range (ncpu=%ld)", start, ncpu);
        return false;
    }
    // The start is already known to be below ncpu, so after this cut the range still holds at
    // least one core.
    if (end >= ncpu) end = (int)ncpu - 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = start; c <= end; c++) {
        // A cpu_set_t has room for CPU_SETSIZE cores; higher ones are logged and skipped while the
        // rest of the range is still set.
        if (c >= CPU_SETSIZE) {
            log_error_c(__FILE__, "affinity: cpu %d >= CPU_SETSIZE=%d", c, CPU_SETSIZE);
            continue;
        }
        CPU_SET(c, &set);
    }
    int err = device::sched().set_affinity(set);
    if (err != 0) {
        log_error_c(__FILE__, "pthread_setaffinity_np(range %d-%d) failed: %s", start, end, strerror(err));
        return false;
    }
    return true;
}

// --- interrupts ---

int find_irq_by_name(const std::string& name) {
    // Goes through box_path, unlike the process readers further down, which open the real /proc.
    std::ifstream in(box_path("/proc/interrupts"));
    if (!in.is_open()) {
        log_error_c(__FILE__, "open /proc/interrupts failed: %s", strerror(errno));
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        // The name may appear anywhere in the line, and the first matching line with a numeric
        // label wins, so a short name can hit another device's interrupt.
        if (line.find(name) == std::string::npos) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string head;
        // Drops the padding in front of the number: " 45:" gives "45". Rows labelled with letters,
        // such as "NMI:", fail the digit test below.
        for (size_t i = 0; i < colon; i++)
            if (!isspace((unsigned char)line[i])) head += line[i];
        if (head.empty() || !isdigit((unsigned char)head[0])) continue;
        // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        char* endp = nullptr;
        long v = strtol(head.c_str(), &endp, 10);
        if (errno == ERANGE || v > INT_MAX || v < 0) continue;
        log_info_c(__FILE__, "found IRQ %d for %s", (int)v, name.c_str());
        return (int)v;
    }
    log_error_c(__FILE__, "IRQ for %s not found in /proc/interrupts", name.c_str());
    return -1;
}

bool set_irq_affinity(int irq, unsigned cpu) {
    if (irq < 0) {
        log_error_c(__FILE__, "set_irq_affinity: invalid irq %d", irq);
        return false;
    }
    // The mask is 64 bits wide, and shifting by 64 or more would be undefined.
    if (cpu >= 64) {
        log_error_c(__FILE__, "set_irq_affinity: invalid cpu %u", cpu);
        return false;
    }
    char mask[32];
    // One bit in hexadecimal without a prefix: CPU 3 gives "8" and CPU 5 gives "20".
    snprintf(mask, sizeof(mask), "%llx", 1ULL << cpu);
    std::string dir = "/proc/irq/" + std::to_string(irq) + "/";
    std::string file = dir + "smp_affinity";
    if (device::irq().write_irq_file(file, mask)) {
        log_debug_c(__FILE__, "set IRQ %d affinity to CPU%u (mask %s) via %s", irq, cpu, mask, file.c_str());
        return true;
    }
    // Second try when the mask file could not be written: this one takes the plain CPU number, so
    // CPU 5 is written as "5".
    file = dir + "smp_affinity_list";
    if (device::irq().write_irq_file(file, std::to_string(cpu))) {
        log_debug_c(__FILE__, "set IRQ %d affinity to CPU%u via %s", irq, cpu, file.c_str());
        return true;
    }
    return false;
}

// Binds only the first interrupt whose line contains "ethernet". A failed search returns -1, which
// stops the call before anything is written.
bool bind_eth0_irq_to_cpu(unsigned cpu) {
    int irq = find_irq_by_name("ethernet");
    return irq >= 0 && set_irq_affinity(irq, cpu);
}

bool bind_xilinx_dma_controller_irq_to_cpu(unsigned cpu) {
    int irq = find_irq_by_name("xilinx-dma-controller");
    return irq >= 0 && set_irq_affinity(irq, cpu);
}

bool write_proc_file(const std::string& path, const std::string& text) {
    // Without O_CREAT a wrong path fails instead of creating a file, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error_c(__FILE__, "open %s failed: %s", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = true;
    // The text goes out in a single write call, because files under /proc generally treat each
    // write as a complete value. The error is logged before close, which could change errno.
    if (write(fd, text.data(), text.size()) < 0) {
        log_error_c(__FILE__, "write %s failed: %s", path.c_str(), strerror(errno));
        ok = false;
    }
    close(fd);
    return ok;
}

// --- CPU meter and memory ---

namespace {
// The two previous counters are plain variables, so calls of cpu_usage_tick must not overlap. Only
// the finished percentage is atomic and may be read from other threads.
uint64_t g_prev_busy = 0;
uint64_t g_prev_idle = 0;
std::atomic<int> g_cpu_usage{0};
} // namespace

void cpu_usage_tick(const char* stat_path) {
    FILE* f = fopen(stat_path, "r");
    if (!f) return;
    // The summary line for all cores comes first in the stat file, so the first 255 bytes are
    // enough and the per-core lines are not needed.
    char buf[256];
    size_t n = fread(buf, 1, 255, f);
    fclose(f);
    buf[n] = 0;
    if (!strstr(buf, "cpu")) return;
    char name[8];
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    // The label and the first four counters are required; iowait, irq and softirq stay 0 if the
    // line is shorter.
    if (sscanf(buf, "%7s %llu %llu %llu %llu %llu %llu %llu", name, &user, &nice, &system, &idle, &iowait, &irq,
               &softirq) < 5)
        return;
    // Waiting for I/O counts as busy here, whereas read_total_cpu_ticks counts it as idle, so the
    // two meters can differ under disk load.
    uint64_t busy = user + nice + system + iowait + irq + softirq;
    // The counters run since boot, so the first call only stores a baseline and the published
    // usage stays 0 until the second.
    if (g_prev_busy == 0) {
        g_prev_busy = busy;
        g_prev_idle = idle;
        return;
    }
    // With busy going from 100 to 150 and idle from 900 to 1050, the total grows by 200 and the
    // usage is 50 * 100 / 200 = 25. If no tick has passed, the last figure is kept, which also
    // avoids dividing by zero.
    uint64_t total = (busy + idle) - (g_prev_busy + g_prev_idle);
    if (total != 0) g_cpu_usage = (int)((busy - g_prev_busy) * 100 / total);
    g_prev_busy = busy;
    g_prev_idle = idle;
}

int get_cpu_usage() { return g_cpu_usage.load(); }

// If the file cannot be opened, both results keep the caller's values, so set them beforehand.
void get_memory_info(int& available_kb, int& total_kb, const char* meminfo_path) {
    FILE* f = fopen(meminfo_path, "r");
    if (!f) return;
    unsigned total = 0, mem_free = 0, available = 0, buffers = 0, cached = 0;
    bool has_total = false, has_free = false, has_available = false, has_buffers = false, has_cached = false;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        char key[64];
        unsigned value = 0;
        if (sscanf(line, "%63s %u", key, &value) != 2) continue;
        // The key is compared whole, colon included, so "SwapCached:" is not mistaken for
        // "Cached:".
        if (!strcmp(key, "MemTotal:")) total = value, has_total = true;
        else if (!strcmp(key, "MemFree:")) mem_free = value, has_free = true;
        else if (!strcmp(key, "MemAvailable:")) available = value, has_available = true;
        else if (!strcmp(key, "Buffers:")) buffers = value, has_buffers = true;
        else if (!strcmp(key, "Cached:")) cached = value, has_cached = true;
        if (has_total && has_free && has_available && has_buffers && has_cached) break;
    }
    fclose(f);
    total_kb = (int)total;
    // Older kernels do not report MemAvailable; the estimate is then free plus buffers plus
    // cached, for example 100000 + 5000 + 45000 = 150000 kB.
    available_kb = has_available ? (int)available : (int)(mem_free + buffers + cached);
}

// --- CPU top-N ---

bool read_total_cpu_ticks(cpu_totals& out, const char* stat_path) {
    std::ifstream in(stat_path);
    if (!in.is_open()) {
        log_error_c(__FILE__, "open /proc/stat failed: %s", strerror(errno));
        return false;
    }
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream words(line);
    std::string label;
    words >> label;
    // Columns missing from the line stay 0. Reading stops after eight because the guest columns
    // that follow are already contained in the user time and would be counted twice.
    uint64_t v[8] = {0};
    for (int i = 0; i < 8; i++)
        if (!(words >> v[i])) break;
    // Idle time and I/O wait together.
    out.idle = v[3] + v[4];
    out.total = 0;
    for (uint64_t x : v) out.total += x;
    return true;
}

// `a` is the earlier sample. With the total going from 1000 to 1200 and idle from 800 to 950, 50
// of 200 ticks were busy, which gives 25. A total that did not grow gives 0 and never reaches the
// division.
double cpu_busy_percent(const cpu_totals& a, const cpu_totals& b) {
    if (b.total <= a.total) return 0;
    uint64_t total = b.total - a.total;
    // The subtraction is unsigned, so an idle counter that went backwards is taken as no idle time
    // instead of wrapping to a huge number.
    uint64_t idle = b.idle < a.idle ? 0 : b.idle - a.idle;
    if (idle > total) return 100;
    double pct = (double)(total - idle) * 100.0 / (double)total;
    return pct > 100 ? 100 : pct;
}

static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 1)); }

// Blocks the caller for the interval, at least 1 ms. A result of 0 can mean an idle system, an
// unreadable file or an interval too short for the counters to move.
double sample_total_cpu_usage_percent(int interval_ms) {
    cpu_totals a, b;
    if (!read_total_cpu_ticks(a)) return 0;
    sleep_ms(interval_ms);
    if (!read_total_cpu_ticks(b)) return 0;
    return cpu_busy_percent(a, b);
}

// Collects the entries whose names are numbers, in directory order and not sorted. A directory
// that cannot be opened, such as that of a process that has ended, gives an empty list.
std::vector<int> list_task_ids(const std::string& dir) {
    std::vector<int> ids;
    DIR* d = opendir(dir.c_str());
    if (!d) return ids;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' || n[0] == 0) continue;
        bool digits = true;
        for (const char* p = n; *p; p++)
            if (!isdigit((unsigned char)*p)) digits = false;
        // INT_MAX has ten digits, so a longer name cannot be an id and is dropped before
        // conversion.
        if (!digits || strlen(n) > 10) continue;
        long v = strtol(n, nullptr, 10);
        if (v > 0 && v <= INT_MAX) ids.push_back((int)v);
    }
    closedir(d);
    return ids;
}

// Read from the real /proc, not through the path seam: the programs started
// through the shell are real processes wherever commands are executed.
std::string process_name(int pid) {
    std::string name = file2string("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// The arguments are separated by zero bytes, and the last one also ends with one: "ls\0-l\0" gives
// "ls" and "-l" with no empty entry at the end. An empty argument in the middle is kept, so
// positions stay right.
std::vector<std::string> process_args(int pid) {
    std::string text = file2string("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::vector<int> list_self_thread_ids() { return list_task_ids("/proc/self/task"); }
std::vector<int> list_process_ids() { return list_task_ids("/proc"); }
std::vector<int> list_process_thread_ids(int pid) { return list_task_ids("/proc/" + std::to_string(pid) + "/task"); }

// The task name stands in parentheses and may itself contain spaces or ")", so it runs from the
// first "(" to the last ")" and only the rest is split into words. `out` is written at the very
// end, so a refused line leaves it unchanged.
bool parse_task_stat_line(const std::string& line, task_cpu_sample& out) {
    size_t open_p = line.find('(');
    size_t close_p = line.rfind(')');
    if (open_p == std::string::npos || close_p == std::string::npos || open_p >= close_p) return false;
    std::string name = line.substr(open_p + 1, close_p - open_p - 1);
    // substr throws when its start is beyond the end, so a line that stops at the ")" gets an
    // empty rest instead.
    std::istringstream rest(close_p + 2 <= line.size() ? line.substr(close_p + 2) : "");
    std::vector<std::string> words;
    std::string w;
    while (rest >> w) words.push_back(w);
    if (words.size() < 13) return false;
    uint64_t ticks = 0;
    // Words are counted from the state letter, which is field 3 of the stat line, so indexes 11
    // and 12 are fields 14 and 15: user and system time in ticks.
    for (int i : {11, 12}) {
        const std::string& s = words[i];
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return isdigit((unsigned char)c); }))
            return false;
        ticks += strtoull(s.c_str(), nullptr, 10);
    }
    out.ticks = ticks;
    out.name = name;
    return true;
}

// Fails when the task has ended since it was listed; the scans then simply leave it out.
static bool read_stat_file(const std::string& path, task_cpu_sample& out) {
    std::ifstream in(path);
    std::string line;
    if (!in.is_open() || !std::getline(in, line)) return false;
    return parse_task_stat_line(line, out);
}

bool read_self_thread_stat(int tid, task_cpu_sample& out) {
    return read_stat_file("/proc/self/task/" + std::to_string(tid) + "/stat", out);
}
bool read_process_stat(int pid, task_cpu_sample& out) {
    return read_stat_file("/proc/" + std::to_string(pid) + "/stat", out);
}
bool read_process_thread_stat(int pid, int tid, task_cpu_sample& out) {
    return read_stat_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat", out);
}

namespace {

// An id that the scan in question does not use stays 0.
struct keyed_sample {
    int pid = 0, tid = 0;
    task_cpu_sample sample;
};
using sample_map = std::map<uint64_t, keyed_sample>;

// The two-pass measurement shared by the three variants; `scan` fills one map.
template <typename Record, typename Scan, typename Make>
std::vector<Record> top_usage(int n, int interval_ms, Scan scan, Make make) {
    // Tasks are matched by key between two scans, and their tick growth is set against the growth
    // of the whole machine. An unreadable or unchanged total gives an empty list, and n <= 0
    // returns without sleeping.
    std::vector<Record> result;
    if (n <= 0) return result;
    sample_map first, second;
    scan(first);
    cpu_totals a, b;
    if (!read_total_cpu_ticks(a)) return result;
    sleep_ms(interval_ms);
    scan(second);
    if (!read_total_cpu_ticks(b)) return result;
    if (b.total <= a.total) return result;
    uint64_t total_delta = b.total - a.total;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores <= 0) cores = 1;
    for (auto& kv : second) {
        auto old = first.find(kv.first);
        // A task that started during the interval has no first reading and is left out; one that
        // ended is missing from the second scan.
        if (old == first.end()) continue;
        // Tasks that used no time are dropped, so fewer than n records may come back. The test
        // also keeps the unsigned subtraction from wrapping when a reused id shows fewer ticks
        // than before.
        if (kv.second.sample.ticks <= old->second.sample.ticks) continue;
        uint64_t delta = kv.second.sample.ticks - old->second.sample.ticks;
        // The total covers all cores, so multiplying by their number gives the share of one core.
        // On 4 cores with 400 total ticks, a task with 100 ticks shows 100, and a process with
        // several threads can go above that.
        double cpu = (double)delta * 100.0 / (double)total_delta * (double)cores;
        if (cpu < 0) cpu = 0;
        result.push_back(make(kv.second, cpu));
    }
    std::sort(result.begin(), result.end(), [](const Record& x, const Record& y) { return x.cpu > y.cpu; });
    if (result.size() > (size_t)n) result.resize((size_t)n);
    return result;
}

void scan_self_threads(sample_map& m) {
    for (int tid : list_self_thread_ids()) {
        keyed_sample s;
        s.tid = tid;
        if (read_self_thread_stat(tid, s.sample)) m[(uint64_t)tid] = s;
    }
}

void scan_processes(sample_map& m) {
    for (int pid : list_process_ids()) {
        keyed_sample s;
        s.pid = pid;
        if (read_process_stat(pid, s.sample)) m[(uint64_t)pid] = s;
    }
}

void scan_system_threads(sample_map& m) {
    for (int pid : list_process_ids()) {
        for (int tid : list_process_thread_ids(pid)) {
            keyed_sample s;
            s.pid = pid;
            s.tid = tid;
            // Both ids share one key, pid in the upper 32 bits and tid in the lower: pid 1 and tid
            // 2 give 4294967298. The pid is widened before the shift, which would overflow an int.
            if (read_process_thread_stat(pid, tid, s.sample)) m[(uint64_t)pid << 32 | (uint32_t)tid] = s;
        }
    }
}

} // namespace

std::vector<thread_cpu_usage_info> get_top_threads_cpu_usage(int n, int interval_ms) {
    return top_usage<thread_cpu_usage_info>(n, interval_ms, scan_self_threads, [](const keyed_sample& s, double cpu) {
        return thread_cpu_usage_info{s.tid, s.sample.name, cpu};
    });
}

std::vector<process_cpu_usage_info> get_top_process_cpu_usage(int n, int interval_ms) {
    return top_usage<process_cpu_usage_info>(n, interval_ms, scan_processes, [](const keyed_sample& s, double cpu) {
        return process_cpu_usage_info{s.pid, s.sample.name, cpu};
    });
}

// Reads one stat file for each thread of each process, twice per call, so it costs the most of the
// three.
std::vector<system_thread_cpu_usage_info> get_top_system_threads_cpu_usage(int n, int interval_ms) {
    return top_usage<system_thread_cpu_usage_info>(
        n, interval_ms, scan_system_threads,
        [](const keyed_sample& s, double cpu) { return system_thread_cpu_usage_info{s.pid, s.tid, s.sample.name, cpu}; });
}

// Blocks for one interval to get the total and, above the threshold, for a second one to build the
// list. The two figures therefore come from different moments, and they use different scales: the
// total is a share of all cores, the list a share of one.
void log_top_threads_if_cpu_high(double threshold, int n, int interval_ms) {
    double total = sample_total_cpu_usage_percent(interval_ms);
    if (!(total > threshold)) return;
    auto list = get_top_threads_cpu_usage(n, interval_ms);
    log_info_c(__FILE__, "High total CPU usage: %.1f%% (all cores)", total);
    for (size_t i = 0; i < list.size(); i++)
        log_info_c(__FILE__, "TOP%zu thread tid=%d name=%s CPU=%.1f%% (single-core)", i + 1, list[i].tid,
                   list[i].name.c_str(), list[i].cpu);
}

// The same two-stage check with one entry per process, so the threads of a process are added
// together and an entry may exceed 100%.
void log_top_processes_if_cpu_high(double threshold, int n, int interval_ms) {
    double total = sample_total_cpu_usage_percent(interval_ms);
    if (!(total > threshold)) return;
    auto list = get_top_process_cpu_usage(n, interval_ms);
    log_info_c(__FILE__, "High total CPU usage: %.1f%% (all cores)", total);
    for (size_t i = 0; i < list.size(); i++)
        log_info_c(__FILE__, "TOP%zu process pid=%d name=%s CPU=%.1f%% (single-core)", i + 1, list[i].pid,
                   list[i].name.c_str(), list[i].cpu);
}

// The system-wide thread list is built only once the total has passed the threshold, which keeps
// the costly scan out of quiet periods.
void log_top_system_threads_if_cpu_high(double threshold, int n, int interval_ms) {
    double total = sample_total_cpu_usage_percent(interval_ms);
    if (!(total > threshold)) return;
    auto list = get_top_system_threads_cpu_usage(n, interval_ms);
    log_info_c(__FILE__, "High total CPU usage: %.1f%% (all cores)", total);
    for (size_t i = 0; i < list.size(); i++)
        log_info_c(__FILE__, "TOP%zu system thread pid=%d tid=%d name=%s CPU=%.1f%% (single-core)", i + 1,
                   list[i].pid, list[i].tid, list[i].name.c_str(), list[i].cpu);
}
