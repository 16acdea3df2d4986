#pragma once
// The reverse-proxy client.
//
// Minimal form: the client is never started; the reverse-proxy module
// replaces this one.

// The 10-second supervision of the client.
void check_frp();
