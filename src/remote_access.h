#pragma once
// The SSH server (the "dropbear/run" start script in the runtime directory)
// and the telnet server ("telnetd"), applied at start-up, whenever the
// settings page saves, and again when an uplink refresh changes whether the
// device sits on a public address.
//
// Settings "sshd_enable" and "telnetd_enable": 2 always on, 1 on only while
// no current uplink address is public, any other value off.

void sshd_service();
void telnetd_service();

void start_sshd();    // runtime_dir() + "dropbear/run &"
void stop_sshd();     // "killall dropbear 2>/dev/null"
void start_telnetd(); // "telnetd &"
void stop_telnetd();  // "killall telnetd"

// True when none of the current uplink addresses (first wired port, Wi-Fi
// station, 4G module) is a public address.
bool uplinks_all_private();
// After an uplink refresh that changed something: re-applies the services
// set to 1 when the answer of uplinks_all_private() changed since they were
// last applied.
void remote_access_uplinks_changed();
