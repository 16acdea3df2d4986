#pragma once
// The one-shot device commands of "/set_misc" (also registered as
// "/set_time"): clock, recording, record storage, record files, the TLS
// certificate, remote-control code learning, disk formatting and output
// restarts. Each command whose argument is present runs, in a fixed order.
#include <string>

#include "separate_url.h"

// Runs the commands; the reply body: "succeed", or what "tty_cmd" 2
// ("failed", "is studying") or "format_disk" ("failed") answered.
std::string run_misc_commands(const http_args& args);
