#pragma once
// The WS-Discovery responder.
//
// Minimal form: no responder thread is started yet. The WS-Discovery
// responder replaces this module.

void start_discover_respond();
// Makes the responder bind its sockets again (new addresses after an uplink
// change).
void restart_discover_respond();
