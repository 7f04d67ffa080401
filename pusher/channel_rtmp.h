// RTMP publishing: a librtmp connection for the handshake and the publish
// command sequence, and FLV messages built by us around each frame and
// written with one sendmsg each (plain rtmp://; librtmp writes them for the
// tunnelled and encrypted schemes).
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include <atomic>

#include "pusher/media_channel.h"

struct RTMP;

// Waiting this long for room to send, over consecutive messages, fails the
// connection (a server that stopped reading, or takes a few bytes now and
// then).
#define RTMP_SEND_TIMEOUT_MS 10000
// Outgoing chunk size announced after the connect.
#define RTMP_OUT_CHUNK_SIZE 4096

// Chunk streams of the published messages.
#define RTMP_CS_CONTROL 2
#define RTMP_CS_METADATA 5
#define RTMP_CS_VIDEO 6
#define RTMP_CS_AUDIO 7

// The parameter sets the video sequence header is built from.
struct RTMP_PARAM_SETS {
    uint8_t vps[256];
    int vps_len;
    uint8_t sps[256];
    int sps_len;
    uint8_t pps[256];
    int pps_len;
};

// Stores the first VPS/SPS/PPS (at most 256 bytes each) found in the NAL
// units of data (lengthSize 0: Annex B) that the set of the codec still
// lacks. Returns true once the set is complete.
bool rtmp_collect_param_sets(RTMP_PARAM_SETS* ps, bool hevc, const uint8_t* data, int len, int lengthSize);
// Whether data holds no picture: only parameter sets, SEI or delimiters.
bool rtmp_no_picture(bool hevc, const uint8_t* data, int len, int lengthSize);

// The level, code and description of an onStatus or _error command (AMF0),
// empty when the message is another command. Returns true for a command
// whose level is "error" or that is "_error" or "close".
bool rtmp_status_error(const uint8_t* body, int len, char* code, int code_size, char* desc, int desc_size);

// Set Chunk Size (RTMP spec 5.4.1) through librtmp; 0 or -1.
int rtmp_set_chunk_size(RTMP* r, int size);

class CRtmpChannel : public CMediaChannel {
public:
    CRtmpChannel();
    ~CRtmpChannel() override;

    bool canCarry(const MEDIA_FORMAT* format, char* why, int size) const override;
    bool acceptsUrl(const char* url, char* why, int size) const override;
    bool open(const MEDIA_CHANNEL_PARAMS* params) override;
    int sendVideo(PUSHER_FRAME* frame) override;
    int sendAudio(PUSHER_FRAME* frame) override;
    void abort() override;
    void close() override;

    // Publishes on a connection whose handshake and publish were done
    // elsewhere (tests): fd becomes the channel's and is closed with it.
    bool openOnSocket(int fd, const MEDIA_FORMAT* format, int session);

    // The user and password in force after the URL's own were taken (tests).
    const char* user() const { return m_user; }
    const char* pass() const { return m_pass; }

private:
    bool connect(const MEDIA_CHANNEL_PARAMS* params);
    bool connectStream(char* reason, int size);
    int sendMessage(int csid, uint32_t ts, int type, uint8_t* body, int len, const char* caller);
    int writeAll(struct iovec* iov, int n);
    void pollServer();
    int sendMetadata(const MEDIA_FORMAT* format);
    int sendSequenceHeader(uint32_t ts);
    int sendLocked(PUSHER_FRAME* frame, int (CRtmpChannel::*send)(PUSHER_FRAME*));
    int sendVideoLocked(PUSHER_FRAME* frame);
    int sendAudioLocked(PUSHER_FRAME* frame);
    uint32_t videoTimestamp(const PUSHER_FRAME* frame, int* cts);
    void fail(const char* caller, const char* what);
    void setFd(int fd);

    struct RTMP_CONN* m_pConn;   // librtmp's record with the URL text it points into
    RTMP* m_pRtmp;
    std::atomic<int> m_nFd;      // the connection's socket, -1 when none
    std::atomic<bool> m_bDead;   // a send failed or abort was called: nothing more is written
    void* m_pMutex;              // serialises the senders and the reading of server messages
    void* m_pFdLock;             // abort against close: never shut a descriptor that was given away
    bool m_bOwnWriter;           // plain TCP: messages leave through sendmsg
    int m_nSession;
    char m_szDest[320];          // masked URL for log lines
    char m_user[100];
    char m_pass[100];
    MEDIA_FORMAT m_Format;

    RTMP_PARAM_SETS m_Sets;
    bool m_bVideoHeaderSent;
    bool m_bAudioHeaderSent;
    bool m_bHaveVideoTs;
    uint32_t m_nLastVideoMs;
    uint32_t m_nLastPollMs;
    int64_t m_nBlockedUs;        // time waited for room since a message last went out without waiting

    struct iovec* m_pIov;        // reused for every message
    int m_nIovCap;
};
