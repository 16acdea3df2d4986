#pragma once
// Board serial links.
//
// start_tty_4g_led is complete (an empty start-up hook on this board).

void start_tty_4g_led();
