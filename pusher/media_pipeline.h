// The hand-over of a live source (a network stream, capture devices) into a
// session: producers on their own threads copy each frame once into the
// queue of its medium; one sender thread per medium takes the frames and
// sends them through the channel at once (live frames are not paced, they
// keep the source's timestamps). A session without source audio gets
// silence from its audio sender, paced by the session's media clock; a
// metadata track gets generated event documents, one per frame interval,
// until the source queues metadata of its own.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "base/media_types.h"
#include "pusher/media_frame.h"

struct HQUEUE;
struct PUSHER_RUA;

#define MEDIA_PIPELINE_KINDS 3  // video, audio, metadata
// Queue units of a live medium: a frame that does not fit is dropped.
#define MEDIA_LIVE_QUEUE_UNITS 10

struct MEDIA_PIPELINE {
    PUSHER_RUA* rua;
    std::atomic<HQUEUE*> queue[MEDIA_PIPELINE_KINDS];
    std::atomic<pthread_t> thread[MEDIA_PIPELINE_KINDS];  // cleared by each sender as its last action
    // The gate: producers inside a hand-over are counted, and a closed gate
    // lets none in, so the stop frees no queue a producer still uses.
    std::atomic<int> gate_users;
    std::atomic<bool> gate_closed;
    std::atomic<uint32_t> dropped;
};

// Creates the queues of the session's media and starts their senders;
// false (logged) when one cannot start (the others are stopped again).
bool media_pipeline_start(MEDIA_PIPELINE* pipe, PUSHER_RUA* rua, int unit_num);
// One frame from any thread, its time already on the session's media clock.
// Copied once behind FRAME_HEADROOM bytes. false when it was dropped (queue
// full, medium not published, pipeline stopping).
bool media_pipeline_put(MEDIA_PIPELINE* pipe, const MEDIA_FRAME* frame);
// Closes the gate, waits for the producers inside it, ends the senders
// (frames still queued are dropped) and frees the queues. Any thread but a
// sender's.
void media_pipeline_stop(MEDIA_PIPELINE* pipe);

void* media_video_thread(void* pipe);
void* media_audio_thread(void* pipe);
void* media_metadata_thread(void* pipe);
