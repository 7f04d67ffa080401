// SRT pull client: connects to an SRT listener as a caller, receives an
// MPEG transport stream, demultiplexes it and hands on H.264, H.265 and
// MPEG-4 video and AAC audio with the source's own time stamps. One receive
// thread per connection; it owns the SRT socket from creation to close.
#pragma once

#include "base/srt_url.h"

#include <stdint.h>

#include <atomic>

#include "base/thread_slot.h"
#include "clients/ts_demux.h"
#include "clients/video_au.h"

// Events, in the SRT group of the pull clients.
enum {
    SRT_EVT_STOPPED = 60,     // the receive loop ended
    SRT_EVT_CONNECTING = 61,  // the receive thread started
    SRT_EVT_CONN_FAIL = 62,   // the connection could not be made
    SRT_EVT_RESUMED = 64,     // data again after SRT_EVT_NODATA
    SRT_EVT_CONNECTED = 65,   // connected; the stream is about to flow
    SRT_EVT_NODATA = 66,      // no data for the no-data limit (once per silence)
    SRT_EVT_VIDEO = 67,       // video codec known (first video PES)
    SRT_EVT_AUDIO = 68,       // audio codec known (first AAC PES)
};

// 90 kHz time stamps of the callbacks. The 33-bit PES values are extended
// past their wrap (every 26.5 hours) so that they keep growing; SRT_NO_TS
// when the PES carried none.
#define SRT_NO_TS (-1)

typedef void (*SrtNotifyCB)(int event, void* user);
// One frame: an Annex B access unit (H.264/H.265), an MPEG-4 Part 2 frame,
// or one raw AAC frame (ADTS header removed, each frame of a PES on its own
// with its own pts = dts). pts is the presentation time, dts the decode
// time (equal when the PES carried a PTS only). Parameter-set blocks from
// send_h26x_params carry the time of the last video frame.
typedef void (*SrtMediaCB)(uint8_t* data, unsigned len, int64_t pts, int64_t dts, void* user);


class CSrtClient {
public:
    CSrtClient();
    ~CSrtClient();

    CSrtClient(const CSrtClient&) = delete;
    CSrtClient& operator=(const CSrtClient&) = delete;

    // Callbacks run on the receive thread while the client's callback lock
    // is held: they must not call these setters or stop the client.
    void set_notify_cb(SrtNotifyCB fn, void* user);
    void set_video_cb(SrtMediaCB fn);
    void set_audio_cb(SrtMediaCB fn);

    // Starts the receive thread; false for an unusable URL or while a
    // previous thread still runs. user and pass are kept for the owner.
    bool srt_start(const char* url, const char* user, const char* pass);
    // Clears the callbacks and waits for the receive thread (it notices
    // within 200 ms in every state). The stored parameter sets, codecs and
    // audio settings stay for a restart.
    void srt_stop();
    void srt_close_conn() { srt_stop(); }

    // Stored parameter sets with their start codes. Each length is the
    // buffer's capacity on entry and the bytes copied on return (0: none).
    bool get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len);
    bool get_h265_params(uint8_t* vps, int* vps_len, uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len);
    // Hand the stored sets to the video callback as one block.
    void send_h264_params();
    void send_h265_params();

    int get_video_codec() const { return m_videoCodec.load(); }
    int get_audio_codec() const { return m_audioCodec.load(); }
    int get_sample_rate() const { return m_sampleRate.load(); }
    int get_channels() const { return m_channels.load(); }
    // AudioSpecificConfig built from the stream's ADTS header; false before.
    bool get_aac_config(uint8_t config[2]);

    // Seconds without data before SRT_EVT_NODATA; 10 by default.
    void set_no_data_limit(int seconds) { m_noDataLimit = seconds > 0 ? seconds : 1; }

private:
    static void* rx_thread_entry(void* arg);
    static void on_pes(uint8_t* data, int len, int stream_type, int64_t pts, int64_t dts, void* user);
    void rx_thread();
    int open_socket(int* eid);
    void receive(int sock, int eid);
    void notify(int event);
    void deliver(bool video, uint8_t* data, int len, int64_t pts, int64_t dts);
    void handle_video(uint8_t* data, int len, int stream_type, int64_t pts, int64_t dts);
    void handle_aac(uint8_t* data, int len, int64_t pts);
    void send_params(int codec);
    int64_t extend(int64_t ts);

    SRT_URL m_url;
    char m_urlText[512];
    char m_userName[64];
    char m_password[64];

    std::atomic<bool> m_running;
    THREAD_SLOT m_rxThread;
    bool m_videoKnown;
    bool m_audioKnown;
    TS_PARSER m_demux;
    int64_t m_lastTs;       // last extended time stamp, -1 before the first
    std::atomic<int64_t> m_lastVideoTs;  // pts of the last video frame, for parameter blocks

    PARAM_STORE m_params;  // its lock also guards the AAC configuration
    uint8_t m_aacConfig[2];
    bool m_hasAacConfig;

    std::atomic<int> m_videoCodec;
    std::atomic<int> m_audioCodec;
    std::atomic<int> m_sampleRate;
    std::atomic<int> m_channels;

    void* m_cbLock;
    SrtNotifyCB m_notify;
    void* m_cbUser;
    SrtMediaCB m_video;
    SrtMediaCB m_audio;

    std::atomic<int> m_noDataLimit;
};
