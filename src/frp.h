#pragma once
// The reverse-proxy client: the outside program "frpc" in the runtime
// directory, started with "frpc.ini" written from the settings into the
// temporary directory. The supervision loop calls check_frp every 10 s; the
// advanced settings page calls stop_frpc after saving, so the next check
// starts the client again with the new file.
#include <string>

// The name of the first setting that cannot go into frpc.ini
// ("frp_server_addr" not a host, "frp_token" with a control character,
// "hostname" not a host label), or nullptr when all can.
const char* frp_invalid_setting();
// frpc.ini's text from the settings; meaningful only when
// frp_invalid_setting() is nullptr.
std::string frp_config_text();
// Writes frpc.ini (owner-only: it carries the token). -1 when a setting is
// invalid (nothing written, logged) or the write failed (logged).
int change_frp_config();

// Writes the file and starts the client; with an invalid setting logs
// "invalid <setting>; reverse-proxy client not started" and starts nothing.
void start_frpc();
// "killall frpc": the periodic check starts the client again from the stored
// settings while frp_enable is set.
void stop_frpc();
// A client process shows in the process list.
bool is_frp_running();
// The client program file exists.
bool frp_file_exist();
// The 10-second supervision: without the program nothing; a running client
// is killed when frp_enable is 0; a missing one is started when it is set.
void check_frp();
