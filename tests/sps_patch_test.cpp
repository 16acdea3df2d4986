// Colour-description patching of H.264 and H.265 sequence parameter sets:
// encoder-made and hand-made fixtures, the values read back by ffprobe.
#include "sps_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "find_nalu_type.h"
#include "log.h"
#include "media_fixture.h"

namespace {

// Global because the log sink is a plain function and has no other place to store lines. SetUp
// empties it, so each test starts with no messages.
std::vector<std::string> logs;
void record_log(int, const char*, const char* line) { logs.push_back(line); }

// Counts lines, not occurrences: a line that holds the text twice adds one.
int count_logs(const std::string& text) {
    int n = 0;
    for (auto& l : logs) n += l.find(text) != std::string::npos;
    return n;
}

// Bit writer for hand-made parameter sets.
struct bits {
    // One int per bit, in stream order; bytes are formed only in nal, so fields need not be
    // byte-aligned.
    std::vector<int> b;
    // Writes the low n bits of v, highest first: u(3, 5) appends 1, 0, 1, and a count of 0 appends
    // nothing.
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) b.push_back((v >> i) & 1);
    }
    // Unsigned Exp-Golomb: v + 1 in binary, preceded by one zero fewer than it has digits. For v =
    // 9, x is 10 (1010), len becomes 3 and the output is 000 1010. The 64-bit x keeps v + 1 from
    // wrapping at the largest 32-bit value.
    void ue(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        u(len, 0);
        u(len + 1, static_cast<uint32_t>(x));
    }
    // RBSP trailing bits, then emulation prevention, behind a start code and header.
    std::vector<uint8_t> nal(std::vector<uint8_t> header) const {
        // Works on a copy, so the trailing bits do not end up in the writer.
        std::vector<int> v = b;
        v.push_back(1);
        while (v.size() % 8) v.push_back(0);
        std::vector<uint8_t> rbsp;
        for (size_t i = 0; i < v.size(); i += 8) {
            uint8_t x = 0;
            for (int j = 0; j < 8; ++j) x = static_cast<uint8_t>((x << 1) | v[i + j]);
            rbsp.push_back(x);
        }
        std::vector<uint8_t> out = {0, 0, 0, 1};
        out.insert(out.end(), header.begin(), header.end());
        // Counts the zero bytes in a row just written. After two of them a byte of 3 or less could
        // be taken for a start code, so a 3 goes in first and the count restarts. Four zero bytes
        // come out as 00 00 03 00 00.
        int zeros = 0;
        for (uint8_t x : rbsp) {
            if (zeros >= 2 && x <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(x);
            zeros = x == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

// A baseline H.264 SPS whose VUI has a 0:0 sample aspect ratio (32 zero bits,
// so emulation-prevention bytes come right before the colour fields).
std::vector<uint8_t> crafted_h264_sps(bool vui, bool signal_type, bool colour, uint8_t cp, uint8_t tc, uint8_t mc) {
    bits w;
    // Profile 66 has no chroma format or bit depth fields, so the parameter set id follows
    // directly after the level.
    w.u(8, 66);
    w.u(8, 0);
    w.u(8, 30);
    w.ue(0);   // sps id
    w.ue(0);   // log2_max_frame_num_minus4
    // Type 2 needs no further picture order fields, which keeps the fixture short.
    w.ue(2);   // pic_order_cnt_type
    w.ue(1);   // max_num_ref_frames
    w.u(1, 0);
    // Sizes are stored minus one: 9 and 5 mean 10 by 6 macroblocks, or 160 by 96 pixels.
    w.ue(9);   // width in macroblocks - 1
    w.ue(5);
    w.u(1, 1);  // frame_mbs_only
    w.u(1, 1);
    w.u(1, 0);  // no cropping
    w.u(1, vui);
    if (vui) {
        w.u(1, 1);
        // 255 selects an explicit sample aspect ratio, so two 16-bit values follow; writing both
        // as 0 produces the long run of zeros.
        w.u(8, 255);
        w.u(16, 0);
        w.u(16, 0);
        w.u(1, 0);  // overscan
        w.u(1, signal_type);
        // The colour fields are nested inside the signal type block, so colour has no effect when
        // signal_type is false.
        if (signal_type) {
            w.u(3, 5);
            w.u(1, 0);
            w.u(1, colour);
            if (colour) {
                w.u(8, cp);
                w.u(8, tc);
                w.u(8, mc);
            }
        }
        w.u(1, 0);  // chroma location
        w.u(1, 0);  // timing
        // These four flags are the two HRD sets, picture structure and bitstream restriction. All
        // are off, so the VUI ends here.
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
    }
    // The header byte 0x67 means reference importance 3 and unit type 7, a sequence parameter set.
    return w.nal({0x67});
}

// Swaps two process-wide settings, the log sink and g_sys.color_gamut, and puts them back in
// TearDown so that other tests in the same program are not affected.
class SpsPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs.clear();
        set_log_sink(record_log);
        saved_gamut = g_sys.color_gamut;
        g_sys.color_gamut = 1;
        dir = make_temp_dir("sps");
    }
    void TearDown() override {
        set_log_sink(nullptr);
        g_sys.color_gamut = saved_gamut;
        remove_tree(dir);
    }

    // Patches every SPS of the stream as the pump does and returns what
    // ffprobe reports of the colour description.
    std::string probe_patched(std::vector<video_frame> frames, int pt, const std::string& name) {
        // Payload type 265 selects H.265; everything else that reaches this helper is treated as
        // H.264.
        bool hevc = pt == 265;
        std::vector<uint8_t> es;
        for (auto& f : frames) {
            if (f.frame_type == 2) continue;
            // Patch unit by unit, in place inside the access unit.
            std::vector<uint8_t>& au = f.data;
            for (size_t i = 0; i + 4 < au.size(); ++i) {
                if (au[i] || au[i + 1] || au[i + 2] != 1) continue;
                // A fourth zero byte before 00 00 01 belongs to this unit's start code, so the
                // unit starts one byte earlier.
                size_t start = (i > 0 && au[i - 1] == 0) ? i - 1 : i;
                size_t end = i + 3;
                while (end + 3 <= au.size() && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] == 1)) ++end;
                // Without a further start code the unit runs to the end of the data. Otherwise a
                // zero just before the next code belongs to that code and is given back. For 00 00
                // 00 01 67 AA 00 00 00 01 68, end stops at 7 and drops to 6, so the first unit
                // covers bytes 0 to 5.
                if (end + 3 > au.size()) end = au.size();
                else if (au[end - 1] == 0) --end;
                int len = static_cast<int>(end - start);
                if (should_patch_nalu(0, pt, &au[start], len)) patch_video_nalu(0, pt, &au[start], len);
                // The loop's increment then resumes at end, where the next start code begins.
                i = end - 1;
            }
            es.insert(es.end(), au.begin(), au.end());
        }
        std::string path = write_temp_file(dir, name, es);
        std::string out;
        // The flat format prints one key="value" per line, which is the form the tests search for.
        run_client(std::string("ffprobe -v error -f ") + (hevc ? "hevc" : "h264") +
                       " -show_entries stream=color_primaries,color_transfer,color_space -of flat " + path,
                   &out);
        return out;
    }

    uint32_t saved_gamut = 0;
    std::string dir;
};

TEST_F(SpsPatchTest, EncoderSpsGetsTheConfiguredColourAndKeepsItsLength) {
    struct row {
        int pt;
        unsigned gamut;
        std::string primaries, transfer, space;
    };
    const row rows[] = {
        {96, 1, "bt709", "bt709", "bt709"},
        {96, 0, "bt470bg", "smpte170m", "smpte170m"},
        {265, 2, "bt2020", "smpte2084", "bt2020nc"},
        {265, 1, "bt709", "bt709", "bt709"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.pt) + " gamut " + std::to_string(r.gamut));
        g_sys.color_gamut = r.gamut;
        video_options o;
        o.payload_type = r.pt;
        o.frames = 6;
        // The source values must differ from the target in every row, or the patch would report
        // unchanged. Gamut 0 is the closest case: transfer and matrix stay at 6, and only the
        // primaries move, from 6 to 5 (bt470bg).
        o.colour_primaries = 6;  // the encoder writes SMPTE 170M
        o.transfer = 6;
        o.matrix = 6;
        auto frames = make_video_frames(o);
        bool hevc = r.pt == 265;
        // Parameter sets are unit type 33 in H.265 and 7 in H.264.
        auto sps = nal_units_of_type(frames[1].data, hevc, hevc ? 33 : 7);
        ASSERT_EQ(sps.size(), 1u);
        std::vector<uint8_t> patched = sps[0];
        sps_patch_options opt = make_sps_patch_options(0, r.pt);
        EXPECT_EQ(hevc ? patch_h265_nalu(opt, patched.data(), (int)patched.size())
                       : patch_h264_nalu(opt, patched.data(), (int)patched.size()),
                  SPS_PATCH_PATCHED);
        // Units are patched inside the access unit's buffer, so a change of length would shift or
        // overwrite the units behind it.
        EXPECT_EQ(patched.size(), sps[0].size());
        EXPECT_NE(patched, sps[0]);
        // Running the patch on its own result must find nothing left to do, since a stream repeats
        // its parameter sets.
        EXPECT_EQ(hevc ? patch_h265_nalu(opt, patched.data(), (int)patched.size())
                       : patch_h264_nalu(opt, patched.data(), (int)patched.size()),
                  SPS_PATCH_UNCHANGED);

        std::string out = probe_patched(frames, r.pt, hevc ? "p.h265" : "p.h264");
        EXPECT_NE(out.find("color_primaries=\"" + r.primaries + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("color_transfer=\"" + r.transfer + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("color_space=\"" + r.space + "\""), std::string::npos) << out;
    }
    EXPECT_EQ(count_logs("sps patch"), 0);
}

TEST_F(SpsPatchTest, ColourFieldsAfterEmulationPreventionBytes) {
    std::vector<uint8_t> sps = crafted_h264_sps(true, true, true, 2, 2, 2);
    // The same writer makes the expected unit, so the two differ only in the colour values. The
    // equal size checked next shows that these values do not add or remove an emulation-prevention
    // byte.
    std::vector<uint8_t> want = crafted_h264_sps(true, true, true, 1, 1, 1);
    ASSERT_EQ(sps.size(), want.size());
    // ep is the index of the first emulation-prevention byte and first_diff that of the first byte
    // the patch has to change. The test only proves something if ep comes first, because the
    // patcher must then map its bit position across the extra byte.
    size_t ep = 0, first_diff = 0;
    for (size_t i = 2; i < sps.size() && !ep; ++i)
        if (sps[i - 2] == 0 && sps[i - 1] == 0 && sps[i] == 3) ep = i;
    while (first_diff < sps.size() && sps[first_diff] == want[first_diff]) ++first_diff;
    ASSERT_GT(ep, 0u) << "fixture must hold an emulation-prevention byte";
    ASSERT_GT(first_diff, ep) << "the colour fields must follow it";

    std::vector<uint8_t> patched = sps;
    EXPECT_EQ(patch_h264_nalu(make_sps_patch_options(0, 96), patched.data(), (int)patched.size()), SPS_PATCH_PATCHED);
    // Compares the whole unit, so damage outside the colour fields is caught as well.
    EXPECT_EQ(patched, want);
    EXPECT_EQ(patch_h264_nalu(make_sps_patch_options(0, 96), patched.data(), (int)patched.size()), SPS_PATCH_UNCHANGED);
}

TEST_F(SpsPatchTest, UnsupportedAndBrokenUnitsAreLoggedOncePerChannel) {
    struct row {
        std::string name;
        std::vector<uint8_t> nal;
        int pt;
        const char* log;  // null: no message
    };
    std::vector<uint8_t> plain_sps = crafted_h264_sps(true, true, true, 2, 2, 2);
    // Keeps the 4-byte start code, the header and the three bytes of profile, constraints and
    // level, so parsing runs out of data at the parameter set id.
    std::vector<uint8_t> truncated(plain_sps.begin(), plain_sps.begin() + 8);
    video_options o;
    auto x264 = make_video_frames(o);  // unspecified colour: no video signal type
    auto x264_sps = nal_units_of_type(x264[1].data, false, 7).at(0);
    o.payload_type = 265;
    auto x265 = make_video_frames(o);
    auto x265_sps = nal_units_of_type(x265[1].data, true, 33).at(0);
    // With colour values set the encoder writes the colour fields, which makes this the H.265 unit
    // that can be patched.
    o.colour_primaries = o.transfer = o.matrix = 6;
    auto x265_colour_sps = nal_units_of_type(make_video_frames(o)[1].data, true, 33).at(0);
    const row rows[] = {
        {"no vui", crafted_h264_sps(false, false, false, 0, 0, 0), 96, "sps patch unsupported: codec=h264 chn=3"},
        {"no signal type", crafted_h264_sps(true, false, false, 0, 0, 0), 96, "sps patch unsupported: codec=h264 chn=3"},
        {"no colour", crafted_h264_sps(true, true, false, 0, 0, 0), 96, "sps patch unsupported: codec=h264 chn=3"},
        {"x264 default", x264_sps, 96, "sps patch unsupported: codec=h264 chn=3"},
        {"x265 default", x265_sps, 265, "sps patch unsupported: codec=h265 chn=3"},
        {"truncated", truncated, 96, "sps patch error: codec=h264 chn=3"},
        {"no start code", std::vector<uint8_t>(plain_sps.begin() + 4, plain_sps.end()), 96,
         "sps patch error: codec=h264 chn=3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> good = r.pt == 96 ? plain_sps : x265_colour_sps;
        // A copy is patched here, so good itself still needs patching when it is used again
        // further down.
        std::vector<uint8_t> start = good;
        patch_video_nalu(3, r.pt, start.data(), (int)start.size());  // flags of earlier rows cleared
        logs.clear();
        std::vector<uint8_t> data = r.nal;
        patch_video_nalu(3, r.pt, data.data(), (int)data.size());
        patch_video_nalu(3, r.pt, data.data(), (int)data.size());  // a repeated key frame
        // A unit that cannot be patched must be left exactly as it was, with no half-written
        // fields.
        EXPECT_EQ(data, r.nal);
        EXPECT_EQ(count_logs(r.log), 1);
        EXPECT_EQ(logs.size(), 1u);
        // A parameter set that patches clears the flags: the fault is reported again.
        patch_video_nalu(3, r.pt, good.data(), (int)good.size());
        std::vector<uint8_t> again = r.nal;
        patch_video_nalu(3, r.pt, again.data(), (int)again.size());
        // The count runs from the clear above: one line for the first two calls and one more after
        // the good unit reset the flags.
        EXPECT_EQ(count_logs(r.log), 2);
    }
}

TEST_F(SpsPatchTest, GamutOutsideTheTablePatchesNothingSilently) {
    // The tests above use gamuts 0 to 2; 3 has no colour values to write. Even the truncated unit
    // must then stay silent, although the same kind of damage is logged with a valid gamut.
    g_sys.color_gamut = 3;
    std::vector<uint8_t> sps = crafted_h264_sps(true, true, true, 2, 2, 2);
    std::vector<uint8_t> broken(sps.begin(), sps.begin() + 7);
    std::vector<uint8_t> a = sps, b = broken;
    patch_video_nalu(0, 96, a.data(), (int)a.size());
    patch_video_nalu(0, 96, b.data(), (int)b.size());
    EXPECT_EQ(a, sps);
    EXPECT_EQ(b, broken);
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(patch_h264_nalu(make_sps_patch_options(0, 96), a.data(), (int)a.size()), SPS_PATCH_UNCHANGED);
}

TEST_F(SpsPatchTest, OnlySequenceParameterSetsArePatched) {
    video_options o;
    o.payload_type = 265;
    o.colour_primaries = o.transfer = o.matrix = 6;
    auto frames = make_video_frames(o);
    const std::vector<uint8_t>& au = frames[1].data;
    // Checks the filter and the patcher separately. Types 32 (VPS), 34 (PPS) and 39 (SEI) are all
    // turned away by should_patch_nalu, but when handed to patch_h265_nalu directly the PPS
    // reports unsupported while the other two report unchanged.
    struct row {
        int type;
        bool patch;
        sps_patch_result result;
    };
    const row rows[] = {{32, false, SPS_PATCH_UNCHANGED}, {33, true, SPS_PATCH_PATCHED},
                        {34, false, SPS_PATCH_UNSUPPORTED}, {39, false, SPS_PATCH_UNCHANGED}};
    for (const row& r : rows) {
        auto units = nal_units_of_type(au, true, r.type);
        ASSERT_FALSE(units.empty()) << r.type;
        std::vector<uint8_t> u = units[0];
        EXPECT_EQ(should_patch_nalu(0, 265, u.data(), (int)u.size()), r.patch) << r.type;
        EXPECT_EQ(patch_h265_nalu(make_sps_patch_options(0, 265), u.data(), (int)u.size()), r.result) << r.type;
    }
    auto h264 = make_video_frames(video_options{});
    // Sequence parameter set, picture parameter set and IDR slice; only the first may be patched.
    for (int t : {7, 8, 5}) {
        auto u = nal_units_of_type(h264[1].data, false, t).at(0);
        EXPECT_EQ(should_patch_nalu(0, 96, u.data(), (int)u.size()), t == 7) << t;
        // Payload type 1002 must be refused for every unit, the sequence parameter set included.
        EXPECT_FALSE(should_patch_nalu(0, 1002, u.data(), (int)u.size()));
    }
    // A start code with no header byte behind it: there is no type to read, so the length has to
    // be checked first.
    const uint8_t short_unit[] = {0, 0, 1};
    EXPECT_FALSE(should_patch_nalu(0, 96, short_unit, 3));
    EXPECT_STREQ(sps_patch_result_name(SPS_PATCH_UNSUPPORTED), "unsupported");
    EXPECT_STREQ(sps_patch_result_name(static_cast<sps_patch_result>(9)), "unknown");
}

TEST(SpsPatchBitReader, ExpGolombAndBounds) {
    // ue: 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3; se of 00101 (k=4) -> -2.
    const uint8_t src[] = {0xa6, 0x42, 0x80};  // 1 010 011 0 0100 0010 1...
    uint8_t dst[3] = {};
    sps_patch_bit_reader r(src, dst, 3);
    uint32_t v;
    int32_t s;
    ASSERT_TRUE(r.read_ue(v));
    EXPECT_EQ(v, 0u);
    ASSERT_TRUE(r.read_ue(v));
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(r.read_ue(v));
    EXPECT_EQ(v, 2u);
    ASSERT_TRUE(r.read_ue(v));
    EXPECT_EQ(v, 3u);
    // The signed form maps k = 1, 2, 3, 4 to 1, -1, 2, -2, so 00101, which is 4 unsigned, reads as
    // -2.
    ASSERT_TRUE(r.read_se(s));
    EXPECT_EQ(s, -2);
    // The five values used 1 + 3 + 3 + 5 + 5 = 17 of the 24 bits, so only 7 are left for a read of
    // 16.
    EXPECT_FALSE(r.read_bits(16, v));
    EXPECT_TRUE(r.failed());
    EXPECT_FALSE(r.read_bit(v));  // stays failed

    const uint8_t zeros[5] = {};
    sps_patch_bit_reader z(zeros, dst, 5);
    EXPECT_FALSE(z.read_ue(v));  // 32 leading zeros
}

TEST(FindNaluType, StartCodesAndTypes) {
    // Start codes of different lengths: 3 bytes at index 1, 4 bytes at index 6, and one with an
    // extra leading zero at index 12. The 0x11 in front is data the search has to skip.
    std::vector<uint8_t> s = {0x11, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 0, 1, 0x65, 0x88};
    unsigned char type = 0;
    unsigned char* p = find_h264_start_code(s.data(), (unsigned)s.size(), type);
    ASSERT_EQ(p, s.data() + 1);
    EXPECT_EQ(type, 7);
    // Resumes behind the start code just found, otherwise the same one would be returned again;
    // the length shrinks by the same amount.
    p = find_h264_start_code(p + 3, (unsigned)(s.data() + s.size() - (p + 3)), type);
    ASSERT_EQ(p, s.data() + 6);
    EXPECT_EQ(type, 8);
    p = find_h264_start_code(p + 4, (unsigned)(s.data() + s.size() - (p + 4)), type);
    // Four zeros come before the 1 at index 16. The result points at the first of them, 12, and
    // not at 13, where a 4-byte start code would begin.
    ASSERT_EQ(p, s.data() + 12);
    EXPECT_EQ(type, 5);
    // Only 0x65 and 0x88 are left, so there is no start code to find.
    EXPECT_EQ(find_h264_start_code(p + 5, 2, type), nullptr);
    // H.265 keeps the type in bits 1 to 6 of the first header byte: 0x42 shifted right by one is
    // 33.
    std::vector<uint8_t> h = {0, 0, 1, 0x42, 0x01};
    EXPECT_NE(find_h265_start_code(h.data(), (unsigned)h.size(), type), nullptr);
    EXPECT_EQ(type, 33);
    EXPECT_STREQ(h264_nal_type_name(7), "H264_NAL_UNIT_TYPE_SPS");
    EXPECT_STREQ(h265_nal_type_name(39), "H265_NAL_UNIT_TYPE_PREFIX_SEI");
    // A type without a name gives a null pointer, so callers must check before printing it.
    EXPECT_EQ(h264_nal_type_name(30), nullptr);
}

} // namespace
