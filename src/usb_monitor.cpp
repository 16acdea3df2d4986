/*
 * Waits on one background thread for device event datagrams, parses each one and hands the path of
 * an added or removed block device to disk_event(). start_usb_monitor() brings up the simulated
 * disks before the thread, whose loop opens the source, polls it and passes what it receives
 * through parse_block_uevent(). The run flag and an eventfd are shared with the controlling side:
 * stop() clears the flag, then writes the eventfd, so a blocked poll wakes and sees the change. A
 * replacement source has to be set before start(), because the loop looks it up once.
 */
#include "usb_monitor.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/thread.hpp>
#include <cstring>
#include <vector>

#include "current_dir.h"
#include "disk.h"
#include "driver_socket.h"
#include "log.h"

#ifdef BOX_SIMULATED_BOARD
#include "board/block_devices.h"
#endif

namespace {

uevent_source* g_source = nullptr;

uevent_source& default_source() {
    static sim_uevent_source source;
    return source;
}

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

} // namespace

void start_usb_monitor() {
#ifdef BOX_SIMULATED_BOARD
    // The simulated kernel's disks must be in place before the first scan.
    board::block_driver::get().start();
#endif
    usb_monitor::get().start();
}

// ---------------------------------------------------------------- parser

bool parse_block_uevent(const unsigned char* data, size_t length, block_uevent& out) {
    if (data == nullptr || length > uevent_buffer_size) return false;
    // The search is bounded by the received length, so a datagram without a terminator is refused
    // instead of being read past its end.
    const void* nul = memchr(data, '\0', length);
    if (nul == nullptr) return false;
    std::string text(reinterpret_cast<const char*>(data), static_cast<const unsigned char*>(nul) - data);

    bool inserted;
    if (starts_with(text, "add@/devices/"))
        inserted = true;
    else if (starts_with(text, "remove@/devices/"))
        inserted = false;
    else
        return false;
    size_t block = text.find("/block/");
    if (block == std::string::npos) return false;
    // The 7 is the length of "/block/". For "add@/devices/x/block/sda/sda1" the rest is "sda/sda1"
    // and the text after its last slash gives "/dev/sda1"; for a whole disk the rest is just
    // "sda".
    std::string rest = text.substr(block + 7);
    size_t slash = rest.rfind('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (name.empty()) return false;
    // The name becomes a path under /dev: nothing but a plain kernel name.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    // The result is written after the last check, so a refused message leaves the caller's event
    // as it was.
    out.inserted = inserted;
    out.device = "/dev/" + name;
    return true;
}

// ---------------------------------------------------------------- source

std::string uevent_monitor_socket() { return tmp_dir() + "uevent_monitor.sock"; }
std::string uevent_driver_socket() { return tmp_dir() + "uevent_driver.sock"; }

uevent_source& uevent_source_get() { return g_source ? *g_source : default_source(); }
void set_uevent_source(uevent_source* source) { g_source = source; }

sim_uevent_source::~sim_uevent_source() { close_source(); }

int sim_uevent_source::open_source() {
    // A second open first gives up the earlier socket, so no descriptor is lost.
    close_source();
    if (box_root().empty()) {
        errno = EPERM; // the simulated board lives under BOX_ROOT only
        return -1;
    }
    int fd = driver_listen(uevent_monitor_socket());
    if (fd < 0) return fd;
    fd_ = fd;
    return 0;
}

int sim_uevent_source::receive(unsigned char* buf, size_t size) {
    if (fd_ < 0) return -1;
    return driver_receive(fd_, uevent_driver_socket(), buf, size);
}

void sim_uevent_source::close_source() {
    // A descriptor of -1 marks the closed state, which lets the destructor, open_source() and the
    // loop call this in any order. The path is removed too, because closing a unix socket leaves
    // its file behind.
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    unlink(uevent_monitor_socket().c_str());
}

// ---------------------------------------------------------------- thread

usb_monitor& usb_monitor::get() {
    static usb_monitor monitor;
    return monitor;
}

usb_monitor::usb_monitor() {
    // The default source is made first so that it outlives the monitor at
    // exit, when the destructor still stops the thread that uses it.
    default_source();
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

usb_monitor::~usb_monitor() {
    stop();
    if (wake_fd_ >= 0) close(wake_fd_);
}

void usb_monitor::start() {
    // The exchange lets one caller see false and create the thread, even when two call at once.
    if (run_.exchange(true)) return;
    // Drains a wake-up left by an earlier stop.
    uint64_t drained;
    if (wake_fd_ >= 0) (void)!read(wake_fd_, &drained, sizeof drained);
    thread_ = std::make_shared<boost::thread>([this] { thread_loop(); });
}

void usb_monitor::stop() {
    run_ = false;
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
    if (thread_) {
        // The wait ends after two seconds; a thread still busy by then is detached so that the
        // caller is not held up.
        if (!thread_->try_join_for(boost::chrono::seconds(2))) thread_->detach();
        thread_.reset();
    }
}

bool usb_monitor::pause(int ms) {
    pollfd p{wake_fd_, POLLIN, 0};
    // Without an eventfd the descriptor count is 0 and poll is a plain sleep, so a stop is then
    // noticed when the time is up.
    poll(&p, wake_fd_ >= 0 ? 1 : 0, ms);
    return run_.load();
}

void usb_monitor::thread_loop() {
    uevent_source& source = uevent_source_get();
    bool open = false;
    // A longer datagram arrives truncated and is dropped by the source.
    std::vector<unsigned char> buf(uevent_buffer_size);
    while (run_) {
        if (!open) {
            int r = source.open_source();
            if (r == 0) {
                open = true;
                continue;
            }
            log_error_c(__FILE__, r == -2 ? "bind usb socket failed" : "create netlink socket error");
            pause(1000);
            continue;
        }
        pollfd p[2] = {{source.descriptor(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int ready = poll(p, wake_fd_ >= 0 ? 2 : 1, -1);
        // The eventfd is not read here: the flag is already false when stop() writes it, and the
        // next start() drains it.
        if (!run_) break;
        if (ready < 0) {
            if (errno != EINTR) pause(100); // no busy loop on a broken descriptor
            continue;
        }
        if (!(p[0].revents & POLLIN)) continue;
        int n = source.receive(buf.data(), uevent_buffer_size);
        if (n < 0) pause(100);
        if (n < 1) continue;
        block_uevent event;
        // Zero and negative results were sorted out above, so the cast cannot turn an error code
        // into a huge length.
        if (!parse_block_uevent(buf.data(), static_cast<size_t>(n), event)) continue;
        log_info_c(__FILE__, event.inserted ? "Block device/partition added: %s" : "Block device/partition removed: %s",
                   event.device.c_str());
        disk_event(event.inserted ? 1 : 0, event.device);
    }
    if (open) source.close_source();
}
