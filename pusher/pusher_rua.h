// One running session of a pusher and the frame descriptor of its queues.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct HQUEUE;
struct PUSHER_CFG;
struct RTMP;
class CRtspClient;
class CMediaProxy;
class CFileDemux;
class CLVideoCapture;
class CLAudioCapture;
class CLScreenCapture;
class CLWindowCapture;

// Bits of PUSHER_RUA::state.
enum {
    RUA_STATE_USED = 0x01,          // listed in the used list
    RUA_STATE_RTMP = 0x02,          // RTMP destination
    RUA_STATE_RTSP = 0x04,          // RTSP destination
    RUA_STATE_SRT = 0x08,           // SRT destination
    RUA_STATE_RUNNING = 0x10,       // the one stop switch of all the session's threads
    RUA_STATE_RTP_OVER_TCP = 0x20,  // RTSP push carries RTP interleaved on its connection
    RUA_STATE_AVC_SENT = 0x40,      // RTMP video sequence header sent
    RUA_STATE_AAC_SENT = 0x80,      // RTMP AAC sequence header sent
};

// Bits of PUSHER_RUA::chan_state.
enum {
    RUA_CHAN_RTSP_STARTED = 0x02,  // the RTSP push reached RECORD
};

// Bits of PUSHER_RUA::media.
enum {
    RUA_MEDIA_VIDEO = 0x01,
    RUA_MEDIA_AUDIO = 0x02,
    RUA_MEDIA_METADATA = 0x04,
    RUA_MEDIA_SRTP = 0x08,
    RUA_MEDIA_FILE = 0x10,
    RUA_MEDIA_DEVICE = 0x20,
    RUA_MEDIA_SCREEN = 0x40,
    RUA_MEDIA_WINDOW = 0x80,
};

// Bits of PUSHER_RUA::src_kind.
enum {
    RUA_SRC_NETWORK = 0x01,       // a media proxy feeds the session
    RUA_SRC_SILENT_AUDIO = 0x04,  // audio is configured but the source has none
    RUA_SRC_GEN_STOP = 0x80,      // the silence generator is asked to stop while RUNNING stays set
};

// Tracks of PUSHER_RUA::rtp.
enum {
    RTP_TRACK_VIDEO = 0,
    RTP_TRACK_AUDIO = 1,
    RTP_TRACK_METADATA = 2,
    RTP_TRACK_SPARE = 3,
};

// RTP send state of one published track.
struct RTP_TX_STATE {
    int fd;               // RTSP TCP socket when interleaved, else the UDP RTP socket
    uint16_t r_port;      // server RTP port (UDP)
    uint16_t interleaved; // RTP channel on the TCP connection; RTCP is +1
    uint16_t seq;         // sequence number of the next packet
    uint32_t ssrc;
    uint32_t ts;          // timestamp of the most recent packet
    uint8_t pt;           // payload type
    int rtcp_fd;          // UDP RTCP socket
    uint64_t sr_time;     // last sender report, microseconds since the NTP epoch
    uint32_t packet_count;
    uint32_t octet_count;
    uint32_t sr_octet_count;
    uint8_t sr_sent;
    char cname[64];
};

// Room in front of every queued payload for protocol headers, so that
// transmitters never copy the payload.
#define FRAME_HEADROOM 256
#define META_HEADROOM 32

// Queue unit of all media queues. A descriptor without payload (buf and
// data NULL, len 0) is a stop marker.
struct PUSHER_FRAME {
    void* buf;       // heap block to free after sending
    uint8_t* data;   // payload, buf + headroom
    int len;
    int samples;     // audio: samples per channel, 0 when unknown
    int pace;        // nonzero: the sender sleeps to keep the nominal rate
    int pts_offset;  // video: presentation minus decode time in ms (B-frames), else 0
};

// One run of a pusher; a unit of the session pool, zeroed when taken and
// when returned. Flag bytes and thread ids are shared between the
// session's threads, hence atomic.
struct PUSHER_RUA {
    std::atomic<uint8_t> state;       // RUA_STATE_*
    std::atomic<uint8_t> chan_state;  // RUA_CHAN_*
    char srcurl[256];
    char dsturl[256];
    char user[100];
    char pass[100];
    PUSHER_CFG* cfg;  // the entry this run was started from

    std::atomic<pthread_t> src_thread;  // nonzero while running; cleared by the thread itself
    std::atomic<pthread_t> aux_thread;  // audio capture hand-over or silence generator

    void* rtmp_mutex;  // serialises RTMP sends of the video and audio senders
    RTMP* rtmp;
    uint32_t rtmp_base_ms;  // sys_os_get_ms at RTMP channel open
    uint32_t rtmp_video_ts; // last video timestamp sent; decode times must increase
    double audio_ts;        // ms for RTMP, sample units for RTP

    CRtspClient* rtsp;
    char server_ip[64];
    RTP_TX_STATE rtp[4];

    int srt_sock;
    int srt_table_time;  // uptime second of the last PAT/PMT
    uint8_t srt_cc[4];   // continuity counters: PAT, PMT, video, audio
    uint64_t srt_last_ts[2]; // last 90 kHz decode time of video and audio

    uint8_t vps[256];
    int vps_len;
    uint8_t sps[256];
    int sps_len;
    uint8_t pps[256];
    int pps_len;

    std::atomic<uint8_t> media;     // RUA_MEDIA_*
    std::atomic<uint8_t> src_kind;  // RUA_SRC_*
    uint8_t video_dev;
    uint8_t audio_dev;

    int video_codec;  // VIDEO_CODEC_*; 0 = the source's
    int width;
    int height;
    double framerate;
    int video_bitrate;  // kbit/s
    int audio_codec;    // AUDIO_CODEC_*
    int samplerate;
    int channels;
    int audio_bitrate;  // kbit/s
    int audio_reserved;

    std::atomic<HQUEUE*> video_queue;
    std::atomic<HQUEUE*> audio_queue;
    std::atomic<pthread_t> video_thread;
    std::atomic<pthread_t> audio_thread;
    std::atomic<HQUEUE*> meta_queue;
    std::atomic<pthread_t> meta_thread;

    CMediaProxy* proxy;
    CFileDemux* pDemux;
    char window_name[256];
    CLVideoCapture* video_cap;
    CLAudioCapture* audio_cap;
    CLScreenCapture* screen_cap;
    CLWindowCapture* window_cap;
};

// Atomic read-modify-write of a flag byte: different threads set and clear
// different bits of the same byte.
inline void rua_set_bits(std::atomic<uint8_t>& flags, uint8_t bits)
{
    flags.fetch_or(bits);
}

inline void rua_clear_bits(std::atomic<uint8_t>& flags, uint8_t bits)
{
    flags.fetch_and((uint8_t)~bits);
}

inline bool rua_running(const PUSHER_RUA* rua)
{
    return (rua->state.load() & RUA_STATE_RUNNING) != 0;
}
