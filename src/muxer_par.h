#pragma once
// Settings of one container or packetiser output. The record is read by the
// muxer libraries across their boundary, so the field order and widths are
// fixed; copies are deep.
#include <cstdint>
#include <string>
#include <vector>

// Output types (field `type`).
enum muxer_type : int32_t {
    MUXER_TS = 0,
    MUXER_HLS = 1,
    MUXER_FLV = 2,
    MUXER_RTMP = 3,
    MUXER_RTP_VIDEO = 4,
    MUXER_RTP_AUDIO = 5,
    MUXER_RTP_TS = 6,
    MUXER_RTSP = 7,
    MUXER_HLS_FMP4 = 8,
    MUXER_FMP4 = 9,
    MUXER_ICECAST = 12,
};

// Video payload types and audio codec numbers as the settings carry them.
enum : int32_t { PT_H264 = 96, PT_H265 = 265, PT_MJPEG = 1002 };
enum : int32_t {
    ACODEC_AAC_LC = 0,
    ACODEC_HE_AAC = 1,
    ACODEC_HE_AAC_V2 = 2,
    ACODEC_MP3 = 4,
    ACODEC_MP2 = 6,
    ACODEC_AC3 = 7,
    ACODEC_G711A = 8,
    ACODEC_G711U = 9,
    ACODEC_OPUS = 10,
};

struct muxer_par {
    int32_t enable = 0;
    int32_t channel = 0;
    int32_t type = 0;
    int32_t rtmp_mode = 0;
    int32_t video_codec = 0;
    int32_t audio_codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frame_rate = 0;
    int32_t video_bitrate = 0;      // bit/s
    int32_t audio_tracks = 0;       // 0 no audio
    int32_t audio_sample_rate = 0;  // Hz
    int32_t audio_channels = 0;
    int32_t audio_bitrate = 0;      // bit/s
    int32_t audio_only = 0;
    int32_t ts_muxrate = 0;         // kbit/s, 0 variable rate
    int32_t ts_write_size = 0;      // bytes per callback: ts_once * 188
    int32_t ts_video_pid = 0;
    int32_t ts_audio_pid = 0;
    int32_t b_frames = 0;
    int32_t track_pid[4] = {0, 0, 0, 0};
    std::string track_lang[4];
    std::vector<uint8_t> video_extra;
    std::vector<uint8_t> audio_extra;
    std::string url;
    int32_t ts_transport_stream_id = 0;
    int32_t ts_original_network_id = 0;
    int32_t ts_pmt_start_pid = 0;
    int32_t ts_start_pid = 0;
    int32_t ts_tables_version = 0;
    int32_t ts_rc_mode = 0;
    int32_t ts_tdt_enable = 0;
    int32_t ts_service_id = 0;
    int32_t ts_system_b = 0;
    int32_t ts_pcr_period = 0;
    std::string ts_service_name;
    std::string ts_service_provider;
};
