// HLS upload and the radio outputs. Run inside the sandbox (nginx and
// icecast2 are started here, on loopback):
//   tests/sandbox build/bench/upload_radio_bench
//
// BM_HlsUploadToNginx: one stream of 4 Mbit/s in 1 s segments (500 KB each,
// real time) uploaded over TLS to nginx with its playlist, for 10 s.
// Counter "upload_thread_core_percent": the "hls.publish" thread;
// "curl_core_percent": curl uploading the same segments and playlists over
// one TLS connection, and their ratio.
//
// BM_IcecastAndShoutcast: 128 kbit/s MP3 of one stream in real time to
// icecast2 (the "icecast" thread) and to a SHOUTcast server on loopback, for
// 10 s. Counters: "icecast_thread_core_percent", "ffmpeg_core_percent"
// (ffmpeg pushing the same MP3 frames to the same icecast2, -re, stream
// copy) and their ratio; "pump_us_per_mp3_frame": the stream pump's cost
// of one MP3 frame with both outputs on (copying into their queues).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "box_process.h"
#include "config.h"
#include "group_settings.h"
#include "log.h"
#include "loopback_listener.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "nginx_peer.h"
#include "socks5_fake.h"
#include "test_pki.h"
#include "tls_wrapper.h"

namespace {

void quiet_streams() {
    set_log_level(LOG_ERROR);
    g_sys.video_only = 0;
    g_sys.audio_only = 0;
    g_sys.socks5_proxy_enable = 0;
    g_sys.hls_buffer_number = 3;
    g_sys.hls_splitter_time = 1;
    for (auto& g : g_group)
        for (auto& s : g.stream) disable_stream_outputs(s);
}

// Runs a program with its output discarded; its CPU seconds once it ended.
double child_cpu_seconds(const std::vector<std::string>& argv, int run_ms) {
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (run_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
        kill(pid, SIGTERM);
    }
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_HlsUploadToNginx(benchmark::State& state) {
    if (!nginx_available()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    test_box_root();
    quiet_streams();
    std::string dir = make_temp_dir("upload_bench");
    test_pki pki = make_test_pki(dir);
    nginx_peer nginx(dir + "/nginx", pki.server_cert, pki.server_key, nginx_role::dav);
    if (!pki.ok || !nginx.start()) {
        state.SkipWithError("nginx did not start (run inside tests/sandbox)");
        return;
    }
    tls_set_trust_store(pki.ca_cert.c_str());
    // 4 Mbit/s: 500 KB a second; the upload does not look inside.
    const int seconds = 10;
    std::vector<axis::shared_buffer> segments;
    std::mt19937 rng(7);
    std::string curl_files;
    for (int i = 0; i < seconds; ++i) {
        std::vector<uint8_t> bytes(500000);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        axis::shared_buffer s;
        s.assign(bytes.data(), bytes.size());
        s.meta[3] = 1000000;
        segments.push_back(s);
        std::string name = "seg" + std::to_string(i) + ".ts";
        write_temp_file(dir, name, bytes);
        write_text_file(dir + "/list" + std::to_string(i) + ".m3u8",
                        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(i) + "\n#EXT-X-TARGETDURATION:1\n");
        curl_files += (i ? "," : "") + dir + "/" + name + "," + dir + "/list" + std::to_string(i) + ".m3u8";
    }
    stream_par& st = g_group[0].stream[0];
    st.hls_publish_enable = 1;
    st.hls_publish_uri = "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/bench/ours/";
    for (auto _ : state) {
        muxer_manager::get().init(0, 0);
        long long t0 = threads_ns("self", {"hls.publish"});
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < seconds; ++i) {
            push_hls_to_muxer(0, segments[i]);
            std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
        }
        double ours = ns_to_s(threads_ns("self", {"hls.publish"}) - t0);
        std::string status = get_hls_publish_status(0);
        muxer_manager::get().uninit(0, 0);

        double theirs = child_cpu_seconds({"curl", "-s", "--cacert", pki.ca_cert, "-T", "{" + curl_files + "}",
                                           "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/bench/curl/"},
                                          0);
        state.counters["upload_thread_core_percent"] = ours / seconds * 100.0;
        state.counters["curl_core_percent"] = theirs / seconds * 100.0;
        state.counters["ratio_to_curl"] = theirs > 0 ? ours / theirs : 0;
        state.counters["last_status_2xx"] = status.compare(0, 1, "2") == 0 ? 1 : 0;
    }
    tls_set_trust_store(nullptr);
    nginx.stop();
    remove_tree(dir);
}
BENCHMARK(BM_HlsUploadToNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::string icecast_config(const std::string& dir, int port) {
    return "<icecast><limits><clients>10</clients><sources>4</sources><source-timeout>10</source-timeout>"
           "<burst-size>65535</burst-size></limits><authentication><source-password>bench</source-password>"
           "<admin-user>admin</admin-user><admin-password>bench-admin</admin-password></authentication>"
           "<hostname>127.0.0.1</hostname><listen-socket><port>" +
           std::to_string(port) +
           "</port><bind-address>127.0.0.1</bind-address></listen-socket><fileserve>0</fileserve><paths><basedir>" +
           dir + "</basedir><logdir>" + dir +
           "</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>"
           "</paths><logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel>"
           "</logging><security><chroot>0</chroot></security></icecast>";
}

void BM_IcecastAndShoutcast(benchmark::State& state) {
    if (run_client("command -v icecast2") != 0) {
        state.SkipWithError("icecast2 is not installed");
        return;
    }
    test_box_root();
    quiet_streams();
    std::string dir = make_temp_dir("radio_bench");
    int port = free_port();
    write_text_file(dir + "/icecast.xml", icecast_config(dir, port));
    child_program icecast(
        {"unshare", "--user", "--map-user=1000", "--map-group=1000", "icecast2", "-c", dir + "/icecast.xml"},
        dir + "/icecast.out");
    if (!wait_for_tcp_port(port, 5000)) {
        state.SkipWithError("icecast2 did not start (run inside tests/sandbox)");
        return;
    }
    // 20 s of 128 kbit/s MP3 at 48 kHz (1152 samples, 24 ms a frame).
    const int seconds = 10;
    auto frames = make_audio_frames("libmp3lame", 48000, 2, 2 * seconds * 1000 / 24);
    std::vector<uint8_t> mp3;
    for (const auto& f : frames) mp3.insert(mp3.end(), f.data.begin(), f.data.end());
    std::string mp3_file = write_temp_file(dir, "clip.mp3", mp3);
    video_options vo;
    vo.frames = 1;
    vo.gop = 1;
    auto ps = make_video_frames(vo); // its parameter sets open the output

    group_par& g = g_group[0];
    g.aenc_codec = ACODEC_MP3;
    g.aenc_bitrate = 128000;
    g.aenc_samplerate = 48000;
    g.ai_samplerate = 48000;
    stream_par& st = g.stream[0];
    st.icecast_publish_enable = 1;
    st.icecast_publish_uri = "icecast://source:bench@127.0.0.1:" + std::to_string(port) + "/bench.mp3";
    st.shoutcast_publish_enable = 1;
    for (auto _ : state) {
        // A SHOUTcast server that takes the login and reads everything.
        socks5_fake shout({{2, "OK2\r\n\r\n"}});
        st.shoutcast_publish_uri = "x://127.0.0.1:" + std::to_string(shout.port() - 1) + "/";
        muxer_manager::get().init(0, 0);
        push_h26x_to_muxer(0, 96, ps[0].data.data(), ps[0].data.size(), 2, frames[0].pts);
        long long t0 = 0;
        double pump = 0;
        int pushed = 0;
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i == frames.size() / 2) {
                // The second half is measured: the outputs are open and flowing.
                t0 = threads_ns("self", {"icecast"});
                pump = 0;
                pushed = 0;
            }
            double c0 = thread_cpu_seconds();
            push_mp3_to_muxer(0, -1, 0, frames[i].data.data(), frames[i].data.size(), frames[i].pts);
            pump += thread_cpu_seconds() - c0;
            ++pushed;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(24 * (i + 1)));
        }
        double ours = ns_to_s(threads_ns("self", {"icecast"}) - t0);
        int ice = get_icecast_status(0), shout_status = get_shoutcast_status(0);
        muxer_manager::get().uninit(0, 0);

        double theirs = child_cpu_seconds({"ffmpeg", "-nostdin", "-v", "quiet", "-re", "-i", mp3_file, "-c", "copy",
                                           "-content_type", "audio/mpeg", "-f", "mp3",
                                           "icecast://source:bench@127.0.0.1:" + std::to_string(port) + "/ffmpeg.mp3"},
                                          seconds * 1000);
        state.counters["icecast_thread_core_percent"] = ours / seconds * 100.0;
        state.counters["ffmpeg_core_percent"] = theirs / seconds * 100.0;
        state.counters["ratio_to_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
        state.counters["pump_us_per_mp3_frame"] = pushed ? pump / pushed * 1e6 : 0;
        state.counters["icecast_status"] = ice;
        state.counters["shoutcast_status"] = shout_status;
    }
    remove_tree(dir);
}
BENCHMARK(BM_IcecastAndShoutcast)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The pump's cost of one MP3 frame alone: 0 no output, 1 the Icecast queue
// (no thread takes from it), 2 also a connected SHOUTcast output.
void BM_PumpMp3Frame(benchmark::State& state) {
    test_box_root();
    quiet_streams();
    group_par& g = g_group[0];
    g.aenc_codec = ACODEC_MP3;
    stream_par& st = g.stream[0];
    st.icecast_publish_enable = state.range(0) >= 1;
    st.shoutcast_publish_enable = state.range(0) >= 2;
    channel_outputs& o = muxer_manager::get().outputs(0);
    muxer_par p;
    p.enable = 1;
    p.audio_codec = ACODEC_MP3;
    o.icecast.set_config(p);
    socks5_fake shout({{2, "OK2\r\n\r\n"}});
    if (st.shoutcast_publish_enable) {
        o.shoutcast.open(0, "x://127.0.0.1:" + std::to_string(shout.port() - 1) + "/");
        for (int i = 0; i < 500 && o.shoutcast.get_status() != 0; ++i) usleep(10000);
    }
    auto frames = make_audio_frames("libmp3lame", 48000, 2, 50);
    size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % frames.size()];
        push_mp3_to_muxer(0, -1, 0, const_cast<unsigned char*>(f.data.data()), f.data.size(), f.pts);
        if (o.icecast_queue.size() >= 400) {
            state.PauseTiming();
            o.icecast_queue.clear();
            state.ResumeTiming();
        }
    }
    o.shoutcast.close();
    o.icecast.close();
    o.icecast_queue.clear();
    st.icecast_publish_enable = st.shoutcast_publish_enable = 0;
}
BENCHMARK(BM_PumpMp3Frame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
