// The frame pipeline of a session: hand-over of source frames into the
// per-medium queues, the sender threads that stamp and transmit them, the
// pacing of file and generated frames, and the destination channel.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "pusher/pusher_rua.h"

// Sizes of the generated frames.
#define MEDIA_EVENT_TEXT_SIZE 1024
#define MEDIA_SILENCE_SAMPLES 1024
#define MEDIA_SILENCE_MAX_BYTES 4096

// Pacing of one sender: frames leave one interval apart on average; a
// sender that falls behind is never made to burst, and lateness below one
// millisecond is forgotten instead of being caught up.
struct MEDIA_PACE {
    int64_t debt_us;  // time still owed to the nominal rate
    uint32_t last_ms; // clock reading after the previous frame
    int started;      // last_ms is valid
};

// One step after a frame has been sent at now_ms (a millisecond clock that
// may wrap); returns the microseconds to sleep now, 0 for none.
int64_t media_pace_step(MEDIA_PACE* pace, int64_t interval_us, uint32_t now_ms);
// Interval of one video frame at framerate (0 or less: never sleeps).
int64_t media_video_interval_us(double framerate);
// Duration of one audio frame, samples * 1000000 / rate computed in 64 bits
// so that audio does not drift fast by the truncation of 1000000 / rate.
int64_t media_audio_interval_us(int samples, int rate);

// Transmits one frame of a sender; 0 (or positive) sent, -1 failed.
typedef int (*MEDIA_TX_FN)(PUSHER_RUA* rua, PUSHER_FRAME* frame, int rate);

enum {
    MEDIA_KIND_VIDEO = 0,
    MEDIA_KIND_AUDIO = 1,
    MEDIA_KIND_METADATA = 2,
};

// What one sender thread does: which queue it drains and how frames leave.
struct MEDIA_SENDER {
    const char* name;               // thread name for log lines
    std::atomic<HQUEUE*>* queue;    // the session's queue field it drains
    std::atomic<pthread_t>* thread; // cleared by the sender as its last action
    MEDIA_TX_FN tx;                 // NULL: the destination cannot carry this medium
    int rate;                       // audio sample rate read at start, else 0
    int64_t interval_us;            // fixed pacing interval (video, metadata)
    int generate;                   // metadata events are built instead of taken
};

// The transmitter for the session's destination and codec, NULL when the
// destination cannot carry it (the first frame then ends the run).
MEDIA_TX_FN media_video_tx_select(const PUSHER_RUA* rua);
MEDIA_TX_FN media_audio_tx_select(const PUSHER_RUA* rua);
MEDIA_TX_FN media_metadata_tx_select(const PUSHER_RUA* rua);

// The sender of one medium (MEDIA_KIND_*) of the session: its queue, thread
// field, transmitter and pacing.
void media_sender_setup(PUSHER_RUA* rua, int kind, MEDIA_SENDER* out);

// The common loop of the three senders: takes (or builds) frames while
// RUNNING, sends them, commits a reconnect on a failed send, paces frames
// that ask for it and drains the queue before returning. Does not touch the
// thread field.
void media_sender_loop(PUSHER_RUA* rua, const MEDIA_SENDER* sender);

// Hand-over callbacks; each copies the frame once behind the headroom.
void media_video_callback(uint8_t* data, int len, int param, void* rua);
void media_audio_callback(uint8_t* data, int len, int samples, void* rua);
void media_file_callback(uint8_t* data, int len, int type, int samples, int param, int pts_offset,
                         void* rua);
void media_proxy_callback(uint8_t* data, int len, int type, void* rua);

// Creates each missing queue of the session's media with unit_num
// PUSHER_FRAME units and starts its sender.
void media_queue_init(PUSHER_RUA* rua, int unit_num, int flags);
// A queue's stop marker waits behind the frames still queued, which are
// therefore still sent; each returns once its sender has ended and the
// queue is gone.
void media_video_stop(PUSHER_RUA* rua);
void media_audio_stop(PUSHER_RUA* rua);
void media_metadata_stop(PUSHER_RUA* rua);
// Takes every entry out of a queue and frees its block.
void media_clear_queue(HQUEUE* queue);
// Puts a stop marker (no payload) into a queue; 1 stored, 0 refused.
int media_put_stop_marker(HQUEUE* queue);

void* media_video_thread(void* rua);
void* media_audio_thread(void* rua);
void* media_metadata_thread(void* rua);
// Feeds silence into the audio queue while the source has no audio.
void* media_silent_audio_thread(void* rua);
// Starts a session thread whose id field must never be left set by a thread
// that ended before its creator stored the id; false when it did not start.
bool media_start_thread(std::atomic<pthread_t>* field, void* (*entry)(void*), void* arg);
// Asks the auxiliary thread to end and waits until it has.
void media_aux_stop(PUSHER_RUA* rua);

// Defaults and normalises the session's audio parameters.
void media_set_audio_params(PUSHER_RUA* rua, int codec, int samplerate, int channels);
// One ONVIF event document (paced) as a frame; false when out of memory.
bool media_build_event(PUSHER_RUA* rua, PUSHER_FRAME* out);
// The silence frame of a codec into out (at least MEDIA_SILENCE_MAX_BYTES);
// returns its length, 0 for a codec without silence.
int media_build_silence(int codec, int channels, uint8_t* out);

// Opens the destination channel chosen by the dsturl prefix.
bool media_channel_open(PUSHER_RUA* rua);
// Releases the channel objects the session holds.
void media_channel_close(PUSHER_RUA* rua);
