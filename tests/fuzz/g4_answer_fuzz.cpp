// Module answers come from a device on the USB bus: any bytes must be parsed
// by every driver's answer parser without a crash, and the texts they
// publish never grow beyond the answer.
//
// Input: one answer as read from the module's port (at most the 4 KiB an
// exchange keeps).
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "a7600c1.h"
#include "config.h"
#include "fm150-ae.h"
#include "g4_manager.h"
#include "log.h"
#include "me909s.h"
#include "shell.h"
#include "sim7600.h"
#include "ysmu101.h"

namespace {

bool setup() {
    unsetenv("BOX_SHELL_EXECUTE");
    unsetenv("BOX_ROOT");
    set_log_level(LOG_ERROR);
    g_sys.g4_ifname = "wwan0";
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size > g4::answer_cap) size = g4::answer_cap;
    const std::string answer(reinterpret_cast<const char*>(data), size);
    void (*parsers[])(std::string&) = {push_cdc_response_me909s, push_cdc_response_sim7600, push_cdc_response_a7600,
                                       push_cdc_response_fm150ae, push_cdc_response_ysmu101};
    for (auto parse : parsers) {
        g4_manager_reset();
        // The GPS reader counts as started: no port is opened from here.
        g_read_gps().running = 1;
        std::string copy = answer;
        parse(copy);
        std::string mode;
        if (g4_mode(mode) && mode.size() > size && mode.size() > 16) abort();
        if (g_g4_service_provider.size() > size && g_g4_service_provider.size() > 16) abort();
    }
    shell_clear_journal();
    return 0;
}
