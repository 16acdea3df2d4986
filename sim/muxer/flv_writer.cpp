/*
 * Packs encoded frames into an FLV byte stream and hands it to an output callback. Opening picks
 * the codec ids and emits the file header, the metadata and the decoder setup tags; after that
 * each accepted frame becomes one tag. Until an open succeeds the ids stand for no stream, so the
 * write calls return 0 and emit nothing. Audio and video share one time base and one tag buffer,
 * so calls must not overlap.
 */
#include "flv_writer.h"

#include <cstring>

#include "log.h"
#include "mux_bitstream.h"

namespace {

// Appends the low bytes of x, highest first: put_be(v, 0x1234, 3) gives 00 12 34.
void put_be(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void amf_key(std::vector<uint8_t>& v, const char* key) {
    size_t n = strlen(key);
    put_be(v, n, 2);
    v.insert(v.end(), key, key + n);
}

void amf_number(std::vector<uint8_t>& v, const char* key, double x) {
    amf_key(v, key);
    v.push_back(0x00);
    uint64_t bits;
    // Copying into an integer gives put_be the IEEE 754 bits, which AMF0 stores big-endian after
    // type marker 0.
    memcpy(&bits, &x, 8);
    put_be(v, bits, 8);
}

void amf_bool(std::vector<uint8_t>& v, const char* key, bool b) {
    amf_key(v, key);
    v.push_back(0x01);
    v.push_back(b ? 1 : 0);
}

// FLV sound-rate index of a sample rate (AAC always signals 44 kHz).
int sound_rate(int rate) { return rate >= 44100 ? 3 : rate >= 22050 ? 2 : rate >= 11025 ? 1 : 0; }

} // namespace

bool flv_writer::open(const muxer_par& par, output out) {
    out_ = std::move(out);
    if (!par.audio_only) {
        if (par.video_codec == PT_H264) video_id_ = 7;
        else if (par.video_codec == PT_H265) video_id_ = 12;
        else return false;
    }
    if (par.audio_tracks > 0) {
        int ch = par.audio_channels == 1 ? 0 : 1;
        switch (par.audio_codec) {
        case ACODEC_AAC_LC:
        case ACODEC_HE_AAC:
        case ACODEC_HE_AAC_V2:
            audio_id_ = 10;
            audio_flags_ = 0xAF;
            break;
        case ACODEC_MP3:
            audio_id_ = 2;
            // Codec in the top four bits, then rate index, 16-bit flag and stereo flag: 44100 Hz
            // stereo gives 0x20 | 0x0C | 0x02 | 1 = 0x2F.
            audio_flags_ = static_cast<uint8_t>(0x20 | (sound_rate(par.audio_sample_rate) << 2) | 0x02 | ch);
            break;
        case ACODEC_G711A:
            audio_id_ = 7;
            audio_flags_ = 0x72;
            break;
        case ACODEC_G711U:
            audio_id_ = 8;
            audio_flags_ = 0x82;
            break;
        default:
            // The id stays -1, so a channel with video goes on without sound.
            log_warn_c("ffmpeg_mux", "FLV channel %d: audio codec %d not carried", par.channel, par.audio_codec);
            break;
        }
    }
    if (video_id_ == 0 && audio_id_ < 0) return false;

    // Nine header bytes, whose last four hold that length, then the zero PreviousTagSize that
    // precedes the first tag.
    std::vector<uint8_t> head = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    head[4] = static_cast<uint8_t>((audio_id_ >= 0 ? 4 : 0) | (video_id_ ? 1 : 0));
    out_(head.data(), head.size());

    std::vector<uint8_t> meta = {0x02};
    amf_key(meta, "onMetaData");
    meta.push_back(0x08);
    std::vector<uint8_t> props;
    int count = 1;
    amf_number(props, "duration", 0);
    if (video_id_) {
        amf_number(props, "width", par.width);
        amf_number(props, "height", par.height);
        amf_number(props, "framerate", par.frame_rate);
        amf_number(props, "videodatarate", par.video_bitrate / 1000.0);
        amf_number(props, "videocodecid", video_id_);
        count += 5;
    }
    if (audio_id_ >= 0) {
        amf_number(props, "audiocodecid", audio_id_);
        amf_number(props, "audiosamplerate", par.audio_sample_rate);
        amf_number(props, "audiosamplesize", 16);
        amf_number(props, "audiodatarate", par.audio_bitrate / 1000.0);
        amf_bool(props, "stereo", par.audio_channels != 1);
        count += 5;
    }
    // The count has to match the properties written above: 1 for duration and 5 more per stream,
    // so 11 with both.
    put_be(meta, count, 4);
    meta.insert(meta.end(), props.begin(), props.end());
    meta.insert(meta.end(), {0, 0, 9});
    emit_tag(18, 0, meta);

    if (video_id_) {
        std::vector<uint8_t> record;
        if (make_config_record(video_id_ == 12, par.video_extra, par.width, par.height, record)) {
            std::vector<uint8_t> body = {static_cast<uint8_t>(0x10 | video_id_), 0, 0, 0, 0};
            body.insert(body.end(), record.begin(), record.end());
            emit_tag(9, 0, body);
        } else {
            log_warn_c("ffmpeg_mux", "FLV channel %d: no video sequence header", par.channel);
        }
    }
    if (audio_id_ == 10 && par.audio_extra.size() >= 2) {
        // Packet type 0 marks the AAC decoder setup, which a player needs before the first raw
        // frame.
        std::vector<uint8_t> body = {audio_flags_, 0};
        body.insert(body.end(), par.audio_extra.begin(), par.audio_extra.end());
        emit_tag(8, 0, body);
    }
    return true;
}

uint32_t flv_writer::to_ms(uint64_t pts_us) {
    // The first frame to get here sets the base: with base 1000000 us, 1040000 us becomes 40 ms. A
    // frame before the base is put at 0, since the unsigned subtraction would wrap.
    if (!have_base_) {
        have_base_ = true;
        base_us_ = pts_us;
    }
    if (pts_us < base_us_) return 0;
    return static_cast<uint32_t>((pts_us - base_us_) / 1000);
}

void flv_writer::emit_tag(uint8_t type, uint32_t ms, const std::vector<uint8_t>& body) {
    tag_.clear();
    tag_.push_back(type);
    put_be(tag_, body.size(), 3);
    put_be(tag_, ms & 0xffffff, 3);
    // FLV keeps the top eight timestamp bits behind the low 24: 0x01020304 goes out as 02 03 04
    // 01.
    tag_.push_back(static_cast<uint8_t>(ms >> 24));
    put_be(tag_, 0, 3);
    tag_.insert(tag_.end(), body.begin(), body.end());
    put_be(tag_, body.size() + 11, 4);
    out_(tag_.data(), tag_.size());
}

int flv_writer::write_video(const uint8_t* data, size_t len, bool key, uint64_t pts_us) {
    if (!video_id_) return 0;
    std::vector<uint8_t> body = {static_cast<uint8_t>((key ? 0x10 : 0x20) | video_id_), 1, 0, 0, 0};
    body.reserve(len + 16);
    for (auto& nal : split_annexb(data, len)) {
        // split_annexb yields no empty units, so the first byte is there to read.
        int type = video_id_ == 12 ? (nal.first[0] >> 1) & 0x3f : nal.first[0] & 0x1f;
        if ((video_id_ == 7 && type == 9) || (video_id_ == 12 && type == 35)) continue;  // delimiters
        put_be(body, nal.second, 4);
        body.insert(body.end(), nal.first, nal.first + nal.second);
    }
    // Just the five header bytes means no unit but delimiters; no tag is written and the time base
    // is left unset.
    if (body.size() == 5) return 0;
    if (body.size() > 0xffffff) return -1;
    emit_tag(9, to_ms(pts_us), body);
    return 0;
}

int flv_writer::write_audio(const uint8_t* data, size_t len, uint64_t pts_us) {
    if (audio_id_ < 0) return 0;
    const uint8_t* p = data;
    size_t n = len;
    std::vector<uint8_t> body = {audio_flags_};
    if (audio_id_ == 10) {
        strip_adts(p, n);
        body.push_back(1);
    }
    if (n == 0 || n > 0xfffff) return 0;
    body.insert(body.end(), p, p + n);
    emit_tag(8, to_ms(pts_us), body);
    return 0;
}
