#pragma once
// A7600 driver: AT commands on "/dev/ttyUSB1", interface "usb0". The module
// dials by itself; a module found in dial mode 1 is switched to mode 0 on
// "/dev/ttyUSB2" and the interface re-check thread brings the interface up
// with DHCP once it is back.
#include <string>

bool get_module_is_a7600();
std::string get_module_interface_a7600();
// From "A7600" to the line end; empty when missing.
std::string get_module_name_a7600();
std::string get_imei_a7600();
void set_apn_a7600(const std::string& apn, const std::string& user, const std::string& password,
                   unsigned auth_type);
// The module's dial mode; -1 when the port cannot be opened or the answer
// has none.
int get_dialmode_a7600();
int read_status_a7600();
void push_cdc_response_a7600(std::string& answer);
// The re-check thread's body: every second "ifconfig -a" and the second
// port; once both are back, waits (15 s), brings the interface up with DHCP.
void thread_check_usb();
// The wait before the interface is brought up (tests shorten it).
void a7600_set_recheck_delay(int ms);
// Stops the re-check thread and forgets the driver's memories (tests).
void a7600_reset_state();
