#pragma once
// The DHCP client's script that the board's firmware image carries
// ("udhcpc.script" in the runtime directory).
#include <string>

// The script's text.
const std::string& udhcpc_script_text();
// Writes the script into `dir` (executable); 0 or -1.
int sim_lay_udhcpc_script(const std::string& dir);
