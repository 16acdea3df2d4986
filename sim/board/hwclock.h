#pragma once
// The board's "hwclock" program as the simulated board answers it through
// the shell seam: "hwclock -r" prints the simulated hardware clock (the clock
// seam's $BOX_ROOT/dev/rtc0, UTC seconds) as local time the way the board's
// busybox does; without that file it fails and prints nothing, as a board
// without a set clock would.
#include <string>

#include "shell.h"

shell_reply sim_hwclock_answer(const std::string& cmd);
// Installs the answer for "hwclock -r" in the shell seam.
void sim_answer_hwclock();
