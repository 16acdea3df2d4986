#include "osd_map.h"

#include <mutex>

#include "config.h"
#include "rgb_buffer.h"
#ifdef BOX_SIMULATED_BOARD
#include "board/audio_icons.h"
#include "current_dir.h"
#endif

namespace {

bool stream_runs(int group, int stream) {
    const stream_par& sp = g_group[group].stream[stream];
    return sp.venc_enable.load() != 0 && sp.venc_no_use.load() == 0;
}

// Opens all slots. The flags are taken before opening, so a change_osd
// arriving meanwhile (web thread) leaves ready at 0 and causes one more
// rebuild instead of being overwritten.
void open_all(osd_manager& om) {
    om.static_mapped.store(0);
    om.ready.store(1);
    init_osd_buffer();
}

} // namespace

osd_manager& osd_manager::get() {
    static osd_manager om;
    return om;
}

void init_osd() {
#ifdef BOX_SIMULATED_BOARD
    // The board's image carries the audio status icons; the simulated board
    // lays them into the runtime directory before the first open.
    static std::once_flag icons_laid;
    std::call_once(icons_laid, [] { sim_lay_audio_icons(runtime_dir()); });
#endif
    osd_manager& om = osd_manager::get();
    if (om.ready.load() != 1) open_all(om);
}

void uninit_osd() {
    // Every slot is closed even when a change_osd already cleared ready:
    // the regions must not outlive the scalers they are attached to.
    osd_manager::get().ready.store(0);
    uninit_osd_buffer();
}

void change_osd() { osd_manager::get().ready.store(0); }

bool osd_ready() { return osd_manager::get().ready.load() == 1; }

void map_static_osd() {
    osd_manager& om = osd_manager::get();
    if (om.ready.load() == 1 && om.static_mapped.load() != 0) return;
    if (om.ready.load() != 1) open_all(om);
    osd_region_calls& rgn = osd_regions();
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) {
            if (!stream_runs(g, s)) continue;
            for (int k = 0; k < 4; ++k) {
                const osd_par& e = g_group[g].stream[s].osd[k];
                if (e.enable == 0 || (e.type != 0 && e.type != 1)) continue;
                int slot = g * 16 + s * 4 + k;
                rgn.set_bitmap(g, s, k, unsigned(get_osd_buffer_width(slot)), unsigned(get_osd_buffer_height(slot)),
                               get_osd_buffer(slot));
            }
        }
    om.static_mapped.store(1);
}

void map_dynamic_osd(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3 || !stream_runs(group, stream)) return;
    osd_region_calls& rgn = osd_regions();
    for (int k = 0; k < 4; ++k) {
        const osd_par& e = g_group[group].stream[stream].osd[k];
        if (e.enable == 0 || e.type < 10 || e.type > 13) continue;
        int slot = group * 16 + stream * 4 + k;
        axis::shared_buffer out;
        bool fresh = false;
        switch (e.type) {
        case 10: fresh = get_osd_buffer_fly(slot, out, e.x); break;
        case 11: fresh = get_osd_buffer_ntp(slot, out); break;
        case 12: fresh = get_osd_buffer_audio_status(slot, out); break;
        case 13: fresh = get_osd_buffer_volume_meter(slot, out); break;
        }
        if (fresh) rgn.set_bitmap(group, stream, k, unsigned(out.meta[5]), unsigned(out.meta[6]), out.data());
    }
}
