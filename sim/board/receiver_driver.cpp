/*
 * Turns the state of a simulated input into a receiver report and sends it as one datagram to the
 * monitor's socket. The sending socket is opened on first use, kept between reports and bound
 * again when its path changes. A mutex covers that socket and the send, so reports may come from
 * several threads.
 */
#include "board/receiver_driver.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "current_dir.h"
#include "driver_socket.h"
#include "log.h"

namespace board {

namespace {

std::mutex g_mutex;
int g_fd = -1;
std::string g_bound_path;

// The driver's socket, bound at its own address (made once per root).
int driver_socket_locked() {
    std::string path = receiver_driver_socket();
    if (g_fd >= 0 && g_bound_path == path) return g_fd;
    // The path follows the current root, so a socket bound under an earlier one is replaced.
    if (g_fd >= 0) close(g_fd);
    g_fd = driver_bind(path);
    g_bound_path = g_fd >= 0 ? path : "";
    return g_fd;
}

} // namespace

receiver_report receiver_report_for(int input, const mpp::input_state& state) {
    receiver_report r;
    // Inputs count up while ports count down: input 0 is port 3.
    r.port = 3 - input;
    if (!state.present) return r;
    r.width = static_cast<int32_t>(state.width);
    // One frame is two fields: 1080 lines at 30 frames are reported as 540 lines at 60.
    r.height = static_cast<int32_t>(state.interlaced ? state.height / 2 : state.height);
    r.rate = state.interlaced ? state.fps * 2 : state.fps;
    r.interlaced = state.interlaced ? 1 : 0;
    r.audio = state.audio == mpp::audio_mode::off ? 0 : 1;
    r.color_mode = 0;
    return r;
}

int receiver_send(const receiver_report& report) {
    if (box_root().empty()) {
        errno = EPERM;
        return -1;
    }
    std::vector<unsigned char> bytes = encode_receiver_report(report);
    sockaddr_un to;
    socklen_t to_len = 0;
    if (!unix_address(receiver_monitor_socket(), to, to_len)) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    int fd = driver_socket_locked();
    if (fd < 0) return -1;
    // Never waits: the caller is the capture thread.
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), to_len);
    // A full or absent receiver loses this report; nothing is queued for later.
    if (n != static_cast<ssize_t>(bytes.size())) {
        log_debug_c(__FILE__, "receiver report of port %d not delivered: %s", report.port, strerror(errno));
        return -1;
    }
    return 0;
}

int receiver_report_input(int input, const mpp::input_state& state) {
    if (input < 0 || input > 3) return -1;
    return receiver_send(receiver_report_for(input, state));
}

} // namespace board
