#include "tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>
#include <cstring>
#include <mutex>

#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "g4_manager.h"
#include "input_monitor_uart.h"
#include "log.h"
#include "thread_registry.h"

void (*push_serial_4g_led_or_vga)(unsigned char byte) = nullptr;

namespace {

// Entry 1 is the one every starter uses; 0 and 2 stay empty.
struct tty_table {
    tty t[3];
    std::mutex mutex; // starters and stop
    ~tty_table() { stop_tty_links(); }
};

tty_table& table() {
    static tty_table links;
    return links;
}

struct ir_echo_record {
    int code = 0;
    int pending = 0;
    int answer = 0;
};
ir_echo_record g_ir_echo;

bool g_vga_adjust_done = false;

void stop_entry_locked(tty& e) {
    int fd = e.fd.exchange(-1);
    if (e.thread) {
        e.thread->try_join_for(boost::chrono::seconds(2));
        e.thread.reset();
    }
    if (fd >= 0) close(fd);
}

void start_link(const std::string& path, int kind, void (*handler)(unsigned char)) {
    tty_table& tab = table();
    std::lock_guard<std::mutex> lock(tab.mutex);
    tty& e = tab.t[1];
    stop_entry_locked(e);
    // Set before the reader starts, so the first byte already finds it.
    if (handler) push_serial_4g_led_or_vga = handler;
    e.path = path;
    e.kind = kind;
    int fd = device::serial().open_port(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        log_error_c(__FILE__, "open %s failed", path.c_str());
    } else {
        if (set_tty(fd, "115200 raw") != 0) log_error_c(__FILE__, "%s: serial settings not applied", path.c_str());
        e.fd = fd;
    }
    e.start_read();
}

void write_one(int index, unsigned char byte) { write_bytes2(index, &byte, 1); }

} // namespace

// ---------------------------------------------------------------- reader

void tty::start_read() { thread = std::make_shared<boost::thread>([this] { do_read(); }); }

void tty::do_read() {
    thread_register("tty_read", false);
    int my_fd;
    while ((my_fd = fd.load()) >= 0) {
        // A bounded wait, so a closed link ends its reader.
        pollfd p{my_fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        unsigned char byte;
        ssize_t n = ready > 0 ? read(my_fd, &byte, 1) : -1;
        if (n == 1) {
            push_serial(kind, byte);
        } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) {
            // A hung-up or failing line would otherwise spin a core.
            boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
        }
    }
    thread_unregister(false);
}

// ---------------------------------------------------------------- starters

void start_tty_uart3() { start_link("/dev/ttyAMA3", 2, nullptr); }

void start_tty_v59() {
    // This system has no parser for the VGA scaler controller's reports: a
    // reader on its line would only drop them, so the line stays closed on
    // every board (and no board of this platform is a VGA board).
}

void start_tty_4g_led() {}

void start_ir_echo() { start_link("/dev/ttyAMA2", 1, push_serial_ir_echo); }

void start_switch_x2() {
    if (is_vga()) return;
    start_link("/dev/ttyAMA2", 1, push_serial_4g_led);
    led_off_slow();
}

void stop_tty_links() {
    tty_table& tab = table();
    std::lock_guard<std::mutex> lock(tab.mutex);
    for (tty& e : tab.t) stop_entry_locked(e);
}

bool tty_is_open(int index) { return index >= 0 && index < 3 && table().t[index].fd.load() >= 0; }

// ---------------------------------------------------------------- bytes in

void push_serial(int kind, unsigned char byte) {
    if (kind == 1) {
        if (push_serial_4g_led_or_vga) push_serial_4g_led_or_vga(byte);
    } else if (kind == 2) {
        push_serial_uart3(byte);
    }
}

void push_serial_4g_led(unsigned char) {}
void push_serial_ir_echo(unsigned char) {}

// ---------------------------------------------------------------- bytes out

void write_bytes2(int index, const unsigned char* data, size_t length) {
    if (index < 0 || index > 2 || data == nullptr || length == 0) return;
    int fd = table().t[index].fd.load();
    if (fd < 0) return;
    ssize_t n = write(fd, data, length);
    (void)n; // the controllers do not answer commands; nothing to do on failure
}

void write_serial_port(int index, const unsigned char* data, size_t length) {
    if (index >= 0 && index <= 2) write_bytes2(index, data, length);
}

void write_serial_port_4g_led(const unsigned char* data, size_t length) { write_bytes2(1, data, length); }

void write_serial_port_ir_echo(const unsigned char*, size_t) {}

void vga_auto_adjust() { write_one(1, 0x21); }

void check_vga_auto_adjust_at_startup() {
    if (!is_vga() || g_vga_adjust_done) return;
    int32_t setting = g_sys.vga_auto_adjust_at_startup;
    if (setting == 0 || setting == -1) return;
    g_vga_adjust_done = true;
    write_one(1, 0x21);
}

void reset_tty_v59() {
    if (!is_vga()) return;
    write_one(1, 0x31);
    log_error_c(__FILE__, "send stm32 reset cmd");
}

void led_off_slow() {
    const unsigned char bytes[3] = {0x10, 0x20, 0x30};
    for (int i = 0; i < 3; i++) {
        if (i) usleep(1000);
        write_one(1, bytes[i]);
    }
}

int ir_echo_cmd(unsigned type, unsigned code) {
    if (code > 19) return -1;
    if (type == 1) {
        g_ir_echo.code = static_cast<int>(code);
        g_ir_echo.pending = 1;
        g_ir_echo.answer = 0;
        return 0;
    }
    if (type == 2) return static_cast<int>(code) == g_ir_echo.code ? g_ir_echo.answer : -1;
    return 0;
}
