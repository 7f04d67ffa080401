// RTMP pull client: plays one stream through librtmp (every URL scheme that
// librtmp knows: rtmp, rtmpt, rtmps, rtmpe, rtmpfp, rtmpte, rtmpts) and
// turns the FLV-style messages back into frames: H.264 and H.265 access
// units in Annex B, raw AAC frames, G.711 as it is, each with the source's
// own time stamp. One receive thread per connection; it owns the librtmp
// session from connect to close.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "base/thread_slot.h"
#include "clients/video_au.h"

typedef struct RTMP RTMP;

// Events, in the RTMP group of the pull clients.
enum {
    RTMP_EVT_STOPPED = 40,     // the receive loop ended (stopped, closed, malformed)
    RTMP_EVT_CONNECTING = 41,  // the receive thread started
    RTMP_EVT_CONN_FAIL = 42,   // connect, handshake or play failed
    RTMP_EVT_RESUMED = 44,     // data again after RTMP_EVT_NODATA
    RTMP_EVT_PLAYING = 45,     // the server accepted the play request
    RTMP_EVT_NODATA = 46,      // no data for the no-data limit (once per silence)
    RTMP_EVT_VIDEO = 47,       // video codec known
    RTMP_EVT_AUDIO = 48,       // audio codec known
};

typedef void (*RtmpNotifyCB)(int event, void* user);
// One frame. ts_ms is the message time stamp (the decode time, in
// milliseconds, as the server sent it); cts_ms the composition time offset
// of a video frame (presentation = ts_ms + cts_ms; B-frames make it
// positive), 0 for audio. Video: one Annex B access unit per message, or a
// block of parameter sets (VPS, SPS, PPS with start codes) from a sequence
// header or from send_h26x_params. Audio: one raw AAC frame, or G.711 bytes.
typedef void (*RtmpMediaCB)(uint8_t* data, unsigned len, uint32_t ts_ms, int32_t cts_ms, void* user);

class CRtmpClient {
public:
    CRtmpClient();
    ~CRtmpClient();

    CRtmpClient(const CRtmpClient&) = delete;
    CRtmpClient& operator=(const CRtmpClient&) = delete;

    // Callbacks run on the receive thread while the client's callback lock
    // is held: they must not call these setters or stop the client.
    void set_notify_cb(RtmpNotifyCB fn, void* user);
    void set_video_cb(RtmpMediaCB fn);
    void set_audio_cb(RtmpMediaCB fn);

    // Starts the receive thread. false for a URL that is not RTMP, too long,
    // or while a previous thread still runs. Credentials travel in the URL
    // (librtmp's own syntax); user and pass are kept for the owner.
    bool rtmp_start(const char* url, const char* user, const char* pass);
    // Clears the callbacks, wakes the receive thread (shutdown of its
    // socket) and waits for it; bounded in every state. Parameter sets and
    // codec facts stay for a restart.
    void rtmp_stop();
    void rtmp_close() { rtmp_stop(); }

    // Stored parameter sets with their start codes. Each length is the
    // buffer's capacity on entry and the bytes copied on return (0: none).
    bool get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len);
    bool get_h265_params(uint8_t* vps, int* vps_len, uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len);
    // Hand the stored sets to the video callback as one block, stamped with
    // the time of the last video message.
    void send_h264_params();
    void send_h265_params();

    int get_video_codec() const { return m_videoCodec.load(); }
    int get_width() const { return m_width.load(); }
    int get_height() const { return m_height.load(); }
    double get_framerate() const { return m_framerate.load(); }
    int get_audio_codec() const { return m_audioCodec.load(); }
    int get_sample_rate() const { return m_sampleRate.load(); }
    int get_channels() const { return m_channels.load(); }
    // AudioSpecificConfig of the AAC sequence header; *len is the capacity
    // on entry, the bytes copied on return. false before one arrived.
    bool get_aac_config(uint8_t* config, int* len);

    // Seconds without data before RTMP_EVT_NODATA; 10 by default. Also the
    // longest a message may stall half-way before the connection is given up.
    void set_no_data_limit(int seconds) { m_noDataLimit = seconds > 0 ? seconds : 1; }

    // One message, as the receive thread handles it; exposed for tests.
    // type is the RTMP message type (8 audio, 9 video, 18 data, 22
    // aggregate). Returns -1 for a message that ends the connection.
    int handle_message(int type, uint8_t* body, int len, uint32_t ts);

private:
    static void* rx_thread_entry(void* arg);
    static void metadata_prop(const struct FLV_SCRIPT_PROP* prop, void* user);
    void rx_thread();
    RTMP* connect();
    bool connect_socket(RTMP* r);
    void read_loop(RTMP* r);
    bool set_wake_fd(int fd);
    void close_wake_fd();
    int handle_video(uint8_t* body, int len, uint32_t ts);
    int handle_audio(uint8_t* body, int len, uint32_t ts);
    int handle_metadata(uint8_t* body, int len);
    int handle_aggregate(uint8_t* body, int len, uint32_t ts);
    void notify(int event);
    void deliver(bool video, uint8_t* data, int len, uint32_t ts, int32_t cts);
    void send_params(int codec, uint32_t ts);

    char m_url[512];
    char m_urlBuf[512];  // librtmp parses it in place and keeps pointers into it
    char m_userName[64];
    char m_password[64];

    std::atomic<bool> m_running;
    THREAD_SLOT m_rxThread;
    bool m_videoKnown;
    bool m_audioKnown;

    // A second descriptor of the connection's socket, owned by the client:
    // stop shuts it down to wake a blocked read, and it is never closed
    // while the receive thread may read (librtmp closes only its own one).
    void* m_sockLock;
    int m_wakeFd;

    PARAM_STORE m_params;  // its lock also guards the AAC configuration
    uint8_t m_aacConfig[16];
    int m_aacConfigLen;
    int m_lengthSize;  // NAL length size of the current sequence header
    std::vector<uint8_t> m_scratch;  // Annex B of pictures with 1- to 3-byte lengths
    std::atomic<uint32_t> m_lastVideoTs;

    std::atomic<int> m_videoCodec;
    std::atomic<int> m_width;
    std::atomic<int> m_height;
    std::atomic<double> m_framerate;
    std::atomic<int> m_audioCodec;
    std::atomic<int> m_sampleRate;
    std::atomic<int> m_channels;

    void* m_cbLock;
    RtmpNotifyCB m_notify;
    void* m_cbUser;
    RtmpMediaCB m_video;
    RtmpMediaCB m_audio;

    std::atomic<int> m_noDataLimit;
};
