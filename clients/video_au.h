// H.264 and H.265 access units as the pull clients hand them on: Annex B
// with access-unit delimiters, SEI and filler dropped, and the parameter sets
// of the stream remembered for owners that must prime a decoder or an SDP.
#pragma once

#include <stdint.h>

// Largest parameter set kept (without start code).
#define PARAM_SET_MAX 260

enum {
    PARAM_SET_VPS = 0,
    PARAM_SET_SPS = 1,
    PARAM_SET_PPS = 2,
};

// The latest VPS, SPS and PPS seen, each stored behind 00 00 00 01;
// length 0 = none.
struct PARAM_SETS {
    uint8_t unit[3][PARAM_SET_MAX + 4];
    int len[3];
};

// The parameter sets of a pull client: written by its receive thread, read
// by its owner's threads under the lock.
struct PARAM_STORE {
    void* lock;
    PARAM_SETS ps;
};

bool param_store_init(PARAM_STORE* store);
void param_store_free(PARAM_STORE* store);
// Copies the stored VPS (H.265; vps may be NULL), SPS and PPS with their
// start codes; each length is the capacity on entry and the bytes copied on
// return (0: none). true when every asked set was copied.
bool param_store_get(PARAM_STORE* store, uint8_t* vps, int* vps_len, uint8_t* sps, int* sps_len, uint8_t* pps,
                     int* pps_len);
// param_sets_block under the lock.
int param_store_block(PARAM_STORE* store, int codec, uint8_t* out, int size);

// PARAM_SET_* of a NAL unit header byte of codec (VIDEO_CODEC_H264 or
// VIDEO_CODEC_H265), -1 for any other unit.
int param_set_kind(int codec, uint8_t nal_header);

// Stores unit (len bytes, without start code) as the set of its kind.
// A unit longer than PARAM_SET_MAX is not kept. true when the stored set
// changed (a new or a different unit); a repeat of the stored one is false.
bool param_sets_store(PARAM_SETS* ps, int kind, const uint8_t* unit, int len);

// true when the sets codec needs are all stored (H.265: VPS, SPS and PPS).
bool param_sets_complete(const PARAM_SETS* ps, int codec);

// VPS (H.265 only), SPS and PPS with their start codes, one after the other,
// into out; a set that does not fit is left out. Returns the bytes written.
int param_sets_block(const PARAM_SETS* ps, int codec, uint8_t* out, int size);

// Copies one stored set (start code included) into out, whose capacity is
// *len on entry; *len becomes the bytes copied, 0 when there is none or it
// does not fit. true when copied.
bool param_sets_copy(const PARAM_SETS* ps, int kind, uint8_t* out, int* len);

// Rewrites one Annex B access unit in place: delimiters (H.264 9, H.265 35),
// SEI (6; 39, 40), filler data (12; 38) and bytes before the first start
// code are dropped, the other units keep their own start codes, and
// parameter sets are stored in ps (and stay in the unit). An owner that looks
// at the first unit of a frame then sees the picture or its parameter sets.
// *changed (may be NULL) tells whether a stored set changed. Returns the new
// length, 0 when nothing is left.
int annexb_filter_au(uint8_t* data, int len, int codec, PARAM_SETS* ps, bool* changed);
