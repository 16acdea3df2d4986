/*
 * Acts as a receive-only WebRTC client on loopback, built from a GStreamer pipeline around
 * webrtcbin. Call offer() first, carry its text to the server, then pass the answer to accept().
 * When media arrives, webrtcbin adds a pad per stream; on_pad gives it a decodebin, and
 * on_decoded_pad ends each decoded stream in a fakesink. Along the way on_rtp notes the first
 * H.264 unit type and on_frame counts pictures, both on GStreamer's streaming threads rather than
 * the test's.
 */
#include "webrtc_viewer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <thread>

namespace {

// Blocks until the promise is settled. The reply belongs to the promise, so callers must finish
// with it before they unref the promise.
const GstStructure* wait_reply(GstPromise* p) {
    return gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
}

} // namespace

webrtc_viewer::webrtc_viewer() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    // Naming an address keeps candidate gathering to loopback instead of all interfaces.
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr); // no port-mapping discovery
        g_object_unref(agent);
    }
    gst_object_unref(ice);
    // The values marked (string) need that type, as format parameters taken from SDP are strings
    // in caps and an integer would not match. Packetization mode 1 permits the FU-A and STAP-A
    // packets that on_rtp unpacks.
    const char* kinds[] = {"application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                           "packetization-mode=(string)1,profile-level-id=(string)42e01f",
                           "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                           "encoding-params=(string)2"};
    // Added before any offer is made, because the offer gets its video and audio sections from
    // these transceivers.
    for (const char* k : kinds) {
        GstCaps* caps = gst_caps_from_string(k);
        GstWebRTCRTPTransceiver* t = nullptr;
        g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
        if (t) gst_object_unref(t);
        gst_caps_unref(caps);
    }
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

webrtc_viewer::~webrtc_viewer() { stop(); }

void webrtc_viewer::stop() {
    if (!pipeline_) return;
    // Disconnected first, so webrtcbin cannot call on_pad during the shutdown.
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // The pipeline owns webrtcbin and frees it too, so both pointers are cleared; a second stop()
    // then returns at once and connected() reports false.
    gst_object_unref(pipeline_);
    pipeline_ = webrtc_ = nullptr;
}

std::string webrtc_viewer::offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    const GstStructure* reply = wait_reply(p);
    GstWebRTCSessionDescription* desc = nullptr;
    // gst_structure_get hands out a copy, which outlives the promise and has to be freed here.
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(p);
    if (!desc) return "";
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    // Waits up to 300 times 10 ms, about 3 s, for gathering to finish. Candidates are not sent
    // separately, so those found by then are all the server learns from this text.
    for (int i = 0; i < 300; ++i) {
        GstWebRTCICEGatheringState s;
        g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
        if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GstWebRTCSessionDescription* local = nullptr;
    // Read back from webrtcbin rather than taken from desc, which was made before gathering and
    // has no candidates.
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) return "";
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
}

bool webrtc_viewer::accept(const std::string& answer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(answer.data()), answer.size(), sdp) !=
        GST_SDP_OK) {
        gst_sdp_message_free(sdp);
        return false;
    }
    // The description takes over sdp, so from here freeing desc frees both; only the parse failure
    // above frees sdp itself.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    const GstStructure* reply = wait_reply(p);
    // No reply counts as success; a refusal is recognised by the "error" field.
    bool ok = reply == nullptr || !gst_structure_has_field(reply, "error");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    return ok;
}

bool webrtc_viewer::connected() const {
    if (!webrtc_) return false;
    GstWebRTCPeerConnectionState s;
    g_object_get(webrtc_, "connection-state", &s, nullptr);
    return s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

int webrtc_viewer::on_rtp(GstPad*, GstPadProbeInfo* info, void* self) {
    auto* v = static_cast<webrtc_viewer*>(self);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    // Only the first packet that yields a type is examined; first_nal_ is negative until then.
    if (v->first_nal_ < 0 && buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
        // RTP header, CSRCs and extension, then the H.264 payload.
        const guint8* d = map.data;
        size_t n = map.size;
        if (n > 12) {
            // The low four bits of the first byte count the 4-byte CSRCs. An extension adds a
            // 4-byte header plus as many 32-bit words as its last two bytes say: with first byte
            // 0x90 and length 1, the payload starts at 12 + 0 + 4 + 4 = 20.
            size_t off = 12 + 4 * (d[0] & 0x0f);
            if ((d[0] & 0x10) && n >= off + 4) off += 4 + 4 * ((d[off + 2] << 8) | d[off + 3]);
            // Makes d[off + 3], the furthest byte read below, lie inside the packet.
            if (n > off + 3) {
                int type = d[off] & 0x1f;
                // A STAP-A has one header byte and a two-byte size before its first unit, hence
                // off + 3: 0x67 there gives type 7. A FU-A keeps the original type in its second
                // byte: 0x7c 0x85 is type 28 carrying type 5.
                if (type == 24)
                    type = d[off + 3] & 0x1f; // STAP-A: its first unit
                else if (type == 28)
                    type = d[off + 1] & 0x1f; // FU-A
                v->first_nal_ = type;
            }
        }
        gst_buffer_unmap(buf, &map);
    }
    return GST_PAD_PROBE_OK;
}

void webrtc_viewer::on_pad(GstElement*, GstPad* pad, void* self) {
    auto* v = static_cast<webrtc_viewer*>(self);
    // Only source pads bring received media out of webrtcbin.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A new pad may have no fixed caps yet; the query then tells what it can carry.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const gchar* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    bool video = media && g_str_equal(media, "video");
    gst_caps_unref(caps);
    // The probe goes on before the pad is linked, so it sees the stream's first packet, still in
    // RTP form.
    if (video)
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, reinterpret_cast<GstPadProbeCallback>(on_rtp), v, nullptr);
    GstElement* decode = gst_element_factory_make("decodebin", nullptr);
    // Connected before decodebin starts, since it adds its output pads only after it has
    // recognised the data.
    g_signal_connect(decode, "pad-added", G_CALLBACK(on_decoded_pad), v);
    gst_bin_add(GST_BIN(v->pipeline_), decode);
    // An element added to a running pipeline does not follow its state by itself and would not
    // process data without this.
    gst_element_sync_state_with_parent(decode);
    GstPad* sink = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

void webrtc_viewer::on_decoded_pad(GstElement* decode, GstPad* pad, void* self) {
    auto* v = static_cast<webrtc_viewer*>(self);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    bool video = g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
    gst_caps_unref(caps);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Buffers are taken as they come, without waiting for their clock time.
    g_object_set(sink, "sync", FALSE, nullptr);
    if (video) {
        // fakesink emits "handoff" only when this is on; audio is just drained.
        g_object_set(sink, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(on_frame), v);
    }
    gst_bin_add(GST_BIN(v->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

void webrtc_viewer::on_frame(GstElement*, GstBuffer*, GstPad*, void* self) {
    // Runs once for each decoded video buffer.
    ++static_cast<webrtc_viewer*>(self)->decoded_;
}
