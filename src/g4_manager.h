#pragma once
// The cellular module manager.
//
// Minimal form: no module is brought up yet, so the 4G link is never
// connected. The cellular module manager replaces this one.

// Brings the cellular uplink up when enabled.
void start_cdc();

// True while the 4G link is up (its status code is 1).
bool g4_connected();
