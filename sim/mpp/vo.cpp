// vo: display devices, layers and windows. The simulated board has no
// display: the records are kept and read back, nothing is shown.
#include <map>

#include "mpp/mpp_core.h"

namespace mpp {

namespace {

// Keeps a record for each display device and each layer and answers the ss_mpi_vo calls from them.
// A call checks its indexes, then its pointer if it takes one, and then works on g_dev or g_layer
// while holding the mutex returned by lock(). Attributes have to be set before a device, layer or
// window can be enabled, and window attributes are accepted only while their layer is enabled.
// Structures are copied in and out, so callers hold no reference into the records. Failures are
// returned as codes built with the OT_ID_VO module id.
td_s32 vo_err(int e) { return err(OT_ID_VO, e); }

constexpr int max_dev = 4, max_layer = 8, max_win = 64;

// The attr field counts as configured once attr_set is true, and the getter refuses to return it
// before that. The vga and hdmi parameters have no such flag, because init_defaults_locked gives
// them usable values before their first use.
struct vo_dev_state {
    bool attr_set = false;
    ot_vo_pub_attr attr{};
    bool enabled = false;
    ot_vo_vga_param vga{};
    ot_vo_hdmi_param hdmi{};
};
struct vo_layer_state {
    bool attr_set = false;
    ot_vo_video_layer_attr attr{};
    bool enabled = false;
    // A window that is absent from the map has not been configured; presence plays the part that
    // attr_set plays for devices and layers.
    std::map<int, std::pair<ot_vo_chn_attr, bool>> windows;  // attributes, enabled
};

vo_dev_state g_dev[max_dev];
vo_layer_state g_layer[max_layer];

void default_csc(ot_vo_csc& c) { c.csc.luma = c.csc.contrast = c.csc.hue = c.csc.saturation = 50; }

// Runs its body once per process; the caller must hold lock(), which also protects the done flag.
// Setters need this call as much as getters do: if a setter skipped it, the first later getter
// would overwrite the stored luma, contrast, hue and saturation with 50.
void init_defaults_locked() {
    static bool done = false;
    if (done) return;
    done = true;
    for (auto& d : g_dev) {
        default_csc(d.vga.csc);
        default_csc(d.hdmi.csc);
    }
}

bool valid_dev(int d) { return d >= 0 && d < max_dev; }
bool valid_layer(int l) { return l >= 0 && l < max_layer; }
bool valid_win(int w) { return w >= 0 && w < max_win; }

}  // namespace

// Returns devices and layers to the unconfigured, disabled state.
void vo_reset() {
    std::lock_guard<std::mutex> g(lock());
    // Devices are cleared field by field so that vga and hdmi keep their values. Assigning a fresh
    // vo_dev_state would zero the defaults of 50, and init_defaults_locked would not restore them
    // because its done flag stays set.
    for (auto& d : g_dev) {
        d.attr_set = false;
        d.enabled = false;
    }
    // Replacing the whole layer record also drops its window map.
    for (auto& l : g_layer) l = vo_layer_state();
}

}  // namespace mpp

using namespace mpp;

extern "C" {

td_s32 ss_mpi_vo_set_pub_attr(ot_vo_dev dev, const ot_vo_pub_attr* attr) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return vo_err(OT_ERRNO_NULL_PTR);
    // The accepted intf_sync range is 0 to 48 inclusive, and an intf_type of 0 counts as no
    // interface chosen.
    if (attr->intf_sync < 0 || attr->intf_sync > 48 || attr->intf_type == 0) return vo_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    // Attributes are frozen while the device is enabled; a caller has to disable it, set them and
    // enable it again.
    if (g_dev[dev].enabled) return vo_err(OT_ERRNO_NOT_PERM);
    g_dev[dev].attr = *attr;
    g_dev[dev].attr_set = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_get_pub_attr(ot_vo_dev dev, ot_vo_pub_attr* attr) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_dev[dev].attr_set) return vo_err(OT_ERRNO_NOT_CFG);
    *attr = g_dev[dev].attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_enable(ot_vo_dev dev) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_dev[dev].attr_set) return vo_err(OT_ERRNO_NOT_CFG);
    g_dev[dev].enabled = true;
    return OT_SUCCESS;
}

// Succeeds on a device that is already disabled or was not configured. The attributes stay, so the
// device can be enabled again without setting them.
td_s32 ss_mpi_vo_disable(ot_vo_dev dev) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    g_dev[dev].enabled = false;
    return OT_SUCCESS;
}

// Unlike device attributes, these may be replaced while the layer is enabled. Both image sides
// must lie in 1 to 8192.
td_s32 ss_mpi_vo_set_video_layer_attr(ot_vo_layer layer, const ot_vo_video_layer_attr* attr) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return vo_err(OT_ERRNO_NULL_PTR);
    if (attr->img_size.width == 0 || attr->img_size.height == 0 || attr->img_size.width > 8192 || attr->img_size.height > 8192)
        return vo_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    g_layer[layer].attr = *attr;
    g_layer[layer].attr_set = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_get_video_layer_attr(ot_vo_layer layer, ot_vo_video_layer_attr* attr) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_layer[layer].attr_set) return vo_err(OT_ERRNO_NOT_CFG);
    *attr = g_layer[layer].attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_enable_video_layer(ot_vo_layer layer) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_layer[layer].attr_set) return vo_err(OT_ERRNO_NOT_CFG);
    g_layer[layer].enabled = true;
    return OT_SUCCESS;
}

// Window records survive this call. They can still be read, enabled and disabled, but set_chn_attr
// answers NOT_READY until the layer is enabled again.
td_s32 ss_mpi_vo_disable_video_layer(ot_vo_layer layer) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    g_layer[layer].enabled = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_set_chn_attr(ot_vo_layer layer, ot_vo_chn chn, const ot_vo_chn_attr* attr) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_win(chn)) return vo_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_layer[layer].enabled) return vo_err(OT_ERRNO_NOT_READY);
    // operator[] creates the record on first use with its enabled flag false. On a later call only
    // the attributes are replaced, so an enabled window stays enabled.
    auto& w = g_layer[layer].windows[chn];
    w.first = *attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_get_chn_attr(ot_vo_layer layer, ot_vo_chn chn, ot_vo_chn_attr* attr) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_win(chn)) return vo_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    // find is used rather than operator[], which would insert an empty record and make an
    // unconfigured window look configured.
    auto it = g_layer[layer].windows.find(chn);
    if (it == g_layer[layer].windows.end()) return vo_err(OT_ERRNO_NOT_CFG);
    *attr = it->second.first;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_enable_chn(ot_vo_layer layer, ot_vo_chn chn) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_win(chn)) return vo_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_layer[layer].windows.find(chn);
    if (it == g_layer[layer].windows.end()) return vo_err(OT_ERRNO_NOT_CFG);
    it->second.second = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_disable_chn(ot_vo_layer layer, ot_vo_chn chn) {
    if (!valid_layer(layer)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_win(chn)) return vo_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_layer[layer].windows.find(chn);
    // Disabling a window without a record is accepted and leaves the map unchanged, whereas
    // enabling one fails with NOT_CFG.
    if (it != g_layer[layer].windows.end()) it->second.second = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_get_vga_param(ot_vo_dev dev, ot_vo_vga_param* param) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!param) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    init_defaults_locked();
    *param = g_dev[dev].vga;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_set_vga_param(ot_vo_dev dev, const ot_vo_vga_param* param) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!param) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    // Defaults go in before the caller's values, so a later first-time fill cannot replace them.
    init_defaults_locked();
    g_dev[dev].vga = *param;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_get_hdmi_param(ot_vo_dev dev, ot_vo_hdmi_param* param) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!param) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    init_defaults_locked();
    *param = g_dev[dev].hdmi;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vo_set_hdmi_param(ot_vo_dev dev, const ot_vo_hdmi_param* param) {
    if (!valid_dev(dev)) return vo_err(OT_ERRNO_INVALID_DEV_ID);
    if (!param) return vo_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    init_defaults_locked();
    g_dev[dev].hdmi = *param;
    return OT_SUCCESS;
}

}  // extern "C"
