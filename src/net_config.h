#pragma once
// Wired LAN configuration.
//
// Minimal form: the LAN settings are not applied yet. The wired LAN module
// replaces this one.

// Applies the wired LAN settings of both ports.
void net_config();
