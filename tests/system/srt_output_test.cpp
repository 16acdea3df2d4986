// The real program's SRT outputs against real SRT peers on loopback inside
// the sandbox: ffprobe pulls stream 0 from box's listener with the right
// stream id and gets nothing with another; box's caller pushes, encrypted, to
// srt-live-transmit, finds it again after a restart, and a pass phrase that
// is too short is refused with its warnings while the push still arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "box_process.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

bool wait_until(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// srt-live-transmit listening on `port` and writing what it receives to
// `out`; stopped by its PID.
class srt_receiver {
public:
    srt_receiver(int port, const std::string& passphrase, const std::string& out) {
        std::string url = "srt://:" + std::to_string(port) + "?mode=listener";
        if (!passphrase.empty()) url += "&passphrase=" + passphrase;
        pid_ = fork();
        if (pid_ == 0) {
            execlp("sh", "sh", "-c", "exec srt-live-transmit -q \"$0\" file://con > \"$1\" 2>/dev/null", url.c_str(),
                   out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~srt_receiver() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// "codec,frames" of the first video stream that ffprobe decodes from `input`
// (a live input for two seconds), or what went wrong.
std::string probe_video(const std::string& input, int timeout_s) {
    std::string out;
    run_client("timeout " + std::to_string(timeout_s) +
                   " ffprobe -v quiet -select_streams v -read_intervals %+2 "
                   "-count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" +
                   input + "' 2>/dev/null",
               &out, timeout_s + 10);
    return out.substr(0, out.find('\n'));
}

// True for "h264,N" with at least `frames` decoded frames.
bool decodes_h264(const std::string& probed, int frames) {
    return probed.compare(0, 5, "h264,") == 0 && std::atoi(probed.c_str() + 5) >= frames;
}

TEST(SrtOutput, ListenerAndCallerWithRealPeers) {
    if (run_client("command -v srt-live-transmit") != 0) GTEST_SKIP() << "srt-tools not installed";
    const int listen_port = free_udp_port(), push_port = free_udp_port(), short_port = free_udp_port();
    const std::string phrase = "pass-phrase-12", short_phrase = "ninechars";
    box_process box(
        {{"http_port1", std::to_string(free_tcp_port())},
         {"http_port2_enable", "0"},
         {"https_port1_enable", "0"},
         {"https_port2_enable", "0"},
         {"rtsp_port1_enable", "0"},
         {"rtsp_port2_enable", "0"},
         {"g0_s0_venc_gop", "15"},
         {"g0_s0_srt_enable", "1"},
         {"g0_s0_srt_listener_uri", "srt://:" + std::to_string(listen_port) + "?streamid=view-key"},
         {"g0_s0_srt_publish_enable", "1"},
         {"g0_s0_srt_publish_uri",
          "srt://127.0.0.1:" + std::to_string(push_port) + "?passphrase=" + phrase + "&latency=120"},
         {"g0_s1_venc_prefer_width", "320"},
         {"g0_s1_venc_prefer_height", "240"},
         {"g0_s1_venc_gop", "15"},
         {"g0_s1_srt_publish_enable", "1"},
         {"g0_s1_srt_publish_uri", "srt://127.0.0.1:" + std::to_string(short_port) + "?passphrase=" + short_phrase}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf",
                        n == 0 ? "width=320\nheight=240\nfps=30\n" : "present=0\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("srt_server is ready at port: " + std::to_string(listen_port), 30000)) << box.log();

    // Pulled from the listener with its stream id; another id gets nothing.
    const std::string pull = "srt://127.0.0.1:" + std::to_string(listen_port);
    // The listener restarts once when the group rebuilds for the format its
    // input reports first: a pull that met the old one tries again.
    std::string probed;
    for (int attempt = 0; attempt < 2 && !decodes_h264(probed, 30); ++attempt)
        probed = probe_video(pull + "?streamid=view-key", 20);
    EXPECT_TRUE(decodes_h264(probed, 30)) << probed << box.log();
    probed = probe_video(pull + "?streamid=other-key&timeout=3000000", 8);
    EXPECT_EQ(probed.find("h264"), std::string::npos) << probed;

    // Pushed, encrypted, to a listener that box reaches by itself.
    const std::string first = box.root() + "/push1.ts", second = box.root() + "/push2.ts";
    {
        srt_receiver receiver(push_port, phrase, first);
        EXPECT_TRUE(wait_until([&] { return file_size(first) > 200000; }, 15000)) << box.log();
    }
    probed = probe_video(first, 20);
    EXPECT_TRUE(decodes_h264(probed, 30)) << probed;

    // Away for three seconds: box tries again at most once a second.
    const size_t attempts_before = count_of(box.log(), "srt_muxer: connect: ");
    sleep(3);
    const size_t attempts = count_of(box.log(), "srt_muxer: connect: ") - attempts_before;
    EXPECT_LE(attempts, 8u) << box.log(); // two callers, three seconds, plus one each in flight
    {
        srt_receiver receiver(push_port, phrase, second);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until([&] { return file_size(second) > 0; }, 6000)) << box.log();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(wait_until([&] { return file_size(second) > 200000; }, 15000));
    }
    probed = probe_video(second, 20);
    EXPECT_TRUE(decodes_h264(probed, 30)) << probed;

    // A nine-character pass phrase is refused: the push goes unencrypted.
    const std::string plain = box.root() + "/plain.ts";
    {
        srt_receiver receiver(short_port, "", plain);
        EXPECT_TRUE(wait_until([&] { return file_size(plain) > 100000; }, 15000)) << box.log();
    }
    probed = probe_video(plain, 20);
    EXPECT_TRUE(decodes_h264(probed, 30)) << probed;

    const std::string log = box.log();
    EXPECT_GE(count_of(log, "Warning: passphrase too short (9 chars), minimum is 10 characters"), 1u);
    EXPECT_GE(count_of(log, "First error: Passphrase must be at least 10 characters"), 1u);
    EXPECT_GE(count_of(log, "srt push 127.0.0.1:" + std::to_string(push_port) + " ok"), 2u);
    // No secret in any form: pass phrases and stream ids stay out of the log.
    for (const std::string& secret : {phrase, short_phrase, std::string("view-key"), std::string("other-key")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    box.stop();
}

} // namespace
