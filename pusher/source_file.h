// The file source: a media file read, paced and sent on the session's own
// thread. A small read-ahead per medium lets frames leave in media-time
// order whatever the file's interleaving; the thread wakes once per video
// frame (audio due before the next video frame leaves with it) and sleeps
// on the session's stop, so a stop ends it at once.
#pragma once

#include <stdint.h>

#include <vector>

#include "pusher/media_frame.h"
#include "pusher/media_params.h"
#include "pusher/media_source.h"

class CFileDemux;

// A reused block holding one read-ahead frame behind FRAME_HEADROOM bytes.
struct FILE_FRAME_SLOT {
    uint8_t* block;
    int cap;  // payload bytes the block holds
    PUSHER_FRAME frame;
};

// Frames of one medium in media-time order.
struct FILE_FRAME_RING {
    static const int CAPACITY = 512;
    FILE_FRAME_SLOT* items[CAPACITY];
    int head;
    int count;
};

class CFileSource : public CMediaSource {
public:
    explicit CFileSource(int loopNums);
    ~CFileSource() override;

    bool init(PUSHER_RUA* rua) override;
    int run(PUSHER_RUA* rua) override;
    void uninit() override;
    char* videoFmtp(int pt) override;
    char* audioFmtp(int pt) override;

    CFileDemux* demux() { return m_pDemux; }

private:
    static void onFrame(const MEDIA_FRAME* frame, void* userdata);
    bool needMore() const;
    FILE_FRAME_SLOT* takeSlot(int len);
    void recycle(FILE_FRAME_SLOT* slot);
    int sendFrame(PUSHER_RUA* rua, PUSHER_FRAME* frame);

    int m_nLoopNums;
    CFileDemux* m_pDemux;
    PUSHER_RUA* m_pRua;
    bool m_bEnded;
    FILE_FRAME_RING m_Ring[2];  // video, audio
    std::vector<FILE_FRAME_SLOT*> m_Slots;  // every slot, for the release
    std::vector<FILE_FRAME_SLOT*> m_Free;
    // Generated silence for a file without audio.
    FILE_FRAME_SLOT m_Silence;
    int64_t m_nSilenceIndex;
    int64_t m_nVideoEnd;  // where the video sent so far ends, in media time
    int64_t m_nMediaEnd;  // where the video or audio sent so far ends
    // Generated event documents for a metadata track.
    MEDIA_EVENT_GEN m_Events;
};
