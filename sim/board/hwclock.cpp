/*
 * Formats the clock seam's UTC seconds as one line of local time, once sim_answer_hwclock has
 * installed it.
 */
#include "board/hwclock.h"

#include <ctime>

#include "device_seams.h"

shell_reply sim_hwclock_answer(const std::string&) {
    shell_reply reply;
    int64_t utc = 0;
    struct tm local;
    time_t when;
    // The comma sets `when` only after a good read, before localtime_r uses it.
    if (device::clocks().read_hardware_clock(utc) != 0 || (when = (time_t)utc, localtime_r(&when, &local) == nullptr)) {
        reply.status = 1;
        return reply;
    }
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    reply.output = std::string(text) + "  0.000000 seconds\n";
    return reply;
}

void sim_answer_hwclock() { shell_board_answer("hwclock -r", sim_hwclock_answer); }
