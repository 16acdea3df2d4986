#pragma once
// The output settings page ("/set_output"): one stream's encoder, MPEG-TS
// tables and outputs, and the group's GB28181 registration and audio
// encoding, written from the request's arguments, saved, and applied with
// the least disruptive restart that covers the change.
#include <string>

#include "separate_url.h"

// What the rows of one request found.
struct output_request {
    int group = 0;   // "input", clamped to 0..3
    int stream = 0;  // "output", clamped to 0..3
    bool encoder_only = true;          // every change can go to the running encoder
    bool audio_input_changed = false;  // the group's aenc_input changed
    bool save_config_only = false;
    bool force_restart = false;
    bool path_refused = false;  // a web stream path named a page, a file or another stream's path
};

enum class output_action {
    none,              // saved only; taken up at the next restart of its user
    restart_pipeline,  // StopGetStream: the main loop rebuilds everything
    reset_encoder,     // ReSetEncChnAttr on the running encoder
    reset_group,       // RequestResetGroup: the pump resets the one group
};

// Writes the arguments into g_group in the page's order (no check_config, no
// save, nothing applied).
output_request write_output_settings(const http_args& args);
// The apply decision, by precedence: save only, forced restart, encoder
// only, changed audio input, else a group reset.
output_action decide_output_action(const output_request& request);
void apply_output_action(output_action action, int group, int stream);
// The whole page: write, check_config, save_config, apply. The reply body:
// "succeed", or "failed" when a web stream path was refused.
std::string set_output_settings(const http_args& args);

