/*
 * Decodes AAC stream headers: the fixed part of an ADTS frame header, and the leading fields of an
 * AudioSpecificConfig. adts_parse_header fills an ADTS_HEADER that adts_to_asc turns into the
 * two-byte AudioSpecificConfig an MP4-style consumer expects. aac_parse_asc reads rate and channel
 * configuration back from such a config with a bounded MSB-first bit reader.
 */
#include "clients/aac_headers.h"

int aac_sample_rate(int freq_index)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    // Indices 13 and 14 are reserved and 15 means an explicit rate, so all give 0.
    if (freq_index < 0 || freq_index > 12) {
        return 0;
    }
    return rates[freq_index];
}

int aac_channel_count(int channel_config)
{
    // Configuration 7 is the 7.1 layout, eight channels; 0 and values above 7 give 0.
    if (channel_config == 7) {
        return 8;
    }
    return (channel_config >= 0 && channel_config <= 6) ? channel_config : 0;
}

bool adts_parse_header(const uint8_t* data, int len, ADTS_HEADER* h)
{
    if (data == 0 || h == 0 || len < ADTS_HEADER_SIZE) {
        return false;
    }
    // Checks the 12-bit sync word and zero layer bits; the MPEG version and protection bits are
    // ignored.
    if (data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {  // sync word, layer 0
        return false;
    }
    // The protection_absent bit set means no CRC follows the header.
    h->header_length = (data[1] & 0x01) ? ADTS_HEADER_SIZE : ADTS_HEADER_CRC_SIZE;
    // ADTS stores the profile less one: profile 1 gives object type 2, AAC LC.
    h->object_type = ((data[2] >> 6) & 0x03) + 1;
    h->freq_index = (data[2] >> 2) & 0x0F;
    h->sample_rate = aac_sample_rate(h->freq_index);
    h->channels = ((data[2] & 0x01) << 2) | ((data[3] >> 6) & 0x03);
    // A 13-bit length spanning bytes 3 to 5 that counts the header too.
    h->frame_length = ((data[3] & 0x03) << 11) | (data[4] << 3) | (data[5] >> 5);
    h->raw_blocks = (data[6] & 0x03) + 1;
    // len is rechecked because a header carrying a CRC is longer than the minimum tested above.
    if (h->sample_rate == 0 || h->frame_length <= h->header_length || len < h->header_length) {
        return false;
    }
    return true;
}

void adts_to_asc(const ADTS_HEADER* h, uint8_t asc[2])
{
    asc[0] = (uint8_t)((h->object_type << 3) | (h->freq_index >> 1));
    // Object type 2, index 4 and configuration 2 give the bytes 0x12 0x10; the three low bits stay
    // zero.
    asc[1] = (uint8_t)(((h->freq_index & 1) << 7) | ((h->channels & 0x0F) << 3));
}

namespace {

struct BitCursor {
    const uint8_t* p;
    int bits;  // available
    int pos;
};

bool take(BitCursor* c, int n, int* out)
{
    if (c->pos + n > c->bits) {
        return false;
    }
    int v = 0;
    for (int i = 0; i < n; i++, c->pos++) {
        // Bits are read most significant first within each byte.
        v = (v << 1) | ((c->p[c->pos >> 3] >> (7 - (c->pos & 7))) & 1);
    }
    *out = v;
    return true;
}

}  // namespace

bool aac_parse_asc(const uint8_t* asc, int len, int* sample_rate, int* channels)
{
    // A config longer than 64 bytes is refused.
    if (asc == 0 || len < 2 || len > 64) {
        return false;
    }
    BitCursor c = {asc, len * 8, 0};
    int object = 0;
    int index = 0;
    int rate = 0;
    int chan = 0;
    if (!take(&c, 5, &object)) {
        return false;
    }
    // An escaped object type carries six more bits, read and discarded here.
    if (object == 31) {  // audioObjectTypeExt
        int ext = 0;
        if (!take(&c, 6, &ext)) {
            return false;
        }
    }
    if (!take(&c, 4, &index)) {
        return false;
    }
    if (index == 15) {
        // Index 15 is followed by the rate itself in 24 bits.
        if (!take(&c, 24, &rate)) {
            return false;
        }
    } else {
        rate = aac_sample_rate(index);
    }
    if (rate <= 0 || !take(&c, 4, &chan)) {
        return false;
    }
    if (sample_rate) {
        *sample_rate = rate;
    }
    // chan is the raw 4-bit channel configuration, not a channel count.
    if (channels) {
        *channels = chan;
    }
    return true;
}
