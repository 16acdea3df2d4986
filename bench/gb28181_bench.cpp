// The stream pump's cost of GB28181_pushvideo per frame of a 4 Mbit/s H.264
// stream at 30 fps while the device streams to a platform on loopback (an
// in-process registrar that accepts the registration, calls the device and
// drains the RTP media), and the share of a core the device's own thread
// spends packing and sending. Run:
//   build/bench/gb28181_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "box_process.h"
#include "gb28181/gb28181.h"
#include "gb28181/gb28181_sim.h"
#include "gb28181/sip_message.h"
#include "log.h"
#include "media_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

// Plays both ends of a session in one process. Two UDP sockets act as the platform, one for SIP
// and one for RTP, and a helper thread answers requests and counts media bytes. Meanwhile the main
// thread waits for the device to register, calls it from the same SIP socket, waits for streaming
// and then pushes frames at real-time pace. Only the push call enters the reported time; byte and
// CPU counters read around the loop give the rates.
int udp_socket(sockaddr_in& a) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    // The bind asked for port 0, so the kernel chose one; this writes it back into a, where the
    // caller reads it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return fd;
}

// Echoes the headers by which SIP matches a response to its request and adds a tag to To. Expires
// goes into each reply, so one text serves both REGISTER and keep-alives.
std::string answer(const sip_message& m, int code, const char* reason) {
    std::string out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"})
        out += std::string(h) + ": " + *m.header(h) + (std::string(h) == "To" ? ";tag=p1" : "") + "\r\n";
    return out + "Expires: 3600\r\nContent-Length: 0\r\n\r\n";
}

void BM_gb28181_pushvideo_streaming(benchmark::State& state) {
    set_log_level(LOG_ERROR);
    video_options vo;
    vo.width = 640;
    vo.height = 360;
    vo.fps = 30;
    vo.frames = 90;
    vo.gop = 30;
    vo.bit_rate = 4000000;
    vo.cbr = true;
    vo.noise = true;
    // Separate parameter-set entries (type 2) are left out, so each entry kept is one picture and
    // one push stands for 1/30 s. At 4 Mbit/s a picture averages about 16.7 kB.
    std::vector<video_frame> frames;
    for (auto& f : make_video_frames(vo))
        if (f.frame_type != 2) frames.push_back(f);

    sockaddr_in platform, media;
    // Both sockets are bound before the device starts, because the SIP port is an argument of
    // GB28181_start and the RTP port goes into the SDP.
    int sip = udp_socket(platform), rtp = udp_socket(media);
    int h = GB28181_new();
    GB28181_setVideoCodecid(h, "52000000441320000001");
    GB28181_setLocalBindPort(h, "127.0.0.1", 0);
    if (GB28181_start(h, "127.0.0.1", std::to_string(ntohs(platform.sin_port)).c_str(), "34020000002000000001",
                      "34020000001320000001", "pw", 96, 0) != 0) {
        state.SkipWithError("device did not start");
        return;
    }
    GB28181_heartbeattime(h, 60);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> media_bytes{0};
    // The platform: accepts REGISTER and keep-alives, then drains the media.
    std::thread platform_thread([&] {
        std::vector<char> buf(65536);
        while (!stop) {
            pollfd fds[2] = {{sip, POLLIN, 0}, {rtp, POLLIN, 0}};
            // The 100 ms timeout lets the thread notice stop even when no packet arrives.
            if (poll(fds, 2, 100) <= 0) continue;
            if (fds[1].revents & POLLIN) {
                ssize_t n = recv(rtp, buf.data(), buf.size(), 0);
                if (n > 0) media_bytes += static_cast<uint64_t>(n);
            }
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t fl = sizeof(from);
                ssize_t n = recvfrom(sip, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                sip_message m;
                std::string error;
                // Only well-formed requests are answered; responses, such as the device's reply to
                // INVITE, end here.
                if (n <= 0 || !parse_sip_message(buf.data(), static_cast<size_t>(n), m, error) || !m.request)
                    continue;
                std::string a = answer(m, 200, "OK");
                sendto(sip, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
    });
    // Polls for up to 100 x 50 ms = 5 s, then reads the state once more for the result.
    auto wait_state = [&](int want) {
        for (int i = 0; i < 100 && GB28181_getstate(h) != want; ++i) usleep(50000);
        return GB28181_getstate(h) == want;
    };
    // A failure does not return here: the thread is already running and must be joined below.
    // After SkipWithError the timed loop makes no passes.
    if (!wait_state(GB28181_STATE_REGISTERED)) {
        state.SkipWithError("not registered");
    } else {
        // The call: INVITE and ACK from the platform's port (its answer is
        // read by the platform thread and needs no reply).
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The device was given local port 0, so its real SIP port has to be asked for.
        device.sin_port = htons(static_cast<uint16_t>(gb28181_sim_sip_port(h)));
        std::string sdp = "v=0\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                          std::to_string(ntohs(media.sin_port)) + " RTP/AVP 96\r\ny=0100000001\r\n";
        // INVITE and ACK share Call-ID, From tag and CSeq number, which ties the ACK to the call
        // it confirms.
        auto req = [&](const char* method, const std::string& body) {
            std::string r = std::string(method) + " sip:52000000441320000001@127.0.0.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK7\r\nFrom: <sip:p@d>;tag=f\r\n"
                            "To: <sip:52000000441320000001@d>\r\nCall-ID: bench\r\nCSeq: 1 " +
                            method + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            sendto(sip, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&device), sizeof(device));
        };
        req("INVITE", sdp);
        // The platform thread consumes the device's answer and signals nothing, so a fixed pause
        // gives the device time to reply before the ACK.
        usleep(100000);
        req("ACK", "");
        if (!wait_state(GB28181_STATE_STREAMING)) state.SkipWithError("not streaming");
    }
    size_t i = 0;
    uint64_t ts = 0;
    auto next = steady::now();
    // The device's thread; the benchmark's own main thread shares the prefix.
    long long worker0 = threads_ns("self", {"gb28181"}, getpid());
    auto t0 = steady::now();
    // Taken once streaming has begun, so earlier media does not count towards the rate.
    uint64_t bytes0 = media_bytes;
    for (auto _ : state) {
        // Sleeping to an absolute deadline keeps the pace from drifting by the time each push
        // takes; 300 passes last about 10 s.
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(33333);
        const video_frame& f = frames[i++ % frames.size()];
        auto a = steady::now();
        GB28181_pushvideo(h, f.data.data(), static_cast<int>(f.data.size()), ts, static_cast<uint32_t>(ts));
        auto b = steady::now();
        // 3000 ticks are 1/30 s on the 90 kHz video clock. ts keeps rising when the clip starts
        // over.
        ts += 3000;
        // Manual timing reports the push alone and leaves out the sleep.
        state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    }
    // Wall time includes the sleeps, so the counters are per second of real time: 0.2 s of CPU
    // over 10 s gives a share of 0.02.
    double wall = std::chrono::duration<double>(steady::now() - t0).count();
    state.counters["media_mbit_s"] = (media_bytes - bytes0) * 8 / wall / 1e6;
    state.counters["device_thread_core_share"] = ns_to_s(threads_ns("self", {"gb28181"}, getpid()) - worker0) / wall;
    // The thread is joined before the sockets close, so it never polls a closed descriptor.
    stop = true;
    platform_thread.join();
    GB28181_delete(h);
    close(sip);
    close(rtp);
}
BENCHMARK(BM_gb28181_pushvideo_streaming)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
