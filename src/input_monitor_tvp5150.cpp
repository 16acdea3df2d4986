/*
 * Polls a composite video decoder from a background thread and turns each change of its state into
 * group 0's capture format. Every poll opens the decoder given by video_decoder_get, queries it
 * and closes it again, then compares the answer with last_state. A new state is written to
 * g_group[0] before rebuild is called, which the constructor points at StopGetStream. The
 * simulated decoder reads the state as text from a file under box_root().
 */
#include "input_monitor_tvp5150.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>
#include <cstdlib>
#include <string>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "platform/ssxxx/ssxxx_venc.h"

namespace {

video_decoder* g_decoder = nullptr;

video_decoder& default_decoder() {
    static sim_video_decoder decoder;
    return decoder;
}

const char* state_name(int32_t v) {
    if (v == decoder_pal) return "PAL";
    if (v == decoder_ntsc) return "NTSC";
    return "NO LOCKED";
}

} // namespace

// ---------------------------------------------------------------- decoder

sim_video_decoder::~sim_video_decoder() { close_device(); }

int sim_video_decoder::open_device() {
    // Closing first lets a repeated open replace the old descriptor instead of leaking it.
    close_device();
    if (box_root().empty()) {
        errno = EPERM; // never the host's device
        return -1;
    }
    fd_ = open(box_path("/dev/tvp5150").c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    return fd_ < 0 ? -1 : 0;
}

int sim_video_decoder::query_state(int32_t& state) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    char text[32];
    // Offset 0 rereads the file from its start on each call; one byte is held back for the
    // terminator.
    ssize_t n = pread(fd_, text, sizeof text - 1, 0);
    if (n < 0) return -1;
    text[n] = 0;
    char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    if (*p == 0) return 0; // the driver had nothing to say
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
    // The number must fill the text apart from surrounding whitespace: "1\n" gives 1, while "1x"
    // or a value beyond 32 bits fails with EINVAL.
    if (end == p || *end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    state = static_cast<int32_t>(v);
    return 0;
}

void sim_video_decoder::close_device() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

video_decoder& video_decoder_get() { return g_decoder ? *g_decoder : default_decoder(); }
void set_video_decoder(video_decoder* decoder) { g_decoder = decoder; }

// ---------------------------------------------------------------- monitor

void start_input_monitor_tvp5150() { tvp5150_monitor::get().start(); }

tvp5150_monitor::tvp5150_monitor() : rebuild(StopGetStream) {}

tvp5150_monitor& tvp5150_monitor::get() {
    static tvp5150_monitor monitor;
    return monitor;
}

tvp5150_monitor::~tvp5150_monitor() {
    if (thread_) thread_->detach();
}

void tvp5150_monitor::start() {
    // The exchange tests and sets in one step, so two callers cannot both start a thread.
    if (running_.exchange(true)) return;
    last_state = decoder_no_answer;
    thread_ = std::make_shared<boost::thread>([this] { thread_loop(); });
}

void tvp5150_monitor::stop() {
    running_ = false;
    if (thread_) {
        // The interrupt cuts the 2 s sleep short; the join waits 5 s at most.
        thread_->interrupt();
        thread_->try_join_for(boost::chrono::seconds(5));
        thread_.reset();
    }
}

void tvp5150_monitor::thread_loop() {
    try {
        while (running_) {
            boost::this_thread::sleep_for(boost::chrono::seconds(2));
            if (!running_) break;
            poll_once();
        }
    } catch (const boost::thread_interrupted&) {
    }
}

bool tvp5150_monitor::poll_once() {
    video_decoder& decoder = video_decoder_get();
    int32_t v = decoder_no_answer;
    if (decoder.open_device() != 0) {
        log_error_c(__FILE__, "open tvp5150 error");
        return false;
    }
    int r = decoder.query_state(v);
    decoder.close_device();
    // A failed or unanswered query leaves last_state alone, so the next answer is still compared
    // with the last known state.
    if (r != 0 || v == decoder_no_answer || v == last_state) return false;
    last_state = v;

    group_par& grp = g_group[0];
    bool ntsc = v == decoder_ntsc;
    bool locked = v != decoder_not_locked;
    grp.vi_cap_interlaced = 1;
    grp.vi_cap_width = 720;
    // Any state but NTSC, loss of lock included, takes the 576-line format.
    grp.vi_cap_height = ntsc ? 480 : 576;
    uint32_t field_rate = ntsc ? 60 : 50;
    // Algorithm 2 counts fields and the others count frames: NTSC gives 60 or 30, PAL 50 or 25.
    grp.vi_cap_framerate = g_sys.deinterlacing_algorithm == 2 ? field_rate : field_rate / 2;
    grp.vi_no_signal = locked ? 0 : 1;
    grp.vi_input_exist = locked ? 1 : 0;
    log_info_c(__FILE__, "cvbs changed: %s(%d)", state_name(v), v);
    rebuild();
    return true;
}
