#pragma once
// A record file's own timeline. A record file is a cut of a live output,
// whose timestamps run on from the output's start; a file begins wherever
// the recording or its split began. The writer passes every piece of a file
// through here, and the file's timestamps start near 0: MPEG-TS PCR, PTS
// and DTS, or the fMP4 fragments' base decode times.
#include <cstddef>
#include <cstdint>
#include <map>

class record_timeline {
public:
    // A new file begins.
    void reset();
    // The fMP4 initialisation segment of the file: its tracks' timescales.
    void set_mp4_init(const uint8_t* data, size_t len);
    // Rebases, in place, whole fMP4 fragments (moof and mdat boxes).
    void rebase_mp4(uint8_t* data, size_t len);
    // Rebases, in place, whole 188-byte MPEG-TS packets.
    void rebase_ts(uint8_t* data, size_t len);

private:
    // fMP4: track id -> timescale; the file's start in microseconds.
    std::map<uint32_t, uint32_t> timescales_;
    bool mp4_started_ = false;
    uint64_t mp4_start_us_ = 0;
    // MPEG-TS: the file's start in 90 kHz units.
    bool ts_started_ = false;
    uint64_t ts_start_ = 0;

    uint64_t ts_shift(uint64_t t);
};
