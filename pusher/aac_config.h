// AAC stream parameters that the FLV sequence header (AudioSpecificConfig)
// and the ADTS header both carry.
#pragma once

// MPEG-4 sampling-frequency index of a sample rate (ISO/IEC 14496-3
// 1.6.3.4); 4 (44100) for a rate without an index of its own.
int aac_freq_index(int samplerate);
