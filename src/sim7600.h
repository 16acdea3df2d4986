#pragma once
// SIM7600 driver: AT commands on "/dev/ttyUSB2", interface "wwan0", the data
// call dialled with AT$QCRMCALL every 20 s until the interface has a lease,
// then a four-query poll rotation; the LTE band setting at bring-up.
#include <string>

bool get_module_is_sim7600();
std::string get_module_interface_sim7600();
// "SIMCOM_..." up to the line end; empty on failure.
std::string get_module_name_sim7600();
std::string get_imei_sim7600();
// The APN travels in the dial command: nothing is sent here.
void set_apn_sim7600(const std::string& apn);
// One status step: poll while the interface has an address, else dial.
int read_status_sim7600();
void push_cdc_response_sim7600(std::string& answer);
// The dial command from the settings; false (and logged by setting name)
// when a value cannot travel inside a quoted AT parameter.
bool sim7600_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                          unsigned auth_type, std::string& command);
// The module's LTE band mask from g4_band.
void set_band_sim7600();
// The LTE mask text for a g4_band text ("1,3,40"; empty: the default mask).
std::string sim7600_band_mask(const std::string& bands);
// The mode text of a +CNSMOD value.
const char* sim7600_mode_text(long value);
void sim7600_reset_state();
