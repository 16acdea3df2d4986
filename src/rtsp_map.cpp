/*
 * Keeps the list of playing sessions for each of 16 channels, and for each channel four multicast
 * senders that work apart from those lists. A change edits the users map under the entry's lock,
 * then rebuild publishes a new snapshot; the packet path takes that shared pointer and reads it
 * with no lock held. A session added with wait_key_frame set is released by start_waiting or
 * keyframe_ok, and start_audio later lets its sound through. Multicast viewers are only counted:
 * the first start sets up the senders, and the last stop clears them. The RTP functions at the end
 * read packet bytes and keep no state.
 */
#include "rtsp_map.h"

#include "config.h"
#include "rtsp_request.h"

rtsp_map& rtsp_map::get() {
    static rtsp_map m;
    return m;
}

// Called with the entry's lock held.
void rtsp_map::rebuild(entry& e) {
    // A new snapshot is built each time because readers may still hold the previous one, which has
    // to stay unchanged under them.
    auto r = std::make_shared<rtsp_receivers>();
    r->version = ++e.version;
    r->sessions = e.users.size();
    std::map<int, std::set<unsigned>> video, audio;
    for (const auto& u : e.users) {
        const rtpid& s = u.second;
        if (s.wait_key_frame) ++r->waiting;
        if (!s.wait_key_frame && s.audio_from != 0) ++r->audio_waiting;
        // Such a session adds to the counts above but enters no list.
        if (s.transport == 2) {
            // Served by its channel's group.
        } else if (s.transport != 0) {
            // Listed even while it waits for a key frame; the copy carries wait_key_frame and
            // audio_from, so a reader can tell.
            r->udp.push_back(s);
        } else if (!s.wait_key_frame) {
            // Grouped by channel byte: ids 5 and 9, both with video_rtp 0, become the one element
            // {0, {5, 9}}. A track left at -1 is in no list.
            if (s.video_rtp != -1) video[s.video_rtp].insert(s.id);
            if (s.audio_rtp != -1 && s.audio_from == 0) audio[s.audio_rtp].insert(s.id);
        }
    }
    // The maps served only for grouping; the move iterators hand their id sets over without
    // copying them.
    r->video_interleaved.assign(std::make_move_iterator(video.begin()), std::make_move_iterator(video.end()));
    r->audio_interleaved.assign(std::make_move_iterator(audio.begin()), std::make_move_iterator(audio.end()));
    e.receivers = std::move(r);
}

bool rtsp_map::add(int channel, const rtpid& user) {
    // at() turns a channel outside 0..15 into entry 0, here and in the other methods that use it.
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    // A duplicate id returns before rebuild, so the version does not grow.
    if (!e.users.emplace(user.id, user).second) return false;
    rebuild(e);
    return true;
}

void rtsp_map::copy(int channel, std::set<rtpid>& out) {
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    // Adds to what out already holds. rtpid compares by id alone, so an element already there with
    // the same id stays.
    for (const auto& u : e.users) out.insert(u.second);
}

bool rtsp_map::contains(int channel, unsigned id) {
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    return e.users.count(id) != 0;
}

int rtsp_map::find(unsigned id) {
    // Each channel is locked on its own, so the list may have changed again by the time the caller
    // uses the answer.
    for (int ch = 0; ch < 16; ++ch)
        if (contains(ch, id)) return ch;
    return -1;
}

void rtsp_map::keyframe_ok(int channel, unsigned id) {
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    auto it = e.users.find(id);
    // Nothing to change means no rebuild. audio_from is left alone, so a session that has it at 0
    // gets its audio together with its video.
    if (it == e.users.end() || it->second.wait_key_frame == 0) return;
    it->second.wait_key_frame = 0;
    rebuild(e);
}

std::shared_ptr<const rtsp_receivers> rtsp_map::start_waiting(int channel, uint64_t captured) {
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    bool changed = false;
    for (auto& u : e.users) {
        if (u.second.wait_key_frame == 0) continue;
        u.second.wait_key_frame = 0;
        // With captured at 5000000 the session counts as audio_waiting until start_audio is called
        // with 5000000 or later; with 0, the rebuild below lists its audio straight away.
        u.second.audio_from = captured;
        changed = true;
    }
    if (changed) rebuild(e);
    // Read under the same lock as the change, so the caller's list already includes the sessions
    // just started.
    return e.receivers;
}

std::shared_ptr<const rtsp_receivers> rtsp_map::start_audio(int channel, uint64_t captured) {
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    bool changed = false;
    for (auto& u : e.users) {
        // Skips sessions without a picture yet, those whose audio already runs, and those starting
        // later: audio_from 5000000 stays at captured 4990000 and is cleared at 5000000.
        if (u.second.wait_key_frame || u.second.audio_from == 0 || u.second.audio_from > captured) continue;
        u.second.audio_from = 0;
        changed = true;
    }
    if (changed) rebuild(e);
    return e.receivers;
}

void rtsp_map::del(int channel, unsigned id) {
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    // A snapshot fetched earlier still names the id until its holder asks for a new one.
    if (e.users.erase(id) != 0) rebuild(e);
}

std::shared_ptr<const rtsp_receivers> rtsp_map::receivers(int channel) {
    entry& e = at(channel);
    std::lock_guard<std::mutex> g(e.lock);
    return e.receivers;
}

void rtsp_map::del(unsigned id) {
    for (int ch = 0; ch < 16; ++ch) del(ch, id);
}

bool add_rtsp_user(int channel, rtpid& user) { return rtsp_map::get().add(channel, user); }
int get_rtsp_users(int channel, std::set<rtpid>& out) {
    rtsp_map::get().copy(channel, out);
    return 0;
}
int find_rtsp_user(unsigned id) { return rtsp_map::get().find(id); }
void set_rtsp_user_keyframe_ok(int channel, unsigned id) { rtsp_map::get().keyframe_ok(channel, id); }
void del_rtsp_user(int channel, unsigned id) { rtsp_map::get().del(channel, id); }
void del_rtsp_user(unsigned id) { rtsp_map::get().del(id); }

rtsp_multicast& rtsp_multicast::get() {
    static rtsp_multicast m;
    return m;
}

void rtsp_multicast::stop_channel(channel_state& c) {
    // Takes the lock itself, so a caller must not hold it: the mutex is not recursive. It also
    // waits for a send in progress before the senders are cleared.
    std::lock_guard<std::mutex> lock(c.lock);
    c.users = 0;
    c.started = false;
    for (auto& s : c.senders) s.clear();
    // Zero ports make the next start count as moved, since an accepted start has a port of at
    // least 1.
    for (int& p : c.ports) p = 0;
    c.address.clear();
}

int rtsp_multicast::start_multicast(int group, int stream, int video_rtp_port, int video_rtcp_port,
                                    int audio_rtp_port, int audio_rtcp_port) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return -2;
    // A pair counts only with both ports present, and one pair is enough to start.
    bool video = video_rtp_port >= 1 && video_rtcp_port >= 1;
    bool audio = audio_rtp_port >= 1 && audio_rtcp_port >= 1;
    if (!video && !audio) return -3;
    const stream_par& st = g_group[group].stream[stream];
    const rtsp_mode mode = rtsp_mode_of(__atomic_load_n(&st.rtsp_enable, __ATOMIC_SEQ_CST));
    if (mode != rtsp_mode::multicast_only && mode != rtsp_mode::all) return -1;
    // The same numbering as the channel index elsewhere: group 2, stream 3 is channel 11.
    channel_state& c = channels_[group * 4 + stream];
    std::string ip = st.rtsp_multicast_ip.get();
    int ports[4] = {video_rtp_port, video_rtcp_port, audio_rtp_port, audio_rtcp_port};
    bool moved = ip != c.address;
    for (int i = 0; i < 4; ++i) moved = moved || ports[i] != c.ports[i];
    if (moved) {
        // New group or ports: the senders start again, but the viewers that
        // played before still count, so that one of them leaving cannot
        // stop the group the newer viewers play.
        const int users = c.users;
        stop_channel(c);
        c.users = users;
    }
    ++c.users;
    if (c.started) return 1;
    // Taken only after stop_channel has released it. While it is held, send fails its try and
    // drops the packet.
    std::lock_guard<std::mutex> lock(c.lock);
    int ttl = static_cast<int>(__atomic_load_n(&g_sys.udp_ttl, __ATOMIC_SEQ_CST));
    int video_rate = static_cast<int>(st.venc_bitrate.load() * 2000);
    int audio_rate = static_cast<int>(g_group[group].aenc_bitrate * 2);
    for (int i = 0; i < 4; ++i) {
        // Senders 0 and 1 are video RTP and RTCP, 2 and 3 audio; an absent pair is not set up.
        if (i < 2 ? !video : !audio) continue;
        udp_sender_v5& s = c.senders[i];
        s.bind(nullptr, 0);
        s.set_multicast(ip.c_str(), ports[i], ttl);
        s.set_flow(i < 2 ? video_rate : audio_rate, false);
    }
    for (int i = 0; i < 4; ++i) c.ports[i] = ports[i];
    c.address = ip;
    c.started = true; // the senders are ready
    return 0;
}

int rtsp_multicast::stop_multicast(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return -2;
    channel_state& c = channels_[group * 4 + stream];
    // With 3 users one stop leaves 2 and the group plays on; at 1 or 0 the channel is reset.
    if (c.users > 1) {
        --c.users;
        return 0;
    }
    stop_channel(c);
    return 0;
}

int rtsp_multicast::send(int group, int stream, bool is_video, bool is_rtcp, const void* packet, int length) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return -2;
    channel_state& c = channels_[group * 4 + stream];
    if (!c.started) return -1;
    std::unique_lock<std::mutex> lock(c.lock, std::try_to_lock);
    // started is tested again because a stop may have run between the first test and the lock.
    if (!lock.owns_lock() || !c.started) return -1;
    c.senders[(is_video ? 0 : 2) + (is_rtcp ? 1 : 0)].enqueue_send(packet, length);
    return 0;
}

bool rtsp_multicast::started(int channel) const { return channel >= 0 && channel < 16 && channels_[channel].started; }
int rtsp_multicast::users(int channel) const {
    return (channel >= 0 && channel < 16) ? channels_[channel].users.load() : 0;
}

int rtsp_multicast_start(int group, int stream, int video_rtp_port, int video_rtcp_port, int audio_rtp_port,
                         int audio_rtcp_port) {
    return rtsp_multicast::get().start_multicast(group, stream, video_rtp_port, video_rtcp_port, audio_rtp_port,
                                                 audio_rtcp_port);
}
int rtsp_multicast_stop(int group, int stream) { return rtsp_multicast::get().stop_multicast(group, stream); }
int rtsp_multicast_send(int group, int stream, bool is_video, bool is_rtcp, const void* packet, int length) {
    return rtsp_multicast::get().send(group, stream, is_video, is_rtcp, packet, length);
}

bool rtp_is_rtcp(const unsigned char* packet, int length) {
    if (packet == nullptr || length < 2) return false;
    unsigned char t = packet[1];
    // An RTP packet has its marker bit and payload type in this byte: type 96 gives 96 or 224,
    // both outside the ranges, while an RTCP sender report has 200.
    return (t >= 192 && t <= 195) || (t >= 200 && t <= 210);
}

namespace {

// An IDR slice (5) or the sequence parameter set (7) that precedes it.
bool h264_key(int type) { return type == 5 || type == 7; }
// Parameter sets (32..34) and the IDR and CRA pictures (19..21).
bool h265_key(int type) { return (type >= 32 && type <= 34) || (type >= 19 && type <= 21); }

} // namespace

bool rtp_starts_key_frame(const unsigned char* p, int length, int codec) {
    if (codec != 96 && codec != 265) return true;
    if (p == nullptr || length < 12) return false;
    // The low four bits count the CSRC entries of four bytes each: 2 of them make the header 20
    // bytes.
    int header = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (header + 4 > length) return false;
        // The extension's length field counts 32-bit words after its own four bytes: a value of 1
        // moves a 12-byte header to 20.
        header += 4 + 4 * ((p[header + 2] << 8) | p[header + 3]);
    }
    if (header >= length) return false;
    const unsigned char* pl = p + header;
    int n = length - header;
    if (codec == 96) {
        int type = pl[0] & 0x1F;
        if (h264_key(type)) return true;
        if (type == 24) {
            // An aggregation packet: after its one header byte each unit has a 16-bit size, so a
            // first unit of 2 bytes moves off from 1 to 5. A zero size or one past the end gives
            // false.
            int off = 1;
            while (n - off >= 2) {
                int size = (pl[off] << 8) | pl[off + 1];
                if (size == 0 || off + 2 + size > n) return false;
                if (h264_key(pl[off + 2] & 0x1F)) return true;
                off += 2 + size;
            }
            return false;
        }
        // Only the first fragment counts: second byte 0x85 has the start bit and type 5, while
        // 0x45 is the last fragment of the same unit.
        if (type == 28) return n >= 2 && (pl[1] & 0x80) && h264_key(pl[1] & 0x1F);
        return false;
    }
    if (n < 2) return false;
    int type = (pl[0] >> 1) & 0x3F;
    if (h265_key(type)) return true;
    if (type == 48) {
        int off = 2;
        while (n - off >= 2) {
            int size = (pl[off] << 8) | pl[off + 1];
            // An H.265 unit begins with a two-byte header, so a size of 0 or 1 cannot hold one.
            if (size <= 1 || off + 2 + size > n) return false;
            if (h265_key((pl[off + 2] >> 1) & 0x3F)) return true;
            off += 2 + size;
        }
        return false;
    }
    // The fragment header is the third byte here, with a six-bit type: 0x93 is a start with type
    // 19.
    if (type == 49) return n >= 3 && (pl[2] & 0x80) && h265_key(pl[2] & 0x3F);
    return false;
}
