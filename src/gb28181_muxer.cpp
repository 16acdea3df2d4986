/*
 * Drives one GB28181 library handle through its life: create, configure from the group's settings,
 * start, push, stop. The handle and the started flag together gate the pushes: a handle whose
 * start failed still exists but takes no media, and the next open() or stop() frees it.
 */
#include "gb28181_muxer.h"

#include <climits>

#include "config.h"
#include "gb28181/gb28181.h"

int gb28181_muxer::open(int g) {
    if (g < 0 || g > 3) return -1;
    group = g;
    // A handle left by a failed start of the last pass goes first.
    stop();
    handle = GB28181_new();
    if (handle < 0) {
        // Other negative results become -1, the one value the other methods test for.
        handle = -1;
        return -1;
    }
    group_par& gp = g_group[g];
    GB28181_setVideoCodecid(handle, gp.gb28181_video_session.get().c_str());
    GB28181_setLocalBindPort(handle, "0.0.0.0", gp.gb28181_local_port);
    // A stream id outside 0 to 3 falls back to stream 0, which keeps the array index below in
    // range.
    int stream = gp.gb28181_stream_id >= 0 && gp.gb28181_stream_id <= 3 ? gp.gb28181_stream_id : 0;
    std::string port = std::to_string(gp.gb28181_server_port);
    if (GB28181_start(handle, gp.gb28181_server_addr.get().c_str(), port.c_str(), gp.gb28181_server_id.get().c_str(),
                      gp.gb28181_user_id.get().c_str(), gp.gb28181_user_pwd.get().c_str(),
                      static_cast<int>(gp.stream[stream].venc_codec), 0) != 0)
        return -1;
    GB28181_registertime(handle, gp.gb28181_alive_time);
    GB28181_heartbeattime(handle, gp.gb28181_heartbeat_time);
    started = 1;
    return 0;
}

void gb28181_muxer::stop() {
    if (handle != -1) {
        GB28181_stop(handle);
        GB28181_delete(handle);
    }
    handle = -1;
    started = 0;
}

int gb28181_muxer::push_video(const unsigned char* data, unsigned long len, unsigned long long ts90k) {
    if (handle == -1 || !started || len > INT_MAX) return -1;
    // The last argument keeps the low 32 bits, which at 90 kHz wrap after 2^32 / 90000, about
    // 47,721 seconds or 13 hours.
    return GB28181_pushvideo(handle, data, static_cast<int>(len), ts90k, static_cast<uint32_t>(ts90k));
}

int gb28181_muxer::push_audio(const unsigned char* data, unsigned long len, unsigned long long ts8k) {
    if (handle == -1 || !started || len > INT_MAX) return -1;
    return GB28181_pushaudio(handle, data, static_cast<int>(len), ts8k, static_cast<uint32_t>(ts8k));
}

int gb28181_muxer::get_state() const {
    int h = handle;
    return h == -1 ? -1 : GB28181_getstate(h);
}

std::string gb28181_muxer::version() {
    // Starts empty, so the result is an empty string if the library writes nothing.
    char text[256] = "";
    GB28181_version(text, sizeof(text));
    return text;
}
