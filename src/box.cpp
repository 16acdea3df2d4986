#include "box.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio_encode_manager.h"
#include "current_dir.h"
#include "discover.h"
#include "discover_broadcast.h"
#include "disk.h"
#include "flv_splitter.h"
#include "fmp4_splitter.h"
#include "g4_manager.h"
#include "g711.h"
#include "hls_splitter.h"
#include "input_monitor_it66021x4.h"
#include "log.h"
#include "loki_client.h"
#include "mdns.h"
#include "muxer_manager.h"
#include "net_config.h"
#include "ntp.h"
#include "onvif_host.h"
#include "osd_map.h"
#include "pcm_48k_8k_resampler.h"
#include "remote_access.h"
#include "route_manager.h"
#include "rtc.h"
#include "rtmp_manager.h"
#include "rtsp_manager.h"
#include "run_timer.h"
#include "sadp_discover.h"
#include "sadp_server.h"
#include "sap.h"
#include "shell.h"
#include "ssxxx_comm_audio.h"
#include "ssxxx_user_pic.h"
#include "ssxxx_venc.h"
#include "system_util.h"
#include "thread_registry.h"
#include "timer_monitor.h"
#include "tty.h"
#include "tz.h"
#include "url_to_sdp.h"
#include "usb_monitor.h"
#include "web_manager.h"
#ifdef BOX_SIMULATED_BOARD
#include "board/board_shell.h"
#include "board/dhcp_script.h"
#include "board/font_files.h"
#include "board/hostap_files.h"
#include "board/hwclock.h"
#include "board/libav_log.h"
#include "board/modem.h"
#include "board/mount_commands.h"
#include "board/png2bmp_command.h"
#endif

const char* const box_version = "2.22";

namespace {

// Per group: started interlaced in this pass. Written on the main thread,
// read by the deinterlace thread and the overlay code without a lock.
std::atomic<int32_t> g_vi_interlaced[4];
// [group][stream]: encoder started in this pass; main thread only.
int32_t g_venc_started[4][4];

bool wants_encoder(int group, int stream) {
    const stream_par& s = g_group[group].stream[stream];
    return s.venc_enable.load() != 0 && s.venc_no_use.load() == 0;
}

// The stop signals reach the thread "signal" through this pipe: a signal
// handler may not log.
int g_stop_signal_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
    unsigned char number = static_cast<unsigned char>(sig);
    ssize_t n = write(g_stop_signal_pipe[1], &number, 1);
    (void)n;
}

const int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// How long a stop waits for its log line.
constexpr std::chrono::milliseconds k_stop_line_wait{500};

// The line is best effort: it is written by a thread of its own, waited for
// a moment and then left behind. The logger's lock may be held by a writer
// stuck on output nobody reads (a full pipe, a stopped terminal), and a stop
// must stop all the same.
void log_stop_line(int sig) {
    struct written {
        std::mutex lock;
        std::condition_variable done;
        bool yes = false;
    };
    auto line = std::make_shared<written>();
    try {
        std::thread([line, sig] {
            const char* name = sigabbrev_np(sig);
            log_info_c(__FILE__, "box stop, signal SIG%s (%d)", name ? name : "?", sig);
            std::lock_guard<std::mutex> g(line->lock);
            line->yes = true;
            line->done.notify_all();
        }).detach();
    } catch (const std::exception&) {
        return;
    }
    std::unique_lock<std::mutex> g(line->lock);
    line->done.wait_for(g, k_stop_line_wait, [&] { return line->yes; });
}

void log_stop_signal() {
    thread_register("signal", false);
    unsigned char number = 0;
    while (read(g_stop_signal_pipe[0], &number, 1) != 1) {
        if (errno == EINTR) continue;
        for (int sig : k_stop_signals) signal(sig, SIG_DFL); // nobody left to log them
        return;
    }
    const int sig = number;
    log_stop_line(sig);
    // Then the signal's own action ends the process, as without the handler.
    signal(sig, SIG_DFL);
    raise(sig);
}

// SIGINT, SIGTERM and SIGHUP are logged ("box stop, signal SIGTERM (15)")
// before they end the process as they would without.
void log_stop_signals() {
    if (pipe2(g_stop_signal_pipe, O_CLOEXEC) != 0) return;
    // A handler never waits, whatever happens to the reader.
    fcntl(g_stop_signal_pipe[1], F_SETFL, O_NONBLOCK);
    try {
        std::thread(log_stop_signal).detach();
    } catch (const std::exception&) {
        return; // without the reader the signals keep their plain action
    }
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : k_stop_signals) sigaction(sig, &action, nullptr);
}

} // namespace

box_calls box_default_calls() {
    box_calls c;
    c.register_main_thread = [] { thread_register("main", false); };
    c.bind_eth0_irq_to_cpu = bind_eth0_irq_to_cpu;
    c.set_current_thread_affinity = set_current_thread_affinity;
    c.loki_install = loki_install;
    c.start_board = [] {
#ifdef BOX_SIMULATED_BOARD
        // The board's hwclock reads the simulated hardware clock; lsusb and
        // wpa_cli answer from the board's files; ntfs-3g, the NFS mount and
        // mount.cifs mount the board's disks and shares; the declared
        // cellular module answers on its ports; the logo converter runs in
        // this process.
        sim_answer_hwclock();
        sim_answer_png2bmp();
        sim_answer_usb_and_wifi();
        sim_answer_mount_commands();
        sim_modem_start();
#endif
    };
    c.load_config = load_config;
    c.alirtc_init_feature = alirtc_init_feature;
    c.lay_font_files = [] {
#ifdef BOX_SIMULATED_BOARD
        // The board's image carries the overlay fonts, the DHCP client's
        // script and the access point's files; the simulated board lays them
        // into the runtime directory before they are needed.
        sim_lay_font_files(runtime_dir() + "fonts/");
        sim_lay_udhcpc_script(runtime_dir());
        sim_lay_hostap_files(runtime_dir());
        // The stand-ins' libav diagnostics belong in the log, not on stderr.
        sim_route_libav_log();
#endif
    };
    c.check_sys_tz = check_sys_tz;
    c.rtc_to_sys = rtc_to_sys;
    c.start_time = start_time;
    c.start_run_timer = start_run_timer;
    c.start_tty_4g_led = start_tty_4g_led;
    c.start_input_monitor = start_input_monitor;
    c.start_usb_monitor = start_usb_monitor;
    c.net_config = net_config;
    c.g711_init = g711_init;
    c.start_ntp = start_ntp;
    c.start_mdns = start_mdns;
    c.telnetd_service = telnetd_service;
    c.sshd_service = sshd_service;
    c.disk_probe = disk_probe;
    c.start_wifi_manager = start_wifi_manager;
    c.start_web_manager = start_web_manager;
    c.start_rtsp_manager = start_rtsp_manager;
    c.start_rtmp_manager = start_rtmp_manager;
    c.start_sadp_discover = start_sadp_discover;
    c.start_sadp_server = start_sadp_server;
    c.start_onvif_service = start_onvif_service;
    c.start_discover_respond = start_discover_respond;
    c.start_discover_broadcast = start_discover_broadcast;
    c.start_timer_monitor = start_timer_monitor;
    c.start_cdc = start_cdc;
    c.start_gpio_manager = start_gpio_manager;

    c.check_config = check_config;
    c.flv_splitter_reset = [](int g) {
        if (g < 0)
            flv_splitter_reset();
        else
            flv_splitter_reset(g);
    };
    c.fmp4_splitter_reset = [](int g) {
        if (g < 0)
            fmp4_splitter_reset();
        else
            fmp4_splitter_reset(g);
    };
    c.hls_splitter_reset = [](int g) {
        if (g < 0)
            hls_splitter_reset();
        else
            hls_splitter_reset(g);
    };
    c.sdp_manager_clear = sdp_manager_clear;
    c.init_audio_encoder = [](int g) { return g < 0 ? init_audio_encoder() : init_audio_encoder(g); };
    c.uninit_audio_encoder = [](int g) {
        if (g < 0)
            uninit_audio_encoder();
        else
            uninit_audio_encoder(g);
    };
    c.init_muxer = [](int g) {
        if (g < 0)
            init_muxer();
        else
            init_muxer(g);
    };
    c.uninit_muxer = [](int g) {
        if (g < 0)
            uninit_muxer();
        else
            uninit_muxer(g);
    };
    c.change_osd = change_osd;
    c.sap_update = sap_update;
    c.StartSys = StartSys;
    c.StopSys = StopSys;
    c.LoadUserPic = LoadUserPic;
    c.FreeUserPic = FreeUserPic;
    c.SetUserPic = [](int g) { return SetUserPic(g); };
    c.EnableUserPic = EnableUserPic;
    c.DisableUserPic = DisableUserPic;
    c.is_any_file_recording = is_any_file_recording;
    c.init_pcm_48k_resampler = init_pcm_48k_resampler;
    c.StartVi = StartVi;
    c.StopVi = StopVi;
    c.StartVenc = StartVenc;
    c.StopVenc = StopVenc;
    c.StartAi = StartAi;
    c.StopAi = StopAi;
    c.StartAenc = StartAenc;
    c.StopAenc = StopAenc;
    c.atick_clear = atick_clear;
    c.init_osd = init_osd;
    c.uninit_osd = uninit_osd;
    c.StartGetStream = StartGetStream;
    c.http_kick_all = http_kick_all;
    c.rtsp_kick_all = rtsp_kick_all;
    return c;
}

box_calls& box_calls_get() {
    static box_calls calls = box_default_calls();
    return calls;
}

void usage(char* program_name) {
    printf("Build: %s %s\n", __DATE__, __TIME__);
    printf("Version: %s\n", box_version);
    printf("Usage:\n");
    printf("%s [-w]\n", program_name);
    printf("-w <wdt_enable>\t\t\tdefault 1 (0=disable, 1=enable)\n");
    fflush(stdout);
}

void parse_cmd(int argc, char** argv) {
    long wdt = 1;
    optind = 0; // a fresh scan on every call
    opterr = 0; // the usage text is the one message
    int opt;
    while ((opt = getopt(argc, argv, "w:")) != -1) {
        if (opt == 'w')
            wdt = strtol(optarg, nullptr, 10);
        else
            usage(argv[0]);
    }
    g_sys.wdt_enable = wdt != 0 ? 1 : 0;
}

bool input_is_interlaced(int pipe) {
    if (pipe < 0 || pipe > 3) return false;
    return g_vi_interlaced[3 - pipe].load(std::memory_order_relaxed) != 0;
}

bool venc_started(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return false;
    return g_venc_started[group][stream] != 0;
}

void fmp4_file_clear() {
    // Done here rather than by "rm": the same effect (every entry the shell's
    // "*" matches that rm removes: not dot files, not directories) without
    // a shell.
    const std::string& dir = fmp4_dir();
    std::string cmd = "rm " + dir + "*";
    log_info_c(__FILE__, "%s", cmd.c_str());
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());
    }
    closedir(d);
}

int RestartGroup(int group) {
    if (group < 0 || group > 3) return -1;
    box_calls& c = box_calls_get();
    group_par& g = g_group[group];
    log_debug_c(__FILE__, "group=%d RestartGroup", group);
    c.uninit_muxer(group);
    c.uninit_audio_encoder(group);
    c.flv_splitter_reset(group);
    c.fmp4_splitter_reset(group);
    c.hls_splitter_reset(group);
    c.init_audio_encoder(group);
    c.init_muxer(group);
    c.init_pcm_48k_resampler(group, g.ai_samplerate.load());
    for (int s = 0; s < 4; ++s) {
        if (g_venc_started[group][s] == 1) {
            c.StopVenc(group, s);
            g_venc_started[group][s] = 0;
        }
    }
    c.StopVi(group, g, true);
    c.change_osd();
    g_vi_interlaced[group].store((int32_t)g.vi_cap_interlaced.load(), std::memory_order_relaxed);
    c.StartVi(group, g, g.stream, g_sys, true);
    for (int s = 0; s < 4; ++s) {
        if (wants_encoder(group, s)) {
            c.StartVenc(group, s, g, g.stream[s], g_sys);
            g_venc_started[group][s] = 1;
        }
    }
    return 0;
}

void box_start(int argc, char** argv) {
    box_calls& c = box_calls_get();
    signal(SIGPIPE, SIG_IGN);
    parse_cmd(argc, argv);
    c.register_main_thread();
    c.bind_eth0_irq_to_cpu(2);
    c.set_current_thread_affinity(0, 2);
    // Before the first line worth shipping; the shipper reads its settings
    // at each line, so lines logged before load_config are simply not sent.
    c.loki_install();
    log_info_c(__FILE__, "box start, version %s", box_version);
    c.start_board();
    c.load_config();
    c.alirtc_init_feature();
    if (box_system("killall nginx >/dev/null 2>&1") == 0) {
        log_info_c(__FILE__, "kill legacy nginx");
        usleep(200000);
    }
    c.lay_font_files();

    c.check_sys_tz();
    c.rtc_to_sys();
    c.start_time();
    c.start_run_timer();
    c.start_tty_4g_led();
    c.start_input_monitor();
    c.start_usb_monitor();
    c.net_config();
    c.g711_init();
    c.start_ntp();
    c.start_mdns();
    c.telnetd_service();
    c.sshd_service();
    c.disk_probe();
    c.start_wifi_manager();

    c.start_web_manager();
    c.start_rtsp_manager();
    c.start_rtmp_manager();
    if (g_sys.sadp_enable != 0) {
        c.start_sadp_discover();
        c.start_sadp_server();
    }
    c.start_onvif_service();
    if (g_sys.onvif_mode == 0) c.start_discover_respond();
    c.start_discover_broadcast();
    c.start_timer_monitor();
    c.start_cdc();
    c.start_gpio_manager();
}

void main_loop_pass() {
    box_calls& c = box_calls_get();

    c.check_config();
    c.flv_splitter_reset(-1);
    c.fmp4_splitter_reset(-1);
    c.hls_splitter_reset(-1);
    c.sdp_manager_clear();
    c.init_audio_encoder(-1);
    c.init_muxer(-1);
    c.change_osd();
    c.sap_update();

    c.StartSys();
    c.LoadUserPic();
    for (auto& row : g_venc_started)
        for (auto& started : row) started = 0;
    for (int g = 0; g < 4; ++g) {
        group_par& grp = g_group[g];
        c.init_pcm_48k_resampler(g, grp.ai_samplerate.load());
        g_vi_interlaced[g].store((int32_t)grp.vi_cap_interlaced.load(), std::memory_order_relaxed);
        c.StartVi(g, grp, grp.stream, g_sys, true);
        c.SetUserPic(g);
        if (!c.is_any_file_recording()) c.EnableUserPic(g);
        for (int s = 0; s < 4; ++s) {
            if (wants_encoder(g, s)) {
                c.StartVenc(g, s, grp, grp.stream[s], g_sys);
                g_venc_started[g][s] = 1;
            }
        }
        c.StartAi(g, (int)grp.ai_samplerate.load(), 0, (int)grp.aenc_codec, g_sys);
        c.StartAenc(g, g_sys);
    }
    c.atick_clear();
    c.init_osd();

    c.StartGetStream();

    c.uninit_osd();
    for (int g = 0; g < 4; ++g) {
        c.StopAenc(g, g_sys);
        c.StopAi(g, g_sys);
        c.DisableUserPic(g);
        for (int s = 0; s < 4; ++s)
            if (g_venc_started[g][s] == 1) c.StopVenc(g, s);
        c.StopVi(g, g_group[g], true);
    }
    c.FreeUserPic();
    c.StopSys();
    c.uninit_muxer(-1);
    c.uninit_audio_encoder(-1);
    fmp4_file_clear();

    if (g_sys.kick_all != 0) {
        log_info_c(__FILE__, "kick_all");
        c.http_kick_all();
        c.rtsp_kick_all();
    }
}

int box_main(int argc, char** argv) {
#ifdef BOX_SIMULATED_BOARD
    // Without a root every appliance path would be this machine's own
    // (/tmp, /box, /etc/TZ...): refuse rather than write to the host.
    if (box_root().empty()) {
        fprintf(stderr, "box: BOX_ROOT is not set; the simulated board keeps all its files under it\n");
        return 2;
    }
#endif
    log_stop_signals();
    box_start(argc, argv);
    for (;;) main_loop_pass();
}
