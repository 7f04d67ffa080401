// SRT publishing: one SRT caller connection carrying an MPEG-2 transport
// stream muxed by ts_mux (H.264, H.265 or MPEG-4 video and AAC audio),
// timed by the session's media clock.
#pragma once

#include <stdint.h>

#include <atomic>

#include "pusher/media_channel.h"

struct SRT_URL;

// Splits and checks a destination URL (base/srt_url.h): publishing needs a
// stream id as well. false with the reason in why.
bool srt_parse_destination(const char* url, SRT_URL* out, char* why, int why_size);

class CSrtChannel : public CMediaChannel {
public:
    CSrtChannel();
    ~CSrtChannel() override;

    bool canCarry(const MEDIA_FORMAT* format, char* why, int size) const override;
    bool acceptsUrl(const char* url, char* why, int size) const override;
    bool open(const MEDIA_CHANNEL_PARAMS* params) override;
    int sendVideo(PUSHER_FRAME* frame) override;
    int sendAudio(PUSHER_FRAME* frame) override;
    void abort() override;
    void close() override;

    // The datagram sink of the muxer (user: the channel).
    static int sendDatagram(const uint8_t* buf, int len, void* user);

private:
    void sendTablesIfDue();
    int sendTable(const uint8_t* pkt);
    int sendVideoLocked(PUSHER_FRAME* frame);
    int sendAudioLocked(PUSHER_FRAME* frame);
    void fail(const char* caller);

    std::atomic<int> m_nSock;  // SRT socket, -1 when none
    std::atomic<bool> m_bDead;
    void* m_pMutex;            // one PES at a time: the PCR and table counters are shared
    int m_nSession;
    MEDIA_FORMAT m_Format;
    uint8_t m_cc[4];           // continuity counters: PAT, PMT, video, audio
    int64_t m_nTablesUs;       // monotonic time of the last PAT/PMT
    int64_t m_nLastPcrT;       // media time of the last PCR, INT64_MIN before the first
    int64_t m_nFrameDeadline;  // a frame's datagrams must all be out by then
    uint8_t m_ParamSets[4096]; // parameter sets waiting for their picture's PES
    int m_nParamSetsLen;
    char m_szDest[320];
};
