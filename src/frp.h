#pragma once
// The reverse-proxy client.
//
// Minimal form: the client is never started; the reverse-proxy module
// replaces this one.

// The 10-second supervision of the client.
void check_frp();
// "killall frpc": the periodic check starts the client again from the stored
// settings while frp_enable is set.
void stop_frpc();
