/*
 * Feeds kernel-style uevent datagrams to the parser and to the running monitor thread, and checks
 * which of them become hot-plug events. The parser is called directly with a table of datagrams.
 * The thread tests send theirs over a unix socket, either through the block driver's scan or with
 * send_from; the monitor parses them and the events end up in the disk manager's queue. Monitor,
 * driver and queue are shared by the whole process, so the fixture resets them around each test.
 * Delivery is asynchronous, so a test waits for a number of events before it drains the queue.
 */
#include "usb_monitor.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/block_devices.h"
#include "box_process.h"
#include "device_seams.h"
#include "disk.h"
#include "disk_images.h"
#include "log_capture.h"

namespace {

TEST(UsbMonitor, ParsesOnlyBlockAdditionsAndRemovals) {
    // Ends with /block/, so a row only adds the part that names the device. The last path
    // component counts: "sda/sda1" gives /dev/sda1.
    const std::string usb = "/devices/platform/soc/usb-ehci/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/";
    // datagram is a std::string because the data contains NUL bytes. A null device means that the
    // name is not compared.
    struct row {
        const char* name;
        std::string datagram;
        bool queued;
        bool inserted;
        const char* device;
    };
    // A string of length one, since appending the literal "\0" would add nothing.
    const std::string nul(1, '\0');
    // The two length rows sit on either side of the limit. "add@" is 4 bytes and the closing NUL
    // is 1, so 4096 - 5 - usb.size() letters make a datagram of exactly 4096 bytes, and one letter
    // more makes 4097.
    const row rows[] = {
        {"disk added", "add@" + usb + "sda" + nul + "ACTION=add" + nul, true, true, "/dev/sda"},
        {"partition added", "add@" + usb + "sda/sda1" + nul, true, true, "/dev/sda1"},
        {"partition removed", "remove@" + usb + "sda/sda1" + nul + "ACTION=remove" + nul, true, false, "/dev/sda1"},
        {"only the first text counts", "add@" + usb + "sdb" + nul + "add@" + usb + "sdc" + nul, true, true, "/dev/sdb"},
        {"card", "add@/devices/platform/soc/mmc-host1/mmc_host/mmc1/mmc1:0001/block/mmcblk1/mmcblk1p1" + nul, true,
         true, "/dev/mmcblk1p1"},
        {"change event", "change@" + usb + "sda" + nul, false, false, ""},
        {"bind event", "bind@/devices/platform/soc/usb-ehci/usb1/1-1" + nul, false, false, ""},
        {"no /block/ (a USB interface)", "add@/devices/platform/soc/usb-ehci/usb1/1-1/1-1:1.0" + nul, false, false, ""},
        {"not below /devices/", "add@/module/usb_storage" + nul, false, false, ""},
        {"empty last part", "add@" + usb + "sda/" + nul, false, false, ""},
        {"nothing after /block/", "add@" + usb + nul, false, false, ""},
        {"no NUL", "add@" + usb + "sda", false, false, ""},
        {"name with a dot", "add@" + usb + "sda/.." + nul, false, false, ""},
        {"name with a blank", "add@" + usb + "sd a" + nul, false, false, ""},
        {"name with a newline", "add@" + usb + "sda\n" + nul, false, false, ""},
        {"NUL inside the path", "add@" + usb + "sd" + nul + "a" + nul, true, true, "/dev/sd"},
        {"longest allowed", "add@" + usb + std::string(4096 - 5 - usb.size(), 'a') + nul, true, true, nullptr},
        {"over 4096 bytes", "add@" + usb + std::string(4097 - 5 - usb.size(), 'a') + nul, false, false, ""},
        {"empty", "", false, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        block_uevent ev;
        // A refused datagram must leave the caller's event as it was, which this marker shows.
        ev.device = "untouched";
        bool ok = parse_block_uevent(reinterpret_cast<const unsigned char*>(r.datagram.data()), r.datagram.size(), ev);
        ASSERT_EQ(ok, r.queued);
        if (!ok) {
            EXPECT_EQ(ev.device, "untouched");
            continue;
        }
        EXPECT_EQ(ev.inserted, r.inserted);
        if (r.device) {
            EXPECT_EQ(ev.device, r.device);
        }
    }
    block_uevent ev;
    // A null pointer is refused even when the length says there is data.
    EXPECT_FALSE(parse_block_uevent(nullptr, 10, ev));
}

// Sends a datagram to the monitor from `from` (a unix socket path); 0 or -1.
int send_from(const std::string& from, const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{}, to{};
    a.sun_family = to.sun_family = AF_UNIX;
    strncpy(a.sun_path, from.c_str(), sizeof a.sun_path - 1);
    strncpy(to.sun_path, uevent_monitor_socket().c_str(), sizeof to.sun_path - 1);
    // bind() fails on a path that already exists, so a leftover socket file is removed first. The
    // one made here is removed again at the end, which lets the same address be used for the next
    // call.
    unlink(from.c_str());
    int rc = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == (ssize_t)bytes.size())
        rc = 0;
    close(fd);
    unlink(from.c_str());
    return rc;
}

// Drains the queue in order and writes each event as a sign and a device, "+/dev/sdb" for an
// insertion. The fixture also calls it just to throw old events away.
std::vector<std::string> take_all_events() {
    std::vector<std::string> out;
    disk_hotplug_event e;
    while (disk_manager::get().take_event(e)) out.push_back((e.inserted ? "+" : "-") + e.device);
    return out;
}

// Polls until at least n events are queued or the time is up. It takes nothing from the queue and
// does not notice extra events, so tests compare the drained list afterwards. The last count is
// read after the loop, so an event that arrives right at the deadline still counts.
bool wait_events(size_t n, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (disk_manager::get().event_count() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return disk_manager::get().event_count() >= n;
}

class UsbMonitorThread : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_box_root();
        device::sim::reset_all();
        board::block_driver::get().reset();
        // Done before the monitor starts, so whatever is queued later belongs to this test.
        take_all_events();
        capture_log("usb_monitor");
        // start() can return before the thread has its socket, and a datagram sent too early would
        // fail. The loop below polls for the socket file for about a second, 200 times 5 ms.
        usb_monitor::get().start();
        // The thread binds its socket before anything is sent.
        for (int i = 0; i < 200 && access(uevent_monitor_socket().c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        // The monitor goes first, so that resetting the driver and removing its images cannot
        // queue new events while the rest is cleaned up.
        usb_monitor::get().stop();
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
        take_all_events();
        device::sim::reset_all();
    }
    std::string root_;
};

// The driver's events become disk_event calls and log lines, in the order
// the kernel sends them.
TEST_F(UsbMonitorThread, PlugAndPullQueueDiskEvents) {
    std::string work = make_temp_dir("usbmon");
    std::string img = work + "/stick.img";
    ASSERT_TRUE(make_image(img, 8 * mib));
    // Two partitions on an 8 MiB image: the first covers sectors 2048 to 6143, and the second
    // starts at 6144 and takes the rest.
    ASSERT_TRUE(sfdisk_image(img, "label: dos\nstart=2048, size=4096, type=c\nstart=6144, type=c\n"));
    ASSERT_TRUE(plug_image(root_, "sdb", img));
    // scan() counts the one disk that changed, while three events follow, for the disk and its two
    // partitions.
    ASSERT_EQ(board::block_driver::get().scan(true), 1);
    ASSERT_TRUE(wait_events(3));
    // Removing the image file is how the simulated driver sees the stick being pulled.
    ASSERT_EQ(unlink((root_ + "/sim/board/block/sdb.img").c_str()), 0);
    ASSERT_EQ(board::block_driver::get().scan(true), 1);
    // Six, because the three insertions are still in the queue.
    ASSERT_TRUE(wait_events(6));
    // A disk is announced before its partitions but removed after them, so a consumer never sees a
    // partition outlive its disk.
    EXPECT_EQ(take_all_events(), (std::vector<std::string>{"+/dev/sdb", "+/dev/sdb1", "+/dev/sdb2", "-/dev/sdb1",
                                                           "-/dev/sdb2", "-/dev/sdb"}));
    EXPECT_EQ(count_captured("Block device/partition added: /dev/sdb1"), 1u);
    EXPECT_EQ(count_captured("Block device/partition removed: /dev/sdb2"), 1u);
    EXPECT_EQ(count_captured("Block device/partition "), 6u);
    remove_tree(work);
}

// Only the kernel (here: the driver's address in this process) is heard.
TEST_F(UsbMonitorThread, ForgedSendersAreDropped) {
    const std::string event =
        "add@/devices/platform/soc/usb-ehci/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sdz" +
        std::string(1, '\0');
    // The send itself succeeds; the refusal happens in the monitor, which ignores a sender at a
    // foreign path.
    ASSERT_EQ(send_from(root_ + "/tmp/forger.sock", event), 0);
    // Another process at the driver's very address.
    pid_t child = fork();
    // The child binds the same path as the driver and differs only in its process, so the path
    // alone must not be enough. _exit skips the exit handlers and buffered output copied from the
    // parent.
    if (child == 0) _exit(send_from(uevent_driver_socket(), event) == 0 ? 0 : 1);
    int status = 0;
    // The child must be done before the parent sends, because both bind and unlink the same socket
    // path.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Then the real address in this process: heard, so the two above were
    // dropped, not merely slow.
    ASSERT_EQ(send_from(uevent_driver_socket(), event), 0);
    ASSERT_TRUE(wait_events(1));
    // Leaves time for a late second event, which the exact comparison would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(take_all_events(), (std::vector<std::string>{"+/dev/sdz"}));
}

// Bad datagrams from the driver's address queue nothing; the monitor goes on.
TEST_F(UsbMonitorThread, BadDatagramsQueueNothing) {
    const std::string dev = "add@/devices/platform/soc/sata-ahci/ata1/host0/target0:0:0/0:0:0:0/block/";
    const std::string nul(1, '\0');
    const std::string bad[] = {
        dev + "sda",                                      // no NUL
        dev + "sda" + nul + std::string(4096, 'x'),       // over 4096 bytes
        "add@/devices/platform/soc/sata-ahci/ata1" + nul, // no /block/
        dev + "sda/" + nul,                               // empty last part
        dev + "sda;rm" + nul,                             // not a kernel name
    };
    for (const std::string& b : bad) ASSERT_EQ(send_from(uevent_driver_socket(), b), 0);
    // A good datagram sent last serves as a marker. Unix datagrams arrive in the order they were
    // sent, so once this one is queued the five bad ones have been handled.
    ASSERT_EQ(send_from(uevent_driver_socket(), dev + "sda" + nul), 0);
    ASSERT_TRUE(wait_events(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(take_all_events(), (std::vector<std::string>{"+/dev/sda"}));
}

// Ending never waits for a further event.
TEST_F(UsbMonitorThread, StopsWithoutAnEvent) {
    auto t0 = std::chrono::steady_clock::now();
    // No datagram was sent, so a monitor that left its loop only after receiving something would
    // exceed the 500 ms.
    usb_monitor::get().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(usb_monitor::get().is_running());
    EXPECT_NE(access(uevent_monitor_socket().c_str(), F_OK), 0) << "the socket is closed and removed";
    // The same object must be able to start again after a stop and bind its socket anew. TearDown
    // stops this second run.
    usb_monitor::get().start();
    for (int i = 0; i < 200 && access(uevent_monitor_socket().c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(usb_monitor::get().is_running());
}

} // namespace
