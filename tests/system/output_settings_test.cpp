// The output settings page on the real program and the simulated board, seen
// from outside with curl and ffprobe: a GOP change reaches the running
// encoder, a codec change resets only its group, a new RTSP path answers at
// once, a save-only request changes nothing that runs and a forced restart
// rebuilds the pipeline with the saved settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// Codec name and the distances between key frames over two seconds of video.
struct probe_result {
    std::string codec;
    std::vector<size_t> key_spacing;
    std::string raw;
};

probe_result probe(const std::string& url, const std::string& options = "") {
    probe_result r;
    run_client("timeout 20 ffprobe -v error " + options + " -analyzeduration 500000 -select_streams v "
               "-read_intervals %+2 -show_entries stream=codec_name:packet=flags -of csv " + url,
               &r.raw, 30);
    std::istringstream in(r.raw);
    std::string line;
    size_t frames = 0, last_key = 0;
    bool seen_key = false;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "stream,") == 0) r.codec = line.substr(7);
        if (line.compare(0, 7, "packet,") != 0) continue;
        if (line[7] == 'K') {
            if (seen_key) r.key_spacing.push_back(frames - last_key);
            seen_key = true;
            last_key = frames;
        }
        ++frames;
    }
    return r;
}

// Probes again until `done` holds or a minute passes: a change reaches a
// running encoder after a moment, and a busy machine may starve a probe.
template <typename done_test>
probe_result probe_until(const std::string& url, done_test done, const std::string& options = "") {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    probe_result r = probe(url, options);
    while (!done(r) && std::chrono::steady_clock::now() < end) {
        usleep(300000);
        r = probe(url, options);
    }
    return r;
}

bool all_equal(const std::vector<size_t>& v, size_t value) {
    if (v.size() < 2) return false;
    for (size_t x : v)
        if (x != value) return false;
    return true;
}

TEST(OutputSettingsPage, ChangesAppliedWithTheLeastRestart) {
    const int http = free_tcp_port(), rtsp = free_tcp_port();
    box_process box({{"http_port1", std::to_string(http)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(rtsp)},
                     {"rtsp_port2_enable", "0"},
                     {"g0_s0_venc_gop", "15"},
                     {"g1_s0_venc_gop", "15"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf",
                        n < 2 ? "width=320\nheight=240\nfps=30\n" : "present=0\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("vb size:801Mbyte", 60000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("group:3, stream:0, vi_framerate:30", 30000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(http, 60000));

    const std::string base = "http://127.0.0.1:" + std::to_string(http);
    auto set_output = [&](const std::string& query) {
        std::string reply;
        run_client("curl -s -m 10 '" + base + "/set_output?user=admin&pass=cujeg&" + query + "'", &reply, 15);
        return reply;
    };
    // pipe 3 is group 0, pipe 2 group 1: one line per encoder channel created
    const std::string g0_encoder = "group:3, stream:0, vi_framerate", g1_encoder = "group:2, stream:0, vi_framerate";
    const std::string pipeline = "vb size:801Mbyte";
    const std::string ts0 = base + "/0.ts", ts4 = base + "/4.ts";

    // The input monitor's first report of each group resets it once: wait
    // for an encoder made after that report, then for 3 s without another
    // encoder or muxer made (a busy machine serves the reset late).
    auto reset_after_report = [&](int group, const std::string& encoder) {
        const std::string log = box.log();
        const size_t report = log.find("input_monitor_it66021x4: " + std::to_string(group) + ".v:");
        return report != std::string::npos && log.find(encoder, report) != std::string::npos;
    };
    for (int i = 0; i < 600 && !(reset_after_report(0, g0_encoder) && reset_after_report(1, g1_encoder)); ++i)
        usleep(100000);
    size_t encoders = 0, g1_encoders = 0, muxers = 0;
    for (int quiet = 0, i = 0; quiet < 30 && i < 600; ++i, usleep(100000)) {
        const std::string log = box.log();
        const size_t a = count_of(log, g0_encoder), b = count_of(log, g1_encoder),
                     c = count_of(log, "muxter init, group 0,") + count_of(log, "muxter init, group 1,");
        quiet = a == encoders && b == g1_encoders && c == muxers ? quiet + 1 : 0;
        encoders = a;
        g1_encoders = b;
        muxers = c;
    }

    // GOP: the running encoder takes it, nothing is re-created
    ASSERT_EQ(set_output("input=0&output=0&venc_gop=10"), "succeed") << box.log();
    probe_result p = probe_until(ts0, [](const probe_result& r) { return all_equal(r.key_spacing, 10); });
    EXPECT_EQ(p.codec, "h264") << p.raw;
    EXPECT_TRUE(all_equal(p.key_spacing, 10)) << p.raw;
    EXPECT_EQ(count_of(box.log(), g0_encoder), encoders) << box.log();
    EXPECT_EQ(count_of(box.log(), pipeline), 1u);

    // codec on group 1: that group is reset, group 0 keeps running
    const size_t g1_before = g1_encoders;
    ASSERT_EQ(set_output("input=1&output=0&venc_codec=265"), "succeed");
    for (int i = 0; i < 600 && count_of(box.log(), g1_encoder) == g1_before; ++i) usleep(100000);
    EXPECT_EQ(count_of(box.log(), g1_encoder), g1_before + 1) << box.log();
    p = probe_until(ts4, [](const probe_result& r) { return r.codec == "hevc"; });
    EXPECT_EQ(p.codec, "hevc") << p.raw;
    p = probe_until(ts0, [](const probe_result& r) { return !r.codec.empty(); });
    EXPECT_EQ(p.codec, "h264") << p.raw;
    EXPECT_EQ(count_of(box.log(), g0_encoder), encoders);
    EXPECT_EQ(count_of(box.log(), pipeline), 1u);

    // a new RTSP path answers at once
    ASSERT_EQ(set_output("input=0&output=0&rtsp_uri=cam7"), "succeed");
    p = probe_until(
        "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/cam7", [](const probe_result& r) { return !r.codec.empty(); },
        "-rtsp_transport tcp");
    EXPECT_EQ(p.codec, "h264") << p.raw;

    // save only: stored, nothing that runs changes
    encoders = count_of(box.log(), g0_encoder);
    ASSERT_EQ(set_output("venc_gop=20&save_config_only=1"), "succeed");
    EXPECT_NE(read_text_file(box.root() + "/box/box.ini").find("\ng0_s0_venc_gop:20\n"), std::string::npos);
    usleep(700000);
    p = probe_until(ts0, [](const probe_result& r) { return r.key_spacing.size() >= 2; });
    EXPECT_TRUE(all_equal(p.key_spacing, 10)) << p.raw;
    EXPECT_EQ(count_of(box.log(), g0_encoder), encoders);
    EXPECT_EQ(count_of(box.log(), pipeline), 1u);

    // forced restart: the pipeline is rebuilt with what was saved
    ASSERT_EQ(set_output("force_restart=1"), "succeed");
    for (int i = 0; i < 600 && count_of(box.log(), g0_encoder) == encoders; ++i) usleep(100000);
    EXPECT_EQ(count_of(box.log(), pipeline), 2u) << box.log();
    p = probe_until(ts0, [](const probe_result& r) { return all_equal(r.key_spacing, 20); });
    EXPECT_TRUE(all_equal(p.key_spacing, 20)) << p.raw;
    p = probe_until(ts4, [](const probe_result& r) { return !r.codec.empty(); });
    EXPECT_EQ(p.codec, "hevc") << p.raw;
    box.stop();
}

}  // namespace
