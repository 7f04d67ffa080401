// Media file reader for a pusher session: one packet per readFrame, handed to
// one callback as an encoded frame. H.264 and H.265 always leave in Annex B
// form with their parameter sets in front of the first frame and of every run
// of key-frame packets; the file is reopened at its end until it has been
// played the requested number of times. Video is transcoded only when the
// requested codec or size differs from the file's, audio whenever an audio
// format is set.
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

// Frame rate announced for a video stream: the average rate, or the real base
// rate when the average lies outside 1..60; 25 when neither is usable.
double file_demux_frame_rate(AVRational avgRate, AVRational realRate);

// Type of the NAL unit that decides whether a packet needs the parameter sets
// in front: its first unit, skipping access unit delimiters and SEI units
// (encoders put those before the key frame's own slices).
int file_demux_lead_nal_type(bool hevc, const uint8_t* data, int len);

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
    // returning. false: the last play has ended or the file cannot be read.
    bool readFrame();

    // codec: VIDEO_CODEC_*; bitrate in kbit/s (below 1: the encoder chooses).
    bool setVideoFormat(int codec, int width, int height, int bitrate, double fps);
    // codec: AUDIO_CODEC_*; bitrate in kbit/s (below 1: the codec's default).
    bool setAudioFormat(int codec, int sampleRate, int channels, int bitrate);

    int getWidth() const;
    int getHeight() const;
    double getFrameRate() const;
    int getSampleRate() const;
    int getChannels() const;

    // "a=fmtp:" line of each stream as it leaves the demuxer (new[]-allocated,
    // the caller deletes it), or NULL.
    char* getVideoAuxSDPLine(int payloadType);
    char* getAudioAuxSDPLine(int payloadType);

private:
    bool openFile();
    void closeFile();
    bool setupAnnexB(AVStream* st);
    void deliverVideo(AVPacket* pkt, AVStream* st);
    void passVideo(uint8_t* data, int len, AVStream* st, int ptsOffset);
    int presentationOffset(AVPacket* pkt, AVStream* st);
    void deliverAudio(AVPacket* pkt, AVStream* st);
    void flushCodecs();
    void releaseVideoCodecs();
    void releaseAudioCodecs();
    uint8_t* rebuildBuffer(int size);

    static void onVideoPicture(AVFrame* picture, void* userdata);
    static void onAudioPcm(AVFrame* frame, void* userdata);
    static void onVideoEncoded(uint8_t* data, int len, int param, void* userdata);
    static void onAudioEncoded(uint8_t* data, int len, int param, void* userdata);

    char m_szPath[FILE_DEMUX_PATH_LEN];
    int32_t m_nAudioIndex;
    int32_t m_nVideoIndex;
    int32_t m_nNalLengthSize;  // 0: packets are Annex B already
    AVFormatContext* m_pFormatContext;
    CVideoDecoder* m_pVideoDecoder;
    CAudioDecoder* m_pAudioDecoder;
    CVideoEncoder* m_pVideoEncoder;
    CAudioEncoder* m_pAudioEncoder;
    uint8_t m_nLastNalType;
    uint8_t m_bFirstVideoFrame;
    DemuxFrameCallback m_pCallback;
    void* m_pUserdata;
    int32_t m_nPlayCount;
    int32_t m_nLoopCount;

    AVPacket* m_pPacket;      // reused for every read
    AVPacket* m_pDecPacket;   // non-owning view of a rebuilt packet for the decoder
    uint8_t* m_pRebuildBuf;   // packets with 1- or 2-byte NAL lengths, grown on demand
    int32_t m_nRebuildSize;
    int64_t m_nLastDts;       // of the previous video packet, AV_NOPTS_VALUE at each play's start
    int64_t m_nEncFrameIndex; // pictures handed to the video encoder, over all plays
};
