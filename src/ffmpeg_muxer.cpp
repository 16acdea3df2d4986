/*
 * Puts two families of muxer functions, ffmpeg5_ and ffmpeg7_, behind classes with the same
 * methods and picks one by output type and RTMP mode. Output comes back through four C callbacks,
 * which pass it to the registered sinks under the channel id held in the opaque value.
 */
#include "ffmpeg_muxer.h"

#include "muxer/ffmpeg_mux.h"
#include "muxer_sinks.h"

// Generates one wrapper class body; p is pasted in front of each function name. The write and
// flush methods pass handle_ on unchecked, so a successful open has to come first. The destructor
// closes only a handle that was obtained.
#define SO_MUXER_IMPL(cls, p)                                                                          \
    int cls::open(muxer_par& par) {                                                                    \
        handle_ = p##open(par);                                                                        \
        return handle_ ? 0 : -1;                                                                       \
    }                                                                                                  \
    int cls::write_video(unsigned char* data, unsigned long len, int frame_type, unsigned long long pts) { \
        return p##write_video(handle_, data, len, frame_type, pts);                                    \
    }                                                                                                  \
    int cls::write_audio(int track, unsigned char* data, unsigned long len, unsigned long long pts) {  \
        return p##write_audio(handle_, track, data, len, pts);                                         \
    }                                                                                                  \
    int cls::write_data(unsigned char* data, unsigned long len) { return p##write_data(handle_, data, len); } \
    void cls::flush() { p##flush(handle_); }                                                           \
    cls::~cls() {                                                                                      \
        if (handle_) p##close(handle_);                                                                \
    }

SO_MUXER_IMPL(so5_muxer, ffmpeg5_)
SO_MUXER_IMPL(so7_muxer, ffmpeg7_)

int ffmpeg_so_version(const muxer_par& par) {
    // FLV with rtmp_mode 0 gives 7 and with rtmp_mode 1 gives 5; types other than FLV and RTMP
    // give 5 whatever the mode.
    if ((par.type == MUXER_FLV || par.type == MUXER_RTMP) && par.rtmp_mode != 1) return 7;
    return 5;
}

// The caller owns the returned object and still has to call open on it.
i_muxer* create_ffmpeg_so_muxer(muxer_par& par) {
    if (ffmpeg_so_version(par) == 7) return new so7_muxer();
    return new so5_muxer();
}

namespace {
// The pointer only carries a number and is never dereferenced.
int channel_of(void* opaque) { return static_cast<int>(reinterpret_cast<intptr_t>(opaque)); }
} // namespace

// Write callbacks exported by name for the muxer libraries; the opaque value
// is the channel id.
extern "C" int ffmpeg_ts_write(void* opaque, unsigned char* data, int len) {
    // The sink is fetched once, then tested and called through the same local. Without a sink the
    // data is dropped and 0 is returned all the same.
    if (auto f = muxer_sinks_get().ts) f(channel_of(opaque), data, len);
    return 0;
}

extern "C" int ffmpeg_rtp_video_write(void* opaque, unsigned char* data, int len) {
    // The second argument tells the shared rtp sink what it gets: 1 for video, 0 for audio.
    if (auto f = muxer_sinks_get().rtp) f(channel_of(opaque), 1, data, len);
    return 0;
}

extern "C" int ffmpeg_rtp_audio_write(void* opaque, unsigned char* data, int len) {
    if (auto f = muxer_sinks_get().rtp) f(channel_of(opaque), 0, data, len);
    return 0;
}

extern "C" int ffmpeg_rtp_ts_write(void* opaque, unsigned char* data, int len) {
    if (auto f = muxer_sinks_get().rtp_ts) f(channel_of(opaque), data, len);
    return 0;
}
