#pragma once
// A small box for ONVIF system tests: its settings and its inputs.
#include <map>
#include <string>

// Web server on `http` alone, RTSP on `rtsp` alone, ONVIF on in `mode`, the
// login admin / `password`, the first stream of every input at 320x180;
// `extra` adds or overrides.
std::map<std::string, std::string> onvif_box_ini(int http, int rtsp, int mode, const std::string& password,
                                                 const std::map<std::string, std::string>& extra = {});
// Every input of the root 640x360 at 15 fps, so encoders stay cheap.
void small_onvif_inputs(const std::string& root);
