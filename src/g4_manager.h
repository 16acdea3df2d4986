#pragma once
// The cellular module manager.
//
// Minimal form: no module is brought up or polled yet and every published
// state is the "no module" one. The cellular module manager replaces this one.
#include <cstdint>
#include <string>

#include "config.h"

// Brings the cellular uplink up when enabled.
void start_cdc();
// The one-second poll of the supervision loop.
void query_4g_status();
// Received and sent traffic of an interface in KiB; a missing interface
// leaves the caller's values.
void g4_flux(const std::string& ifname, uint32_t& in_kib, uint32_t& out_kib);
// The published state; the mode text stays the caller's until a mode is known.
void g4_status(std::string& mode, uint32_t& strength, uint32_t& status, uint32_t& online_seconds, uint32_t& cme_error);
// Cached IMEI ("unkown" when none) and model name ("unknown" when none).
std::string g4_imei();
std::string get_4g_module_name();
// The GPS position text of modules with a GPS reader; empty otherwise.
std::string get_4g_gps();
// The operator's name as the module reports it.
extern safe_text g_g4_service_provider;

// True while the 4G link is up (its status code is 1).
bool g4_connected();
