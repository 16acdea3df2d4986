/*
 * Registers threads and checks what the kernel, the simulated scheduler and the XML list then
 * report about them. Registration acts on the calling thread, so the fixture tests do it in
 * short-lived workers and join them before the final checks. The registry and its tcp counter
 * outlive a test, so workers unregister before they end.
 */
#include "thread_registry.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "box_process.h"
#include "device_seams.h"
#include "push_speeds.h"

namespace {

// Kernel thread id, the number that names the directories under /proc/self/task; std::thread::id
// does not give it.
pid_t tid() { return (pid_t)syscall(SYS_gettid); }

std::string comm_of(pid_t t) {
    std::string c = read_text_file("/proc/self/task/" + std::to_string(t) + "/comm");
    // The kernel ends comm with a newline; the empty check keeps back() off an empty string.
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

class ThreadRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        device::sim::reset_all();
        device::sim::sched().set_cpu_count(4);
    }
    void TearDown() override { device::sim::reset_all(); }
};

TEST_F(ThreadRegistry, NamesRecordsAndPinsTheThread) {
    std::string xml, comm_short, comm_long;
    std::set<int> cores;
    pid_t t = 0;
    std::thread([&] {
        t = tid();
        thread_register_id("rtmp", 12, false);
        // Must be read inside the worker, since its /proc entry goes away when the thread exits.
        comm_short = comm_of(t);
        cores = device::sim::sched().affinity_of(t);
        thread_register("a_very_long_thread_name", false); // a second registration keeps the first record
        comm_long = comm_of(t);
        xml = threads_xml();
        thread_unregister(false);
    }).join();
    EXPECT_EQ(comm_short, "rtmp12");
    EXPECT_EQ(comm_long, "a_very_long_thr"); // the kernel keeps 15 characters
    // With four simulated CPUs, core 3 stays out of the set.
    EXPECT_EQ(cores, (std::set<int>{0, 1, 2}));
    std::string entry = "<thread>\r\n<name>rtmp12</name>\r\n<pid>" + std::to_string(getpid()) + "</pid>\r\n<tid>" +
                        std::to_string(t) + "</tid>\r\n</thread>\r\n";
    EXPECT_NE(xml.find(entry), std::string::npos) << xml;
    EXPECT_EQ(xml.find("a_very_long"), std::string::npos);
    EXPECT_EQ(threads_xml().find("rtmp12"), std::string::npos); // unregistered
}

TEST_F(ThreadRegistry, LongNameIsWholeInTheList) {
    std::string xml;
    std::thread([&] {
        // These 21 characters exceed the kernel's limit, so the list cannot take the name from
        // comm.
        thread_register("hls.publish.channel15", false);
        xml = threads_xml();
        thread_unregister(false);
    }).join();
    EXPECT_NE(xml.find("<name>hls.publish.channel15</name>"), std::string::npos);
}

TEST_F(ThreadRegistry, TcpThreadCount) {
    // The counter is shared by the whole process, so the checks are relative to this starting
    // value.
    int before = g_ids.tcp_threads();
    std::thread([&] {
        thread_register("tcp_", true);
        thread_register("tcp_", true);
        EXPECT_EQ(g_ids.tcp_threads(), before + 2);
        // Both registrations were counted but one call takes off only one, leaving before + 1 for
        // the next thread to bring back.
        thread_unregister(true);
    }).join();
    EXPECT_EQ(g_ids.tcp_threads(), before + 1);
    std::thread([] { thread_unregister(true); }).join(); // never registered: still counts down
    EXPECT_EQ(g_ids.tcp_threads(), before);
}

TEST_F(ThreadRegistry, TwoCoreMachineClampsTheCoreSet) {
    device::sim::sched().set_cpu_count(2);
    std::set<int> cores;
    std::thread([&] {
        thread_register("udp_send_service", false);
        cores = device::sim::sched().affinity_of(tid());
        thread_unregister(false);
    }).join();
    EXPECT_EQ(cores, (std::set<int>{0, 1}));
}

TEST(ThreadList, EmptyRegistryAndClocks) {
    id_map m;
    // Each clock is split at 1000000, and the remainder is printed without leading zeros: 2000001
    // gives 2,1.
    EXPECT_EQ(m.thread_xml(1500000, 2000001, 0),
              "<list>\r\n<tcp>0</tcp><video_ts_now>1,500000</video_ts_now><audio_ts_now>2,1</audio_ts_now>"
              "<audio_ts_cal>0,0</audio_ts_cal></list>\r\n");
    set_video_ts_now(0, 3000007);
    EXPECT_NE(threads_xml().find("<video_ts_now>3,7</video_ts_now>"), std::string::npos);
}

TEST(ThreadList, MainThreadRenamesTheProcess) {
    test_box_root();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Done in a forked child because registering on the main thread changes the process name,
        // which would otherwise stick to the test runner.
        thread_register("main", false);
        std::string comm = read_text_file("/proc/self/comm");
        // The result travels in the exit status; _exit skips the exit handlers inherited from the
        // parent.
        _exit(comm == "main\n" ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit code means something only after a normal exit, so a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
