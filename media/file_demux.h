// Media file reader for a pusher session: one packet per readFrame, handed to
// one callback as an encoded frame stamped with its media time. Every play of
// the file continues the timeline where the previous one ended, so a looping
// file is one continuous stream. H.264 and H.265 leave either as stored in
// the container (4-byte lengths, flagged) or in Annex B form, with their
// parameter sets in front of the first frame and of every run of key frames.
// Video is transcoded only when the requested codec or size differs from the
// file's, audio only when it is not already what the session sends.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include "base/media_types.h"

class CVideoDecoder;
class CVideoEncoder;
class CAudioDecoder;
class CAudioEncoder;

#define FILE_DEMUX_PATH_LEN 1024

// Results of readFrame.
enum {
    FILE_DEMUX_ERROR = -1,  // the file cannot be read or reopened (logged)
    FILE_DEMUX_END = 0,     // the last play has ended; what the codecs held is delivered
    FILE_DEMUX_OK = 1,      // one packet read (it may have yielded no frame)
};

// Frame rate announced for a video stream: the average rate, or the real base
// rate when the average lies outside 1..60; 25 when neither is usable.
double file_demux_frame_rate(AVRational avgRate, AVRational realRate);

// Type of the NAL unit that decides whether a packet needs the parameter sets
// in front: its first unit, skipping access unit delimiters and SEI units
// (encoders put those before the key frame's own slices). lengthSize 0 for
// Annex B, else the size of the NAL length fields.
int file_demux_lead_nal_type(bool hevc, const uint8_t* data, int len, int lengthSize = 0);

// The media timeline of a looping file: each play is shifted so that what
// it presents starts where the presentation of the previous one ended, and
// each stream's decode times only ever increase.
struct FILE_TIMELINE {
    int64_t play_base;    // media time of this play's first packet
    int64_t play_origin;  // file time of this play's first packet; ENC_NO_TIMESTAMP before it
    int64_t play_first;   // earliest presentation time of this play; ENC_NO_TIMESTAMP before any
    int64_t end;          // where the media presented so far ends (presentation time plus duration)
    int64_t last[2];      // last decode time per stream (video, audio); ENC_NO_TIMESTAMP before any
};

void file_timeline_init(FILE_TIMELINE* tl);
// The next play presents its first frame where the media read so far ends.
void file_timeline_next_play(FILE_TIMELINE* tl);
// Media time of a packet of stream (0 video, 1 audio) whose decode time in
// the file is file_us, presented pts_offset_us later and lasting dur_us (0
// when unknown).
int64_t file_timeline_map(FILE_TIMELINE* tl, int stream, int64_t file_us, int64_t pts_offset_us, int64_t dur_us);

class CFileDemux {
public:
    CFileDemux();
    ~CFileDemux();

    CFileDemux(const CFileDemux&) = delete;
    CFileDemux& operator=(const CFileDemux&) = delete;

    // loopNums: total plays; 0 and 1 both play once, the count is compared
    // unsigned so -1 plays (almost) for ever. The caller judges success by
    // hasVideo/hasAudio.
    bool init(const char* path, int loopNums);
    void uninit();

    bool hasVideo() const { return m_nVideoIndex != -1; }
    bool hasAudio() const { return m_nAudioIndex != -1; }

    void setCallback(DemuxFrameCallback fn, void* userdata);

    // Reads one packet and hands what it yields to the callback before
    // returning; FILE_DEMUX_OK, FILE_DEMUX_END or FILE_DEMUX_ERROR.
    int readFrame();

    // codec: VIDEO_CODEC_*; bitrate in kbit/s (below 1: the encoder chooses).
    bool setVideoFormat(int codec, int width, int height, int bitrate, double fps);
    // codec: AUDIO_CODEC_*; bitrate in kbit/s (below 1: the codec's default).
    // Without a bitrate, a stream that already is what is asked for (AAC-LC
    // or G.711 at that rate and channel count) passes through untouched. An
    // encoder that primes (AAC) makes a session set up before the first
    // readFrame start after its priming frame instead of at 0.
    bool setAudioFormat(int codec, int sampleRate, int channels, int bitrate);
    // Whether the audio passes through (after setAudioFormat).
    bool audioPassesThrough() const { return m_nAudioIndex != -1 && m_pAudioEncoder == NULL; }
    // Whether H.264/H.265 frames leave length-prefixed (after setVideoFormat).
    bool videoLengthPrefixed() const { return m_nNalLengthSize == 4 && m_pVideoDecoder == NULL; }

    int getWidth() const;
    int getHeight() const;
    double getFrameRate() const;
    int getSampleRate() const;
    int getChannels() const;
    // The file's own codecs (VIDEO_CODEC_*, AUDIO_CODEC_*), 0 when the
    // stream is missing or of a codec the program does not know.
    int getVideoCodec() const;
    int getAudioCodec() const;

    // "a=fmtp:" line of each stream as it leaves the demuxer (new[]-allocated,
    // the caller deletes it), or NULL.
    char* getVideoAuxSDPLine(int payloadType);
    char* getAudioAuxSDPLine(int payloadType);

private:
    bool openFile();
    void closeFile();
    bool setupAnnexB(AVStream* st);
    void deliverVideo(AVPacket* pkt, AVStream* st);
    void passVideo(uint8_t* data, int len, AVStream* st, int flags, int64_t dts, int32_t offset);
    int64_t decodeTime(AVPacket* pkt, AVStream* st);
    void deliverAudio(AVPacket* pkt, AVStream* st);
    void noteReadEnd(const AVPacket* pkt);
    bool cutShort();
    void emit(uint8_t* data, int len, int type, int flags, int samples, int64_t dts, int32_t offset);
    void flushCodecs();
    void releaseVideoCodecs();
    void releaseAudioCodecs();
    uint8_t* rebuildBuffer(int size);

    static void onVideoPicture(AVFrame* picture, void* userdata);
    static void onAudioPcm(AVFrame* frame, void* userdata);
    static void onVideoEncoded(uint8_t* data, int len, int param, int64_t ts, void* userdata);
    static void onAudioEncoded(uint8_t* data, int len, int param, int64_t ts, void* userdata);

    char m_szPath[FILE_DEMUX_PATH_LEN];
    int32_t m_nAudioIndex;
    int32_t m_nVideoIndex;
    int32_t m_nNalLengthSize;  // 0: packets are Annex B already
    AVFormatContext* m_pFormatContext;
    CVideoDecoder* m_pVideoDecoder;
    CAudioDecoder* m_pAudioDecoder;
    CVideoEncoder* m_pVideoEncoder;
    CAudioEncoder* m_pAudioEncoder;
    bool m_bLastKey;           // the previous video packet was a key frame
    bool m_bFirstVideoFrame;
    DemuxFrameCallback m_pCallback;
    void* m_pUserdata;
    int32_t m_nPlayCount;
    int32_t m_nLoopCount;

    AVPacket* m_pPacket;      // reused for every read
    AVPacket* m_pDecPacket;   // non-owning view of a rebuilt packet for the decoder
    uint8_t* m_pRebuildBuf;   // packets with 1- or 2-byte NAL lengths, grown on demand
    int32_t m_nRebuildSize;
    int64_t m_nLastDts;       // of the previous video packet (file time base), AV_NOPTS_VALUE at each play's start
    FILE_TIMELINE m_Timeline;
    int64_t m_nReadEnd[2];    // furthest decode time plus duration read per stream this play (file time base)
};
