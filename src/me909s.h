#pragma once
// ME909s driver: AT commands on "/dev/ttyUSB0", interface "usb0", the data
// call dialled with AT^NDISDUP every 20 s until the interface has a lease,
// then a three-query poll rotation.
#include <string>

bool get_module_is_me909();
std::string get_module_interface_me909();
// From "ME909s" to the line end (the whole answer when either is missing);
// asked once, then kept.
std::string get_module_name_me909();
std::string get_imei_me909();
// Context ids 0 to 2 on "/dev/ttyUSB2"; the manager does not call it.
void set_apn_me909(const std::string& apn);
int read_status_me909s();
void push_cdc_response_me909s(std::string& answer);
// The dial command; false (logged by setting name) when a value cannot
// travel inside a quoted AT parameter.
bool me909s_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                         unsigned auth_type, std::string& command);
void me909s_reset_state();
