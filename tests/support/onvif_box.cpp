/*
 * Prepares a small simulated box for ONVIF tests in two independent steps: one function returns
 * the settings as a map for the caller to use, the other writes the input descriptions straight to
 * disk under the box's root.
 */
#include "onvif_box.h"

#include <sys/stat.h>

#include "box_process.h"

// Fills in the fixed settings first, then the stream sizes, and applies `extra` last, so a caller
// can replace any of them.
std::map<std::string, std::string> onvif_box_ini(int http, int rtsp, int mode, const std::string& password,
                                                 const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> ini = {{"http_port1", std::to_string(http)},
                                              {"http_port2_enable", "0"},
                                              {"https_port1_enable", "0"},
                                              {"https_port2_enable", "0"},
                                              {"rtsp_port1", std::to_string(rtsp)},
                                              {"rtsp_port2_enable", "0"},
                                              {"onvif_enable", "1"},
                                              {"onvif_mode", std::to_string(mode)},
                                              {"html_username", "admin"},
                                              {"html_password", password}};
    // Covers the first stream of groups 0 to 3; for g = 2 the keys begin with "g2_s0_". The size
    // 320x180 is half of the 640x360 inputs in each direction, so the picture keeps its shape.
    for (int g = 0; g < 4; ++g) {
        const std::string s0 = "g" + std::to_string(g) + "_s0_";
        ini[s0 + "venc_width_height_same_as_input"] = "0";
        ini[s0 + "venc_prefer_width"] = "320";
        ini[s0 + "venc_prefer_height"] = "180";
    }
    // Assignment through [] replaces an existing value, where insert would keep the old one:
    // `extra` with onvif_enable = "0" turns off what was set to "1" above.
    for (const auto& kv : extra) ini[kv.first] = kv.second;
    return ini;
}

// Writes sim/input0.conf to sim/input3.conf. `root` must already exist, because mkdir creates only
// the last level; an existing sim directory is fine, since the result is ignored.
void small_onvif_inputs(const std::string& root) {
    mkdir((root + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(root + "/sim/input" + std::to_string(n) + ".conf", "width=640\nheight=360\nfps=15\n");
}
