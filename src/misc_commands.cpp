/*
 * Tests the request arguments one after another and runs the command that belongs to each. The
 * reply is a single string that later commands overwrite: when a request holds both tty_cmd and
 * format_disk, the outcome of the format is what the caller reads.
 */
#include "misc_commands.h"

#include <unistd.h>

#include <cstdint>

#include "config.h"
#include "current_dir.h"
#include "settings_rows.h"
#include "settings_services.h"

std::string run_misc_commands(const http_args& args) {
    settings_services& services = settings_services_get();
    std::string reply = "succeed";
    long long v = 0;
    std::string text;

    // a time before 2008 is no real clock reading
    if (arg_number(args, "sync_time", v) && v > 1200000000 && v <= UINT32_MAX) {
        unsigned seconds = unsigned(v);
        services.set_sys_time(seconds);
    }

    long long group = -1;
    // A group outside 0 to 3 counts as absent, so file_record then takes the call without a group
    // number.
    if (arg_number(args, "file_record_group", v) && v >= 0 && v <= 3) group = v;
    if (arg_number(args, "file_record", v)) {
        const unsigned on = v != 0 ? 1 : 0;
        if (group >= 0)
            services.web_record_group(unsigned(group), on);
        else
            services.web_record(on);
    }
    apply_rows(args, {row("file_record_pause", field_ref(g_sys.record_pause))});
    if (arg_number(args, "mount_disk", v)) {
        // The old result is emptied before the request, so it cannot be taken for the outcome of
        // the new mount.
        store_text(field_ref(g_sys.mount_result), "");
        services.web_mount(v != 0 ? 1 : 0);
    }
    if (arg_number(args, "rm_record_file", v) && v != 0) services.web_rm_all_record_files();
    if (arg_text(args, "rm_one_record_file", text) && !text.empty()) services.web_rm_record_file(text);
    if (arg_number(args, "clear_ssl_certificate", v) && v == 1) {
        unlink(public_key_file().c_str());
        unlink(private_key_file().c_str());
    }

    long long index = 0;
    // A missing or out-of-range index becomes 0 and the command still runs.
    if (!arg_number(args, "index", index) || index < 0 || index > 20) index = 0;
    if (arg_number(args, "tty_cmd", v) && v >= 0 && v <= UINT32_MAX) {
        const int result = services.ir_echo_cmd(unsigned(v), unsigned(index));
        // Other commands and other results leave the reply as it was.
        if (v == 2 && result == -1) reply = "failed";
        if (v == 2 && result == 0) reply = "is studying";
    }

    if (arg_text(args, "format_disk", text) && !text.empty()) reply = services.disk_format(text) ? "succeed" : "failed";

    if (arg_text(args, "restart_muxer", text))
        services.request_restart_muxer(arg_selector(args, "input"), arg_selector(args, "output"), text);
    return reply;
}
