/*
 * Supplies board facts and policy answers to the rest of the program, and starts, stops and wires
 * the media system. config_vb_attr() describes the buffer pools, ssxxx_comm_sys_init() brings the
 * system up with such a description, and ssxxx_comm_sys_exit() releases it. The bind functions
 * connect capture, processing, encoding and display through one shared helper that also logs
 * failures. The functions keep no state between calls; what lasts is held by the platform.
 */
#include "ssxxx_comm_sys.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "current_dir.h"
#include "device_seams.h"
#include "log.h"

platform_capabilities& GetPlatformCapabilities(platform_capabilities& caps) {
    caps.audio_mute_available = 1;
    caps.device_model_code = 1440;
    caps.enc_pps_cap = 597196800;
    caps.mosaic_available = 1;
    return caps;
}

int GetMaxVencResolution(int stream, int& width, int& height) {
    if (stream == 0) {
        width = 3840;
        height = 2160;
    } else if (stream == 1) {
        width = 1920;
        height = 1200;
    } else {
        // Any stream number other than 0 and 1 gets this size.
        width = 1280;
        height = 720;
    }
    return height;
}

int platform_av_time_base() { return 1000000; }

uint64_t platform_capture_now() {
    td_u64 now = 0;
    // A failed clock read is reported as time 0, so callers cannot take 0 for a real capture time.
    if (ss_mpi_sys_get_cur_pts(&now) != OT_SUCCESS) return 0;
    return now;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast matters: tolower() is undefined for a negative char.
    c = char(tolower((unsigned char)c));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Only the first line is read. Blanks and colons are dropped, so pairs written as 0A:1B and as
// 0A1B read alike, but exactly 16 digits must remain. A bad digit stops the loop with earlier
// bytes already written, so id is meaningful only when the result is true.
bool GetBoardIdentifier(uint8_t id[8]) {
    std::ifstream in(box_path("/sim/board/board_id"));
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    std::string digits;
    for (char c : text)
        if (!isspace((unsigned char)c) && c != ':') digits += c;
    if (digits.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit of a pair is the high one: "a7" gives 10 * 16 + 7 = 167.
        id[i] = uint8_t(hi * 16 + lo);
    }
    return true;
}

void GetPlatformInfo(platform_info_detail& info) {
    info.model = "ZA528 HDMIx4";
    info.vga_input = is_vga() ? 1 : 0;
    info.vga_output = is_vga() ? 1 : 0;
    info.sdi_input = is_fpga() ? 1 : 0;
    info.cvbs_input = is_cvbs() ? 1 : 0;
}

int junction_temperature_from_raw(uint16_t raw) {
    // Maps raw 127 to -40 degrees and raw 911 to 125. Raw 519 lies halfway and gives 42.5, which
    // the cast cuts to 42; cutting goes towards zero, so -0.5 becomes 0.
    float t = std::fmaf(((float)raw - 127.0f) / 784.0f, 165.0f, -40.0f);
    return (int)t;
}

int GetJunctionTemperature() {
    uint16_t raw = 0;
    if (device::tsensor().read_raw(raw) != 0) return -1;
    return junction_temperature_from_raw(raw);
}

void RestartAi(int) {}
void ApplyNoAudioRebootPolicy(int) {}
int GetVideoIntMonitorAction() { return 2; }
bool IsVideoFpsError(unsigned fps) {
    // A rate of 0 is not an error here, while 1 to 19 and anything above 80 are. SDI boards also
    // reject 37 to 48, so 40 is an error only there.
    if (fps > 80 || (fps > 0 && fps < 20)) return true;
    return is_sdi() && fps >= 37 && fps <= 48;
}
bool ShouldResetGroupOnVideoFpsError(int) { return is_sdi(); }
void NotifyNoSignalToInputDriver(int) {}
bool IsNoVideoRebootWatchEnabled() { return false; }
bool IsNoAudioRebootWatchEnabled() { return false; }

uint32_t ssxxx_pic_buffer_size(uint32_t width, uint32_t height) {
    // The limit keeps the product within 32 bits: 30000 x 30000 gives 1,800,000,000. Larger sizes
    // yield 0.
    if (width > 30000 || height > 30000) return 0;
    // Width is rounded up to a multiple of 16 and height to an even number, at two bytes per
    // pixel. 1919 x 1199 counts as 1920 x 1200 and needs 4,608,000 bytes.
    return ((width + 15) / 16) * ((height + 1) & ~1u) * 32;
}

void config_vb_attr(ot_vb_cfg& cfg) {
    // The first three sizes equal the stream limits in GetMaxVencResolution(). With 35 blocks
    // each, the five pools add up to 840,806,400 bytes, logged as 801.
    static const uint32_t sizes[5][2] = {{3840, 2160}, {1920, 1200}, {1280, 720}, {720, 576}, {320, 240}};
    memset(&cfg, 0, sizeof cfg);
    cfg.max_pool_cnt = 5;
    uint64_t total = 0;
    for (int i = 0; i < 5; ++i) {
        cfg.common_pool[i].blk_size = ssxxx_pic_buffer_size(sizes[i][0], sizes[i][1]);
        cfg.common_pool[i].blk_cnt = 35;
        total += cfg.common_pool[i].blk_size * cfg.common_pool[i].blk_cnt;
    }
    log_info_c(__FILE__, "vb size:%dMbyte", (int)(total / (1024 * 1024)));
}

int ssxxx_comm_sys_init(const ot_vb_cfg* cfg) {
    // Whatever ran before is shut down first, even ahead of the null test, so a rejected
    // configuration leaves the system stopped.
    ss_mpi_sys_exit();
    ss_mpi_vb_exit();
    if (cfg == nullptr) {
        log_error_c(__FILE__, "input parameter is null, it is invalid!");
        return -1;
    }
    if (cfg->max_pool_cnt > OT_VB_MAX_COMMON_POOLS) {
        log_error_c(__FILE__, "ssxxx_sys_init vb valid num(%d) too large than OT_VB_MAX_COMMON_POOLS(%d)!",
                    (int)cfg->max_pool_cnt, OT_VB_MAX_COMMON_POOLS);
        return -1;
    }
    if (ss_mpi_vb_set_conf(cfg) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vb_set_conf failed!");
        return -1;
    }
    if (ss_mpi_vb_init() != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vb_init failed!");
        return -1;
    }
    if (ss_mpi_sys_init() != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_sys_init failed!");
        // The buffer pools are already up at this point and are released again, so a failed start
        // leaves nothing half running.
        ss_mpi_vb_exit();
        return -1;
    }
    return 0;
}

// The media system stops first so that nothing uses the buffers, then the module pools and the
// remaining pools go, and the buffer manager last. Its result is the one returned.
int ssxxx_comm_sys_exit() {
    ss_mpi_sys_exit();
    for (int id = 0; id < OT_ID_BUTT; ++id) ss_mpi_vb_exit_mod_common_pool(id);
    for (int pool = 0; pool < OT_VB_MAX_POOLS; ++pool) ss_mpi_vb_destroy_pool((ot_vb_pool)pool);
    return ss_mpi_vb_exit();
}

namespace {

// The caller passes its own name and line, so the log points to the wrapper and not to this
// helper.
int bind(const char* what, const char* func, int line, bool do_bind, ot_mpp_chn src, ot_mpp_chn dst) {
    td_s32 ret = do_bind ? ss_mpi_sys_bind(&src, &dst) : ss_mpi_sys_unbind(&src, &dst);
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "%s failed at %s: LINE: %d with %#x!\n", what, func, line, (unsigned)ret);
    return ret;
}

} // namespace

int ssxxx_comm_vi_bind_vpss(int vi_dev, int vi_chn, int vpss_grp) {
    return bind("ss_mpi_sys_bind(VI-VPSS)", __func__, __LINE__, true, {OT_ID_VI, vi_dev, vi_chn},
                {OT_ID_VPSS, vpss_grp, 0});
}
// An unbind must repeat the numbers given to the matching bind.
int ssxxx_comm_vi_un_bind_vpss(int vi_dev, int vi_chn, int vpss_grp) {
    return bind("ss_mpi_sys_unbind(VI-VPSS)", __func__, __LINE__, false, {OT_ID_VI, vi_dev, vi_chn},
                {OT_ID_VPSS, vpss_grp, 0});
}
int ssxxx_comm_vpss_bind_venc(int vpss_grp, int vpss_chn, int venc_chn) {
    return bind("ss_mpi_sys_bind(VPSS-VENC)", __func__, __LINE__, true, {OT_ID_VPSS, vpss_grp, vpss_chn},
                {OT_ID_VENC, 0, venc_chn});
}
int ssxxx_comm_vpss_un_bind_venc(int vpss_grp, int vpss_chn, int venc_chn) {
    return bind("ss_mpi_sys_unbind(VPSS-VENC)", __func__, __LINE__, false, {OT_ID_VPSS, vpss_grp, vpss_chn},
                {OT_ID_VENC, 0, venc_chn});
}
// Connects capture straight to display, without the processing group used on the encoding path.
int ssxxx_comm_vi_bind_vo(int vi_dev, int vi_chn, int vo_layer, int vo_chn) {
    return bind("ss_mpi_sys_bind(VI-VO)", __func__, __LINE__, true, {OT_ID_VI, vi_dev, vi_chn},
                {OT_ID_VO, vo_layer, vo_chn});
}
int ssxxx_comm_vi_un_bind_vo(int vi_dev, int vi_chn, int vo_layer, int vo_chn) {
    return bind("ss_mpi_sys_unbind(VI-VO)", __func__, __LINE__, false, {OT_ID_VI, vi_dev, vi_chn},
                {OT_ID_VO, vo_layer, vo_chn});
}
