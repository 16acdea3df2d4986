#pragma once
// A receiving WebRTC peer for tests (GStreamer webrtcbin in the test
// process): offers to receive video and audio, takes the answer, decodes
// what arrives and counts the decoded pictures. ICE on 127.0.0.1 only.
#include <atomic>
#include <string>

typedef struct _GstElement GstElement;

class webrtc_viewer {
public:
    webrtc_viewer();
    ~webrtc_viewer();
    webrtc_viewer(const webrtc_viewer&) = delete;
    webrtc_viewer& operator=(const webrtc_viewer&) = delete;

    // A complete offer (candidates included); empty on failure.
    std::string offer();
    bool accept(const std::string& answer);
    bool connected() const;
    int decoded() const { return decoded_; }
    // NAL unit type (H.264) of the first video packet received, -1 before.
    int first_nal_type() const { return first_nal_; }
    void stop();

private:
    static void on_pad(GstElement*, struct _GstPad* pad, void* self);
    static void on_decoded_pad(GstElement*, struct _GstPad* pad, void* self);
    static void on_frame(GstElement*, struct _GstBuffer*, struct _GstPad*, void* self);
    static int on_rtp(struct _GstPad*, struct _GstPadProbeInfo*, void* self);

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::atomic<int> decoded_{0};
    std::atomic<int> first_nal_{-1};
};
