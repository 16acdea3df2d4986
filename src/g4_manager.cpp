#include "g4_manager.h"

#include "log.h"

safe_text g_g4_service_provider("unkown");

void start_cdc() { log_debug_c(__FILE__, "cellular manager not built in; nothing started"); }

void query_4g_status() {}

void g4_flux(const std::string&, uint32_t&, uint32_t&) {}

void g4_status(std::string&, uint32_t& strength, uint32_t& status, uint32_t& online_seconds, uint32_t& cme_error) {
    strength = status = online_seconds = cme_error = 0;
}

std::string g4_imei() { return "unkown"; }

std::string get_4g_module_name() { return "unknown"; }

std::string get_4g_gps() { return ""; }

bool g4_connected() { return false; }
