/*
 * Drives the indicator lamps and two small text panels, and keeps the table of mapped physical
 * memory that the lamps need. memmap shares windows of whole pages between callers and counts
 * their users; the lamp class maps its registers through it at first use. The panels hold numbered
 * pages of four text rows: set_txt stores or removes a page, and each call of led_next_txt lets
 * both panels pick a page and send its rows to the device. The larger panel renews its status
 * pages on that same call. The mapping table and the pages have separate locks.
 */
#include "front_panel.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <new>

#include "check_route.h"
#include "config.h"
#include "device_seams.h"
#include "log.h"
#include "muxer_manager.h"
#include "ping_status.h"
#include "route_manager.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_venc.h"
#include "status_xml.h"
#include "system_util.h"
#include "wifi_status.h"

// ------------------------------------------------------------ mappings

namespace {

const char* const mem_component = "memmap64";
const uint64_t page_size = 4096;

// One mapped window: base and length are whole pages, and count is the number of memmap calls not
// yet matched by memunmap.
struct mmap_node {
    uint64_t phy_base;
    void* virt;
    uint64_t length;
    uint64_t count;
    mmap_node* next;
};

// Guards the list, its counts and the file descriptor below.
std::mutex g_mmap_lock;
mmap_node* pTMMAPNode = nullptr;
int g_mem_fd = -1;

} // namespace

void* memmap(uint64_t phys, uint64_t size) {
    if (size == 0) {
        log_error_c(mem_component, "memmap():size can't be zero!");
        return nullptr;
    }
    if (size > UINT64_MAX - phys - page_size) {
        log_error_c(mem_component, "memmap():range @ 0x%llx too large!", (unsigned long long)phys);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mmap_lock);
    mmap_node* last = nullptr;
    for (mmap_node* n = pTMMAPNode; n; n = n->next) {
        // A window is shared only if it holds the whole range; a range that runs past its end gets
        // a window of its own.
        if (n->phy_base <= phys && phys + size <= n->phy_base + n->length) {
            ++n->count;
            return static_cast<uint8_t*>(n->virt) + (phys - n->phy_base);
        }
        last = n;
    }
    if (g_mem_fd == -1) {
        // Opened at the first need and kept open. A failure puts -1 back, so the next call tries
        // again.
        g_mem_fd = device::mem().open_mem();
        if (g_mem_fd < 0) {
            g_mem_fd = -1;
            log_error_c(mem_component, "memmap():open %s error!", "/dev/mem");
            return nullptr;
        }
    }
    // Mapping works on whole pages. For 4 bytes at 0x11090008 the base is 0x11090000 and the
    // length 4096; 4096 bytes at offset 8 reach into the next page and need 8192.
    const uint64_t base = phys & ~(page_size - 1);
    const uint64_t length = ((size + (phys - base) - 1) & ~(page_size - 1)) + page_size;
    void* virt = device::mem().map(g_mem_fd, base, length);
    if (virt == MAP_FAILED) {
        log_error_c(mem_component, "memmap():mmap @ 0x%lx error!", (unsigned long)base);
        return nullptr;
    }
    mmap_node* node = new (std::nothrow) mmap_node{base, virt, length, 1, nullptr};
    if (!node) {
        log_error_c(mem_component, "memmap():malloc new node failed!");
        // Without a node, memunmap could never find this window again.
        device::mem().unmap(virt, length);
        return nullptr;
    }
    (last ? last->next : pTMMAPNode) = node;
    return static_cast<uint8_t*>(virt) + (phys - base);
}

int memunmap(void* p) {
    std::lock_guard<std::mutex> lock(g_mmap_lock);
    mmap_node* prev = nullptr;
    mmap_node* n = pTMMAPNode;
    const uint8_t* at = static_cast<const uint8_t*>(p);
    // Any address inside a window finds it, not only the pointer that memmap returned.
    while (n && !(at >= static_cast<uint8_t*>(n->virt) && at < static_cast<uint8_t*>(n->virt) + n->length)) {
        prev = n;
        n = n->next;
    }
    if (!n) {
        log_error_c(mem_component, "memunmap(): address have not been mmaped!");
        return -1;
    }
    // Other callers may still hold pointers into the window, so it stays until the last user lets
    // go. Each successful memmap therefore needs exactly one memunmap.
    if (--n->count > 0) return 0;
    log_error_c(mem_component, "memunmap(): map node will be remove!");
    (prev ? prev->next : pTMMAPNode) = n->next;
    // A failed unmap is only logged: the node is already out of the list and the call still
    // returns 0.
    if (device::mem().unmap(n->virt, n->length) != 0) log_error_c(mem_component, "memunmap(): munmap failed!");
    delete n;
    return 0;
}

std::vector<mmap_entry> memmap_entries() {
    std::lock_guard<std::mutex> lock(g_mmap_lock);
    std::vector<mmap_entry> out;
    for (mmap_node* n = pTMMAPNode; n; n = n->next) out.push_back({n->phy_base, n->length, n->count});
    return out;
}

// ------------------------------------------------------------ indicators

namespace {

// Masked GPIO data registers, one LED line each; active low.
const uint64_t led_register[4] = {0x11090008, 0x11090004, 0x11091020, 0x11091010};
// Each value is the register's low address byte divided by four, 0x20 / 4 = 8 for group 2, so both
// tables must change together.
const uint32_t led_off_value[4] = {2, 1, 8, 4};
const uint64_t vga_register[2] = {0x102F0078, 0x102F007C};

std::atomic<uint8_t> g_audio_led{0};

} // namespace

front_panel_leds& front_panel_leds::get() {
    static front_panel_leds* leds = new front_panel_leds;
    return *leds;
}

void front_panel_leds::video_led(int group, bool on) {
    if (group < 0 || group > 3) return;
    // The register is written only when the stored state changes. b() writes it directly and
    // leaves that state alone.
    if (video_[group].load() == (on ? 1 : 0)) return;
    video_[group].store(on ? 1 : 0);
    b(group, on);
}

bool front_panel_leds::is_video_led_on(int group) const { return group >= 0 && group < 4 && video_[group].load() != 0; }

void front_panel_leds::b(int group, bool on) {
    if (group < 0 || group > 3) return;
    std::call_once(leds_mapped_, [this] {
        // All four registers are mapped at first use. Groups 0 and 1 lie in one page, 2 and 3 in
        // another, so two windows can serve them.
        for (int g : {3, 2, 1, 0}) led_reg_[g] = static_cast<volatile uint32_t*>(memmap(led_register[g], 4));
    });
    // A failed mapping leaves a null here for good, since call_once does not run again; that lamp
    // is then skipped.
    if (led_reg_[group]) *led_reg_[group] = on ? 0 : led_off_value[group];
}

void front_panel_leds::vga_hs_vs(bool on) {
    std::call_once(vga_mapped_, [this] {
        for (int i = 0; i < 2; ++i) vga_reg_[i] = static_cast<volatile uint32_t*>(memmap(vga_register[i], 4));
    });
    for (volatile uint32_t* reg : vga_reg_)
        if (reg) *reg = on ? 0x1051 : 0x1200;
}

void video_led(int group, bool on) { front_panel_leds::get().video_led(group, on); }
bool is_video_led_on(int group) { return front_panel_leds::get().is_video_led_on(group); }
void b(int group, bool on) { front_panel_leds::get().b(group, on); }
void vga_hs_vs(bool on) { front_panel_leds::get().vga_hs_vs(on); }
void audio_led(int, bool on) { g_audio_led.store(on ? 1 : 0); }
bool is_audio_led_on(int) { return g_audio_led.load() != 0; }
bool record_button() { return false; }
void record_led(bool) {}
void g4_led(bool) {}
void wifi_led(bool) {}

// ------------------------------------------------------------ OLED pages

front_panel_calls front_panel_default_calls() {
    front_panel_calls c;
    c.ViQuery = ViQuery;
    c.GetJunctionTemperature = GetJunctionTemperature;
    c.get_cpu_usage = get_cpu_usage;
    c.get_rtmp_status = [](int channel) { return get_rtmp_status(channel); };
    c.get_srt_status = get_srt_status;
    c.get_ping_status = get_ping_status;
    c.check_route_order = check_route_order;
    c.wifi_status = wifi_status;
    c.get_wifi_mask = get_wifi_mask;
    c.get_wifi_route = get_wifi_route;
    c.get_ip = get_ip;
    return c;
}

front_panel_calls& front_panel_calls_get() {
    static front_panel_calls calls = front_panel_default_calls();
    return calls;
}

// If no device opens, fd_ is not positive, and set_txt and both next_txt methods return at once.
led_scroll::led_scroll(const char* device) { fd_ = device::panel().open_panel(device); }

led_scroll::~led_scroll() {
    if (fd_ > 0) device::panel().close_panel(fd_);
    fd_ = -1;
}

void led_scroll::set_txt(unsigned page, const std::string& r0, const std::string& r1, const std::string& r2,
                         const std::string& r3) {
    if (fd_ <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // emplace does not overwrite, so the old page goes first. Empty rows 0 and 1 mean removal,
    // even if the last two hold text.
    pages_.erase(page);
    if (r0.empty() && r1.empty()) return;
    led_txt t;
    t.page = page;
    t.row[0] = r0;
    t.row[1] = r1;
    t.row[2] = r2;
    t.row[3] = r3;
    pages_.emplace(page, t);
}

std::map<unsigned, led_txt> led_scroll::pages() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return pages_;
}

led_scroll_12832& led_scroll_12832::get() {
    // Never destroyed: the supervision thread may refresh while the process ends.
    static led_scroll_12832* panel = new led_scroll_12832;
    return *panel;
}

void led_scroll_12832::next_txt() {
    if (fd_ <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const size_t n = pages_.size();
    // A lone page is sent once: drawing it puts the counter back to 0, and later calls stop here.
    if (n == 1 && counter_ == 0) return;
    ++counter_;
    if (n == 0) return;
    auto it = pages_.begin();
    // Pages take turns in number order: with three pages, counter 4 gives 4 % 3 = 1, the second
    // page.
    std::advance(it, static_cast<unsigned>(counter_) % n);
    const led_txt& t = it->second;
    if (t.shown != 1 || (t.row[0].empty() && t.row[1].empty())) return;
    for (int i = 0; i < 2; ++i) {
        // The extra zeroed byte ends a text that was cut at 16 characters.
        char text[17] = {};
        strncpy(text, t.row[i].c_str(), 16);
        device::panel().row_request(fd_, 16 + i, text);
    }
    if (pages_.size() == 1) counter_ = 0;
}

led_scroll_12864& led_scroll_12864::get() {
    static led_scroll_12864* panel = [] {
        led_scroll_12864* p = new led_scroll_12864;
        p->set_rtmp_srt_status(0);
        return p;
    }();
    return *panel;
}

void led_scroll_12864::set_input_status(int g) {
    if (g < 0 || g > 3) return;
    const group_par& grp = g_group[g];
    unsigned count = 0, rate = 0;
    front_panel_calls_get().ViQuery(g, count, rate);
    const std::string size = std::to_string(grp.vi_cap_width.load()) + "x" + std::to_string(grp.vi_cap_height.load()) +
                             (grp.vi_cap_interlaced.load() ? "i@" : "p@") + std::to_string(rate);
    set_txt(1, std::string("Video ") + (is_video_led_on(g) ? "Online" : "Offline"), size,
            std::string("Audio ") + (is_audio_led_on(g) ? "Online" : "Offline"),
            grp.ai_samplerate.load() == 48000 ? "48000Hz" : "44100HZ");
}

void led_scroll_12864::set_rtmp_srt_status(int g) {
    if (g != 0) return;
    const front_panel_calls& c = front_panel_calls_get();
    std::string rtmp[4], srt[4];
    bool any = false;
    for (int s = 0; s < 4; ++s) {
        const stream_par& st = g_group[0].stream[s];
        const bool enabled = st.rtmp_publish_enable[0] || st.rtmp_publish_enable[1] || st.rtmp_publish_enable[2];
        any = any || enabled;
        const std::string n = std::to_string(s + 1);
        if (!enabled) {
            rtmp[s] = "RTMP" + n + ":Disabled";
            srt[s] = "SRT" + n + ":Disabled";
            continue;
        }
        // Status 0 means connected; other values show as connecting.
        rtmp[s] = "RTMP" + n + ":" + (c.get_rtmp_status(s) == 0 ? "Connected" : "Connecting");
        srt[s] = "SRT" + n + ":" + (c.get_srt_status(s) == 0 ? "Connected" : "Connecting");
    }
    if (!any) {
        // Empty rows make set_txt delete pages 5 and 9 when no stream publishes.
        set_txt(5, "", "", "", "");
        set_txt(9, "", "", "", "");
        return;
    }
    set_txt(5, rtmp[0], rtmp[1], rtmp[2], rtmp[3]);
    set_txt(9, srt[0], srt[1], srt[2], srt[3]);
}

void led_scroll_12864::set_one_page_status() {
    const front_panel_calls& c = front_panel_calls_get();
    const int t = c.GetJunctionTemperature();
    const int cpu = c.get_cpu_usage();
    // The address of lan[1] is shown when that port exists and user1 is 0; otherwise get_ip
    // supplies it.
    const std::string address = g_sys.user1 == 0 && g_sys.lan[1].dev_exist ? g_sys.lan[1].ip.get() : c.get_ip();
    set_txt(18, g_sys.dev_type.get(), "CPU: " + std::to_string(cpu) + "%", "Temp: " + std::to_string(t), address);
}

void led_scroll_12864::set_wifi_status() {
    if (g_sys.wifi_ap_mode) {
        set_txt(3, "AP MODE WIFI", g_sys.wifi_ap_mode_ip.get(), "", "");
        return;
    }
    const front_panel_calls& c = front_panel_calls_get();
    std::string state, ssid, address, frequency, level;
    c.wifi_status(state, ssid, address, frequency, level);
    const std::string head = "WIFI   " + (level.empty() ? std::string() : level + "dBm");
    if (address.empty())
        set_txt(3, head, "CONNECTING", "", "");
    else
        set_txt(3, head, address, c.get_wifi_mask(), c.get_wifi_route());
}

void led_scroll_12864::set_network_status() {
    const front_panel_calls& c = front_panel_calls_get();
    const int p = c.get_ping_status();
    // Called ahead of the early return, so the route check also runs when the ping status is -1
    // and the page is removed.
    c.check_route_order();
    if (p == -1) {
        set_txt(13, "", "", "", "");
        return;
    }
    const char* text = p == 1 ? "Internet OK" : p == 2 ? "DNS Failed" : p == 3 ? "LAN Only" : p == 4 ? "Gateway Failed"
                                                                                                       : "Unknown";
    set_txt(13, "Network:", text, "", "");
}

void led_scroll_12864::set_led(const led_txt& t) {
    bool differs[4];
    // Compared before value_ takes the new text; afterwards the rows would look equal and a change
    // would not be sent.
    for (int i = 0; i < 4; ++i) differs[i] = t.row[i] != value_[i];
    for (int i = 0; i < 4; ++i) {
        if (t.row[i].empty()) continue;
        memset(value_[i], 0, sizeof value_[i]);
        strncpy(value_[i], t.row[i].c_str(), 16);
    }
    for (int i = 0; i < 4; ++i)
        if (differs[i]) device::panel().row_request(fd_, 16 + i, value_[i]);
}

void led_scroll_12864::next_txt() {
    if (fd_ <= 0) return;
    set_input_status(0);
    set_rtmp_srt_status(0);
    // The tick moves only while Wi-Fi is enabled and present, so this page is renewed on every
    // second such call.
    if (g_sys.wifi_enable && g_sys.wifi_dev_exist && wifi_tick_++ % 2 == 0) set_wifi_status();
    set_network_status();
    set_one_page_status();

    led_txt t;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (pages_.size() == 1 && counter_ == 0) return;
        ++counter_;
        // Only page 18 is drawn. It is copied out so that the row requests run without the lock
        // and set_txt callers need not wait for the device.
        auto it = pages_.find(18);
        if (it == pages_.end()) return;
        t = it->second;
    }
    if (t.shown != 1 || (t.row[0].empty() && t.row[1].empty() && t.row[2].empty() && t.row[3].empty())) return;
    set_led(t);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (pages_.size() == 1) counter_ = 0;
}

void led_ip(const char* a, const char* m, const char* g) {
    led_scroll_12832& small = led_scroll_12832::get();
    // A null address leaves page 2 as it was on both panels, but get() still creates them.
    if (a) small.set_txt(2, " LOCAL IP:", std::string(" ") + a, "", "");
    led_scroll_12864& big = led_scroll_12864::get();
    if (a) big.set_txt(2, g_sys.lan[0].dhcp_enable ? "DHCP LAN" : "Static LAN", a, m ? m : "", g ? g : "");
}

// Lights nothing: the call only makes sure that the small panel exists.
void rtmp_led(int, bool) { led_scroll_12832::get(); }

void led_next_txt() {
    led_scroll_12832::get().next_txt();
    led_scroll_12864::get().next_txt();
}
