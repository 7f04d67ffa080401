// RTSP publishing: a CRtspClient in push mode negotiates (OPTIONS, ANNOUNCE,
// SETUP with mode=record, RECORD, keep-alives); the senders packetize each
// frame into RTP themselves (rtp/*_tx) and write it interleaved on the RTSP
// connection or as UDP datagrams, protected with SRTP when asked, with RTCP
// sender reports that tie each track's RTP clock to wall-clock time, and an
// ONVIF metadata track when the pusher asks for one.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

#include <srtp2/srtp.h>

#include "pusher/media_channel.h"
#include "rtp/rtcp_sr.h"
#include "rtp/rtp_batch.h"
#include "rtp/rtp_tx.h"

class CRtspClient;

// Waiting this long for room to send a UDP datagram fails the connection.
#define RTSP_CHANNEL_SEND_TIMEOUT_MS 10000
// Parameter sets held for the picture they lead.
#define RTSP_CHANNEL_PARAM_SETS_MAX 4096
// Room for one protected packet: interleave prefix, RTP header, payload and
// the SRTP trailer.
#define RTSP_CHANNEL_WORK_SIZE (RTP_TX_PREFIX + RTP_HEADER_SIZE + RTP_TX_MAX_PAYLOAD + SRTP_MAX_TRAILER_LEN + 16)

// Payload types and RTP clocks of the published tracks.
struct RTSP_CODEC_MAP {
    int pt;
    uint32_t clock_rate;
};
// Video: 96 (H.264, H.265, MPEG-4) or 26 (JPEG), 90 kHz. Audio: 8 (A-law),
// 0 (µ-law), 9 (G.722, clock 8000 Hz, RFC 3551 §4.5.2), 97 (G.726 at 8000,
// AAC at its sample rate, Opus at 48000). {-1, 0} for a codec RTP cannot
// carry here.
RTSP_CODEC_MAP rtsp_video_codec_map(int codec);
RTSP_CODEC_MAP rtsp_audio_codec_map(int codec, int samplerate);
// Bits per G.726 code word for an audio bit rate in kbit/s (16, 24, 32, 40;
// anything else the nearest in 2..5), as the encoder rounds it.
int rtsp_g726_bits(int bitrate_kbps);
// The "a=rtpmap:" line of a track's codec into buf; false for a codec
// without one.
bool rtsp_video_rtpmap(const MEDIA_FORMAT* f, char* buf, int size);
bool rtsp_audio_rtpmap(const MEDIA_FORMAT* f, char* buf, int size);

// One published track and the way its packets leave.
struct RTSP_TX_TRACK {
    class CRtspChannel* owner;
    RTP_TX_STATE rtp;
    bool on;
    int index;                 // RTSP track: 0 video, 1 audio, 2 metadata
    int rtp_fd;                // UDP: the client's sockets of the track
    int rtcp_fd;
    struct sockaddr_storage rtp_to;   // the server's RTP and RTCP ports
    struct sockaddr_storage rtcp_to;
    socklen_t to_len;
    srtp_t srtp;               // the client's outbound session, NULL without SRTP
    uint32_t refused;          // frames the payload format could not carry
    RTP_BATCH batch;           // interleaved packets not yet written
    uint8_t work[RTSP_CHANNEL_WORK_SIZE];  // SRTP protects a copy here
};

class CRtspChannel : public CMediaChannel {
public:
    CRtspChannel();
    ~CRtspChannel() override;

    bool canCarry(const MEDIA_FORMAT* format, char* why, int size) const override;
    bool acceptsUrl(const char* url, char* why, int size) const override;
    bool open(const MEDIA_CHANNEL_PARAMS* params) override;
    int sendVideo(PUSHER_FRAME* frame) override;
    int sendAudio(PUSHER_FRAME* frame) override;
    int sendMetadata(PUSHER_FRAME* frame) override;
    // Before open: whether this kind of destination carries metadata (it
    // does); after it: whether this run publishes a metadata track.
    bool carriesMetadata() const override { return m_bMetadata; }
    void abort() override;
    void close() override;

    // Limits of open: the TCP connect, and each of the two answer times
    // that follow it (tests shorten them).
    void setTimeouts(int connect_s, int answer_s);
    // The published tracks (tests).
    const RTSP_TX_TRACK* track(int index) const { return index >= 0 && index < 3 ? &m_Tracks[index] : NULL; }
    bool overTcp() const { return m_bTcp; }

    static int packetSink(RTP_TX_STATE* st, struct iovec* iov, int iovcnt, void* user);

private:
    static void onEvent(int event, void* user);
    bool prepareTracks(const MEDIA_CHANNEL_PARAMS* params);
    bool takeTransport();
    int waitStarted(const MEDIA_CHANNEL_PARAMS* params);
    int writePacket(RTSP_TX_TRACK* t, struct iovec* iov, int iovcnt, bool rtcp);
    int flush(RTSP_TX_TRACK* t);
    static int writeBatch(const struct iovec* iov, int iovcnt, void* user);
    int sendUdp(RTSP_TX_TRACK* t, int fd, const struct sockaddr_storage* to, struct iovec* iov, int iovcnt);
    void sendReport(RTSP_TX_TRACK* t, uint32_t ts, int64_t media_t);
    // A frame's way in: -1 the connection failed, 0 nothing to send, 1 go
    // with *ts (the report due before it sent).
    int begin(RTSP_TX_TRACK* t, const PUSHER_FRAME* f, int64_t media_t, uint32_t* ts);
    int finish(RTSP_TX_TRACK* t, int ret, const char* caller, const char* why);
    void fail(const char* caller, const char* what);

    CRtspClient* m_pClient;
    std::atomic<bool> m_bDead;
    std::atomic<int> m_nEvents;  // bits of the client's events since the start
    bool m_bMetadata;
    bool m_bTcp;
    bool m_bSrtp;
    int m_nSession;
    int m_nConnectS;
    int m_nAnswerS;
    MEDIA_FORMAT m_Format;
    MEDIA_CLOCK* m_pClock;
    char m_szDest[320];   // masked URL for log lines
    char m_szHost[128];
    int m_nPort;
    char m_szCname[RTCP_CNAME_LEN + 1];
    RTSP_TX_TRACK m_Tracks[3];
    uint8_t m_ParamSets[RTSP_CHANNEL_PARAM_SETS_MAX];  // held for the next picture
    int m_nParamSetsLen;
    int m_nParamSetsLengthSize;
};
