#pragma once
// The broadcast discovery protocol.
//
// Minimal form: no responder thread is started yet. The broadcast discovery
// module replaces this one.

void start_discover_broadcast();
