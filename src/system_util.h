#pragma once
// Placing work on the processor cores (scheduling policy, nice value, core
// set of the calling thread, interrupt affinity) and reading the CPU and
// memory figures of the device. Thread placement goes through the scheduling
// seam and interrupt routing through the interrupt seam (device_seams.h), so
// the simulated board never changes the host.
#include <cstdint>
#include <string>
#include <vector>

// --- scheduling and affinity (all act on the calling thread) ---

// "SCHED_OTHER" .. "SCHED_DEADLINE"; "UNKNOWN" for any other number.
const char* sched_policy_name(int policy);
void log_current_thread_sched();
bool set_current_thread_sched(int policy, int priority);
// Clamped to -20..19.
bool set_current_thread_nice(int nice);
// One core (second < 0) or the cores between the two numbers, the end
// clamped to the cores present.
bool set_current_thread_affinity(int first, int second);

// --- interrupts ---

// Number of the first line of /proc/interrupts (through the path seam) that
// contains `name` and has a number before its colon; -1 when none.
int find_irq_by_name(const std::string& name);
// Routes interrupt `irq` to core `cpu` (< 64): the mask to smp_affinity, else
// the core number to smp_affinity_list.
bool set_irq_affinity(int irq, unsigned cpu);
bool bind_eth0_irq_to_cpu(unsigned cpu);
bool bind_xilinx_dma_controller_irq_to_cpu(unsigned cpu);
// Writes `text` to an existing kernel file in one write; the path is used as
// given.
bool write_proc_file(const std::string& path, const std::string& text);

// --- the running CPU meter and memory figures ---

// One sample of the first line of /proc/stat (every 5 s from supervision).
void cpu_usage_tick(const char* stat_path = "/proc/stat");
// Percent busy between the last two samples; 0 until two exist.
int get_cpu_usage();
// kB from /proc/meminfo; both unchanged when it cannot be read.
void get_memory_info(int& available_kb, int& total_kb, const char* meminfo_path = "/proc/meminfo");

// --- CPU top-N diagnostics ---

struct cpu_totals {
    uint64_t idle = 0;  // idle + iowait
    uint64_t total = 0; // first eight numbers of the "cpu" line
};
struct task_cpu_sample {
    uint64_t ticks = 0; // utime + stime
    std::string name;
};
struct thread_cpu_usage_info {
    int tid;
    std::string name;
    double cpu; // percent of one core
};
struct process_cpu_usage_info {
    int pid;
    std::string name;
    double cpu;
};
struct system_thread_cpu_usage_info {
    int pid;
    int tid;
    std::string name;
    double cpu;
};

bool read_total_cpu_ticks(cpu_totals& out, const char* stat_path = "/proc/stat");
double sample_total_cpu_usage_percent(int interval_ms);
// Busy percent between two totals, 0..100; 0 when the total did not advance.
double cpu_busy_percent(const cpu_totals& a, const cpu_totals& b);

// The real process table (/proc as this process sees it): a process's name
// ("comm", without the line feed) and its arguments; empty when it is gone.
std::string process_name(int pid);
std::vector<std::string> process_args(int pid);

std::vector<int> list_self_thread_ids();
std::vector<int> list_process_ids();
std::vector<int> list_process_thread_ids(int pid);
// Task ids of a directory: entries whose whole name is a decimal number > 0.
std::vector<int> list_task_ids(const std::string& dir);

bool read_self_thread_stat(int tid, task_cpu_sample& out);
bool read_process_stat(int pid, task_cpu_sample& out);
bool read_process_thread_stat(int pid, int tid, task_cpu_sample& out);
// One stat line: the name between the first "(" and the last ")", ticks from
// utime and stime.
bool parse_task_stat_line(const std::string& line, task_cpu_sample& out);

std::vector<thread_cpu_usage_info> get_top_threads_cpu_usage(int n, int interval_ms);
std::vector<process_cpu_usage_info> get_top_process_cpu_usage(int n, int interval_ms);
std::vector<system_thread_cpu_usage_info> get_top_system_threads_cpu_usage(int n, int interval_ms);
void log_top_threads_if_cpu_high(double threshold, int n, int interval_ms);
void log_top_processes_if_cpu_high(double threshold, int n, int interval_ms);
void log_top_system_threads_if_cpu_high(double threshold, int n, int interval_ms);
