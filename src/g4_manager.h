#pragma once
// The cellular module manager.
//
// Minimal form: no module is brought up yet. The cellular module manager
// replaces this one.

// Brings the cellular uplink up when enabled.
void start_cdc();
