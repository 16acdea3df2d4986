#pragma once
// The appliance has no orderly shutdown: every stop is a reboot. The reboot
// commands and the end of the process go through the reboot seam, the other
// commands through the shell seam (both only record on the simulated board).
// Both return to the caller at once (after about 200 ms); the process ends
// 0.5 s (reboot_now) or 3 s (reboot_d5) later from a detached thread. The
// result is that of the read-only remount.
int reboot_now();
int reboot_d5();
void clear_wifi();
void kill_wifi_udhcpc();
void exit_now();
void exit_d3();
void delay_exit();
void delay_exit_d3();
