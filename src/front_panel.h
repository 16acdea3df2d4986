#pragma once
// The front panel: one video LED per input group, driven through the GPIO
// data registers of "/dev/mem", the VGA sync pin switch, the indicator calls
// without hardware on this board, and the OLED status displays (a 128x64
// panel with four text rows, a 128x32 one with two) behind their character
// devices. The register mappings and the panels go through the device seams,
// so the simulated board maps a file and draws the panels into files.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// ---- "/dev/mem" register mappings ----

// The process address of physical [phys, phys + size): whole pages mapped
// shared, one mapping per range reused (and counted) by later requests that
// fall inside it. Null on failure (logged).
void* memmap(uint64_t phys, uint64_t size);
// Drops one use of the mapping that holds `p`; unmaps at the last. 0, or -1
// when `p` lies in no mapping.
int memunmap(void* p);

// One entry of the mapping list, for tests and diagnostics.
struct mmap_entry {
    uint64_t base, length, count;
};
std::vector<mmap_entry> memmap_entries();

// ---- indicators ----

// The video LEDs' cache and registers. The program uses the one instance
// behind the free functions below; tests make their own.
class front_panel_leds {
public:
    static front_panel_leds& get();
    // Group 0..3 (others ignored): writes the LED register only when the
    // state changes.
    void video_led(int group, bool on);
    bool is_video_led_on(int group) const;
    // The register writer: maps the four LED registers on first use.
    void b(int group, bool on);
    // Both VGA sync pin registers: 0x1051 (on) or 0x1200 (off).
    void vga_hs_vs(bool on);

private:
    // Written by the supervision thread, read by others without a lock.
    std::atomic<uint8_t> video_[4] = {{0}, {0}, {0}, {0}};
    std::once_flag leds_mapped_, vga_mapped_;
    volatile uint32_t* led_reg_[4] = {};
    volatile uint32_t* vga_reg_[2] = {};
};

void video_led(int group, bool on);
bool is_video_led_on(int group);
void b(int group, bool on);
void vga_hs_vs(bool on);
// One audio state for the whole device; the group is ignored.
void audio_led(int group, bool on);
bool is_audio_led_on(int group);
// No record button, recording, 4G or Wi-Fi LED on this hardware.
bool record_button();
void record_led(bool on);
void g4_led(bool on);
void wifi_led(bool on);

// ---- OLED status displays ----

// One page: four row texts, row 0 at the top.
struct led_txt {
    unsigned page = 0;
    int shown = 1;
    std::string row[4];
};

// What the pages are built from; tests replace entries.
struct front_panel_calls {
    void (*ViQuery)(int group, unsigned& count, unsigned& rate);
    int (*GetJunctionTemperature)();
    int (*get_cpu_usage)();
    int (*get_rtmp_status)(int channel);
    int (*get_srt_status)(int channel);
    int (*get_ping_status)();
    void (*check_route_order)();
    void (*wifi_status)(std::string& state, std::string& ssid, std::string& address, std::string& frequency,
                        std::string& level);
    std::string (*get_wifi_mask)();
    std::string (*get_wifi_route)();
    std::string (*get_ip)();
};
front_panel_calls& front_panel_calls_get();
front_panel_calls front_panel_default_calls();

// A panel's page table. A panel that cannot be opened stores nothing.
class led_scroll {
public:
    explicit led_scroll(const char* device);
    virtual ~led_scroll();
    led_scroll(const led_scroll&) = delete;
    led_scroll& operator=(const led_scroll&) = delete;

    // Replaces one page; a page whose rows 0 and 1 are both empty is removed.
    void set_txt(unsigned page, const std::string& r0, const std::string& r1, const std::string& r2,
                 const std::string& r3);
    std::map<unsigned, led_txt> pages() const;
    int counter() const { return counter_; }
    bool present() const { return fd_ > 0; }

protected:
    mutable std::recursive_mutex lock_;
    std::map<unsigned, led_txt> pages_;
    int counter_ = 10;
    int fd_ = -1;
};

// The two-row panel: rotates through its pages (only the address page here).
class led_scroll_12832 : public led_scroll {
public:
    led_scroll_12832() : led_scroll("/dev/oled12832") {}
    static led_scroll_12832& get();
    // The refresh: the next page, rows 0 and 1 written every time.
    void next_txt();
};

// The four-row panel: holds the status pages and shows page 18.
class led_scroll_12864 : public led_scroll {
public:
    led_scroll_12864() : led_scroll("/dev/oled12864") {}
    // Made on first use, then set_rtmp_srt_status(0) once.
    static led_scroll_12864& get();
    void set_input_status(int group);       // page 1
    void set_rtmp_srt_status(int group);    // pages 5 and 9, group 0 only
    void set_one_page_status();             // page 18
    void set_wifi_status();                 // page 3
    void set_network_status();              // page 13
    // The refresh: the status pages, then page 18's changed rows.
    void next_txt();
    // Writes the rows of `t` that differ from those last sent.
    void set_led(const led_txt& t);

private:
    char value_[4][17] = {};  // the texts last sent per row
    unsigned wifi_tick_ = 0;
};

// Shows an interface's address on both panels (page 2).
void led_ip(const char* address, const char* netmask, const char* gateway);
// Makes sure the 128x32 panel is open; the arguments are not used.
void rtmp_led(int channel, bool on);
// The 5-second refresh of the supervision loop.
void led_next_txt();
