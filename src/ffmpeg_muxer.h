#pragma once
// The abstract container muxer and its adapters over the two muxer
// libraries, and the library choice per output.
#include "muxer_par.h"

class i_muxer {
public:
    virtual int open(muxer_par& par) = 0;
    virtual int write_video(unsigned char* data, unsigned long len, int frame_type, unsigned long long pts) = 0;
    virtual int write_audio(int track, unsigned char* data, unsigned long len, unsigned long long pts) = 0;
    virtual int write_data(unsigned char* data, unsigned long len) = 0;
    virtual void flush() = 0;
    virtual ~i_muxer() = default;
};

class so5_muxer : public i_muxer {
public:
    int open(muxer_par& par) override;
    int write_video(unsigned char* data, unsigned long len, int frame_type, unsigned long long pts) override;
    int write_audio(int track, unsigned char* data, unsigned long len, unsigned long long pts) override;
    int write_data(unsigned char* data, unsigned long len) override;
    void flush() override;
    ~so5_muxer() override;

private:
    int* handle_ = nullptr;
};

class so7_muxer : public i_muxer {
public:
    int open(muxer_par& par) override;
    int write_video(unsigned char* data, unsigned long len, int frame_type, unsigned long long pts) override;
    int write_audio(int track, unsigned char* data, unsigned long len, unsigned long long pts) override;
    int write_data(unsigned char* data, unsigned long len) override;
    void flush() override;
    ~so7_muxer() override;

private:
    int* handle_ = nullptr;
};

// FLV and RTMP outputs use the second library unless rtmp_mode is 1; every
// other output the first. Not opened; owned by the caller.
i_muxer* create_ffmpeg_so_muxer(muxer_par& par);

// Library choice of create_ffmpeg_so_muxer: 5 or 7.
int ffmpeg_so_version(const muxer_par& par);
