#pragma once
// The serial input status monitor of FPGA boards: the input microcontroller
// reports each input's signal format as a short text message ended by "#"
// (for example 0,1920*1080P60,# for group 0), which is written into the
// group's capture settings; a new format asks the pump to rebuild the group.
#include <cstddef>

class circular_buffer;

// Scan kinds of a report.
constexpr unsigned scan_progressive = 0;
constexpr unsigned scan_interlaced = 1;
constexpr unsigned scan_half_height = 2; // progressive, delivered at half the height

struct uart3_report {
    int group = 0;
    int width = 0;
    int height = 0;
    int rate = 0;
    unsigned scan = scan_progressive;
};

// One received byte (serial reader thread): "#" ends a message.
void push_serial_uart3(unsigned char byte);
// Takes every byte out of `buffer` and applies the message they hold.
void check_msg_uart3(circular_buffer& buffer);
// Parses one message (without its "#"); false when it is malformed or names
// a group other than "0".."3".
bool parse_uart3_message(const char* text, size_t length, uart3_report& r);
// Applies one report to the group's capture settings.
void input_inspect(int group, int width, int height, int rate, unsigned scan);
