/*
 * Checks how the state read from a composite video decoder becomes the capture settings of group
 * 0, and when it asks for a rebuild. One test calls poll_once against scripted answers, one reads
 * a device file through the default decoder, and one starts the real polling thread. The fixture
 * swaps in a counting rebuild hook and a recording log sink and puts both back afterwards, because
 * the monitor and its settings outlive a test. The polling thread reaches the lines and the count
 * too, hence the mutex and the atomic.
 */
#include "input_monitor_tvp5150.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "input_monitor_it66021x4.h"
#include "log.h"
#include "platform/ssxxx/ssxxx_venc.h"

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_lines;

void record_log(int, const char* component, const char* line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string c(component);
    if (c == "input_monitor_tvp5150" || c == "input_monitor_it66021x4") g_lines.push_back(line);
}

// Swapping empties the store under the lock, so a call returns just the lines logged since the
// previous one.
std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
}

std::atomic<int> g_rebuilds{0};
void count_rebuild() { g_rebuilds++; }

// Answers from a script: a state, no answer, or a failed open/query.
struct scripted_decoder : video_decoder {
    enum kind { state, no_answer, open_fails, query_fails };
    struct answer {
        kind k;
        int32_t v;
    };
    std::vector<answer> script;
    // Advances by one per poll: a failed open consumes its own entry, while a successful open
    // leaves the entry for query_state.
    size_t next = 0;
    bool opened = false;
    int open_device() override {
        if (script[next].k == open_fails) {
            next++;
            return -1;
        }
        opened = true;
        return 0;
    }
    // For no_answer it reports success and leaves v untouched, so the caller's preset value is
    // what shows that no state came.
    int query_state(int32_t& v) override {
        answer a = script[next++];
        if (a.k == query_fails) return -1;
        if (a.k == state) v = a.v;
        return 0;
    }
    void close_device() override { opened = false; }
};

class CompositeMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_box_root();
        g_sys.deinterlacing_algorithm = 0;
        // Starting from no answer makes the first real state count as a change, whatever an
        // earlier test left in the singleton.
        tvp5150_monitor::get().last_state = decoder_no_answer;
        tvp5150_monitor::get().rebuild = count_rebuild;
        g_rebuilds = 0;
        set_log_sink(record_log);
        take_lines();
    }
    void TearDown() override {
        tvp5150_monitor::get().rebuild = StopGetStream;
        set_video_decoder(nullptr);
        set_log_sink(nullptr);
        // Whether this file exists decides if the device opens and which monitor gets started, so
        // it must not leak into the next test.
        unlink((root_ + "/dev/tvp5150").c_str());
    }
    std::string root_;
};

TEST_F(CompositeMonitor, StateSequence) {
    using d = scripted_decoder;
    struct step {
        d::answer answer;
        uint32_t deinterlacing;
        bool changed;
        const char* line;  // logged, or nullptr
        // Expected group 0 settings after the step; they persist through rows without a change.
        // NTSC gives 480 lines at 30, doubled to 60 when the deinterlacing value is 2. State -1
        // clears exist and sets no_signal, while state 7 is logged as NO LOCKED too but counts as
        // a present input.
        uint32_t height, rate, no_signal, exist;
    } steps[] = {
        {{d::state, 1}, 0, true, "cvbs changed: NTSC(1)", 480, 30, 0, 1},
        {{d::state, 1}, 0, false, nullptr, 480, 30, 0, 1},
        {{d::no_answer, 0}, 0, false, nullptr, 480, 30, 0, 1},
        {{d::query_fails, 0}, 0, false, nullptr, 480, 30, 0, 1},
        {{d::open_fails, 0}, 0, false, "open tvp5150 error", 480, 30, 0, 1},
        {{d::state, 0}, 0, true, "cvbs changed: PAL(0)", 576, 25, 0, 1},
        {{d::state, 0}, 0, false, nullptr, 576, 25, 0, 1},
        {{d::state, -1}, 0, true, "cvbs changed: NO LOCKED(-1)", 576, 25, 1, 0},
        {{d::state, 7}, 0, true, "cvbs changed: NO LOCKED(7)", 576, 25, 0, 1},
        {{d::state, 1}, 2, true, "cvbs changed: NTSC(1)", 480, 60, 0, 1},
    };
    scripted_decoder decoder;
    for (const step& s : steps) decoder.script.push_back(s.answer);
    set_video_decoder(&decoder);
    int rebuilds = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(decoder.next);
        g_sys.deinterlacing_algorithm = s.deinterlacing;
        EXPECT_EQ(tvp5150_monitor::get().poll_once(), s.changed);
        EXPECT_FALSE(decoder.opened);
        if (s.changed) rebuilds++;
        EXPECT_EQ(g_rebuilds.load(), rebuilds);
        std::vector<std::string> lines = take_lines();
        if (s.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(s.line), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        const group_par& grp = g_group[0];
        if (rebuilds == 0) continue;
        EXPECT_EQ(grp.vi_cap_width, 720u);
        EXPECT_EQ(grp.vi_cap_height, s.height);
        EXPECT_EQ(grp.vi_cap_framerate, s.rate);
        EXPECT_EQ(grp.vi_cap_interlaced, 1u);
        EXPECT_EQ(grp.vi_no_signal, s.no_signal);
        EXPECT_EQ(grp.vi_input_exist, s.exist);
    }
}

TEST_F(CompositeMonitor, SimulatedDecoderReadsTheDeviceFile) {
    video_decoder& dec = video_decoder_get();
    EXPECT_EQ(dec.open_device(), -1); // no device node yet
    mkdir((root_ + "/dev").c_str(), 0755);
    // Spaces and a line break around the number are accepted. An empty file is a successful query
    // without an answer, while trailing text, or 99999999999, which does not fit in int32_t, fails
    // and leaves v as it was.
    struct row {
        const char* text;
        int result;
        int32_t state;
    } rows[] = {{"1\n", 0, 1}, {"-1", 0, -1}, {" 0 \n", 0, 0}, {"", 0, decoder_no_answer}, {"PAL", -1, decoder_no_answer},
                {"1x", -1, decoder_no_answer}, {"99999999999", -1, decoder_no_answer}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        write_text_file(root_ + "/dev/tvp5150", r.text);
        ASSERT_EQ(dec.open_device(), 0);
        int32_t v = decoder_no_answer;
        EXPECT_EQ(dec.query_state(v), r.result);
        EXPECT_EQ(v, r.state);
        dec.close_device();
    }
}

// A composite board (the decoder's device node exists) starts the poller:
// the first answer counts as a change and rebuilds once.
TEST_F(CompositeMonitor, SelectedOnCompositeBoards) {
    mkdir((root_ + "/dev").c_str(), 0755);
    write_text_file(root_ + "/dev/tvp5150", "1\n");
    start_input_monitor();
    std::vector<std::string> lines = take_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("cvbs input check"), std::string::npos);
    // The rebuild comes from the polling thread, so wait for it for up to 400 x 10 ms, about 4
    // seconds.
    for (int i = 0; i < 400 && g_rebuilds.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_rebuilds.load(), 1);
    EXPECT_FALSE(it66021_monitor::get().is_running());
    // Stopped before group 0 is read, and before TearDown changes the hook and deletes the file
    // the poller reads.
    tvp5150_monitor::get().stop();
    EXPECT_EQ(g_group[0].vi_cap_height, 480u);
}

} // namespace
