/*
 * Checks aac_freq_index: each of the thirteen listed sample rates maps to its position in the
 * list, and 0 or an unlisted rate falls back to 4, the 44100 slot.
 */
#include "pusher/aac_config.h"

#include <gtest/gtest.h>

TEST(AacConfig, SamplingFrequencyIndex)
{
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(aac_freq_index(rates[i]), i) << rates[i];
    }
    EXPECT_EQ(aac_freq_index(0), 4);
    EXPECT_EQ(aac_freq_index(47999), 4);
}
