/*
 * Checks the thread scheduling, interrupt affinity, CPU and memory helpers against simulated
 * devices and small text files under a test root. The fixture routes log lines into g_lines, so a
 * test can check both a return value and the line logged with it. Simulated state is reset before
 * and after each fixture test, because the simulator and the log sink are shared by the whole
 * process. The parsing and percentage tests need no fixture, while the top-usage tests measure
 * real threads of the running process.
 */
#include "system_util.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "box_process.h"
#include "device_seams.h"
#include "log.h"

namespace {

std::vector<std::string> g_lines;
// Has no object to write to, so the lines go to the global g_lines, which a test must clear before
// it counts or searches them.
void recorder(int, const char*, const char* line) { g_lines.push_back(line); }
// Matches a substring, so callers need not know what the logger puts before or after the message.
bool logged(const std::string& text) {
    for (auto& l : g_lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}
pid_t tid() { return (pid_t)syscall(SYS_gettid); }

class SystemUtil : public ::testing::Test {
protected:
    // The recorder is installed after the reset and the clear, so lines from an earlier test or
    // from the reset itself are not found by logged().
    void SetUp() override {
        root_ = test_box_root();
        device::sim::reset_all();
        g_lines.clear();
        set_log_sink(recorder);
        set_log_level(LOG_DEBUG);
    }
    // Takes the sink away before the reset, so nothing more is recorded once the test body is
    // done.
    void TearDown() override {
        set_log_sink(nullptr);
        set_log_level(LOG_INFO);
        device::sim::reset_all();
    }
    std::string root_;
};

// Each row gives the core count, the two range ends, the expected result and the expected cores.
// Reversed ends are swapped (2,0 gives 0 to 2), a second end of -1 means one core, and an end past
// the last core is cut (0 to 7 on 4 cores gives 0 to 3). A start outside the present cores is
// refused and not clamped.
TEST_F(SystemUtil, AffinityRangesClampToPresentCores) {
    struct {
        long ncpu;
        int first, second;
        bool ok;
        std::set<int> cores;
    } cases[] = {
        {4, 0, 2, true, {0, 1, 2}}, {4, 2, 0, true, {0, 1, 2}}, {4, 3, -1, true, {3}},
        {4, 0, 7, true, {0, 1, 2, 3}}, {2, 0, 2, true, {0, 1}}, {1, 0, 2, true, {0}},
        {4, 5, -1, false, {}},       {2, 3, -1, false, {}},     {4, -1, -1, false, {}},
    };
    for (auto& c : cases) {
        // Forgets the affinity set by the previous row. Without this a refused row would still
        // show the old cores instead of the empty set it expects.
        device::sim::sched().reset();
        device::sim::sched().set_cpu_count(c.ncpu);
        EXPECT_EQ(set_current_thread_affinity(c.first, c.second), c.ok) << c.first << "," << c.second;
        EXPECT_EQ(device::sim::sched().affinity_of(tid()), c.cores) << c.first << "," << c.second;
    }
    EXPECT_TRUE(logged("affinity: start_core 5 out of range (ncpu=4)"));
    EXPECT_TRUE(logged("affinity: start_core -1 out of range (ncpu=4)"));
}

TEST_F(SystemUtil, AffinityRefusalIsReported) {
    device::sim::sched().set_cpu_count(4);
    // Makes the simulated call fail with EPERM, whose system text is the "Operation not permitted"
    // expected in the log.
    device::sim::sched().fail("set_affinity", EPERM);
    EXPECT_FALSE(set_current_thread_affinity(0, 2));
    EXPECT_TRUE(logged("pthread_setaffinity_np(range 0-2) failed: Operation not permitted"));
}

TEST_F(SystemUtil, SchedulingPolicyAndNice) {
    EXPECT_TRUE(set_current_thread_sched(2, 50));
    EXPECT_TRUE(logged("thread sched: SCHED_RR(2), prio=50, nice="));
    // 9 is no known policy, so the log falls back to the name UNKNOWN while the call itself
    // reports an invalid argument.
    EXPECT_FALSE(set_current_thread_sched(9, 1));
    EXPECT_TRUE(logged("pthread_setschedparam(UNKNOWN,1) failed: Invalid argument"));
    EXPECT_STREQ(sched_policy_name(-1), "UNKNOWN");
    // 4 lies below the highest named policy, 6, yet has no name: the lookup must handle a gap as
    // well as values off either end.
    EXPECT_STREQ(sched_policy_name(4), "UNKNOWN");
    EXPECT_STREQ(sched_policy_name(6), "SCHED_DEADLINE");

    int nice = 0;
    // Out-of-range nice values are clamped and still count as success: 30 becomes 19 and -40
    // becomes -20.
    EXPECT_TRUE(set_current_thread_nice(30));
    device::sched().get_nice(nice);
    EXPECT_EQ(nice, 19);
    EXPECT_TRUE(set_current_thread_nice(-40));
    device::sched().get_nice(nice);
    EXPECT_EQ(nice, -20);
    // The host's scheduling was never touched.
    int policy = -1;
    struct sched_param p;
    // Asks the real thread, not the simulator. It still has the default policy although SCHED_RR
    // was set above, so the change went to the simulated scheduler.
    pthread_getschedparam(pthread_self(), &policy, &p);
    EXPECT_EQ(policy, SCHED_OTHER);
}

void write_interrupts(const std::string& root, const std::string& text) {
    write_text_file(root + "/proc/interrupts", text);
}

TEST_F(SystemUtil, FindsInterruptByName) {
    // The first two data rows contain the name but have labels that are not plain numbers, so they
    // must be skipped. Row 48 has a blank before its colon and must still parse, and it wins over
    // 49 because it comes first.
    write_interrupts(root_,
                     "           CPU0       CPU1\n"
                     " IPI0:       10         20  Rescheduling interrupts ethernet\n"
                     "x99:          1          0  ethernet-bad\n"
                     "  48 :     1234          0  GICv3  62 Level     ethernet\n"
                     "  49:         0          0  GICv3  63 Level     ethernet\n");
    EXPECT_EQ(find_irq_by_name("ethernet"), 48);
    EXPECT_TRUE(logged("found IRQ 48 for ethernet"));
    EXPECT_EQ(find_irq_by_name("xilinx-dma-controller"), -1);
    EXPECT_TRUE(logged("IRQ for xilinx-dma-controller not found in /proc/interrupts"));
    // A missing file gives the same -1 as an unknown name; the two cases differ in the logged
    // line.
    remove((root_ + "/proc/interrupts").c_str());
    EXPECT_EQ(find_irq_by_name("ethernet"), -1);
    EXPECT_TRUE(logged("open /proc/interrupts failed"));
}

TEST_F(SystemUtil, IrqAffinityWritesMaskThenList) {
    std::string dir = root_ + "/proc/irq/48/";
    write_text_file(dir + "smp_affinity", "f\n");
    write_text_file(dir + "smp_affinity_list", "0-3\n");
    EXPECT_TRUE(set_irq_affinity(48, 2));
    // CPU 2 is bit 2, so the mask is hex 4. The write replaces the first byte and leaves the rest
    // of this ordinary file, so "f\n" becomes "4\n".
    EXPECT_EQ(read_text_file(dir + "smp_affinity").substr(0, 2), "4\n");
    EXPECT_TRUE(logged("set IRQ 48 affinity to CPU2 (mask 4) via /proc/irq/48/smp_affinity"));

    // Without the mask file the list file is used, which takes the CPU number itself: 5 written
    // over "0-3" leaves "5-3", hence the "5-" below.
    remove((dir + "smp_affinity").c_str());
    EXPECT_TRUE(set_irq_affinity(48, 5));
    EXPECT_EQ(read_text_file(dir + "smp_affinity_list").substr(0, 2), "5-");
    EXPECT_TRUE(logged("set IRQ 48 affinity to CPU5 via /proc/irq/48/smp_affinity_list"));

    EXPECT_FALSE(set_irq_affinity(77, 1)); // no such interrupt files: nothing is created
    struct stat st;
    EXPECT_NE(stat((root_ + "/proc/irq/77").c_str(), &st), 0);
    EXPECT_FALSE(set_irq_affinity(-1, 1));
    EXPECT_TRUE(logged("set_irq_affinity: invalid irq -1"));
}

TEST_F(SystemUtil, BindsEthernetInterruptEndToEnd) {
    write_interrupts(root_, " 31:  5  0  GICv3 ethernet\n");
    // Starts empty, so the whole content afterwards is what was written.
    write_text_file(root_ + "/proc/irq/31/smp_affinity", "");
    EXPECT_TRUE(bind_eth0_irq_to_cpu(2));
    EXPECT_EQ(read_text_file(root_ + "/proc/irq/31/smp_affinity"), "4");
    auto journal = device::sim::irq().journal();
    // One entry means that the list file was not written as well once the mask write had
    // succeeded.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0], "write /proc/irq/31/smp_affinity 4");
}

TEST_F(SystemUtil, CpuMeterFromTwoSamples) {
    std::string path = root_ + "/stat-fixture";
    EXPECT_EQ(get_cpu_usage(), 0);
    write_text_file(path, "cpu  100 0 100 1000 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    // The first sample is a baseline; usage stays 0 until a second one gives a difference.
    cpu_usage_tick(path.c_str());
    EXPECT_EQ(get_cpu_usage(), 0);
    // 100 busy and 400 idle jiffies later.
    write_text_file(path, "cpu  150 10 130 1400 5 3 2 0 0 0\n");
    // The differences are 50+10+30+5+3+2 = 100 busy, with the I/O wait of 5 counted as busy, and
    // 400 idle: 100 of 500 is 20 percent.
    cpu_usage_tick(path.c_str());
    EXPECT_EQ(get_cpu_usage(), 20);
    // An unreadable file keeps the last figure instead of dropping it to 0.
    cpu_usage_tick((root_ + "/missing").c_str());
    EXPECT_EQ(get_cpu_usage(), 20);
}

TEST_F(SystemUtil, MemoryFigures) {
    std::string path = root_ + "/meminfo-fixture";
    int avail = -1, total = -1;
    write_text_file(path, "MemTotal:  1000 kB\nMemFree:  100 kB\nBuffers:  20 kB\nCached:  30 kB\n");
    // Without MemAvailable the figure is the sum of free, buffers and cached: 100+20+30 = 150.
    // When the field is present, as in the next sample, it is taken as it stands.
    get_memory_info(avail, total, path.c_str());
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(avail, 150);
    write_text_file(path, "MemTotal:  1000 kB\nMemFree:  100 kB\nMemAvailable:  600 kB\nBuffers: 1 kB\nCached: 1 kB\n");
    get_memory_info(avail, total, path.c_str());
    EXPECT_EQ(avail, 600);
    // Both outputs get a marker value to show that a failed read leaves them untouched.
    avail = total = 7;
    get_memory_info(avail, total, (root_ + "/missing").c_str());
    EXPECT_EQ(avail, 7);
    EXPECT_EQ(total, 7);
    get_memory_info(avail, total); // the real file
    EXPECT_GT(total, 0);
}

TEST(TaskStat, ParsesNameAndTicks) {
    task_cpu_sample s;
    // The name reaches from the first opening to the last closing parenthesis, since a thread name
    // may hold both. Ticks are the user and system times after it, 250+50 = 300.
    ASSERT_TRUE(parse_task_stat_line("42 (a (b) c) S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0", s));
    EXPECT_EQ(s.name, "a (b) c");
    EXPECT_EQ(s.ticks, 300u);
    struct {
        const char* line;
    } bad[] = {{"42 (x) S 1 1 1 0 -1 4194560 100 0 0 0 250"},        // 12 words
               {"42 (x) S 1 1 1 0 -1 4194560 100 0 0 0 2x5 50 0"},   // not a number
               {"42 x) S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0"},    // no opening parenthesis
               {"42 )x( S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0"}};  // wrong order
    for (auto& b : bad) EXPECT_FALSE(parse_task_stat_line(b.line, s)) << b.line;
}

TEST(TaskStat, BusyPercent) {
    // Each pair is idle, then total. From 10/100 to 40/200 idle grew by 30 of 100, which gives 70.
    // A total that did not grow gives 0, so there is no division by zero.
    EXPECT_EQ(cpu_busy_percent({10, 100}, {10, 100}), 0);
    EXPECT_EQ(cpu_busy_percent({10, 100}, {10, 90}), 0);
    EXPECT_DOUBLE_EQ(cpu_busy_percent({10, 100}, {40, 200}), 70);
    EXPECT_EQ(cpu_busy_percent({10, 100}, {500, 200}), 100);
    EXPECT_EQ(cpu_busy_percent({50, 100}, {40, 200}), 100); // idle went back
}

TEST(TopUsage, BusyThreadLeadsTheList) {
    std::atomic<bool> stop{false};
    std::atomic<int> spinner_tid{0};
    std::thread spinner([&] {
        pthread_setname_np(pthread_self(), "spinner");
        spinner_tid = (int)syscall(SYS_gettid);
        // The volatile counter keeps the compiler from removing the loop, which has to burn CPU
        // time.
        volatile unsigned long x = 0;
        while (!stop) x = x + 1;
    });
    while (!spinner_tid) std::this_thread::yield();
    auto list = get_top_threads_cpu_usage(3, 300);
    auto all = get_top_system_threads_cpu_usage(50, 300);
    // The spinner is joined before the assertions: a failed ASSERT returns at once, and destroying
    // a joinable std::thread ends the process.
    stop = true;
    spinner.join();
    ASSERT_FALSE(list.empty());
    EXPECT_LE(list.size(), 3u);
    EXPECT_EQ(list[0].tid, spinner_tid.load());
    EXPECT_EQ(list[0].name, "spinner");
    EXPECT_GT(list[0].cpu, 1.0); // about 100 on an idle machine, far less on a busy one
    for (size_t i = 1; i < list.size(); i++) EXPECT_GE(list[i - 1].cpu, list[i].cpu);
    bool found = false;
    for (auto& r : all)
        if (r.tid == spinner_tid.load() && r.pid == getpid()) found = true;
    EXPECT_TRUE(found);
    EXPECT_TRUE(get_top_process_cpu_usage(0, 1).empty());
}

TEST(TopUsage, LoggingFollowsThreshold) {
    // This test has no fixture, so it clears the lines and installs the sink itself.
    g_lines.clear();
    set_log_sink(recorder);
    log_top_system_threads_if_cpu_high(101.0, 6, 20); // can never be above
    EXPECT_TRUE(g_lines.empty());
    log_top_threads_if_cpu_high(-1.0, 0, 20); // always above; n 0: heading only
    set_log_sink(nullptr);
    // The message tests for an empty list first, because back() on an empty vector is undefined.
    ASSERT_EQ(g_lines.size(), 1u) << (g_lines.empty() ? "" : g_lines.back());
    EXPECT_NE(g_lines[0].find("High total CPU usage: "), std::string::npos);
    EXPECT_NE(g_lines[0].find("% (all cores)"), std::string::npos);
    EXPECT_NE(g_lines[0].find("system_util"), std::string::npos);
}

} // namespace
