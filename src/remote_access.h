#pragma once
// The SSH and telnet servers.
//
// Minimal form: the servers are neither started nor stopped yet. The remote
// access module replaces this one.

// Start or stop the server according to its setting.
void telnetd_service();
void sshd_service();
