#pragma once
// The reachability check.
//
// Minimal form: no check runs yet, so the result stays "unknown" (-1); the
// reachability module replaces this one.

// Starts one check unless one is still running.
void start_ping();
// -1 unknown, 1 internet reachable, 2 name resolution fails, 3 LAN only,
// 4 nothing answers.
int get_ping_status();
