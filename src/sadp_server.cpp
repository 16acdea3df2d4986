/*
 * Answers the TCP requests of a configuration tool with canned bytes picked from a table. One
 * thread accepts connections and hands each to a detached thread, which passes whatever one read
 * returns to sadp_handle_request and sends back the bytes it yields. That function walks the rows
 * of sadp_request_table in order and joins an optional ack with copies of a block. The table and
 * the blocks are built once on first use and only read afterwards, so connection threads share
 * them without a lock. The atomic connections_ is the shared state that limits how many run: the
 * accept loop takes a slot and the connection thread gives it back.
 */
#include "sadp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include "config.h"
#include "log.h"
#include "thread_registry.h"

namespace {

// A stretch of non-zero bytes of a canned reply.
struct run {
    uint16_t at;
    std::vector<uint8_t> bytes;
};

// Copies without the terminating zero; where a text is followed by padding, the zero fill of
// sparse ends it.
std::vector<uint8_t> text(const char* t) { return std::vector<uint8_t>(t, t + strlen(t)); }

// Each run must end within size, as the copy is not bounds-checked. Bytes that no run covers stay
// 0.
std::vector<uint8_t> sparse(size_t size, const std::vector<run>& runs) {
    std::vector<uint8_t> out(size, 0);
    for (const run& r : runs) memcpy(&out[r.at], r.bytes.data(), r.bytes.size());
    return out;
}

const char* const alarm_ability =
    "<AlarmAbility version=\"2.0\">\r\n"
    "<channelEntry>\r\n"
    "<channelID>1</channelID>\r\n"
    "</channelEntry>\r\n"
    "</AlarmAbility>\r\n";

// Our own fixed login tokens (44 Base64 characters each); they grant nothing.
const char* const token_54_5a = "Ym94LXNhZHAtbG9naW4tdG9rZW4tb2YtcmVwbHktNTRh";
const char* const token_e0 = "Ym94LXNhZHAtbG9naW4tdG9rZW4tb2YtcmVwbHktZTBi";

const char* const isapi_path = "/ISAPI/Thermal/channels/1/thermometry/basicParam/capabilities";

// Bytes 0-3 of each block hold its total size, big-endian, typed in by hand: 01 18 at offset 2 is
// 280, and 07 C0 is 1984. Changing a size means changing those bytes too. Each sadp_block value
// needs an entry here, because sadp_block_bytes looks it up with at().
std::map<sadp_block, std::vector<uint8_t>> make_blocks() {
    using b = sadp_block;
    std::map<sadp_block, std::vector<uint8_t>> m;
    m[b::response_20_0201] = sparse(280, {{2, {0x01, 0x18}},
                                          {6, {0x07, 0xFB}},
                                          {11, {0x01}},
                                          {18, {0x01, 0x08, 0x78, 0x01, 0xA8, 0xC0}},
                                          {25, {0xFF, 0xFF, 0xFF}},
                                          {31, {0x05, 0x1F, 0x40}},
                                          {36, {0x3A, 0x22, 0x12, 0x1C, 0x4F, 0x1C}},
                                          {75, {0x50}},
                                          {84, {0x01, 0x01, 0xA8, 0xC0}}});
    m[b::response_20_020C04] = sparse(
        76, {{3, {0x4C}}, {6, {0x02, 0x4A}}, {11, {0x01}}, {19, {0x3C, 0x02, 0x2A}}, {24, {0x78, 0x01, 0xA8, 0xC0}}});
    m[b::response_20_1110] = sparse(196, {{3, {0xC4}},
                                          {6, {0x0B, 0xA2}},
                                          {11, {0x01}},
                                          {19, {0xB4}},
                                          {20, text("ZEDU-ZIZEZAZ")},
                                          {60, text("BOXENC0202409056022")},
                                          {136, {0x01}},
                                          {139, {0x1F, 0x01, 0x01}},
                                          {156, text("ZEDU-ZIZEZAZ")}});
    // The source must already be filled in: operator[] on a missing key would quietly insert an
    // empty block and copy that.
    m[b::response_20_be1e9] = m[b::response_20_1110];
    m[b::response_20_690d] = sparse(108, {{3, {0x6C}}, {7, {0x02}}});
    m[b::response_24_0f42] = sparse(1984, {{2, {0x07, 0xC0}},
                                           {6, {0x04, 0x87}},
                                           {11, {0x01}},
                                           {18, {0x07, 0xB0}},
                                           {55, {0x01}},
                                           {124, {0x01, 0x4A}},
                                           {127, {0xDE}},
                                           {1392, {0xFF}},
                                           {1664, {0x02, 0xC0, 0x01, 0xE0}},
                                           {1958, {0x02}},
                                           {1960, {0x01}}});
    m[b::response_24_110010] = m[b::response_24_0f42];
    m[b::response_24_110040] = sparse(132, {{3, {0x84}},
                                            {6, {0x01, 0x27}},
                                            {11, {0x01}},
                                            {19, {0x74, 0x03, 0x1B, 0x01, 0x01}},
                                            {27, {0x18}},
                                            {31, {0x12}},
                                            {33, {0x0A, 0x02}},
                                            {36, {0x01, 0x07}},
                                            {104, {0x03, 0x13}},
                                            {107, {0x01}},
                                            {111, {0x17}},
                                            {115, {0x12}},
                                            {117, {0x0A, 0x02}},
                                            {120, {0x01, 0x07}}});
    m[b::response_54] = sparse(108, {{3, {0x6C, 0xBB, 0x07}},
                                     {11, {0x01, 0x04}},
                                     {14, {0x28, 0xC1}},
                                     {20, text("BOXENC0202409056022")},
                                     {68, {0x1F, 0x01, 0x01}},
                                     {74, {0xF0}},
                                     {77, {0xF0}},
                                     {79, {0x80}},
                                     {83, {0x1F}}});
    m[b::response_54_5A] =
        sparse(76, {{3, {0x4C, 0x96, 0x0F}}, {11, {0x64, 0x04}}, {14, {0x28, 0xC1}}, {16, text(token_54_5a)}});
    m[b::response_e0] = sparse(76, {{3, {0x4C, 0xC0, 0x0F}}, {11, {0x64, 0x04}}, {14, {0x28, 0xC1}}, {16, text(token_e0)}});
    // The size byte 0x7A is 122, the 16-byte head plus the 106 bytes of alarm_ability. The vector
    // follows the text's length by itself, but this byte does not, so an edit of the text must
    // update it.
    m[b::response_67_6775] =
        sparse(16 + strlen(alarm_ability), {{3, {0x7A}}, {6, {0x22, 0x5D}}, {11, {0x01}}, {16, text(alarm_ability)}});
    // 0x047D is 1149, the head plus the 1133 bytes of sadp_device_info; it has to be changed
    // together with that text.
    m[b::response_424_0110] = sparse(16 + strlen(sadp_device_info),
                                     {{2, {0x04, 0x7D}}, {5, {0x01, 0x85, 0x90}}, {11, {0x01}}, {16, text(sadp_device_info)}});
    return m;
}

// Reading the request: bytes past the received ones are 0.
struct request_view {
    // Borrowed, not owned: the caller's buffer must outlive the view.
    const uint8_t* data;
    size_t size;
    uint8_t at(size_t i) const { return i < size ? data[i] : 0; }
    // Reads n bytes, high byte first, with n at most 4 to fit the result. Missing bytes count as
    // 0, so a request of the single byte 01 has a declared length of 0x01000000.
    uint32_t be(size_t i, int n) const {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = v << 8 | at(i + k);
        return v;
    }
};

// All conditions a row sets must hold, and a condition left open (no lengths, command -1, no byte
// tests, no path) accepts anything. Both length and command are values the request states, not the
// number of bytes received.
bool row_matches(const sadp_request_row& row, const request_view& req, uint32_t length, uint32_t command) {
    if (!row.lengths.empty()) {
        bool found = false;
        for (uint32_t l : row.lengths) found = found || l == length;
        if (!found) return false;
    }
    if (row.command >= 0 && uint32_t(row.command) != command) return false;
    for (const sadp_byte_test& t : row.bytes) {
        const uint8_t v = req.at(t.offset);
        // A test accepts either of two values; the ones made by is() hold the same value twice.
        if (v != t.value && v != t.or_value) return false;
    }
    if (row.isapi_path) {
        const size_t n = strlen(isapi_path);
        // The path may stand anywhere in the received bytes. The size test also keeps a null
        // pointer, whose size is 0, away from memmem.
        if (req.size < n || memmem(req.data, req.size, isapi_path, n) == nullptr) return false;
    }
    return true;
}

} // namespace

const char* const sadp_device_info =
    "<BasicCapability version=\"2.0\">\r\n"
    "<HardwareCapability>\r\n"
    "<HardwareVersion>0x0</HardwareVersion>\r\n"
    "<AlarmInPortNum>0</AlarmInPortNum>\r\n"
    "<AlarmOutPortNum>0</AlarmOutPortNum>\r\n"
    "<NetworkPortNum>1</NetworkPortNum>\r\n"
    "<USBNum>0</USBNum>\r\n"
    "<FlashSize>16</FlashSize>\r\n"
    "<RamSize>128</RamSize>\r\n"
    "<USBVersion>0</USBVersion>\r\n"
    "<SDNum>0</SDNum>\r\n"
    "<VideoInNum>0</VideoInNum>\r\n"
    "<AudioInNum>1</AudioInNum>\r\n"
    "<VideoOutNum>0</VideoOutNum>\r\n"
    "<AudioOutNum>1</AudioOutNum>\r\n"
    "<AudioTalkNum>0</AudioTalkNum>\r\n"
    "<AnalogChannelNum>1</AnalogChannelNum>\r\n"
    "<ResetSupport>1</ResetSupport>\r\n"
    "</HardwareCapability>\r\n"
    "<SoftwareCapability>\r\n"
    "<ShowStringNumber>4</ShowStringNumber>\r\n"
    "<RtspSupport>1</RtspSupport>\r\n"
    "<RtpoverRtspSupport>1</RtpoverRtspSupport>\r\n"
    "<MultipleStreamSupport>1</MultipleStreamSupport>\r\n"
    "<SubStreamSupport>1</SubStreamSupport>\r\n"
    "<SADPVersion>0,1</SADPVersion>\r\n"
    "<MaxLoginNum>16</MaxLoginNum>\r\n"
    "<MaxPreviewNum>1</MaxPreviewNum>\r\n"
    "<MaxPlayBackNum>1</MaxPlayBackNum>\r\n"
    "<MaxChanLinkNum>16</MaxChanLinkNum>\r\n"
    "<NeedReboot>\r\n"
    "<ImportConfigurationFileReboot>1</ImportConfigurationFileReboot>\r\n"
    "<RestoreConfig>1</RestoreConfig>\r\n"
    "</NeedReboot>\r\n"
    "</SoftwareCapability>\r\n"
    "</BasicCapability>\r\n";

// The first word is the ack's own size. For v = 13 the bytes are 00 00 00 10, 00 00 00 0D, 00 00
// 00 0D, 00 00 00 00.
std::vector<uint8_t> sadp_ack(uint32_t v) {
    std::vector<uint8_t> out(16, 0);
    const uint32_t words[3] = {16, v, v};
    for (int w = 0; w < 3; ++w)
        for (int k = 0; k < 4; ++k) out[4 * w + k] = uint8_t(words[w] >> (24 - 8 * k));
    return out;
}

const std::vector<uint8_t>& sadp_block_bytes(sadp_block block) {
    // The language makes this first-use initialization thread-safe, so connection threads may race
    // to it. The returned reference stays valid for the life of the process's static data.
    static const std::map<sadp_block, std::vector<uint8_t>> blocks = make_blocks();
    // Throws std::out_of_range for a value that make_blocks does not fill.
    return blocks.at(block);
}

const std::vector<sadp_request_row>& sadp_request_table() {
    using b = sadp_block;
    // With repeat 0 the block named here is not sent; it is just a valid value for the lookup.
    const sadp_reply ack13{13, 0, b::response_20_0201}, ack1{1, 0, b::response_20_0201},
        ack21{0x21, 0, b::response_20_0201};
    auto block = [](sadp_block x) { return sadp_reply{0, 1, x}; };
    auto is = [](uint8_t offset, uint8_t v) { return sadp_byte_test{offset, v, v}; };
    // Order decides where rows overlap. A request of length 0x20 with command 0x8445 gets ack 13
    // even if bytes 13 and 14 would fit the ack 1 row further down, and for length 0x54 the row
    // testing for 'a', 'd' must precede the one for command 0, which would otherwise take such
    // requests. New rows belong above the last one, which matches everything.
    static const std::vector<sadp_request_row> table = {
        {{0x20}, 0x8445, {}, false, true, ack13},
        {{0x20}, 0xB2F6, {}, false, true, ack13},
        {{0x20}, 0xB1E9, {}, false, true, block(b::response_20_be1e9)},
        {{0x20}, 0x690D, {}, false, true, sadp_reply{1, 3, b::response_20_690d}},
        {{0x20}, -1, {is(13, 1), sadp_byte_test{14, 1, 2}}, false, true, ack1},
        {{0x20}, -1, {is(13, 0x11), is(14, 0x10)}, false, true, block(b::response_20_1110)},
        {{0x20}, -1, {is(13, 2), is(14, 1)}, false, true, block(b::response_20_0201)},
        {{0x20}, -1, {is(13, 2), is(14, 0x0C)}, false, true, block(b::response_20_020C04)},
        {{0x24}, 0x6775, {}, false, true, block(b::response_424_0110)},
        {{0x24}, 0x0F42, {}, false, true, block(b::response_24_0f42)},
        {{0x24}, -1, {is(13, 0x11), is(14, 0), is(15, 0x40)}, false, true, block(b::response_24_110040)},
        {{0x24}, -1, {is(13, 0x11), is(14, 0), is(15, 0x10)}, false, true, block(b::response_24_110010)},
        {{0x24}, -1, {is(13, 0x11), is(14, 0), is(15, 0x54)}, false, true, ack13},
        {{0x28}, -1, {is(13, 3), is(14, 0)}, false, true, ack21},
        {{0x38}, -1, {is(13, 2), is(14, 5)}, false, true, ack1},
        {{0x53}, -1, {is(13, 0x11), is(14, 0x70)}, false, true, ack13},
        {{0x54}, -1, {is(13, 1), is(14, 0), is(36, 'a'), is(37, 'd')}, false, true, block(b::response_54_5A)},
        {{0x54}, 0, {}, false, true, block(b::response_54)},
        {{0x54, 0x55, 0x5E, 0x5F, 0x65, 0x74, 0x79, 0x7B}, 0xE95D, {}, false, true, ack13},
        {{0x4F, 0x5E, 0x63, 0x64, 0x6E, 0x75, 0x78}, -1, {is(13, 0x11), is(14, 0x70)}, false, true, ack13},
        {{0x67}, 0x6775, {}, false, true, block(b::response_67_6775)},
        {{0x68}, -1, {is(13, 0x10), is(14, 0)}, false, true, ack13},
        {{0xE0}, 0, {}, false, true, block(b::response_e0)},
        {{0x424}, -1, {is(13, 1), is(14, 0x10)}, false, true, block(b::response_424_0110)},
        {{0x7D4}, -1, {is(13, 0x11), is(14, 0)}, false, true, ack1},
        {{}, -1, {}, true, true, ack13},
        {{}, -1, {}, false, false, {}},
    };
    return table;
}

sadp_answer sadp_handle_request(const uint8_t* data, size_t received) {
    sadp_answer a;
    // Null data is treated as an empty request: all fields read as 0 and the last row takes it.
    const request_view req{data, data ? received : 0};
    // Must come before the table: a GET for the thermometry path contains the text that the path
    // row looks for and would otherwise receive its binary ack.
    if (req.size >= 4 && memcmp(req.data, "GET ", 4) == 0) {
        a.what = sadp_answer::http_get;
        return a;
    }
    // Used for matching and logging only; it sizes no read or copy, so a wrong value can at most
    // pick another row.
    a.declared_length = req.be(0, 4);
    const uint32_t command = req.be(8, 2);
    const std::vector<sadp_request_row>& table = sadp_request_table();
    for (size_t i = 0; i < table.size(); ++i) {
        const sadp_request_row& row = table[i];
        if (!row_matches(row, req, a.declared_length, command)) continue;
        a.row = static_cast<int>(i + 1);
        // For the catch-all row, what keeps its default, unknown, and the declared length is
        // already filled in for the caller's log line.
        if (!row.answered) return a;
        a.what = sadp_answer::reply;
        if (row.reply.ack != 0) a.bytes = sadp_ack(row.reply.ack);
        const std::vector<uint8_t>& blk = sadp_block_bytes(row.reply.block);
        // The copies go behind the ack, if there is one. Command 0x690D has ack 1 and repeat 3, so
        // its reply is 16 + 3 * 108 = 340 bytes; a plain ack has repeat 0 and stays at 16.
        for (int k = 0; k < row.reply.repeat; ++k) a.bytes.insert(a.bytes.end(), blk.begin(), blk.end());
        return a;
    }
    return a;
}

sadp_server& sadp_server::Get() {
    // Never destroyed: its threads run until the process ends.
    static sadp_server* instance = new sadp_server;
    return *instance;
}

void sadp_server::start() {
    // exchange returns the previous value, so of several concurrent callers just one creates the
    // thread.
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { thread_do(); });
}

void sadp_server::thread_do() {
    // Read once: a later change of the setting does not move the listener.
    const int port = static_cast<int>(g_sys.sadp_port);
    listener_.reset(new simple_tcp);
    if (!listener_->listen_v6("::", port)) {
        LOGE("ipv6 bind %d failed!", port);
        if (!listener_->listen("0.0.0.0", port)) {
            LOGE("ipv4 bind %d failed!", port);
            return;
        }
    }
    while (started_) {
        const int fd = listener_->accept();
        if (fd < 1) {
            // Out of descriptors, for instance: wait instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // fetch_add returns the count before this connection: 15 lets it in as the sixteenth, 16
        // turns it away and the slot is given back. Counting before the thread exists means that
        // connections still starting up are included.
        if (connections_.fetch_add(1) >= sadp_max_connections) {
            --connections_;
            LOGW("sadp: %d connections already; closing %d", sadp_max_connections, fd);
            close(fd);
            continue;
        }
        // std::thread throws when the system cannot create a thread, and uncaught that would end
        // the process. No connection thread exists then, so the slot and the descriptor are
        // released here.
        try {
            std::thread([this, fd] { sadp_client_do(fd); }).detach();
        } catch (const std::system_error& e) {
            --connections_;
            LOGE("sadp: no thread for connection %d: %s", fd, e.what());
            close(fd);
        }
    }
}

// Runs on its own detached thread and owns the socket from here on. It must give back the slot
// taken by the accept loop, as nothing else does so once the thread has started.
void sadp_server::sadp_client_do(int socket) {
    thread_register("sadp_client_do_" + std::to_string(socket), true);
    LOGI("accept sadp_client(%d)", socket);
    {
        simple_tcp conn;
        conn.sock = socket;
        // A peer that never reads cannot hold this thread in a send for ever.
        struct timeval limit = {5, 0};
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

        std::vector<uint8_t> buf(sadp_request_max);
        int idle = 0;
        while (started_) {
            struct pollfd p = {socket, POLLIN, 0};
            // Waiting in steps of one second lets the loop look at started_ again. Five timeouts
            // in a row, about five seconds of silence, end the connection; poll errors count the
            // same way.
            if (poll(&p, 1, 1000) <= 0) {
                if (++idle >= 5) break;
                continue;
            }
            const int n = conn.recv(buf.data(), static_cast<int>(buf.size()));
            // A closed peer makes poll report the socket readable at once, so failed reads are
            // counted too; otherwise this loop would spin on a dead connection.
            if (n <= 0) {
                if (++idle >= 5) break;
                continue;
            }
            const sadp_answer a = sadp_handle_request(buf.data(), static_cast<size_t>(n));
            if (a.what == sadp_answer::reply)
                conn.send(a.bytes.data(), static_cast<int>(a.bytes.size()));
            else if (a.what == sadp_answer::unknown)
                LOGI("sadp_client(%d) unknown cmd size=0x%02x", socket, a.declared_length);
            // Any request received restarts the count, including a "GET " or an unknown one that
            // gets no reply.
            idle = 0;
        }
        LOGI("sadp_client(%d) close", socket);
        conn.clear();
    }
    thread_unregister(true);
    // Last step, after conn has gone out of scope and the thread is unregistered, so a new
    // connection takes this slot only once the old one is finished with both.
    --connections_;
}

void start_sadp_server() { sadp_server::Get().start(); }
