#pragma once
// Time synchronisation.
//
// Minimal form: no NTP client is started yet. The time synchronisation
// module replaces this one (and marks the clock valid on a good sync).

// (Re)starts the NTP client when enabled.
void start_ntp();
