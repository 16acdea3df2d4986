#pragma once
// The capture and overlay write pages: "/set_input" (one input group's
// capture settings; the whole pipeline is rebuilt) and "/set_osd" (one
// overlay entry of one stream; only the overlays are redrawn).
#include "separate_url.h"

// Writes the arguments in the page's order (nothing checked, saved or applied).
void write_input_settings(const http_args& args);
void write_osd_settings(const http_args& args);

// The whole pages: write, check_config, save_config, then StopGetStream
// ("/set_input") or change_osd ("/set_osd"), also when no argument was
// accepted. The reply is always "succeed".
void set_input_settings(const http_args& args);
void set_osd_settings(const http_args& args);
