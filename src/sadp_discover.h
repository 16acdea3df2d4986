#pragma once
// SADP discovery over raw Ethernet.
//
// Minimal form: no discovery thread is started yet. The SADP discovery
// module replaces this one.

// Starts the discovery thread once.
void start_sadp_discover();
