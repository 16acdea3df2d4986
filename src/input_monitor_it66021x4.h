#pragma once
// Input monitor selection and the HDMI receiver monitor.
//
// start_input_monitor picks the one monitor of the board variant: the
// composite decoder monitor (composite boards), the input microcontroller's
// serial reports (FPGA boards), or this module's receiver monitor, a thread
// that takes the receiver drivers' format reports from a report source and
// writes them into the group's capture settings, then asks the pump to
// rebuild that group.
//
// The report source is a seam: on the device a netlink socket the receiver
// drivers multicast to; on the simulated board a unix datagram socket under
// BOX_ROOT that the simulated receiver driver (sim/board/receiver_driver)
// sends to. Either way only the driver may be the sender.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boost {
class thread;
}

// Starts the one input monitor of the board variant; called once.
void start_input_monitor();

// Logs `line` once per distinct value: one slot per group for normalised
// lines and one per group for the drivers' raw lines.
void resolution_output(int group, const std::string& line, bool raw);

// Hook for reconfiguring the audio converter after a group's audio input
// changed; this board needs nothing. Returns 0.
int change_pcm1865();

// ---------------------------------------------------------------- reports

// One receiver report. On the wire: a 16-byte message header, then the
// fields below as 32-bit integers in machine byte order at offsets 16..47.
struct receiver_report {
    int32_t port = 0;        // receiver port 0..3; the group is 3 - port
    int32_t width = 0;       // 0: no signal
    int32_t height = 0;      // a field's height for interlaced signals
    uint32_t rate = 0;       // measured frame (or field) rate
    int32_t interlaced = 0;
    int32_t audio = 0;       // only logged
    int32_t color_mode = 0;
};

constexpr size_t receiver_report_buffer_size = 1040;
constexpr size_t receiver_report_length = 48;

// The datagram the driver sends for `r` (receiver_report_length bytes).
std::vector<unsigned char> encode_receiver_report(const receiver_report& r);
// false when the datagram is shorter than a report or holds a size or rate
// no receiver reports (then nothing may be taken from it).
bool parse_receiver_report(const unsigned char* data, size_t length, receiver_report& r);
// Applies one report to its group's capture settings; true when the format
// was new and a group reset was requested.
bool apply_receiver_report(const receiver_report& r);

// ---------------------------------------------------------------- source

class report_source {
public:
    virtual ~report_source() = default;
    // 0, -1 when no socket could be made, -2 when it could not be bound.
    virtual int open_source() = 0;
    // Waits at most timeout_ms for one datagram from the driver: its length,
    // 0 when none came (datagrams from anyone else, and datagrams larger
    // than `size`, are dropped), -1 on a receive error.
    virtual int receive(unsigned char* buf, size_t size, int timeout_ms) = 0;
    virtual void close_source() = 0;
};

// The simulated board's source: a unix datagram socket at
// receiver_monitor_socket() that accepts only datagrams sent from
// receiver_driver_socket() by this process. Refuses to open without BOX_ROOT.
class sim_report_source : public report_source {
public:
    ~sim_report_source() override;
    int open_source() override;
    int receive(unsigned char* buf, size_t size, int timeout_ms) override;
    void close_source() override;

private:
    int fd_ = -1;
};

// Socket paths of the simulated board (under BOX_ROOT).
std::string receiver_monitor_socket();
std::string receiver_driver_socket();

// The source in use; nullptr restores the simulated one. The object must
// outlive the monitor thread's use of it.
report_source& report_source_get();
void set_report_source(report_source* source);

// ---------------------------------------------------------------- thread

class it66021_monitor {
public:
    static it66021_monitor& get();
    ~it66021_monitor();
    // Sets running and starts thread_loop (once; a running monitor stays).
    void start();
    // Clears running and waits for the thread (tests: the running system
    // never stops its monitor).
    void stop();
    bool is_running() const { return running_.load(); }
    void thread_loop();

private:
    it66021_monitor() = default;
    std::atomic<bool> running_{false};
    std::shared_ptr<boost::thread> thread_;
};
