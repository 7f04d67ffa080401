/*
 * Maps a sample rate to its MPEG-4 sampling-frequency index by a linear search of the standard
 * table.
 */
#include "pusher/aac_config.h"

int aac_freq_index(int samplerate)
{
    // The position in this table is the index itself, so 48000 at position 3 returns 3.
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < (int)(sizeof(rates) / sizeof(rates[0])); i++) {
        if (rates[i] == samplerate) {
            return i;
        }
    }
    return 4;
}
