// Audio capture on the simulated platform: which encode channels deliver
// PCM, and the frame length that follows the groups' codecs.
#include "ssxxx_comm_audio.h"

#include <gtest/gtest.h>

#include "box_process.h"
#include "config.h"
#include "ssxxx_venc.h"

namespace {

// Length in samples of the next frame of encode channel chn; -1 for none.
int next_frame_samples(int chn) {
    ot_audio_stream s;
    if (ss_mpi_aenc_get_stream(chn, &s, 500) != OT_SUCCESS) return -1;
    int n = (int)s.len / 2;
    ss_mpi_aenc_release_stream(chn, &s);
    return n;
}

TEST(AudioCapture, FrameLengthFollowsOpusAndEveryChannelDelivers) {
    test_box_root();
    default_config();
    for (int opus_group : {-1, 2}) {
        for (int g = 0; g < 4; ++g) g_group[g].aenc_codec = g == opus_group ? 10 : 0;
        int expected = opus_group < 0 ? 1024 : 960;
        EXPECT_EQ((int)audio_frame_length(), expected);
        ASSERT_EQ(StartSys(), 0);
        for (int g = 0; g < 4; ++g) EXPECT_EQ(StartAi(g, 48000, 0, 0, g_sys), 0);
        for (int chn = 0; chn < 16; ++chn) EXPECT_EQ(next_frame_samples(chn), expected) << chn;
        for (int g = 0; g < 4; ++g) StopAi(g, g_sys);
        EXPECT_LT(ss_mpi_aenc_get_fd(0), 0);  // encode channels are gone
        StopSys();
    }
}

} // namespace
