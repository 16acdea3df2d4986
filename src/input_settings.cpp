/*
 * Maps the arguments of the two write pages onto fields of the global configuration. Each page
 * builds a table of rows, where a row ties an argument name to a field and, for many, a rule that
 * accepts, refuses or rewrites the value; apply_rows then runs the table against the request.
 * Selectors in the same request pick the group, stream and overlay entry. The set functions follow
 * the write with a check, a save and the step that puts the change into effect.
 */
#include "input_settings.h"

#include <vector>

#include "config.h"
#include "log.h"
#include "settings_rows.h"
#include "settings_services.h"

namespace {

// The crop size may not exceed the capture size as it stands when the row
// runs, so a capture size of the same request counts.
row_rule crop_within(const atomic_u32& capture) {
    // The capture size is loaded when the rule runs, not when the table is built. With a capture
    // width of 1280, a crop width of 1281 is refused and 1280 accepted; a capture size below 400
    // leaves no acceptable crop size.
    return [&capture](row_value& v) { return v.number >= 400 && v.number <= (long long)capture.load(); };
}

// Row order matters: the capture size rows must stay ahead of the crop rows, whose rules read the
// sizes just written.
std::vector<setting_row> input_rows(group_par& g) {
    return {
        row("ai_samplerate", field_ref(g.ai_samplerate), in_range(8000, 48000)),
        row("vi_cap_width", field_ref(g.vi_cap_width), in_range(320, 1920)),
        row("vi_cap_height", field_ref(g.vi_cap_height), in_range(240, 1200)),
        row("vi_cap_framerate", field_ref(g.vi_cap_framerate), in_range(1, 60)),
        row("vi_cap_interlaced", field_ref(g.vi_cap_interlaced), in_range(0, 1)),
        row("rotate", field_ref(g.vi_rotate), in_range(0, 3)),
        row("flip_mirror", field_ref(g.vi_flip_mirror), in_range(0, 3)),
        row("crop_enable", field_ref(g.vi_crop_enable), in_range(0, 1)),
        row("crop_x", field_ref(g.vi_crop_x), in_range(0, 4096)),
        row("crop_y", field_ref(g.vi_crop_y), in_range(0, 4096)),
        row("crop_width", field_ref(g.vi_crop_width), crop_within(g.vi_cap_width)),
        row("crop_height", field_ref(g.vi_crop_height), crop_within(g.vi_cap_height)),
        row("monochrome", field_ref(g.vi_monochrome), in_range(0, 1)),
    };
}

std::vector<setting_row> osd_rows(osd_par& o) {
    return {
        row("enable", field_ref(o.enable), nonzero_to_one()),
        row("type", field_ref(o.type)),
        row("x", field_ref(o.x), clamp_to(0, INT32_MAX)),
        row("y", field_ref(o.y), clamp_to(0, INT32_MAX)),
        row("alpha", field_ref(o.alpha),
            [](row_value& v) {
                // A negative alpha selects 200 rather than 0, and 300 is stored as 255; the row
                // never refuses a value.
                if (v.number < 0) v.number = 200;
                if (v.number > 255) v.number = 255;
                return true;
            }),
        row("font_size", field_ref(o.font_size), clamp_to(8, 72)),
        row("color", field_ref(o.color),
            [](row_value& v) {
                // One exact value is swapped for another, compared on the low 32 bits; other
                // numbers pass unchanged.
                if (uint32_t(v.number) == 15856113) v.number = 15921906;
                return true;
            }),
        row("bcolor", field_ref(o.bcolor)),
        on_change({row("txt", field_ref(o.txt), nullptr, row_change::always)},
                  [&o] { log_info_c(__FILE__, "txt:%s", o.txt.get().c_str()); }),
        row("bmp", field_ref(o.bmp)),
        row("time_format", field_ref(o.time_format)),
        row("weekday_language", field_ref(o.weekday_language)),
        row("w", field_ref(o.w)),
        row("h", field_ref(o.h)),
        row("meter_w", field_ref(o.meter_w)),
        row("meter_h", field_ref(o.meter_h)),
        row("blk_size", field_ref(o.blk_size)),
        row("scale", field_ref(o.scale),
            [](row_value& v) {
                // The unsigned cast folds negatives into the upper range, so -1 and 3 both become
                // 0 while 0 to 2 are kept.
                if (uint32_t(v.number) > 2) v.number = 0;
                return true;
            }),
    };
}

} // namespace

void write_input_settings(const http_args& args) { apply_rows(args, input_rows(g_group[arg_selector(args, "input")])); }

void write_osd_settings(const http_args& args) {
    const int g = arg_selector(args, "input"), s = arg_selector(args, "enc_chn"), o = arg_selector(args, "osd_chn");
    apply_rows(args, osd_rows(g_group[g].stream[s].osd[o]));
}

void set_input_settings(const http_args& args) {
    write_input_settings(args);
    settings_services& services = settings_services_get();
    // The check comes before the save so that the checked values are the ones stored, and
    // StopGetStream comes last so that the rebuild starts from them.
    services.check_config();
    services.save_config();
    services.StopGetStream();
}

void set_osd_settings(const http_args& args) {
    write_osd_settings(args);
    settings_services& services = settings_services_get();
    services.check_config();
    services.save_config();
    // An overlay edit needs no pipeline rebuild, hence change_osd in place of StopGetStream.
    services.change_osd();
}
