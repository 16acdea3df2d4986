// sys and vb: binds, the clock, buffer pools and the memory map of blocks.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "current_dir.h"
#include "log.h"
#include "mpp/mpp_core.h"

namespace mpp {

// Keeps the shared state of a simulated media platform: which module outputs feed which inputs,
// frames held for their owners, and memory blocks with made-up physical addresses. A producer
// hands a frame to deliver(), which looks up the bound sinks and passes it on to the VPSS and VENC
// input functions. Blocks come from configured pools, and vb_map turns their addresses back into
// pointers. Setup runs in order: set the pool configuration, init vb, init sys, then bind. The
// mutex returned here guards this state and is not recursive, while the status writer thread has
// its own mutex for starting and stopping.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

// Monotonic time, so setting the wall clock does not make it jump. Seconds are widened to 64 bits
// before the multiplication; 12 s and 345678000 ns give 12345678.
uint64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

namespace {

struct bind_entry {
    ot_mpp_chn src;
    ot_mpp_chn dest;
};

bool same(const ot_mpp_chn& a, const ot_mpp_chn& b) {
    return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

// The meaning of dev_id depends on the module: for VPSS it is bounded by the group count, while
// VENC and AENC have just device 0. A module not listed here can be neither end of a bind.
bool valid_endpoint(const ot_mpp_chn& c) {
    switch (c.mod_id) {
    case OT_ID_VI: return c.dev_id >= 0 && c.dev_id < OT_VI_MAX_DEV_NUM && c.chn_id >= 0 && c.chn_id < OT_VI_MAX_CHN_NUM;
    case OT_ID_VPSS: return c.dev_id >= 0 && c.dev_id < OT_VPSS_MAX_GRP_NUM && c.chn_id >= 0 && c.chn_id < OT_VPSS_MAX_CHN_NUM;
    case OT_ID_VENC: return c.dev_id == 0 && c.chn_id >= 0 && c.chn_id < OT_VENC_MAX_CHN_NUM;
    case OT_ID_VO: return c.dev_id >= 0 && c.dev_id < 8 && c.chn_id >= 0 && c.chn_id < 64;
    case OT_ID_AI: return c.dev_id >= 0 && c.dev_id < OT_AI_DEV_MAX_NUM && c.chn_id >= 0 && c.chn_id < OT_AIO_MAX_CHN_NUM;
    case OT_ID_AENC: return c.dev_id == 0 && c.chn_id >= 0 && c.chn_id < OT_AENC_MAX_CHN_NUM;
    default: return false;
    }
}

// Which sources may feed which sinks.
bool valid_route(const ot_mpp_chn& s, const ot_mpp_chn& d) {
    // VPSS may feed another VPSS, so groups can be chained. AI goes to AENC alone, and a module
    // that is purely a sink is never accepted as a source.
    if (s.mod_id == OT_ID_VI) return d.mod_id == OT_ID_VPSS || d.mod_id == OT_ID_VO || d.mod_id == OT_ID_VENC;
    if (s.mod_id == OT_ID_VPSS) return d.mod_id == OT_ID_VENC || d.mod_id == OT_ID_VO || d.mod_id == OT_ID_VPSS;
    if (s.mod_id == OT_ID_AI) return d.mod_id == OT_ID_AENC;
    return false;
}

std::vector<bind_entry> g_binds;
bool g_sys_ready = false;

// ---- vb
struct vb_block {
    ot_vb_pool pool;
    uint64_t size;
    std::unique_ptr<uint8_t[]> mem;
};
constexpr td_phys_addr_t phys_base = 0x100000000ull;
constexpr int phys_shift = 28;  // each block gets a 256 MiB window of fake addresses
// Handles run from 0 to 4095, which also caps the live blocks of all pools together.
constexpr uint32_t max_blocks = 4096;
ot_vb_cfg g_vb_cfg;
bool g_vb_cfg_set = false;
bool g_vb_ready = false;
std::map<ot_vb_blk, vb_block> g_blocks;
// Blocks in use per pool, indexed like common_pool in the configuration. It has to match the
// entries of g_blocks, so allocation and release change both under lock().
std::vector<uint32_t> g_pool_used(OT_VB_MAX_COMMON_POOLS, 0);
ot_vb_blk g_next_blk = 0;

td_s32 sys_err(int e) { return err(OT_ID_SYS, e); }
td_s32 vb_err(int e) { return err(OT_ID_VB, e); }

// A frame kept for an owner until it is given back. The luma pointer serves as the key, and the
// stored frame copy is what find_held_frame returns.
struct held_entry {
    ot_mpp_chn owner;
    const void* y;
    frame f;
};
std::vector<held_entry> g_held;

// ---- status files: what the platform's status pages would show, written
// once a second under $BOX_ROOT/proc/umap/ while the system is up.
std::mutex g_status_mutex;
std::condition_variable g_status_cv;
bool g_status_stop = false;
std::thread g_status_thread;

// Takes lock() itself, so the status thread must not hold it when calling, and nobody may join
// that thread while holding it.
std::string sys_status() {
    std::lock_guard<std::mutex> g(lock());
    std::string out = "-----BIND RELATION TABLE-----------------------------------------\n"
                      "  FirMod  FirDev  FirChn  SecMod  SecDev  SecChn\n";
    for (const auto& b : g_binds) {
        char line[128];
        snprintf(line, sizeof line, "  %6d  %6d  %6d  %6d  %6d  %6d\n", b.src.mod_id, b.src.dev_id, b.src.chn_id, b.dest.mod_id,
                 b.dest.dev_id, b.dest.chn_id);
        out += line;
    }
    return out;
}

void write_status_files() {
    std::string dir = box_path("/proc/umap/");
    mkdir(box_path("/proc").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // The texts are all built before the first file is opened, so slow disk writes do not happen
    // under lock().
    const std::pair<const char*, std::string> files[] = {
        {"vi", vi_status()},         {"venc", venc_status(0)},         {"vpss", vpss_status()},
        {"sys", sys_status()},       {"h264e", venc_status(OT_PT_H264)}, {"h265e", venc_status(OT_PT_H265)},
        {"rc", rc_status()},         {"ai", ai_status()},               {"aenc", aenc_status()},
    };
    for (const auto& f : files) {
        std::string path = dir + f.first, tmp = path + ".tmp";
        {
            // The inner scope closes and flushes the stream before the rename. Since rename
            // replaces the target in one step, a reader sees the old page or the new one, not a
            // half-written one.
            std::ofstream out(tmp, std::ios::trunc);
            out << f.second;
        }
        rename(tmp.c_str(), path.c_str());
    }
}

void status_loop() {
    std::unique_lock<std::mutex> lk(g_status_mutex);
    while (!g_status_stop) {
        // The mutex is dropped while writing so that stop_status can set the flag meanwhile. The
        // predicate is tested before sleeping, so a stop set during the write ends the loop
        // without waiting out the second.
        lk.unlock();
        write_status_files();
        lk.lock();
        g_status_cv.wait_for(lk, std::chrono::seconds(1), [] { return g_status_stop; });
    }
}

void start_status() {
    if (box_root().empty()) return;  // the device's own /proc is not ours to write
    std::lock_guard<std::mutex> g(g_status_mutex);
    // A repeated init finds the thread running and leaves it alone.
    if (g_status_thread.joinable()) return;
    g_status_stop = false;
    g_status_thread = std::thread(status_loop);
}

// The thread handle is moved out under the mutex but joined after it is released, because
// status_loop needs that mutex to see the flag and finish. With no thread running this does
// nothing, so repeated calls are fine.
void stop_status() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(g_status_mutex);
        g_status_stop = true;
        g_status_cv.notify_all();
        t = std::move(g_status_thread);
    }
    if (t.joinable()) t.join();
}

}  // namespace

// Registers the exit handler once, however often sys is initialised. The handler joins the status
// thread before the global std::thread is destroyed; destroying one that is still joinable would
// terminate the process.
void ensure_exit_hook() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { ss_mpi_sys_exit(); }); });
}

// Takes no lock: the caller must hold lock() while g_binds is walked. The result is a copy, usable
// after unlocking.
std::vector<ot_mpp_chn> bound_sinks_locked(const ot_mpp_chn& src) {
    std::vector<ot_mpp_chn> out;
    for (const auto& b : g_binds)
        if (same(b.src, src)) out.push_back(b.dest);
    return out;
}

bool has_sink_locked(const ot_mpp_chn& src) {
    for (const auto& b : g_binds)
        if (same(b.src, src)) return true;
    return false;
}

// Removes binds that have the given endpoint on either side. A negative chn matches every channel
// of the device, so (mod, 2, -1) clears all binds into and out of device 2.
void drop_binds_locked(ot_mod_id mod, int dev, int chn) {
    auto hit = [&](const ot_mpp_chn& c) { return c.mod_id == mod && c.dev_id == dev && (chn < 0 || c.chn_id == chn); };
    g_binds.erase(std::remove_if(g_binds.begin(), g_binds.end(),
                                 [&](const bind_entry& b) { return hit(b.src) || hit(b.dest); }),
                  g_binds.end());
}

// The sink list is copied under the lock and the frames are passed on without it, since a callee
// that takes the same mutex would deadlock. A bind removed in between can therefore still receive
// this frame.
void deliver(const ot_mpp_chn& src, const frame& f) {
    std::vector<ot_mpp_chn> sinks;
    {
        std::lock_guard<std::mutex> g(lock());
        sinks = bound_sinks_locked(src);
    }
    for (const auto& d : sinks) {
        if (d.mod_id == OT_ID_VPSS) vpss_input(d.dev_id, f);
        else if (d.mod_id == OT_ID_VENC) venc_input(d.chn_id, f);
        // Displays show nothing on the simulated board.
    }
}

// Needs a frame with a picture, as pic is dereferenced. Holding the same frame twice makes two
// entries, and each release_frame call removes one. These held-frame helpers do not lock, while
// ss_mpi_sys_exit clears the list under lock().
void hold_frame(const ot_mpp_chn& owner, const frame& f) { g_held.push_back({owner, f.pic->y(), f}); }

bool release_frame(const ot_mpp_chn& owner, const void* y) {
    for (auto it = g_held.begin(); it != g_held.end(); ++it)
        if (same(it->owner, owner) && it->y == y) {
            g_held.erase(it);
            return true;
        }
    return false;
}

// A negative dev releases the frames of all devices of the module.
void release_all_frames(ot_mod_id mod, int dev) {
    g_held.erase(std::remove_if(g_held.begin(), g_held.end(),
                                [&](const held_entry& h) { return h.owner.mod_id == mod && (dev < 0 || h.owner.dev_id == dev); }),
                 g_held.end());
}

// Searches by pointer alone, whoever the owner is; the first match wins and stays held.
bool find_held_frame(const void* y, frame& out) {
    for (const auto& h : g_held)
        if (h.y == y) {
            out = h.f;
            return true;
        }
    return false;
}

// Splits an address into handle and offset. 0x120001000 minus the base is 0x20001000, so the
// handle is 2 and the offset 0x1000. The range must end within the block's real size, not just its
// 256 MiB window, or the result is null. The caller holds lock().
uint8_t* vb_map(td_phys_addr_t phys, uint64_t size) {
    if (phys < phys_base) return nullptr;
    uint64_t rel = phys - phys_base;
    ot_vb_blk blk = ot_vb_blk(rel >> phys_shift);
    uint64_t off = rel & ((1ull << phys_shift) - 1);
    auto it = g_blocks.find(blk);
    if (it == g_blocks.end() || off + size > it->second.size) return nullptr;
    return it->second.mem.get() + off;
}

}  // namespace mpp

using namespace mpp;

extern "C" {

td_s32 ss_mpi_sys_init(td_void) {
    {
        std::lock_guard<std::mutex> g(lock());
        // The pools must be up before the system starts.
        if (!g_vb_ready) return sys_err(OT_ERRNO_NOT_READY);
        g_sys_ready = true;
    }
    ensure_exit_hook();
    start_status();
    return OT_SUCCESS;
}

td_s32 ss_mpi_sys_exit(td_void) {
    // Tear every module down, as the platform does when the system leaves.
    stop_status();
    vi_reset();
    vpss_reset();
    venc_reset();
    rgn_reset();
    audio_reset();
    vo_reset();
    // Blocks and the pool configuration are left alone; ss_mpi_vb_exit drops the blocks.
    std::lock_guard<std::mutex> g(lock());
    g_binds.clear();
    g_held.clear();
    g_sys_ready = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_sys_bind(const ot_mpp_chn* src, const ot_mpp_chn* dest) {
    if (!src || !dest) return sys_err(OT_ERRNO_NULL_PTR);
    if (!valid_endpoint(*src) || !valid_endpoint(*dest) || !valid_route(*src, *dest)) return sys_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    if (!g_sys_ready) return sys_err(OT_ERRNO_NOT_READY);
    // One source may feed many sinks, but a sink that is already bound is refused, even when the
    // same pair is bound again.
    for (const auto& b : g_binds)
        if (same(b.dest, *dest)) return sys_err(OT_ERRNO_EXIST);  // one source per sink
    g_binds.push_back({*src, *dest});
    return OT_SUCCESS;
}

td_s32 ss_mpi_sys_unbind(const ot_mpp_chn* src, const ot_mpp_chn* dest) {
    if (!src || !dest) return sys_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    for (auto it = g_binds.begin(); it != g_binds.end(); ++it)
        if (same(it->src, *src) && same(it->dest, *dest)) {
            g_binds.erase(it);
            return OT_SUCCESS;
        }
    return sys_err(OT_ERRNO_UNEXIST);
}

td_s32 ss_mpi_sys_get_bind_by_dest(const ot_mpp_chn* dest, ot_mpp_chn* src) {
    if (!src || !dest) return sys_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    for (const auto& b : g_binds)
        if (same(b.dest, *dest)) {
            *src = b.src;
            return OT_SUCCESS;
        }
    return sys_err(OT_ERRNO_UNEXIST);
}

td_void* ss_mpi_sys_mmap(td_phys_addr_t phys_addr, td_u32 size) {
    std::lock_guard<std::mutex> g(lock());
    return vb_map(phys_addr, size);
}

td_void* ss_mpi_sys_mmap_cached(td_phys_addr_t phys_addr, td_u32 size) { return ss_mpi_sys_mmap(phys_addr, size); }

td_s32 ss_mpi_sys_munmap(const td_void* virt_addr, td_u32 size) {
    // Block memory stays with its block; unmapping only checks the pointer.
    return virt_addr ? OT_SUCCESS : sys_err(OT_ERRNO_NULL_PTR);
}

td_s32 ss_mpi_sys_get_cur_pts(td_u64* cur_pts) {
    if (!cur_pts) return sys_err(OT_ERRNO_NULL_PTR);
    *cur_pts = now_us();
    return OT_SUCCESS;
}

// ---------------------------------------------------------------- vb

td_s32 ss_mpi_vb_set_conf(const ot_vb_cfg* cfg) {
    if (!cfg) return vb_err(OT_ERRNO_NULL_PTR);
    // Keeps later pool indexes inside g_pool_used, which has exactly this many slots.
    if (cfg->max_pool_cnt > OT_VB_MAX_COMMON_POOLS) return vb_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    // The configuration is frozen while vb is up, because allocation reads block sizes and counts
    // from it against the running counters.
    if (g_vb_ready) return vb_err(OT_ERRNO_NOT_PERM);
    g_vb_cfg = *cfg;
    g_vb_cfg_set = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vb_get_conf(ot_vb_cfg* cfg) {
    if (!cfg) return vb_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_vb_cfg_set) return vb_err(OT_ERRNO_NOT_CFG);
    *cfg = g_vb_cfg;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vb_init(td_void) {
    std::lock_guard<std::mutex> g(lock());
    if (!g_vb_cfg_set) return vb_err(OT_ERRNO_NOT_CFG);
    g_vb_ready = true;
    return OT_SUCCESS;
}

// Frees the blocks still out, so their mapped pointers become invalid. The configuration stays
// set, and ss_mpi_vb_init may follow directly.
td_s32 ss_mpi_vb_exit(td_void) {
    std::lock_guard<std::mutex> g(lock());
    g_blocks.clear();
    std::fill(g_pool_used.begin(), g_pool_used.end(), 0);
    g_vb_ready = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vb_exit_mod_common_pool(ot_vb_uid vb_uid) {
    if (vb_uid < 0 || vb_uid >= OT_ID_BUTT) return vb_err(OT_ERRNO_ILLEGAL_PARAM);
    return OT_SUCCESS;  // no module keeps private pools here
}

td_s32 ss_mpi_vb_destroy_pool(ot_vb_pool pool) {
    // An id in range gets "does not exist" even if it names a configured common pool; nothing is
    // destroyed here.
    if (pool >= OT_VB_MAX_POOLS) return vb_err(OT_ERRNO_ILLEGAL_PARAM);
    return vb_err(OT_ERRNO_UNEXIST);
}

// Best fit: takes the pool with the smallest block size that still holds the request and has a
// block free. With pools of 1 MiB and 4 MiB, a request for 600 KiB uses the first, and the second
// once the first is used up. Equal sizes go to the lower index. A specific pool id limits the
// search to that pool.
ot_vb_blk ss_mpi_vb_get_blk(ot_vb_pool pool, td_u64 size, const td_char* mmz_name) {
    std::lock_guard<std::mutex> g(lock());
    if (!g_vb_ready || size == 0) return OT_VB_INVALID_HANDLE;
    int chosen = -1;
    for (uint32_t i = 0; i < g_vb_cfg.max_pool_cnt; ++i) {
        const ot_vb_pool_cfg& c = g_vb_cfg.common_pool[i];
        if (pool != OT_VB_INVALID_POOL_ID && pool != i) continue;
        if (c.blk_size < size || g_pool_used[i] >= c.blk_cnt) continue;
        if (chosen < 0 || c.blk_size < g_vb_cfg.common_pool[chosen].blk_size) chosen = int(i);
    }
    // A block larger than its window would overlap the addresses of the next handle.
    if (chosen < 0 || g_vb_cfg.common_pool[chosen].blk_size >= (1ull << phys_shift)) return OT_VB_INVALID_HANDLE;
    // A free handle; handles index the fake physical address windows.
    for (uint32_t tries = 0; tries < max_blocks; ++tries) {
        ot_vb_blk h = g_next_blk;
        // Handles are given out in rotation, so a released one is not reused until the counter
        // wraps round. Until then, its old addresses fail to map.
        g_next_blk = (g_next_blk + 1) % max_blocks;
        if (g_blocks.count(h)) continue;
        vb_block b;
        b.pool = ot_vb_pool(chosen);
        b.size = g_vb_cfg.common_pool[chosen].blk_size;
        b.mem.reset(new (std::nothrow) uint8_t[b.size]);
        // Nothing has been counted or stored yet, so a failed allocation needs no undoing.
        if (!b.mem) return OT_VB_INVALID_HANDLE;
        memset(b.mem.get(), 0, b.size);
        g_blocks.emplace(h, std::move(b));
        ++g_pool_used[chosen];
        return h;
    }
    return OT_VB_INVALID_HANDLE;
}

td_s32 ss_mpi_vb_release_blk(ot_vb_blk block) {
    std::lock_guard<std::mutex> g(lock());
    auto it = g_blocks.find(block);
    if (it == g_blocks.end()) return vb_err(OT_ERRNO_ILLEGAL_PARAM);
    // Must read the pool before the erase, which destroys the entry along with its memory.
    --g_pool_used[it->second.pool];
    g_blocks.erase(it);
    return OT_SUCCESS;
}

// The reverse of vb_map: handle 2 gives 0x120000000. Zero can signal an unknown handle because
// real addresses start at the base. Widening before the shift matters, as handle 16 already yields
// a 33-bit offset.
td_phys_addr_t ss_mpi_vb_handle_to_phys_addr(ot_vb_blk block) {
    std::lock_guard<std::mutex> g(lock());
    if (!g_blocks.count(block)) return 0;
    return phys_base + (td_phys_addr_t(block) << phys_shift);
}

ot_vb_pool ss_mpi_vb_handle_to_pool_id(ot_vb_blk block) {
    std::lock_guard<std::mutex> g(lock());
    auto it = g_blocks.find(block);
    return it == g_blocks.end() ? OT_VB_INVALID_POOL_ID : it->second.pool;
}

}  // extern "C"
