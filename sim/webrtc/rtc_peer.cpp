/*
 * Builds a send-only WebRTC pipeline on GStreamer, negotiates it as the offering or the answering
 * side, and then feeds it encoded frames. make_offer() and make_answer() settle the payload types,
 * let build() assemble and start the pipeline, and get their SDP from describe(); apply_answer()
 * completes the offering side. webrtcbin reports back through static signal handlers, which update
 * atomics, wake the gathering wait or call the owner's events. push() refuses frames until the
 * state is connected and stamps the others on the pipeline's running time. stop() closes the
 * events before it takes the pipeline down, and the destructor runs it too.
 */
#include "webrtc/rtc_peer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "webrtc/webrtc_lib.h"

namespace {

// Monotonic microseconds, so that setting the wall clock cannot make consent_lost() fire early or
// late.
int64_t now_us() { return g_get_monotonic_time(); }

bool is_video_h265(const webrtc_media_config& m) { return m.video_codec == WEBRTC_VIDEO_H265; }

const char* audio_encoding(const webrtc_media_config& m) {
    switch (m.audio_codec) {
    case WEBRTC_AUDIO_PCMU: return "PCMU";
    case WEBRTC_AUDIO_PCMA: return "PCMA";
    default: return "OPUS";
    }
}

// RTP clock rate as written in an rtpmap: Opus is signalled at 48000 whatever the rate of its
// source, G.711 at 8000. make_answer() looks for it in the offer, so "PCMU/8000" matches and
// "PCMU/16000" does not.
int audio_clock(const webrtc_media_config& m) { return m.audio_codec == WEBRTC_AUDIO_OPUS ? 48000 : 8000; }

// 0 and 8 are the fixed RTP numbers of PCMU and PCMA. Opus has none and takes 111 from the dynamic
// range. Used when this side offers; an answer takes its number from the offer.
int static_audio_pt(const webrtc_media_config& m) {
    switch (m.audio_codec) {
    case WEBRTC_AUDIO_PCMU: return 0;
    case WEBRTC_AUDIO_PCMA: return 8;
    default: return 111;
    }
}

// One attribute value of a media section for a payload type ("rtpmap",
// "fmtp"), or empty.
std::string media_attr_for_pt(const GstSDPMedia* media, const char* attr, int pt) {
    // The trailing space makes the number match as a whole: "9 " does not match the value "96
    // H264/90000", while "96 " does and leaves "H264/90000" as the result.
    std::string prefix = std::to_string(pt) + " ";
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (a->key && a->value && strcmp(a->key, attr) == 0 && strncmp(a->value, prefix.c_str(), prefix.size()) == 0)
            return a->value + prefix.size();
    }
    return "";
}

// The offer's payload type for an encoding in a media section of `kind`,
// preferring H.264 packetization mode 1; -1 when the offer has none.
int offered_pt(const GstSDPMessage* msg, const char* kind, const char* encoding, int clock, std::string* fmtp) {
    // First H.264 format seen without packetization mode 1, kept as a fallback while the search
    // goes on. With 96 (mode 0) and 97 (mode 1) offered the result is 97; with 96 alone it is 96.
    int best = -1;
    for (guint m = 0; m < gst_sdp_message_medias_len(msg); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(msg, m);
        if (!media->media || strcmp(media->media, kind) != 0) continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            // Formats are tried in the order of the offer, which is the remote's order of
            // preference, so the first full match wins.
            int pt = atoi(gst_sdp_media_get_format(media, f));
            std::string map = media_attr_for_pt(media, "rtpmap", pt);
            std::string want = std::string(encoding) + "/" + std::to_string(clock);
            if (map.empty()) {
                // Static payload types may come without a rtpmap line.
                if ((pt == 0 && strcmp(encoding, "PCMU") == 0) || (pt == 8 && strcmp(encoding, "PCMA") == 0)) return pt;
                continue;
            }
            // Compares only the length of `want` and ignores case, so the usual "opus/48000/2"
            // matches "OPUS/48000" although it goes on with a channel count.
            if (strncasecmp(map.c_str(), want.c_str(), want.size()) != 0) continue;
            std::string params = media_attr_for_pt(media, "fmtp", pt);
            bool mode1 = params.find("packetization-mode=1") != std::string::npos;
            if (strcmp(encoding, "H264") == 0 && !mode1) {
                if (best < 0) best = pt;
                continue;
            }
            // The audio lookup passes null here because it has no use for the parameters.
            if (fmtp) *fmtp = params;
            return pt;
        }
    }
    return best;
}

// Caps that describe the RTP stream to the transceiver. build() may add the offer's parameters to
// them, and link_branch() finally takes the reference over.
GstCaps* video_caps(const webrtc_media_config& m, int pt) {
    if (is_video_h265(m))
        return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                   "H265", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000, nullptr);
    // Format parameters from SDP are string fields in RTP caps, hence "1" as text while payload
    // and clock-rate are integers.
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                               "H264", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000, "packetization-mode",
                               G_TYPE_STRING, "1", "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
}

GstCaps* audio_caps(const webrtc_media_config& m, int pt) {
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                        G_TYPE_STRING, audio_encoding(m), "payload", G_TYPE_INT, pt, "clock-rate",
                                        G_TYPE_INT, audio_clock(m), nullptr);
    // Opus is signalled with two channels even when the stream is mono; the real channel count is
    // in the appsrc caps that build() sets.
    if (m.audio_codec == WEBRTC_AUDIO_OPUS) gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING, "2", nullptr);
    return caps;
}

// Gives null when the plugin is not installed, which build() reports as missing elements. A new
// element has a floating reference that the bin takes over when it is added.
GstElement* make(const char* factory, const char* name = nullptr) { return gst_element_factory_make(factory, name); }

} // namespace

// The signalling side uses the result to decide whether its own peer has to offer a loopback
// candidate as well.
bool sdp_mentions_loopback(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        // compare() clamps the length to what the line holds, so an empty or short line is just
        // unequal and needs no check of its own.
        if (line.compare(0, 12, "a=candidate:") == 0) {
            // foundation component transport priority address port ...
            std::istringstream f(line.substr(12));
            std::string fields[5];
            for (auto& x : fields) f >> x;
            if (fields[4].compare(0, 4, "127.") == 0 || fields[4] == "::1") return true;
        } else if (line.compare(0, 13, "c=IN IP4 127.") == 0 || line.compare(0, 12, "c=IN IP6 ::1") == 0) {
            return true;
        }
    }
    return false;
}

rtc_peer::rtc_peer(const webrtc_media_config& media, rtc_peer_events events, std::string name)
    : media_(media), events_(std::move(events)), name_(std::move(name)) {}

// stop() returns early once the pipeline is gone, so destroying a stopped peer costs nothing. For
// a live peer the destructor falls under the same thread rule as stop().
rtc_peer::~rtc_peer() { stop(); }

// Uses up the caller's reference to `preferences` on every path, so build() must not touch the
// caps afterwards. The elements go into the bin first, since linking needs a common parent; from
// then on the pipeline owns them, and a branch that failed to link goes away with it in stop().
bool rtc_peer::link_branch(GstElement* src, GstElement* pay, GstCaps* preferences, std::string& error) {
    gst_bin_add_many(GST_BIN(pipeline_), src, pay, nullptr);
    if (!gst_element_link(src, pay)) {
        error = "cannot link the payloader";
        gst_caps_unref(preferences);
        return false;
    }
    // Requesting this pad makes webrtcbin create a transceiver, and with it a media section, for
    // the branch. Both pad calls return a reference that is dropped below; the pads themselves
    // stay with their elements.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPad* out = gst_element_get_static_pad(pay, "src");
    bool ok = sink && out && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    if (ok) {
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sink, "transceiver", &trans, nullptr);
        if (trans) {
            // Has to be in place before describe() asks for an SDP. Send-only tells the remote not
            // to send media back, and the preferences pin the section to the one codec and payload
            // type that the payloader produces.
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         preferences, nullptr);
            gst_object_unref(trans);
        }
    } else {
        error = "cannot link to webrtcbin";
    }
    if (out) gst_object_unref(out);
    if (sink) gst_object_unref(sink);
    gst_caps_unref(preferences);
    return ok;
}

// Puts the pipeline together in a fixed order: webrtcbin and its ICE settings, one branch per
// enabled medium, the signal handlers, then PLAYING. Returns 0, or an error code with `error`
// filled in. After a failure the pipeline stays in its member until stop() runs. It is meant to
// run once per peer, because it sets pipeline_ without looking at an earlier one.
int rtc_peer::build(bool loopback, const codec_choice& codecs, std::string& error) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = make("webrtcbin");
    if (!pipeline_ || !webrtc_) {
        error = "webrtcbin missing";
        return WEBRTC_ERR_PIPELINE;
    }
    // Video and audio share one transport, so there is a single set of candidates to gather and
    // check.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);

    // ICE: host candidates only, never UPnP, STUN or TURN.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
        GObject* agent = nullptr;
        // Which properties exist depends on the installed GStreamer and libnice, so each is looked
        // up first; setting an unknown one would change nothing and log a warning.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        if (loopback) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        }
        gst_object_unref(ice);
    }

    // 0 means not configured. 1200 bytes leave room for SRTP, UDP and IP overhead below the common
    // limit of 1500.
    int mtu = media_.mtu ? media_.mtu : 1200;
    if (media_.video_enabled) {
        video_src_ = make("appsrc");
        GstElement* pay = make(is_video_h265(media_) ? "rtph265pay" : "rtph264pay");
        if (!video_src_ || !pay) {
            error = "video elements missing";
            return WEBRTC_ERR_PIPELINE;
        }
        // The branch has no parser, so these caps are a promise by the caller: each buffer is one
        // whole access unit in byte-stream form, start codes included.
        GstCaps* caps = gst_caps_new_simple(is_video_h265(media_) ? "video/x-h265" : "video/x-h264", "stream-format",
                                            G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
        // push() supplies timestamps, hence the time format. With "block" off, handing over a
        // buffer returns at once even when the queue has reached max-bytes, so a slow peer does
        // not hold up the thread that sends to all of them.
        g_object_set(video_src_, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes",
                     (guint64)8 * 1024 * 1024, "block", FALSE, nullptr);
        gst_caps_unref(caps);
        // A config-interval of -1 repeats the parameter sets with every key frame, so a viewer
        // that joins late can start decoding at the next one. Aggregate mode 1 is the zero-latency
        // mode, which bundles small units without waiting for a later frame.
        g_object_set(pay, "config-interval", -1, "pt", codecs.video_pt, "mtu", mtu, "aggregate-mode", 1, nullptr);
        GstCaps* pref = video_caps(media_, codecs.video_pt);
        // Repeats the offer's parameters in the caps so that the answer agrees with them. From
        // "packetization-mode=1; profile-level-id=42e01f" the first is set as "1" and the second
        // skipped. On the offering side the string is empty and nothing is added.
        if (!codecs.video_fmtp.empty()) {
            GstStructure* s = gst_caps_get_structure(pref, 0);
            std::istringstream params(codecs.video_fmtp);
            std::string item;
            while (std::getline(params, item, ';')) {
                size_t eq = item.find('=');
                if (eq == std::string::npos) continue;
                std::string k = item.substr(0, eq), v = item.substr(eq + 1);
                // Removes the blank that often follows a semicolon. If the key is all blanks, the
                // search returns npos, the whole key is erased and the check below skips it.
                k.erase(0, k.find_first_not_of(' '));
                // The profile comes from the stream's own parameter sets.
                if (!k.empty() && k != "profile-level-id")
                    gst_structure_set(s, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
            }
        }
        if (!link_branch(video_src_, pay, pref, error)) return WEBRTC_ERR_PIPELINE;
    }
    if (media_.audio_enabled) {
        audio_src_ = make("appsrc");
        const char* pay_name = media_.audio_codec == WEBRTC_AUDIO_PCMU   ? "rtppcmupay"
                               : media_.audio_codec == WEBRTC_AUDIO_PCMA ? "rtppcmapay"
                                                                         : "rtpopuspay";
        GstElement* pay = make(pay_name);
        if (!audio_src_ || !pay) {
            error = "audio elements missing";
            return WEBRTC_ERR_PIPELINE;
        }
        GstCaps* caps;
        if (media_.audio_codec == WEBRTC_AUDIO_OPUS) {
            // Anything but 1, including an unset 0, counts as stereo. Mapping family 0 covers
            // exactly these two layouts.
            int channels = media_.audio_channels == 1 ? 1 : 2;
            caps = gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "rate", G_TYPE_INT,
                                       48000, "channels", G_TYPE_INT, channels, nullptr);
        } else {
            caps = gst_caps_new_simple(media_.audio_codec == WEBRTC_AUDIO_PCMU ? "audio/x-mulaw" : "audio/x-alaw",
                                       "rate", G_TYPE_INT, 8000, "channels", G_TYPE_INT, 1, nullptr);
        }
        g_object_set(audio_src_, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes",
                     (guint64)512 * 1024, "block", FALSE, nullptr);
        gst_caps_unref(caps);
        // The payloader and the transceiver's caps must carry the same payload type, or the stream
        // would not fit what was negotiated.
        g_object_set(pay, "pt", codecs.audio_pt, "mtu", mtu, nullptr);
        if (!link_branch(audio_src_, pay, audio_caps(media_, codecs.audio_pt), error)) return WEBRTC_ERR_PIPELINE;
    }
    // make_offer() does not look at the enabled flags itself, so a configuration without any
    // medium is caught here.
    if (!video_src_ && !audio_src_) {
        error = "neither video nor audio enabled";
        return WEBRTC_ERR_INVALID;
    }

    // Connected before the pipeline plays, so that no early state change is missed. The handlers
    // get a plain `this`, which is why stop() disconnects them before the object can go.
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_state_notify), this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_notify), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_notify), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_candidate), this);
    // The remote's RTCP reports show that it still takes the media.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && strcmp(GST_OBJECT_NAME(f), "rtpbin") == 0 && !rtpbin_) {
            // A borrowed pointer: the element belongs to webrtcbin, so stop() clears it without
            // releasing anything.
            rtpbin_ = e;
            g_signal_connect(e, "on-ssrc-active", G_CALLBACK(on_ssrc_active), this);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);

    GstBus* bus = gst_element_get_bus(pipeline_);
    // The handler runs on the thread that posts the message. Nothing reads this bus from a loop,
    // so messages are dropped after the handler has seen them; otherwise they would pile up in its
    // queue.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus* b, GstMessage* m, gpointer self) -> GstBusSyncReply {
            on_bus(b, m, self);
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);

    // Only FAILURE is an error, as a live pipeline normally answers ASYNC or NO_PREROLL. push()
    // needs the clock and the base time that the pipeline gets on this change.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "pipeline did not start";
        return WEBRTC_ERR_PIPELINE;
    }
    return 0;
}

// Only logs. An error here does not alter state_, which follows webrtcbin's own connection state.
gboolean rtc_peer::on_bus(GstBus*, GstMessage* m, gpointer self) {
    auto* p = static_cast<rtc_peer*>(self);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(m, &err, &debug);
        webrtc_lib_log(2, "%s: pipeline error: %s (%s)", p->name_.c_str(), err ? err->message : "?",
                       debug ? debug : "");
        if (err) g_error_free(err);
        g_free(debug);
    }
    return TRUE;
}

// Waits for a promise and hands its reply (or null on failure) to the caller.
static const GstStructure* wait_promise(GstPromise* promise) {
    // The reply belongs to the promise, so callers must read it before they release the promise.
    // Null comes back for an interrupted or expired promise and also for a reply without a
    // structure.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    return gst_promise_get_reply(promise);
}

// Creates the offer or answer, sets it as the local description and then reads that description
// back from webrtcbin. The text is taken from there and not from the first result because gathered
// candidates are added to the stored description. On failure a code is returned and `error` says
// why.
int rtc_peer::describe(bool offer, bool complete, std::string& sdp, std::string& error) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise);
    const GstStructure* reply = wait_promise(promise);
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply) {
        if (gst_structure_has_field(reply, "error")) {
            GError* err = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
            error = err ? err->message : "negotiation failed";
            if (err) g_error_free(err);
        } else {
            // The structure hands out its own copy of the description, so `desc` survives the
            // release of the promise and is freed further down.
            gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        }
    }
    gst_promise_unref(promise);
    if (!desc) {
        if (error.empty()) error = offer ? "no offer made" : "no answer made";
        return WEBRTC_ERR_SDP;
    }
    promise = gst_promise_new();
    // Setting the local description is also what starts the gathering of candidates, so the wait
    // below cannot come earlier.
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);

    if (complete) {
        // Without a positive setting the wait is 3 seconds. Running out of time is no error: the
        // SDP then holds the candidates found so far.
        int limit = media_.gather_timeout_s > 0 ? media_.gather_timeout_s : 3;
        if (!wait_gathered(limit * 1000))
            webrtc_lib_log(4, "%s: gathering unfinished, sending what is known", name_.c_str());
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) {
        error = "no local description";
        return WEBRTC_ERR_SDP;
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return 0;
}

// The predicate covers both a spurious wakeup and gathering that ended before the wait began.
// gathered_ is never reset, so once it is set later calls return true at once.
bool rtc_peer::wait_gathered(int timeout_ms) {
    std::unique_lock<std::mutex> lk(gather_mutex_);
    return gather_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return gathered_; });
}

// Video keeps the default payload type of codec_choice, 96. The call blocks while candidates are
// gathered, by default for up to 3 seconds, so it does not belong on a thread that must stay
// responsive.
int rtc_peer::make_offer(bool loopback, std::string& offer, std::string& error) {
    codec_choice codecs;
    codecs.audio_pt = static_audio_pt(media_);
    int r = build(loopback, codecs, error);
    if (r != 0) return r;
    return describe(true, true, offer, error);
}

// make_offer() must have succeeded first, because this talks to the webrtcbin it built.
int rtc_peer::apply_answer(const std::string& answer, std::string& error) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(answer.data()), answer.size(), sdp) !=
        GST_SDP_OK) {
        gst_sdp_message_free(sdp);
        error = "answer does not parse";
        return WEBRTC_ERR_SDP;
    }
    // The description takes over `sdp`, so from here on freeing `desc` frees both; only the parse
    // failure above frees the message by itself.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    const GstStructure* reply = wait_promise(promise);
    int r = 0;
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* err = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        error = err ? err->message : "answer refused";
        if (err) g_error_free(err);
        r = WEBRTC_ERR_SDP;
    }
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    return r;
}

// The offer is read before anything is built, because its payload types and format parameters go
// into the payloaders and caps. Then the remote description is set, and describe() can produce the
// matching answer.
int rtc_peer::make_answer(const std::string& offer, bool loopback, bool complete, std::string& answer,
                          std::string& error) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()), offer.size(), sdp) != GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        error = "offer does not parse";
        return WEBRTC_ERR_SDP;
    }
    codec_choice codecs;
    if (media_.video_enabled) {
        codecs.video_pt = offered_pt(sdp, "video", is_video_h265(media_) ? "H265" : "H264", 90000, &codecs.video_fmtp);
        // A medium that the offer lacks is switched off in this peer's own copy of the
        // configuration, so build() makes no branch for it. An offer with video alone thus gets a
        // stream without audio instead of an error.
        if (codecs.video_pt < 0) media_.video_enabled = 0;
    }
    if (media_.audio_enabled) {
        codecs.audio_pt = offered_pt(sdp, "audio", audio_encoding(media_), audio_clock(media_), nullptr);
        if (codecs.audio_pt < 0) media_.audio_enabled = 0;
    }
    if (!media_.video_enabled && !media_.audio_enabled) {
        gst_sdp_message_free(sdp);
        error = "offer has none of the stream's codecs";
        return WEBRTC_ERR_SDP;
    }
    int r = build(loopback, codecs, error);
    if (r != 0) {
        // No description owns the message yet, so it has to be freed here.
        gst_sdp_message_free(sdp);
        return r;
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    // Success replies without a structure.
    bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
    // The result is tested apart from the reply, because a null reply by itself is also what
    // success looks like.
    if (!replied || (reply && gst_structure_has_field(reply, "error"))) {
        GError* err = nullptr;
        if (reply) gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        error = err ? err->message : "offer refused";
        if (err) g_error_free(err);
        r = WEBRTC_ERR_SDP;
    }
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    if (r != 0) return r;
    return describe(false, complete, answer, error);
}

// The sign is checked before the cast, which would turn -1 into a huge index. 0 means the
// candidate was handed over, not that it is usable, as the signal returns no verdict.
int rtc_peer::add_remote_candidate(int mline, const std::string& candidate) {
    if (!webrtc_ || mline < 0 || mline > 16) return WEBRTC_ERR_INVALID;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
    return 0;
}

bool rtc_peer::consent_lost() const {
    // Read once, so that both tests below see the same value while on_ssrc_active() may be storing
    // a new one. 0 means no report has come yet, and such a peer does not count as lost. With a
    // last report at 10000000, the peer is still there at 16000000 and lost from 16000001 on.
    int64_t last = last_rtcp_us_;
    return last != 0 && now_us() - last > k_consent_limit_us;
}

// Puts a stamped copy of `frame` into one appsrc; the caller keeps its own reference. A medium
// without a branch has a null `src` and gets WEBRTC_ERR_INVALID.
int rtc_peer::push(GstElement* src, GstBuffer* frame, uint64_t pts_us) {
    if (!src || !frame) return WEBRTC_ERR_INVALID;
    if (state_ != WEBRTC_STATE_CONNECTED) return WEBRTC_ERR_NO_PEER;
    if (consent_lost()) return WEBRTC_ERR_CONNECTION;
    GstClockTime running;
    {
        // Frame times keep their spacing; the first frame starts now.
        std::lock_guard<std::mutex> g(time_mutex_);
        GstClock* clock = gst_element_get_clock(pipeline_);
        GstClockTime now = clock ? gst_clock_get_time(clock) - gst_element_get_base_time(pipeline_) : 0;
        if (clock) gst_object_unref(clock);
        if (!have_base_) {
            have_base_ = true;
            first_pts_us_ = pts_us;
            base_running_ = now;
        }
        // Microseconds become nanoseconds. If the first frame had pts 5000000 and came at a
        // running time of 2 s, a frame with pts 5040000 is stamped 2.04 s. A pts before the first
        // one falls back to the base, as the unsigned difference would wrap.
        running = base_running_ + (pts_us > first_pts_us_ ? (pts_us - first_pts_us_) * 1000 : 0);
    }
    GstBuffer* buf = gst_buffer_copy(frame); // shares the bytes
    if (!buf) return WEBRTC_ERR_NO_MEMORY;
    GST_BUFFER_PTS(buf) = running;
    // Equal decode and presentation times fit streams whose frames are not reordered, so the
    // encoder must not use B-frames.
    GST_BUFFER_DTS(buf) = running;
    // appsrc takes the reference to `buf` whether or not it accepts it, so there is nothing to
    // release on failure.
    return gst_app_src_push_buffer(GST_APP_SRC(src), buf) == GST_FLOW_OK ? 0 : WEBRTC_ERR_PIPELINE;
}

int rtc_peer::send_video(GstBuffer* frame, uint64_t pts_us) { return push(video_src_, frame, pts_us); }

int rtc_peer::send_audio(GstBuffer* frame, uint64_t pts_us) { return push(audio_src_, frame, pts_us); }

void rtc_peer::fire_state(int now) {
    // The exchange yields the old value and stores the new one in one step, so a repeated
    // notification is recognised and dropped. The state is stored even after the events are
    // closed.
    int old = state_.exchange(now);
    if (old == now) return;
    // Held while the callback runs, so stop() waits for it to end. For the same reason a callback
    // must not call stop() on this peer: the mutex is not recursive and the thread would wait for
    // itself.
    std::lock_guard<std::mutex> g(event_mutex_);
    if (!events_closed_ && events_.state) events_.state(old, now);
}

// Works like fire_state(), but is purely informative: push() looks at the connection state alone.
void rtc_peer::fire_ice(int now) {
    int old = ice_state_.exchange(now);
    if (old == now) return;
    std::lock_guard<std::mutex> g(event_mutex_);
    if (!events_closed_ && events_.ice_state) events_.ice_state(old, now);
}

void rtc_peer::on_state_notify(GstElement* w, GParamSpec*, gpointer self) {
    GstWebRTCPeerConnectionState s;
    g_object_get(w, "connection-state", &s, nullptr);
    // The enum goes through as a plain number, so WEBRTC_STATE_* has to keep the same values as
    // GStreamer's connection states.
    static_cast<rtc_peer*>(self)->fire_state(static_cast<int>(s));
}

void rtc_peer::on_ice_notify(GstElement* w, GParamSpec*, gpointer self) {
    GstWebRTCICEConnectionState s;
    g_object_get(w, "ice-connection-state", &s, nullptr);
    static_cast<rtc_peer*>(self)->fire_ice(static_cast<int>(s));
}

void rtc_peer::on_gathering_notify(GstElement* w, GParamSpec*, gpointer self) {
    GstWebRTCICEGatheringState s;
    g_object_get(w, "ice-gathering-state", &s, nullptr);
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    auto* p = static_cast<rtc_peer*>(self);
    // The flag changes under the mutex that wait_gathered() holds while it checks, so the wakeup
    // cannot fall between its check and its sleep.
    std::lock_guard<std::mutex> g(p->gather_mutex_);
    p->gathered_ = true;
    p->gather_cv_.notify_all();
}

void rtc_peer::on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* p = static_cast<rtc_peer*>(self);
    std::lock_guard<std::mutex> g(p->event_mutex_);
    // An owner that sets no candidate handler, as the signalling sessions do, passes candidates on
    // through the SDP alone.
    if (!p->events_closed_ && p->events_.candidate && candidate)
        p->events_.candidate(static_cast<int>(mline), candidate);
}

void rtc_peer::on_ssrc_active(GstElement*, guint, guint, gpointer self) {
    // Runs on one of GStreamer's threads for each RTCP report of the remote; the value is atomic
    // because consent_lost() reads it from the sending threads.
    static_cast<rtc_peer*>(self)->last_rtcp_us_ = now_us();
}

// The order matters: events are closed, handlers disconnected, the pipeline brought to NULL, and
// only then the references dropped.
void rtc_peer::stop() {
    {
        // Getting the lock means that no event is still running, and the flag keeps later ones
        // out.
        std::lock_guard<std::mutex> g(event_mutex_);
        events_closed_ = true;
    }
    if (!pipeline_) return;
    // Disconnected before the state change, so that the shutdown itself does not call back into
    // this object.
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
    if (rtpbin_) g_signal_handlers_disconnect_by_data(rtpbin_, this);
    // An element must be in the NULL state before its last reference goes. This also ends the
    // streaming threads.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    // The handler carries `this`, so it is removed in case something else still holds the bus.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    // These elements belonged to the pipeline and went with it, so the pointers are just cleared.
    webrtc_ = rtpbin_ = video_src_ = audio_src_ = nullptr;
    // Assigned directly and not through fire_state(): connected() turns false, but the owner gets
    // no event for a stop it asked for.
    state_ = WEBRTC_STATE_CLOSED;
}
