#pragma once
// The serial-to-TCP bridge: the outside program "remserial", started from
// the program's current directory, exposes the serial port "/dev/ttyAMA1" on
// a TCP port as a server, or connects it out to a remote host as a client.
// The supervision loop keeps it in line with "remserial_server_mode" every
// 10 s; the settings page stops it so a changed setting takes effect.

// Starts the bridge with the current settings: the client form for mode 0
// with a remote server (which must pass is_valid_host; quoted), nothing for
// another mode than 0 and 1 with a remote server, else the server form.
void remserial();
// The process list holds a bridge process.
bool is_remserial_running();
// "killall remserial": the periodic check starts the bridge again from the
// stored settings.
void stop_remserial();
// Mode -1: a running bridge is killed; any other mode: a missing bridge is
// started (a running one is left alone).
void check_remserial();
