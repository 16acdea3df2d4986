#include "wifi_status.h"

// No USB Wi-Fi module is detected on this board.
const char* get_wifi_module_name() { return nullptr; }
const char* get_wifi_module_bands() { return nullptr; }
const char* get_wifi_module_channels() { return nullptr; }

std::string wifi_xml() { return "<wifi>\r\n</wifi>\r\n"; }
