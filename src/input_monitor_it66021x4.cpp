/*
 * Picks the input monitor that suits the board and, in the default case, runs a thread that turns
 * binary reports about the incoming video into capture settings for one of four groups. Each
 * message passes through parse_receiver_report, which rejects implausible values, and then
 * apply_receiver_report, which normalises size and rate and requests a group reset only when
 * something differs from the stored settings. The thread fetches its report source once as it
 * begins, so a source set later does not reach a running thread.
 */
#include "input_monitor_it66021x4.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>
#include <cstring>
#include <mutex>

#include "config.h"
#include "current_dir.h"
#include "driver_socket.h"
#include "input_monitor_tvp5150.h"
#include "log.h"
#include "shell.h"
#include "timer_monitor.h"
#include "tty.h"

namespace {

// Plausible limits of what a receiver measures; anything outside is a
// corrupted or forged report and would wreck the capture settings.
constexpr int32_t max_width = 8192;
constexpr int32_t max_height = 4320;
constexpr int32_t min_width = 64;
constexpr int32_t min_height = 32;
constexpr uint32_t max_rate = 240;

std::mutex g_lines_mutex;
// Slots 0 to 3 hold each group's last adjusted format and 4 to 7 its last raw report, so a
// receiver that repeats itself does not fill the log.
std::string g_last_line[8];

report_source* g_source = nullptr;

report_source& default_source() {
    static sim_report_source source;
    return source;
}

int32_t field_at(const unsigned char* data, size_t offset) {
    // Copied rather than cast, since a byte buffer need not be aligned for an int32_t; the value
    // is taken in the host's byte order.
    int32_t v;
    memcpy(&v, data + offset, sizeof v);
    return v;
}

void put_field(std::vector<unsigned char>& out, size_t offset, int32_t v) { memcpy(out.data() + offset, &v, sizeof v); }

// Snaps a measured rate to a standard one: 59 becomes 60, and everything up to 33, including 0,
// becomes 30. Rates between the bands, such as 37 or 100, pass unchanged.
uint32_t nominal_rate(uint32_t rate) {
    if (rate <= 33) return 30;
    if (rate >= 41 && rate <= 53) return 50;
    if (rate >= 54 && rate <= 65) return 60;
    if (rate >= 73 && rate <= 77) return 75;
    if (rate >= 111 && rate <= 129) return 120;
    if (rate >= 141 && rate <= 148) return 144;
    return rate;
}

// The run-time colour mode is shown by the web pages while this thread
// writes it.
void set_color_mode(int32_t mode) { __atomic_store_n(&g_sys.ite_csc_in_color_mode, mode, __ATOMIC_RELAXED); }

} // namespace

// ---------------------------------------------------------------- selection

void start_input_monitor() {
    if (is_cvbs()) {
        log_info_c(__FILE__, "cvbs input check");
        start_input_monitor_tvp5150();
    } else if (is_fpga()) {
        // Routes the input microcontroller's serial line; results do not matter.
        box_system("bspmm 0x010FF0078 0x1202");
        box_system("bspmm 0x010FF0074 0x1202");
        start_tty_uart3();
    } else {
        it66021_monitor::get().start();
    }
}

void resolution_output(int group, const std::string& line, bool raw) {
    if (group < 0 || group > 3) return;
    int slot = raw ? group + 4 : group;
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    if (g_last_line[slot] == line) return;
    log_info_c(__FILE__, "%s", line.c_str());
    g_last_line[slot] = line;
}

int change_pcm1865() { return 0; }

// ---------------------------------------------------------------- reports

std::vector<unsigned char> encode_receiver_report(const receiver_report& r) {
    // Bytes 4 to 15 and 36 to 39 stay zero; the parser does not read them.
    std::vector<unsigned char> out(receiver_report_length, 0);
    put_field(out, 0, static_cast<int32_t>(receiver_report_length)); // the header's length word
    put_field(out, 16, r.port);
    put_field(out, 20, r.width);
    put_field(out, 24, r.height);
    put_field(out, 28, static_cast<int32_t>(r.rate));
    put_field(out, 32, r.interlaced);
    put_field(out, 40, r.audio);
    put_field(out, 44, r.color_mode);
    return out;
}

bool parse_receiver_report(const unsigned char* data, size_t length, receiver_report& r) {
    // The thread reuses its buffer, so a short message has to be refused here, or bytes left from
    // an earlier report would be read as its fields.
    if (data == nullptr || length < receiver_report_length) return false;
    receiver_report x;
    x.port = field_at(data, 16);
    x.width = field_at(data, 20);
    x.height = field_at(data, 24);
    x.rate = static_cast<uint32_t>(field_at(data, 28));
    x.interlaced = field_at(data, 32);
    x.audio = field_at(data, 40);
    x.color_mode = field_at(data, 44);
    // Width 0 is "no signal": the other fields are then not used.
    if (x.width != 0) {
        if (x.width < min_width || x.width > max_width) return false;
        if (x.height < min_height || x.height > max_height) return false;
        // The rate is unsigned, so a negative value on the wire fails this test too: -1 reads as
        // 4294967295.
        if (x.rate > max_rate) return false;
    }
    // The caller's record is written only once every check has passed.
    r = x;
    return true;
}

bool apply_receiver_report(const receiver_report& r) {
    // Ports count the other way round: port 0 is group 3 and port 3 is group 0. The unsigned
    // comparison rejects both ends at once, as port 4 gives -1, which turns into a huge number.
    int group = 3 - r.port;
    if (static_cast<unsigned>(group) > 3) return false;
    group_par& grp = g_group[group];

    char line[160];
    snprintf(line, sizeof line, "driver: %d.v:%dx%d%s@%d a:%d c:%d", group, r.width, r.height,
             r.interlaced ? "i" : "p", static_cast<int>(r.rate), r.audio, r.color_mode);
    resolution_output(group, line, true);

    // Losing the signal leaves the stored capture format alone, so the same format coming back
    // does not count as new by its size or rate.
    if (r.width == 0) {
        set_color_mode(-1);
        grp.vi_input_exist = 0;
        return false;
    }
    grp.vi_input_exist = 1;

    uint32_t w = static_cast<uint32_t>(r.width);
    uint32_t h = static_cast<uint32_t>(r.height);
    uint32_t i = r.interlaced ? 1 : 0;
    // Receivers report some interlaced formats by their field size only.
    if ((w == 1920 && h == 540) || (w == 1280 && h == 360) || (w == 720 && h == 288) || (w == 720 && h == 240)) {
        // The height is still that of one field here; the interlaced step further down doubles it,
        // so 540 ends as 1080 and 243, cut to 240, ends as 480.
        i = 1;
    } else if (w == 720 && h == 243) {
        h = 240;
        i = 1;
    } else {
        // Other heights are made even by dropping the lowest bit: 1081 becomes 1080.
        h &= ~1u;
    }

    uint32_t rate = nominal_rate(r.rate);
    // The test uses the nominal rate, so 3840x2160 reported at 33 counts as 30 and stays 4K, while
    // 59 counts as 60 and is captured as 1920x1080.
    if (is_gsv2011()) {
        // That receiver cannot pass 4K above 30 frames; it scales to 1080.
        if ((w == 3840 || w == 4096 || h == 2160) && rate > 30) {
            grp.vi_4k_downscaled = 1;
            w = 1920;
            h = 1080;
        } else {
            grp.vi_4k_downscaled = 0;
        }
    }

    snprintf(line, sizeof line, "%d.v:%ux%u%s@%u a:%d c:%d", group, w, h, i ? "i" : "p", rate, 48000, r.color_mode);
    resolution_output(group, line, false);
    set_color_mode(r.color_mode);

    if (i) {
        // Two fields make one frame. For 1920x540 at 60 the height becomes 1080, and the rate
        // stays 60 with algorithm 2 or drops to 30 with any other. The raw rate is used, so 55 is
        // taken as 50 although nominal_rate would make it 60.
        h *= 2;
        uint32_t field_rate = (r.rate <= 53 || r.rate == 55) ? 50 : 60;
        rate = g_sys.deinterlacing_algorithm == 2 ? field_rate : field_rate / 2;
    }
    if (w == 4096 && h == 2160) w = 3840;
    // As the configuration check stores it: a format it clamps is not new
    // when the receiver repeats it.
    normalize_capture_format(group, w, h, rate);

    // A wrong sample rate alone is enough to reset the group, but only where the audio input is
    // not 1 and the system is not video only.
    bool audio_rate_wrong = grp.aenc_input != 1 && g_sys.video_only == 0 && grp.ai_samplerate != 48000;
    bool is_new = h != grp.vi_cap_height || rate != grp.vi_cap_framerate || i != grp.vi_cap_interlaced ||
                  w != grp.vi_cap_width || audio_rate_wrong;
    // Receivers may repeat a report, and an unchanged format must not restart the group each time.
    if (!is_new) return false;

    // The new format is stored before check_config and the reset request, so that both act on it.
    grp.ai_samplerate = 48000;
    grp.vi_cap_interlaced = i;
    grp.vi_cap_width = w;
    grp.vi_cap_height = h;
    grp.vi_cap_framerate = rate;
    grp.hdmi_audio_exist = 1;
    check_config();
    RequestResetGroup(group);
    log_debug_c(__FILE__, "Request Reset Group %d", group);
    return true;
}

// ---------------------------------------------------------------- source

std::string receiver_monitor_socket() { return tmp_dir() + "receiver_monitor.sock"; }
std::string receiver_driver_socket() { return tmp_dir() + "receiver_driver.sock"; }

report_source& report_source_get() { return g_source ? *g_source : default_source(); }
void set_report_source(report_source* source) { g_source = source; }

sim_report_source::~sim_report_source() { close_source(); }

int sim_report_source::open_source() {
    // Closing first makes a repeated open harmless: the old descriptor is not lost.
    close_source();
    if (box_root().empty()) {
        errno = EPERM; // the simulated board lives under BOX_ROOT only
        return -1;
    }
    int fd = driver_listen(receiver_monitor_socket());
    if (fd < 0) return fd;
    fd_ = fd;
    return 0;
}

int sim_report_source::receive(unsigned char* buf, size_t size, int timeout_ms) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    // An interrupted wait counts as a timeout, so the caller simply tries again; -1 makes it pause
    // first.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    return driver_receive(fd_, receiver_driver_socket(), buf, size);
}

void sim_report_source::close_source() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    // Closing a bound local socket leaves its file behind, so the file is removed separately.
    unlink(receiver_monitor_socket().c_str());
}

// ---------------------------------------------------------------- thread

it66021_monitor& it66021_monitor::get() {
    static it66021_monitor monitor;
    return monitor;
}

it66021_monitor::~it66021_monitor() {
    // At exit only the handle goes; the thread may still be blocked.
    if (thread_) thread_->detach();
}

void it66021_monitor::start() {
    // The exchange lets only the first of several start calls create the thread.
    if (running_.exchange(true)) return;
    thread_ = std::make_shared<boost::thread>([this] { thread_loop(); });
}

void it66021_monitor::stop() {
    // The flag is cleared before the join, as the loop ends only on seeing it; an idle receive
    // returns after 200 ms, well within the five seconds allowed.
    running_ = false;
    if (thread_) {
        thread_->try_join_for(boost::chrono::seconds(5));
        thread_.reset();
    }
}

void it66021_monitor::thread_loop() {
    report_source& source = report_source_get();
    bool open = false;
    // Reused for every message: only what a report carries is read from it.
    std::vector<unsigned char> buf(receiver_report_buffer_size, 0);
    while (running_) {
        if (!open) {
            int r = source.open_source();
            if (r == 0) {
                open = true;
                continue;
            }
            log_error_c(__FILE__, r == -2 ? "bind netlink socket failed" : "create netlink socket error");
            // One second between attempts, slept in ten slices so that a stop is noticed within
            // about 100 ms.
            for (int i = 0; i < 10 && running_; i++) boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
            continue;
        }
        int n = source.receive(buf.data(), buf.size(), 200);
        if (n < 0) boost::this_thread::sleep_for(boost::chrono::milliseconds(100)); // no busy loop on a broken socket
        // Zero is a timeout, not an error: the loop goes back to check running_.
        if (n < 1) continue;
        receiver_report report;
        if (!parse_receiver_report(buf.data(), static_cast<size_t>(n), report)) {
            log_debug_c(__FILE__, "receiver report of %d bytes dropped", n);
            continue;
        }
        apply_receiver_report(report);
    }
    if (open) source.close_source();
}
