#pragma once
// The SADP configuration server.
//
// Minimal form: no server is started yet. The SADP server replaces this
// module.

// Starts the server once.
void start_sadp_server();
