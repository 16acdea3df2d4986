#pragma once
// Answers of the simulated board's USB and Wi-Fi programs to the shell seam,
// which never runs anything outside a test sandbox. Each answer is read from
// the board's
// files under $BOX_ROOT/sim/board/ at every call, so a test or a person can
// change what the board shows while box runs:
//   "lsusb"                        the text of lsusb (the fitted USB modules),
//                                  then the simulated cellular module's line
//   "./wpa_cli -i<if> scan_r"      the text of wifi/scan_r, exactly as the
//                                  tool prints it (header line first)
//   "./wpa_cli -i<if> status"      the text of wifi/status; without the file
//                                  the station is not connected
//   "./wpa_cli -i<if> bss <BSSID>" the frequency and level of that BSSID's
//                                  row of wifi/scan_r
// wpa_cli fails (status 255) while the interface net/<if> is missing. Other
// forms of these commands get status 0 and no output.
#include <string>

#include "shell.h"

shell_reply sim_lsusb_answer(const std::string& cmd);
shell_reply sim_wpa_cli_answer(const std::string& cmd);
// Installs both answers in the shell seam ("lsusb", "./wpa_cli -i").
void sim_answer_usb_and_wifi();
