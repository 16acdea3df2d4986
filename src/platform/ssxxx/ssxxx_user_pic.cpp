/*
 * Shows a still card or a flat colour on a capture channel in place of live video. LoadUserPic
 * reads the I420 card once into a platform buffer block, and g_handle and g_frame then hold it for
 * all groups. SetUserPic(group) passes that one frame to the group's channel, so the card has to
 * be loaded first. EnableUserPic picks and sets the colour itself for type 2, but for type 1 it
 * only switches on what SetUserPic handed over earlier.
 */
#include "ssxxx_user_pic.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <cstring>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "ssxxx_comm_vi.h"
#include "ssxxx_mem.h"

namespace {

constexpr uint32_t PIC_WIDTH = 1280, PIC_HEIGHT = 720;

// The invalid value means that no card is held. FreeUserPic puts it back after the release, so the
// next LoadUserPic reads the file again.
ot_vb_blk g_handle = OT_VB_INVALID_HANDLE;
ot_video_frame_info g_frame;
std::atomic<uint32_t> g_colour_changes{0};  // shared by all groups, never reset

// Groups and capture pipes count in opposite directions: group 0 uses the channel of pipe 3, group
// 3 that of pipe 0.
int capture_channel(int group) { return ssxxx_vi_chn(3 - group); }

int set_user_pic(int group, const ot_vi_user_pic_attr& pic) {
    int chn = capture_channel(group);
    td_s32 ret = ss_mpi_vi_set_user_pic(chn, &pic);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vi_set_user_pic error %x vi_chn = %d", (unsigned)ret, chn);
        return -1;
    }
    return 0;
}

} // namespace

int vi_read_frame_i420_to_nv21(FILE* f, uint8_t* y, uint8_t* c, uint32_t width, uint32_t height, uint32_t y_stride,
                               uint32_t c_stride) {
    // In 4:2:0 one U and one V sample cover 2 x 2 luma pixels, so an odd side would leave a row or
    // column without chroma.
    if (width % 2 || height % 2) {
        log_error_c(__FILE__, "invalid i420 size width=%u height=%u", width, height);
        return -1;
    }
    // The file has no padding between rows, while the buffer may have it. Each row is therefore
    // read on its own and placed at a multiple of y_stride.
    for (uint32_t row = 0; row < height; ++row)
        if (fread(y + (size_t)row * y_stride, 1, width, f) != width) {
            log_error_c(__FILE__, "read Y failed row=%u width=%u", row, width);
            return -1;
        }
    // Size of one chroma plane: 1280 x 720 gives 640 * 360 = 230400 bytes for U and as many for V.
    size_t n = (size_t)(width / 2) * (height / 2);
    std::vector<uint8_t> u(n), v(n);
    if (fread(u.data(), 1, n, f) != n) {
        log_error_c(__FILE__, "read U plane failed size=%u", (unsigned)n);
        return -1;
    }
    if (fread(v.data(), 1, n, f) != n) {
        log_error_c(__FILE__, "read V plane failed size=%u", (unsigned)n);
        return -1;
    }
    for (uint32_t j = 0; j < height / 2; ++j)
        for (uint32_t k = 0; k < width / 2; ++k) {
            // V goes before U in each pair, which is the order of the YVU semi-planar format set
            // on the frame; swapping them would exchange red and blue tints.
            c[(size_t)j * c_stride + 2 * k] = v[(size_t)j * (width / 2) + k];
            c[(size_t)j * c_stride + 2 * k + 1] = u[(size_t)j * (width / 2) + k];
        }
    return 0;
}

int vi_frame_from_yuv(FILE* f, uint32_t width, uint32_t height, uint32_t stride, ot_video_frame_info& frame,
                      ot_vb_blk& handle) {
    // Luma takes stride * height bytes and the interleaved chroma half as much again: 1280 * 720 =
    // 921600, plus 460800, makes a block of 1382400 bytes.
    uint32_t luma = stride * height;
    uint32_t n = luma + 2 * (luma / 4);
    handle = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, n, nullptr);
    if (handle == OT_VB_INVALID_HANDLE) {
        log_error_c(__FILE__, "ss_mpi_vb_getblock error! size:%d", (int)n);
        return -1;
    }
    td_phys_addr_t phys = ss_mpi_vb_handle_to_phys_addr(handle);
    if (phys == 0) return -1;
    uint8_t* virt = static_cast<uint8_t*>(ss_mpi_sys_mmap(phys, n));
    if (virt == nullptr) return -1;
    ot_vb_pool pool = ss_mpi_vb_handle_to_pool_id(handle);
    if (pool == OT_VB_INVALID_POOL_ID) {
        ss_mpi_sys_munmap(virt, n);
        return -1;
    }
    memset_s(&frame, sizeof frame, 0, sizeof frame);
    ot_video_frame& vf = frame.video_frame;
    vf.width = width;
    vf.height = height;
    vf.field = OT_VIDEO_FIELD_FRAME;
    vf.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    vf.video_format = OT_VIDEO_FORMAT_LINEAR;
    vf.compress_mode = OT_COMPRESS_MODE_NONE;
    // One stride serves both planes, since a chroma row of width / 2 pairs is as many bytes long
    // as a luma row.
    vf.stride[0] = vf.stride[1] = stride;
    vf.phys_addr[0] = phys;
    vf.phys_addr[1] = phys + luma;
    vf.virt_addr[0] = virt;
    vf.virt_addr[1] = virt + luma;
    frame.pool_id = pool;
    frame.mod_id = OT_ID_VI;
    int ret = vi_read_frame_i420_to_nv21(f, virt, virt + luma, width, height, stride, stride);
    ss_mpi_sys_munmap(virt, n);
    return ret == 0 ? 0 : -1;
}

int load_user_pic(const char* path, uint32_t width, uint32_t height, uint32_t stride, ot_video_frame_info& frame,
                  ot_vb_blk& handle) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        log_error_c(__FILE__, "open file -> %s fail", path);
        return -1;
    }
    int ret = vi_frame_from_yuv(f, width, height, stride, frame, handle);
    fclose(f);
    return ret;
}

// The card ships with the firmware; on the simulated board it is made on
// first use in the working directory when that is BOX_ROOT (as the board
// runs from its root), so no binary picture lives in the source tree.
static void ensure_nosig_card() {
    // An existing file is never overwritten, so a card put there by hand stays in use.
    if (box_root().empty() || access("nosig.yuv", F_OK) == 0) return;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    // getcwd returns a path without a trailing slash, so slashes at the end of the root are
    // dropped before comparing. The size test keeps a root of "/" from becoming empty.
    std::string root = box_root();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == cwd && write_nosig_card("nosig.yuv", PIC_WIDTH, PIC_HEIGHT) != 0)
        log_error_c(__FILE__, "cannot write nosig.yuv");
}

int LoadUserPic() {
    // A repeated call neither reads the file nor takes a second block.
    if (g_handle != OT_VB_INVALID_HANDLE) return (int)g_handle;
    ensure_nosig_card();
    memset_s(&g_frame, sizeof g_frame, 0, sizeof g_frame);
    return load_user_pic("nosig.yuv", PIC_WIDTH, PIC_HEIGHT, PIC_WIDTH, g_frame, g_handle) == 0 ? 0 : -1;
}

int FreeUserPic() {
    if (g_handle != OT_VB_INVALID_HANDLE) {
        ss_mpi_vb_release_blk(g_handle);
        g_handle = OT_VB_INVALID_HANDLE;
    }
    return -1;
}

int SetUserPic(int group) {
    if (g_sys.no_sig_type != 1) return 0;
    ot_vi_user_pic_attr pic;
    memset_s(&pic, sizeof pic, 0, sizeof pic);
    pic.pub_attr = 1;
    pic.pic_mode = OT_VI_USER_PIC_MODE_PIC;
    // The frame carries the addresses of the pixels, which themselves stay in the block held by
    // g_handle.
    pic.pic.frame = g_frame;
    return set_user_pic(group, pic);
}

int SetUserPic(int group, unsigned colour) {
    if (g_sys.no_sig_type != 2) return 0;
    ot_vi_user_pic_attr pic;
    memset_s(&pic, sizeof pic, 0, sizeof pic);
    pic.pub_attr = 1;
    pic.pic_mode = OT_VI_USER_PIC_MODE_BG;
    pic.pic.bg_color = colour;
    return set_user_pic(group, pic);
}

void EnableUserPic(int group) {
    uint32_t type = g_sys.no_sig_type;
    if (type != 1 && type != 2) return;
    if (type == 2) {
        // Even counts take the first colour, odd ones the second. As the groups share the counter,
        // group 0 enabled first gets no_sig_color1 and group 1 enabled next gets no_sig_color2.
        // The atomic step gives two concurrent callers different counts.
        uint32_t n = g_colour_changes.fetch_add(1);
        SetUserPic(group, n % 2 == 0 ? g_sys.no_sig_color1 : g_sys.no_sig_color2);
    }
    ss_mpi_vi_enable_user_pic(capture_channel(group));
}

void DisableUserPic(int group) { ss_mpi_vi_disable_user_pic(capture_channel(group)); }

int write_nosig_card(const char* path, uint32_t width, uint32_t height) {
    // Even, non-zero sides make the divisions by 2 and 4 below exact.
    if (width % 16 || height % 2 || width == 0 || height == 0) return -1;
    // Seven 75% colour bars over the upper two thirds, dark grey below.
    static const uint8_t bars[7][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                                       {63, 193, 204},  {51, 109, 212}, {28, 212, 120}};
    std::vector<uint8_t> y((size_t)width * height), u((size_t)width * height / 4), v(u.size());
    // For 720 rows the bars fill rows 0 to 479 and the grey field the rest.
    uint32_t bar_rows = height * 2 / 3;
    for (uint32_t r = 0; r < height; ++r)
        for (uint32_t x = 0; x < width; ++x) {
            // The index runs from 0 to 6 over the width: at 1280, x = 182 gives 0, x = 183 gives 1
            // and x = 1279 gives 6. Below the bars the entry is only a placeholder, as luma and
            // chroma are both replaced there.
            const uint8_t* yuv = r < bar_rows ? bars[x * 7 / width] : bars[0];
            uint8_t luma = r < bar_rows ? yuv[0] : 40;
            y[(size_t)r * width + x] = luma;
            // The top left pixel of each 2 x 2 square supplies its chroma sample. With width 1280,
            // row 2 and x 4 go to index 1 * 640 + 2 = 642.
            if (r % 2 == 0 && x % 2 == 0) {
                size_t i = (size_t)(r / 2) * (width / 2) + x / 2;
                u[i] = r < bar_rows ? yuv[1] : 128;
                v[i] = r < bar_rows ? yuv[2] : 128;
            }
        }
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return -1;
    bool ok = fwrite(y.data(), 1, y.size(), f) == y.size() && fwrite(u.data(), 1, u.size(), f) == u.size() &&
              fwrite(v.data(), 1, v.size(), f) == v.size();
    // fclose comes first in the test so that the file is closed even after a short write, and so
    // that a failure to flush the last bytes also counts.
    return (fclose(f) == 0 && ok) ? 0 : -1;
}
