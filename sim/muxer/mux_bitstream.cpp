/*
 * Turns AAC and Annex B input into the pieces a container wants: bare frames, single NAL units and
 * a decoder configuration record. Frames and units are pointers into the caller's buffer, which
 * has to outlive them. The record is not assembled by hand; libavformat writes an MP4 header into
 * memory and the box is cut out of it.
 */
#include "mux_bitstream.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

void strip_adts(const uint8_t*& data, size_t& len) {
    // The mask covers the rest of the sync word and the two layer bits but not the version bit;
    // data that does not match is left as it is.
    if (len < 7 || data[0] != 0xff || (data[1] & 0xf6) != 0xf0) return;
    size_t header = (data[1] & 0x01) ? 7 : 9;  // protection_absent
    // The 13-bit length includes the header: low bits 0, then 0x20 and 0x1F, give 256, so 249
    // bytes remain after a 7-byte header. Whatever follows this first frame is cut off.
    size_t frame = (size_t(data[3] & 0x03) << 11) | (size_t(data[4]) << 3) | (data[5] >> 5);
    if (frame < header || frame > len) return;
    data += header;
    len = frame - header;
}

std::vector<std::pair<const uint8_t*, size_t>> split_annexb(const uint8_t* data, size_t len) {
    // 00 00 00 01 67 42 00 00 01 68 gives {67 42} and {68}. Bytes ahead of the first start code
    // are skipped, so input without one gives no units.
    std::vector<std::pair<const uint8_t*, size_t>> units;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= len) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && data[end - 1] == 0) --end;  // zero of a 4-byte start code
                if (end > start) units.emplace_back(data + start, end - start);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < len) units.emplace_back(data + start, len - start);
    return units;
}

namespace {
int collect(void* opaque, uint8_t* buf, int size) {
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    v->insert(v->end(), buf, buf + size);
    return size;
}
} // namespace

bool make_config_record(bool hevc, const std::vector<uint8_t>& annexb, int width, int height,
                        std::vector<uint8_t>& out) {
    out.clear();
    if (annexb.empty()) return false;
    AVFormatContext* fc = nullptr;
    if (avformat_alloc_output_context2(&fc, nullptr, "mp4", nullptr) < 0 || !fc) return false;
    std::vector<uint8_t> bytes;
    bool ok = false;
    const int size = 4096;
    auto* buf = static_cast<uint8_t*>(av_malloc(size));
    AVIOContext* pb = buf ? avio_alloc_context(buf, size, 1, &bytes, nullptr, collect, nullptr) : nullptr;
    AVStream* st = pb ? avformat_new_stream(fc, nullptr) : nullptr;
    if (st) {
        fc->pb = pb;
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        st->codecpar->width = width > 0 ? width : 16;
        st->codecpar->height = height > 0 ? height : 16;
        st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (st->codecpar->extradata) {
            memcpy(st->codecpar->extradata, annexb.data(), annexb.size());
            st->codecpar->extradata_size = static_cast<int>(annexb.size());
        }
        st->time_base = AVRational{1, 90000};
        AVDictionary* opts = nullptr;
        // With empty_moov the moov box, record included, is written with the header, before any
        // frame.
        av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov", 0);
        if (avformat_write_header(fc, &opts) >= 0) {
            avio_flush(pb);
            const char* tag = hevc ? "hvcC" : "avcC";
            for (size_t i = 4; i + 4 <= bytes.size(); ++i) {
                if (memcmp(&bytes[i], tag, 4) != 0) continue;
                // The size in front of the name counts both fields: 45 means 37 bytes of record.
                uint32_t box = (uint32_t(bytes[i - 4]) << 24) | (bytes[i - 3] << 16) | (bytes[i - 2] << 8) | bytes[i - 1];
                if (box < 8 || i - 4 + box > bytes.size()) break;
                out.assign(bytes.begin() + i + 4, bytes.begin() + i - 4 + box);
                ok = !out.empty();
                break;
            }
        }
        av_dict_free(&opts);
    }
    avformat_free_context(fc);
    if (pb) {
        // avformat_free_context does not free a caller's AVIOContext, and libavformat may have
        // replaced the buffer, so it is freed through pb and not through buf.
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    } else {
        av_free(buf);
    }
    return ok;
}
