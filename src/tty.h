#pragma once
// Board serial links: the lines to the board's small microcontrollers (the
// input microcontroller of FPGA boards on "/dev/ttyAMA3"; the scaler
// controller of VGA boards on "/dev/ttyAMA2" has no parser here and its line
// is not opened), opened at "115200 raw"
// through the serial device seam, each with a "tty_read" thread that hands
// every received byte to its parser, and the one-byte board commands.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace boost {
class thread;
}

// One serial link.
struct tty {
    std::string path;
    std::atomic<int> fd{-1}; // -1 when not open
    int kind = 0;  // 1 board controller handler, 2 input microcontroller parser
    std::shared_ptr<boost::thread> thread;

    // Starts the reader (do_read) on this entry.
    void start_read();
    void do_read();
};

// Byte handler of the kind-1 line (none until a starter sets it).
extern void (*push_serial_4g_led_or_vga)(unsigned char byte);

// Starters: open the line, apply "115200 raw", start its reader.
void start_tty_uart3();  // FPGA boards: the input microcontroller
void start_tty_v59();    // VGA boards: opens nothing (no parser for the scaler controller)
void start_tty_4g_led(); // start-up hook; this board has no such line
void start_ir_echo();
void start_switch_x2();

// Hands one received byte to the parser of `kind`.
void push_serial(int kind, unsigned char byte);
void push_serial_4g_led(unsigned char byte);
void push_serial_ir_echo(unsigned char byte);

// One write of the bytes on entry `index` (0..2) when it is open.
void write_bytes2(int index, const unsigned char* data, size_t length);
void write_serial_port(int index, const unsigned char* data, size_t length);
void write_serial_port_4g_led(const unsigned char* data, size_t length);
void write_serial_port_ir_echo(const unsigned char* data, size_t length);

// One-byte board commands (entry 1).
void vga_auto_adjust();                  // 0x21
void check_vga_auto_adjust_at_startup(); // 0x21 once, VGA boards with the setting on
void reset_tty_v59();                    // 0x31, VGA boards
void led_off_slow();                     // 0x10, 0x20, 0x30, 1 ms apart

// Web "tty" test commands: type 1 arms `code`, type 2 reads its answer.
int ir_echo_cmd(unsigned type, unsigned code);

// Stops every reader and closes every line (process exit; tests).
void stop_tty_links();
// Whether entry `index` holds an open line.
bool tty_is_open(int index);
