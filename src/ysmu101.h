#pragma once
// YSMU101 driver: AT commands on "/dev/ttyUSB1", interface "wwan0", the
// maker's dial tool "simcom-cm" started while the interface has no lease, the
// SIM slot applied after every change, and a three-query poll rotation that
// moves to the LTE queries once the module reports LTE.
#include <string>

bool get_module_is_ysmu101();
std::string get_module_interface_ysmu101();
// After "Model: " to the line end; empty when missing.
std::string get_module_name_ysmu101();
std::string get_imei_ysmu101();
void set_apn_ysmu101(const std::string& apn, const std::string& user, const std::string& password,
                     unsigned auth_type);
// 0 after a poll, 1 on the dial-tool branch, -1 when the port failed.
int read_status_ysmu();
void push_cdc_response_ysmu101(std::string& answer);
void ysmu101_reset_state();
