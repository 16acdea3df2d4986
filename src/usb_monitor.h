#pragma once
// The block-device hot-plug monitor: a thread that reads the kernel's device
// event messages, picks the block devices' "add" and "remove" events and
// queues each device path for the record storage (disk_event), so a stick,
// card or disk is taken or released without polling.
//
// The event source is a seam: on the device the kernel object event netlink
// socket; on the simulated board a unix datagram socket under BOX_ROOT that
// the simulated block driver (sim/board/block_devices) sends to. Either way
// only the kernel may be the sender: here the driver's own address in this
// process, checked by the credentials that come with every datagram.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace boost {
class thread;
}

// Starts the monitor thread once; on the simulated board the block driver
// first lays the disks already plugged in (without events).
void start_usb_monitor();

// Largest event message taken; longer datagrams are dropped whole.
constexpr size_t uevent_buffer_size = 4096;

struct block_uevent {
    bool inserted = false; // "add"; false for "remove"
    std::string device;    // "/dev/" + the kernel name
};

// One received datagram: true when it is an "add@/devices/..." or
// "remove@/devices/..." message whose path holds "/block/" and ends in a
// device name of letters and digits (the last part after "/block/"). Only
// the text before the first NUL is read; a datagram without a NUL or longer
// than uevent_buffer_size is refused.
bool parse_block_uevent(const unsigned char* data, size_t length, block_uevent& out);

// ---------------------------------------------------------------- source

class uevent_source {
public:
    virtual ~uevent_source() = default;
    // 0, -1 when no socket could be made, -2 when it could not be bound.
    virtual int open_source() = 0;
    // The descriptor to wait on while open.
    virtual int descriptor() const = 0;
    // Takes one waiting datagram without blocking: its length, 0 when none
    // was waiting or it was dropped (not from the kernel, too long), -1 on a
    // receive error.
    virtual int receive(unsigned char* buf, size_t size) = 0;
    virtual void close_source() = 0;
};

// The simulated board's source: a unix datagram socket at
// uevent_monitor_socket() that accepts only datagrams sent from
// uevent_driver_socket() by this process. Refuses to open without BOX_ROOT.
class sim_uevent_source : public uevent_source {
public:
    ~sim_uevent_source() override;
    int open_source() override;
    int descriptor() const override { return fd_; }
    int receive(unsigned char* buf, size_t size) override;
    void close_source() override;

private:
    int fd_ = -1;
};

std::string uevent_monitor_socket(); // tmp_dir() + "uevent_monitor.sock"
std::string uevent_driver_socket();  // tmp_dir() + "uevent_driver.sock"

// The source in use; nullptr restores the simulated one. The object must
// outlive the monitor thread's use of it.
uevent_source& uevent_source_get();
void set_uevent_source(uevent_source* source);

// ---------------------------------------------------------------- thread

class usb_monitor {
public:
    static usb_monitor& get();
    // Clears the run flag and joins the thread, which never waits for a
    // further event to end.
    ~usb_monitor();
    // Sets the run flag and starts thread_loop (once; a running monitor stays).
    void start();
    // As the destructor (tests: the running system never stops its monitor).
    void stop();
    bool is_running() const { return run_.load(); }
    void thread_loop();

private:
    usb_monitor();
    // Sleeps up to `ms` unless stop() wakes it; false once stopped.
    bool pause(int ms);
    std::atomic<bool> run_{false};
    int wake_fd_ = -1; // eventfd written by stop()
    std::shared_ptr<boost::thread> thread_;
};
