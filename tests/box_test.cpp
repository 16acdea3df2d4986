// Start-up, the main loop and RestartGroup against recording stand-ins for
// every service they call, plus the command line and the fMP4 cache clean-up.
#include "box.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdarg>
#include <regex>
#include <string>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "log.h"
#include "shell.h"
#include "ssxxx_venc.h"

namespace {

std::vector<std::string> g_calls;
std::vector<std::string> g_log;
// The answer is_any_file_recording gives during a pass.
bool g_recording = false;
void (*g_during_pump)() = nullptr;

// The attribute lets the compiler check the arguments against the format string.
void rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rec(const char* fmt, ...) {
    // Longer text is cut at 255 characters, which keeps the write inside the buffer.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_calls.push_back(buf);
}

// "component|message" of each line ("time [level] component: message").
void log_recorder(int, const char* component, const char* line) {
    // With component "box", a line ending in "[info] box: kick_all" is stored as "box|kick_all". A
    // null component is treated as an empty one.
    std::string text(line), comp(component ? component : "");
    size_t p = text.find("] ");
    if (p != std::string::npos) text.erase(0, p + 2);
    // The prefix is removed only when it matches the component passed in, so a message that merely
    // contains a colon stays whole.
    if (!comp.empty() && text.compare(0, comp.size() + 2, comp + ": ") == 0) text.erase(0, comp.size() + 2);
    g_log.push_back(comp + "|" + text);
}

// A negative group adds no number, so "init_muxer" in a list means a call without a single group
// and "init_muxer 2" means group 2.
std::string grp(const char* name, int g) { return g < 0 ? name : std::string(name) + " " + std::to_string(g); }

// These macros expect a box_calls named c in scope and record the member's own name, so the
// expected lists read like the code. The INT forms return 0, as a service that succeeds would.
#define REC_VOID(name) c.name = [] { rec(#name); }
#define REC_INT(name)    \
    c.name = [] {        \
        rec(#name);      \
        return 0;        \
    }
#define REC_GROUP_VOID(name) c.name = [](int g) { g_calls.push_back(grp(#name, g)); }
#define REC_GROUP_INT(name)               \
    c.name = [](int g) {                  \
        g_calls.push_back(grp(#name, g)); \
        return 0;                         \
    }

box_calls recording_calls() {
    box_calls c = box_default_calls();
    c.register_main_thread = [] { rec("register_main_thread"); };
    c.bind_eth0_irq_to_cpu = [](unsigned core) {
        rec("bind_eth0_irq_to_cpu %u", core);
        return true;
    };
    c.set_current_thread_affinity = [](int a, int b) {
        rec("set_current_thread_affinity %d %d", a, b);
        return true;
    };
    REC_VOID(loki_install);
    REC_VOID(start_board);
    REC_VOID(load_config);
    REC_VOID(alirtc_init_feature);
    REC_VOID(lay_font_files);
    // The time zone and the clock run for real: their commands show in the
    // shell journal after the legacy web server's.
    c.check_sys_tz = [] {
        rec("check_sys_tz");
        box_default_calls().check_sys_tz();
    };
    c.rtc_to_sys = [] {
        rec("rtc_to_sys");
        box_default_calls().rtc_to_sys();
    };
    REC_VOID(start_time);
    REC_VOID(start_run_timer);
    REC_VOID(start_tty_4g_led);
    REC_VOID(start_input_monitor);
    REC_VOID(start_usb_monitor);
    REC_VOID(net_config);
    REC_VOID(g711_init);
    REC_VOID(start_ntp);
    REC_VOID(start_mdns);
    REC_VOID(telnetd_service);
    REC_VOID(sshd_service);
    REC_VOID(disk_probe);
    REC_VOID(start_wifi_manager);
    REC_INT(start_web_manager);
    REC_INT(start_rtsp_manager);
    REC_INT(start_rtmp_manager);
    REC_VOID(start_sadp_discover);
    REC_VOID(start_sadp_server);
    REC_VOID(start_onvif_service);
    REC_VOID(start_discover_respond);
    REC_VOID(start_discover_broadcast);
    REC_VOID(start_timer_monitor);
    REC_VOID(start_cdc);
    REC_VOID(start_gpio_manager);

    REC_VOID(check_config);
    REC_GROUP_VOID(flv_splitter_reset);
    REC_GROUP_VOID(fmp4_splitter_reset);
    REC_GROUP_VOID(hls_splitter_reset);
    REC_VOID(sdp_manager_clear);
    REC_GROUP_INT(init_audio_encoder);
    REC_GROUP_VOID(uninit_audio_encoder);
    REC_GROUP_VOID(init_muxer);
    REC_GROUP_VOID(uninit_muxer);
    REC_VOID(change_osd);
    REC_VOID(sap_update);
    REC_INT(StartSys);
    REC_INT(StopSys);
    REC_INT(LoadUserPic);
    REC_INT(FreeUserPic);
    REC_GROUP_INT(SetUserPic);
    REC_GROUP_VOID(EnableUserPic);
    REC_GROUP_VOID(DisableUserPic);
    c.is_any_file_recording = [] { return g_recording; };
    // The rate is recorded with the group, so a rate taken from the wrong group shows as a wrong
    // line.
    c.init_pcm_48k_resampler = [](int g, unsigned rate) { rec("init_pcm_48k_resampler %d %u", g, rate); };
    c.StartVi = [](int g, vi_par& vi, stream_par (&streams)[4], sys_par& sys, bool display) {
        // The arguments are the group's own records.
        EXPECT_EQ(&vi, static_cast<vi_par*>(&g_group[g]));
        EXPECT_EQ(&streams[0], &g_group[g].stream[0]);
        EXPECT_EQ(&sys, &g_sys);
        // The suffix appears only when display is false. The expected lists do not have it, so
        // they also check that display is passed as true.
        rec("StartVi %d%s", g, display ? "" : " no-display");
        return 0;
    };
    c.StopVi = [](int g, vi_par&, bool display) {
        rec("StopVi %d%s", g, display ? "" : " no-display");
        return 0;
    };
    c.StartVenc = [](int g, int s, vi_par&, venc_par& venc, sys_par&) {
        // The cast compares addresses as the base type, which shows that the caller passed the
        // group's own record and not a copy.
        EXPECT_EQ(&venc, static_cast<venc_par*>(&g_group[g].stream[s]));
        rec("StartVenc %d %d", g, s);
        return 0;
    };
    c.StopVenc = [](int g, int s) { rec("StopVenc %d %d", g, s); };
    c.StartAi = [](int g, int rate, int zero, int codec, sys_par&) {
        rec("StartAi %d %d %d %d", g, rate, zero, codec);
        return 0;
    };
    c.StopAi = [](int g, sys_par&) {
        rec("StopAi %d", g);
        return 0;
    };
    c.StartAenc = [](int g, sys_par&) {
        rec("StartAenc %d", g);
        return 0;
    };
    c.StopAenc = [](int g, sys_par&) {
        rec("StopAenc %d", g);
        return 0;
    };
    REC_VOID(atick_clear);
    REC_VOID(init_osd);
    REC_VOID(uninit_osd);
    c.StartGetStream = [] {
        rec("StartGetStream");
        // The entries before and after bracket the pump, so whatever lies between them in g_calls
        // was caused by the hook.
        if (g_during_pump) g_during_pump();
        rec("StartGetStream returned");
    };
    REC_INT(http_kick_all);
    REC_INT(rtsp_kick_all);
    return c;
}

// Puts the recording table, the log recorder and an empty shell journal in place before each test,
// and gives the global settings known values. The tests share these globals, so a setting that a
// test changes and another relies on has to be reset in SetUp.
class BoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        box_calls_get() = recording_calls();
        g_calls.clear();
        g_log.clear();
        g_recording = false;
        g_during_pump = nullptr;
        set_log_sink(log_recorder);
        set_log_level(LOG_DEBUG);
        shell_clear_journal();
        shell_clear_script();
        g_sys.sadp_enable = 1;
        g_sys.onvif_mode = 0;
        g_sys.kick_all = 0;
        for (int g = 0; g < 4; ++g) {
            // Each group gets its own rate (48000, 47000, 46000, 45000) and its own codec number,
            // so a mix-up between groups cannot go unnoticed.
            g_group[g].ai_samplerate = 48000 - 1000 * g;
            g_group[g].aenc_codec = g;
            g_group[g].vi_cap_interlaced = 0;
            for (int s = 0; s < 4; ++s) {
                g_group[g].stream[s].venc_enable = 1;
                // An encoder starts only when it is enabled and venc_no_use is 0. Leaving
                // venc_no_use at 1 means no encoder runs until a test asks for one through
                // encoder().
                g_group[g].stream[s].venc_no_use = 1;
            }
        }
    }
    void TearDown() override {
        // The defaults go back so that tests outside this fixture do not meet the recorders. The
        // recorded lists are left for the next SetUp.
        box_calls_get() = box_default_calls();
        set_log_sink(nullptr);
        set_log_level(LOG_INFO);
        shell_clear_script();
    }

    static void encoder(int g, int s, int enable, int no_use) {
        g_group[g].stream[s].venc_enable = enable;
        g_group[g].stream[s].venc_no_use = no_use;
    }
    // Includes the first match itself. The list is empty when the entry was not recorded.
    static std::vector<std::string> calls_from(const std::string& first) {
        auto it = std::find(g_calls.begin(), g_calls.end(), first);
        return std::vector<std::string>(it, g_calls.end());
    }
    // Compares the complete "component|message" text, not a part of it.
    static bool logged(const std::string& entry) {
        return std::find(g_log.begin(), g_log.end(), entry) != g_log.end();
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // A tail without a line feed is marked, so a missing final line feed fails the comparison:
    // "a\nb" gives "a" and "b<no line feed>".
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
    return lines;
}

// Builds a writable, null-terminated argv from strings. The pointers lead into words, so words
// must not change after construction, and a copy of the object would still point at the first
// one's strings.
struct argv_builder {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit argv_builder(std::vector<std::string> args) : words(std::move(args)) {
        // Takes the place of the program name, since parsing starts at argv[1].
        words.insert(words.begin(), "box");
        for (auto& w : words) ptrs.push_back(&w[0]);
        ptrs.push_back(nullptr);
    }
    // Counts words and not ptrs, because the closing null is not an argument.
    int argc() const { return (int)words.size(); }
    char** argv() { return ptrs.data(); }
};

TEST(BoxCommandLine, UsageIsFiveExactLines) {
    char name[] = "/usr/bin/box";
    testing::internal::CaptureStdout();
    usage(name);
    auto lines = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 5u);
    // The day may be padded with a space instead of a zero, as in "Jan  5", so the pattern allows
    // either a space or a digit there.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Build: [A-Z][a-z]{2} [ 123]\d \d{4} \d\d:\d\d:\d\d)")))
        << lines[0];
    EXPECT_EQ(lines[1], "Version: 2.22");
    EXPECT_EQ(lines[2], "Usage:");
    EXPECT_EQ(lines[3], "/usr/bin/box [-w]");
    EXPECT_EQ(lines[4], "-w <wdt_enable>\t\t\tdefault 1 (0=disable, 1=enable)");
}

TEST(BoxCommandLine, WatchdogOptionAndBadOptions) {
    // The value is reduced to 0 or 1: 5 gives 1 and "abc" gives 0. The last valid -w wins, and
    // without one the result is 1. Each bad option, including a -w with no value, prints the usage
    // once and leaves an earlier setting alone, so "-w 0 -x -q" ends with 0 and two usages.
    struct {
        std::vector<std::string> args;
        uint32_t wdt_enable;
        int usages;
    } cases[] = {
        {{}, 1, 0},
        {{"-w", "0"}, 0, 0},
        {{"-w0"}, 0, 0},
        {{"-w", "5"}, 1, 0},
        {{"-w", "abc"}, 0, 0},
        {{"-w", "0", "-w", "1"}, 1, 0},
        {{"-w", "1", "-w", "0"}, 0, 0},
        {{"-x"}, 1, 1},
        {{"-w"}, 1, 1},
        {{"-w", "0", "-x", "-q"}, 0, 2},
        {{"-w", "0", "-w"}, 0, 1},
    };
    for (auto& c : cases) {
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        // 7 is a value the parser never leaves behind, so the rows without -w show that the
        // default is really written. The rows also run in one process, so parse_cmd must not carry
        // its scan position from one call to the next.
        g_sys.wdt_enable = 7;
        argv_builder a(c.args);
        testing::internal::CaptureStdout();
        parse_cmd(a.argc(), a.argv());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_sys.wdt_enable, c.wdt_enable) << shown;
        int usages = 0;
        for (size_t p = out.find("Usage:\n"); p != std::string::npos; p = out.find("Usage:\n", p + 1)) usages++;
        EXPECT_EQ(usages, c.usages) << shown << "\n" << out;
    }
}

TEST(BoxCommandLine, WatchdogSwitchSurvivesTheConfigurationLoad) {
    test_box_root();
    argv_builder a({"-w", "0"});
    parse_cmd(a.argc(), a.argv());
    // The load must not overwrite the switch taken from the command line, and the check below
    // shows that the switch does not reach the configuration text either.
    load_config();
    EXPECT_EQ(g_sys.wdt_enable, 0u);
    EXPECT_EQ(config_text().find("wdt_enable"), std::string::npos);
}

TEST_F(BoxTest, StartUpCallsEveryServiceInOrder) {
    // Status 0 means an nginx was found and killed. The hardware clock then answers with empty
    // output, so the floor date set just before has to stand.
    shell_script("killall nginx", 0);
    shell_script("hwclock -r", 0, "");
    // 480 minutes is eight hours east. A TZ string counts hours west of UTC as positive, so the
    // expected value is "UTC-8:00" with a minus.
    g_sys.time_zone_minute = 480;
    // Starting from the default action makes the SIG_IGN found at the end proof that box_start set
    // it.
    signal(SIGPIPE, SIG_DFL);
    argv_builder a({"-w", "0"});
    box_start(a.argc(), a.argv());

    std::vector<std::string> expected = {
        "register_main_thread", "bind_eth0_irq_to_cpu 2", "set_current_thread_affinity 0 2", "loki_install",
        "start_board", "load_config", "alirtc_init_feature", "lay_font_files", "check_sys_tz", "rtc_to_sys", "start_time",
        "start_run_timer", "start_tty_4g_led", "start_input_monitor", "start_usb_monitor", "net_config",
        "g711_init", "start_ntp", "start_mdns", "telnetd_service", "sshd_service", "disk_probe",
        "start_wifi_manager", "start_web_manager", "start_rtsp_manager", "start_rtmp_manager",
        "start_sadp_discover", "start_sadp_server", "start_onvif_service", "start_discover_respond",
        "start_discover_broadcast", "start_timer_monitor", "start_cdc", "start_gpio_manager"};
    // The whole list is compared, so an extra, repeated or misplaced call fails as well as a
    // missing one.
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(g_sys.wdt_enable, 0u);

    // The legacy web server goes before the clock; the clock starts from the
    // floor date and keeps it when the hardware clock has nothing.
    std::vector<std::string> shell = {"killall nginx >/dev/null 2>&1", "date -s 2026.01.10-10:10:10",
                                      "hwclock -r"};
    EXPECT_EQ(shell_journal(), shell);
    EXPECT_TRUE(logged("box|kill legacy nginx"));
    ASSERT_NE(getenv("TZ"), nullptr);
    EXPECT_STREQ(getenv("TZ"), "UTC-8:00");

    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST_F(BoxTest, StartUpServicesFollowTheirSwitches) {
    struct {
        uint32_t sadp_enable, onvif_mode;
        bool sadp, ws_discovery;
    } cases[] = {{0, 0, false, true}, {1, 1, true, false}, {0, 2, false, false}, {1, 0, true, true}};
    // sadp_enable governs both SADP services together. onvif_mode 0 starts the discovery responder
    // and modes 1 and 2 do not, while the ONVIF service and the broadcast start in each row.
    for (auto& c : cases) {
        g_calls.clear();
        g_log.clear();
        g_sys.sadp_enable = c.sadp_enable;
        g_sys.onvif_mode = c.onvif_mode;
        // No legacy web server: no message and no pause.
        shell_script("killall nginx", 1);
        argv_builder a({});
        box_start(a.argc(), a.argv());
        // Exactly one call counts as started, so a service that should run but is started twice
        // also fails.
        auto has = [](const char* name) { return std::count(g_calls.begin(), g_calls.end(), name) == 1; };
        SCOPED_TRACE(testing::Message() << "sadp_enable " << c.sadp_enable << " onvif_mode " << c.onvif_mode);
        EXPECT_EQ(has("start_sadp_discover"), c.sadp);
        EXPECT_EQ(has("start_sadp_server"), c.sadp);
        EXPECT_EQ(has("start_discover_respond"), c.ws_discovery);
        EXPECT_TRUE(has("start_discover_broadcast"));
        EXPECT_TRUE(has("start_onvif_service"));
        EXPECT_FALSE(logged("box|kill legacy nginx"));
        EXPECT_EQ(g_sys.wdt_enable, 1u);
    }
}

TEST_F(BoxTest, OnePassBuildsRunsAndTearsDownInOrder) {
    encoder(0, 0, 1, 0);
    encoder(0, 1, 1, 0);
    encoder(1, 2, 0, 0); // no encoder: disabled
    encoder(2, 3, 1, 0);
    g_group[3].vi_cap_interlaced = 1;
    // The directory has to exist before the segment file can be written into it.
    mkdir(fmp4_dir().c_str(), 0755);
    write_text_file(fmp4_dir() + "seg1.m4s", "x");

    main_loop_pass();

    // This first stretch runs once for the whole box. Its names carry no number because they are
    // called with a negative group or take no group.
    std::vector<std::string> e = {"check_config",      "flv_splitter_reset", "fmp4_splitter_reset",
                                  "hls_splitter_reset", "sdp_manager_clear",  "init_audio_encoder",
                                  "init_muxer",         "change_osd",         "sap_update",
                                  "StartSys",           "LoadUserPic"};
    // Group and stream pairs whose encoders should run. Group 1 stream 2 is absent because it is
    // disabled, although venc_no_use is 0.
    const std::vector<std::pair<int, int>> started = {{0, 0}, {0, 1}, {2, 3}};
    // Within a group, video input comes up before its encoders and audio input before the audio
    // encoder.
    for (int g = 0; g < 4; ++g) {
        e.push_back("init_pcm_48k_resampler " + std::to_string(g) + " " + std::to_string(48000 - 1000 * g));
        e.push_back("StartVi " + std::to_string(g));
        e.push_back("SetUserPic " + std::to_string(g));
        e.push_back("EnableUserPic " + std::to_string(g));
        for (auto& gs : started)
            if (gs.first == g) e.push_back("StartVenc " + std::to_string(g) + " " + std::to_string(gs.second));
        e.push_back("StartAi " + std::to_string(g) + " " + std::to_string(48000 - 1000 * g) + " 0 " +
                    std::to_string(g));
        e.push_back("StartAenc " + std::to_string(g));
    }
    for (const char* s : {"atick_clear", "init_osd", "StartGetStream", "StartGetStream returned", "uninit_osd"})
        e.push_back(s);
    // Groups go down in ascending order too, but inside each one the users stop before their
    // sources: StopAenc before StopAi, and StopVenc before StopVi.
    for (int g = 0; g < 4; ++g) {
        e.push_back("StopAenc " + std::to_string(g));
        e.push_back("StopAi " + std::to_string(g));
        e.push_back("DisableUserPic " + std::to_string(g));
        for (auto& gs : started)
            if (gs.first == g) e.push_back("StopVenc " + std::to_string(g) + " " + std::to_string(gs.second));
        e.push_back("StopVi " + std::to_string(g));
    }
    for (const char* s : {"FreeUserPic", "StopSys", "uninit_muxer", "uninit_audio_encoder"}) e.push_back(s);
    EXPECT_EQ(g_calls, e);

    // The fMP4 cache is emptied at tear-down, with its line in the log.
    struct stat st;
    // A nonzero stat means the segment is gone.
    EXPECT_NE(stat((fmp4_dir() + "seg1.m4s").c_str(), &st), 0);
    EXPECT_TRUE(logged("box|rm " + fmp4_dir() + "*"));

    // Interlacing as the groups were last started; pipe p is group 3 - p.
    EXPECT_TRUE(input_is_interlaced(0));
    // Pipes 1 to 3 map to groups 2 to 0, which are not interlaced; 4 and -1 are out of range and
    // answer false.
    for (int pipe : {1, 2, 3, 4, -1}) EXPECT_FALSE(input_is_interlaced(pipe)) << pipe;
    // Asked after the tear-down: the answer still tells what the pass started, even though
    // StopVenc has run by then.
    EXPECT_TRUE(venc_started(2, 3));
    EXPECT_FALSE(venc_started(1, 2));
}

TEST_F(BoxTest, RecordingKeepsTheNoSignalPictureOff) {
    g_recording = true;
    main_loop_pass();
    for (int g = 0; g < 4; ++g) {
        // The picture is still handed over for each group while a recording runs; it is the
        // enabling step that is left out.
        EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "SetUserPic " + std::to_string(g)), 1);
        EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "EnableUserPic " + std::to_string(g)), 0);
    }
}

TEST_F(BoxTest, KickAllClosesClientsAfterTearDownOnlyWhenSet) {
    for (uint32_t kick : {0u, 1u}) {
        g_calls.clear();
        g_log.clear();
        g_sys.kick_all = kick;
        main_loop_pass();
        // The last two calls tell the cases apart. With kick_all at 0 the pass ends with the audio
        // encoder's tear-down, and with 1 the two kicks come at the very end.
        std::vector<std::string> tail(g_calls.end() - 2, g_calls.end());
        if (kick) {
            EXPECT_EQ(tail, (std::vector<std::string>{"http_kick_all", "rtsp_kick_all"}));
            EXPECT_TRUE(logged("box|kick_all"));
        } else {
            EXPECT_EQ(tail, (std::vector<std::string>{"uninit_muxer", "uninit_audio_encoder"}));
            EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "http_kick_all"), 0);
            EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "rtsp_kick_all"), 0);
        }
    }
}

TEST_F(BoxTest, RestartGroupRebuildsOnlyItsGroup) {
    encoder(2, 0, 1, 0);
    encoder(2, 3, 1, 0);
    encoder(1, 1, 1, 0);
    // While the pump runs: stream 3 is switched off, stream 1 on, the input
    // turns interlaced, and the pump rebuilds the group.
    g_during_pump = [] {
        encoder(2, 3, 0, 0);
        encoder(2, 1, 1, 0);
        g_group[2].vi_cap_interlaced = 1;
        RestartGroup(2);
        // Pipe 1 is group 3 - 1 = 2, so the restart itself has refreshed the interlace state.
        EXPECT_TRUE(input_is_interlaced(1));
        EXPECT_FALSE(venc_started(2, 3));
        EXPECT_TRUE(venc_started(2, 1));
    };
    main_loop_pass();

    auto from = calls_from("StartGetStream");
    auto to = std::find(from.begin(), from.end(), "StartGetStream returned");
    // The +1 skips the "StartGetStream" entry, leaving just what the hook caused.
    std::vector<std::string> restart(from.begin() + 1, to);
    // Stops follow what was running and starts follow the present settings, so stream 3 is stopped
    // although it is already switched off, and stream 1 is started but not stopped. The rate is
    // 48000 - 2 x 1000. StartSys, audio input and audio encoder entries are absent because those
    // keep running.
    std::vector<std::string> expected = {"uninit_muxer 2",       "uninit_audio_encoder 2",
                                         "flv_splitter_reset 2", "fmp4_splitter_reset 2",
                                         "hls_splitter_reset 2", "init_audio_encoder 2",
                                         "init_muxer 2",         "init_pcm_48k_resampler 2 46000",
                                         "StopVenc 2 0",         "StopVenc 2 3",
                                         "StopVi 2",             "change_osd",
                                         "StartVi 2",            "StartVenc 2 0",
                                         "StartVenc 2 1"};
    EXPECT_EQ(restart, expected);

    // The tear-down stops what runs now: stream 3 was stopped once already.
    std::vector<std::string> stops;
    for (auto& c : calls_from("StartGetStream returned"))
        if (c.rfind("StopVenc", 0) == 0) stops.push_back(c);
    // Group 1 is torn down before group 2, and its stream 1 was not touched by the restart. Stream
    // 1 of group 2 is here because the restart started it.
    EXPECT_EQ(stops, (std::vector<std::string>{"StopVenc 1 1", "StopVenc 2 0", "StopVenc 2 1"}));
    EXPECT_TRUE(logged("box|group=2 RestartGroup"));

    // Out of range: nothing happens.
    g_calls.clear();
    // Valid groups are 0 to 3, so these are the nearest values on either side.
    EXPECT_EQ(RestartGroup(4), -1);
    EXPECT_EQ(RestartGroup(-1), -1);
    EXPECT_TRUE(g_calls.empty());
}

// The rule is that of rm on "*" without -r: names beginning with a dot and subdirectories with
// their contents stay, and plain files go.
TEST_F(BoxTest, Fmp4CacheClearRemovesWhatRmWouldRemove) {
    const std::string dir = fmp4_dir();
    mkdir(dir.c_str(), 0755);
    write_text_file(dir + "a.m4s", "1");
    write_text_file(dir + "init.mp4", "2");
    write_text_file(dir + ".keep", "3");
    mkdir((dir + "sub").c_str(), 0755);
    write_text_file(dir + "sub/inner", "4");
    fmp4_file_clear();
    struct stat st;
    EXPECT_NE(stat((dir + "a.m4s").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "init.mp4").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + ".keep").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "sub/inner").c_str(), &st), 0);
    EXPECT_TRUE(logged("box|rm " + dir + "*"));
    // The log line reads like a command, but the files are removed without running a shell.
    EXPECT_TRUE(shell_journal().empty());

    // A missing directory is no error.
    remove_tree(dir);
    fmp4_file_clear();
    // Clearing must not create the directory either.
    EXPECT_NE(stat(dir.c_str(), &st), 0);
}

} // namespace

namespace {

// The platform runs for real here (audio capture only, no video), so the
// pump has live channels to wait on until another thread stops it.
TEST_F(BoxTest, StopGetStreamFromAnotherThreadEndsThePass) {
    // A reference to the table SetUp installed, so the assignments below take effect for the pass.
    // TearDown puts the defaults back.
    box_calls& c = box_calls_get();
    box_calls real = box_default_calls();
    c.StartSys = real.StartSys;
    c.StopSys = real.StopSys;
    c.StartAi = real.StartAi;
    c.StopAi = real.StopAi;
    c.StartAenc = real.StartAenc;
    c.StopAenc = real.StopAenc;
    c.StartGetStream = real.StartGetStream;

    using clock_type = std::chrono::steady_clock;
    clock_type::time_point stopped_at;
    // The thread uses stopped_at by reference, so it has to be joined before this test's variables
    // go away.
    std::thread stopper([&] {
        // The delay gives the pass time to start audio and get into the pump before the stop
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stopped_at = clock_type::now();
        StopGetStream();
    });
    auto t0 = clock_type::now();
    main_loop_pass();
    auto t1 = clock_type::now();
    // Joining first also makes it correct to read stopped_at below, since the other thread wrote
    // it.
    stopper.join();
    auto ms = [](clock_type::duration d) {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The thread is created before t0 is taken, so its 1500 ms may end a little early by this
    // clock; 100 ms are allowed for that.
    EXPECT_GE(ms(t1 - t0), 1400) << "the pass ended before it was stopped";
    // This span covers both leaving the pump and the whole tear-down after it.
    EXPECT_LT(ms(t1 - stopped_at), 1000);
    // That message would mean the pump gave up waiting for data instead of being ended by
    // StopGetStream.
    EXPECT_FALSE(logged("ssxxx_venc|get venc stream time out, exit thread"));
}

} // namespace
