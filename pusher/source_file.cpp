/*
 * Reads a media file through the demuxer and sends its frames on the session's thread in
 * media-time order, paced by the session clock. init settles the session format from the file and
 * the destination. run installs onFrame as the demuxer's callback, and onFrame copies each
 * delivered frame into a pooled slot on the video or audio ring. Each pass of run tops up a
 * bounded read-ahead with needMore, picks the earliest of the ring heads, generated silence and
 * generated events, waits until it is due and sends it. uninit releases the demuxer, every slot,
 * the silence block and the event generator.
 */
#include "pusher/source_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/media_types.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "media/file_demux.h"
#include "pusher/media_channel.h"
#include "pusher/media_params.h"
#include "pusher/pusher_rua.h"
#include "pusher/session.h"

// Used when neither the configuration nor the file gives a frame rate, and for pacing: 25 fps
// gives 40000 us per frame.
static const double DEFAULT_FRAMERATE = 25.0;
// Frames read ahead at the most, in all media.
static const int MAX_WINDOW = 256;

// Appends after the last item and wraps: with head 510, count 3 and capacity 512 the new item
// lands at index 1. A full ring returns false unchanged, and the caller keeps the slot.
static bool ring_push(FILE_FRAME_RING* r, FILE_FRAME_SLOT* s)
{
    if (r->count >= FILE_FRAME_RING::CAPACITY) {
        return false;
    }
    r->items[(r->head + r->count) % FILE_FRAME_RING::CAPACITY] = s;
    r->count++;
    return true;
}

// Returns the oldest item, or NULL on an empty ring; the item stays queued.
static FILE_FRAME_SLOT* ring_peek(FILE_FRAME_RING* r)
{
    return r->count > 0 ? r->items[r->head] : NULL;
}

// Precondition: the ring is not empty; run pops only the ring whose head it has just sent.
static void ring_pop(FILE_FRAME_RING* r)
{
    r->head = (r->head + 1) % FILE_FRAME_RING::CAPACITY;
    r->count--;
}

CFileSource::CFileSource(int loopNums)
    : m_nLoopNums(loopNums),
      m_pDemux(NULL),
      m_pRua(NULL),
      m_bEnded(false),
      m_nSilenceIndex(0),
      m_nVideoEnd(0),
      m_nMediaEnd(0)
{
    // Zeroed rings are empty (head and count 0), and a NULL silence block tells run it still has
    // to allocate one.
    memset(m_Ring, 0, sizeof(m_Ring));
    memset(&m_Silence, 0, sizeof(m_Silence));
    memset(&m_Events, 0, sizeof(m_Events));
}

CFileSource::~CFileSource()
{
    uninit();
}

// A codec the configuration leaves open is the file's own when the
// destination can carry it: nothing is transcoded that need not be.
static int default_codec(PUSHER_RUA* rua, bool video, int file_codec, int fallback)
{
    // With no codec from the file or no channel to ask, the configured fallback is used.
    if (file_codec == 0 || rua->channel == NULL) {
        return fallback;
    }
    MEDIA_FORMAT probe;
    memset(&probe, 0, sizeof(probe));
    if (video) {
        probe.media = MEDIA_HAS_VIDEO;
        probe.video_codec = file_codec;
    } else {
        probe.media = MEDIA_HAS_AUDIO;
        probe.audio_codec = file_codec;
    }
    char why[160];
    // The probe names only this medium and the file's codec. If the channel accepts it, the file's
    // codec is kept: an H.265 file going to a destination that carries H.265 stays H.265.
    // Otherwise the fallback (H.264 or AAC) is used.
    return rua->channel->canCarry(&probe, why, sizeof(why)) ? file_codec : fallback;
}

bool CFileSource::init(PUSHER_RUA* rua)
{
    m_pRua = rua;
    m_pDemux = new CFileDemux();
    m_pDemux->init(rua->srcurl, m_nLoopNums);
    // A file in which the demuxer found neither video nor audio fails the session.
    if (!m_pDemux->hasVideo() && !m_pDemux->hasAudio()) {
        printf("%s open failed!!!\r\n", rua->src_shown);
        fflush(stdout);
        log_print(LOG_ERROR, "%s, %s open failed\r\n", "media_file_parse_url", rua->src_shown);
        return false;
    }

    MEDIA_FORMAT* f = &rua->format;
    // A medium stays in the format only when the configuration asks for it and the file has it;
    // settings left at zero are filled from the file.
    if ((f->media & MEDIA_HAS_VIDEO) && m_pDemux->hasVideo()) {
        if (f->video_codec == VIDEO_CODEC_NONE) {
            f->video_codec = default_codec(rua, true, m_pDemux->getVideoCodec(), VIDEO_CODEC_H264);
        }
        if (f->framerate == 0) {
            f->framerate = m_pDemux->getFrameRate();
            if (f->framerate == 0) {
                f->framerate = DEFAULT_FRAMERATE;
            }
        }
        // Width and height are taken from the file as a pair when either one is unset.
        if (f->width == 0 || f->height == 0) {
            f->width = m_pDemux->getWidth();
            f->height = m_pDemux->getHeight();
        }
        // When the demuxer cannot produce the chosen video format, video is dropped from the
        // session rather than failing it.
        if (!m_pDemux->setVideoFormat(f->video_codec, f->width, f->height, f->video_bitrate, f->framerate)) {
            f->media &= ~MEDIA_HAS_VIDEO;
            log_print(LOG_ERROR, "%s, setVideoFormat failed\r\n", "media_file_init");
        }
    } else {
        f->media &= ~MEDIA_HAS_VIDEO;
    }

    if ((f->media & MEDIA_HAS_AUDIO) && m_pDemux->hasAudio()) {
        int codec = default_codec(rua, false, m_pDemux->getAudioCodec(), AUDIO_CODEC_AAC);
        media_set_audio_params(f, codec, m_pDemux->getSampleRate(), m_pDemux->getChannels());
        if (!m_pDemux->setAudioFormat(f->audio_codec, f->samplerate, f->channels, f->audio_bitrate)) {
            f->media &= ~MEDIA_HAS_AUDIO;
            log_print(LOG_ERROR, "%s, setAudioFormat failed\r\n", "media_file_init");
        }
    } else if (f->media & MEDIA_HAS_AUDIO) {
        // Audio asked for, the file has none: the session announces AAC
        // 44100 Hz stereo (unless configured otherwise) and sends silence.
        f->media = (f->media & ~MEDIA_HAS_AUDIO) | MEDIA_SILENT_AUDIO;
        media_set_audio_params(f, AUDIO_CODEC_AAC, 44100, 2);
    }
    return true;
}

void CFileSource::uninit()
{
    // The demuxer pointer and the slot lists are reset after release, so a second call leaves them
    // alone.
    if (m_pDemux != NULL) {
        m_pDemux->uninit();
        delete m_pDemux;
        m_pDemux = NULL;
    }
    // m_Slots holds every slot ever created, whether queued or free, so this frees them all;
    // m_Free only indexes some of them.
    for (FILE_FRAME_SLOT* s : m_Slots) {
        free(s->block);
        delete s;
    }
    m_Slots.clear();
    m_Free.clear();
    memset(m_Ring, 0, sizeof(m_Ring));
    free(m_Silence.block);
    memset(&m_Silence, 0, sizeof(m_Silence));
    media_event_gen_free(&m_Events);
}

char* CFileSource::videoFmtp(int pt)
{
    // Returns NULL before init and after uninit.
    return m_pDemux != NULL ? m_pDemux->getVideoAuxSDPLine(pt) : NULL;
}

char* CFileSource::audioFmtp(int pt)
{
    // Silence is not the file's audio: its configuration is the channel's to make.
    if (m_pDemux == NULL || m_pRua == NULL || !(m_pRua->format.media & MEDIA_HAS_AUDIO)) {
        return NULL;
    }
    return m_pDemux->getAudioAuxSDPLine(pt);
}

FILE_FRAME_SLOT* CFileSource::takeSlot(int len)
{
    FILE_FRAME_SLOT* s = NULL;
    // The most recently freed slot is reused before a new one is made; new slots are registered in
    // m_Slots for uninit.
    if (!m_Free.empty()) {
        s = m_Free.back();
        m_Free.pop_back();
    } else {
        s = new FILE_FRAME_SLOT();
        memset(s, 0, sizeof(*s));
        m_Slots.push_back(s);
    }
    if (s->cap < len) {
        // Blocks only grow, so after the first seconds nothing is allocated.
        int cap = len > s->cap * 2 ? len : s->cap * 2;
        uint8_t* block = (uint8_t*)realloc(s->block, (size_t)FRAME_HEADROOM + (size_t)cap);
        if (block == NULL) {
            // On failure the slot keeps its old block and goes back to the free list; the caller
            // drops the frame.
            m_Free.push_back(s);
            return NULL;
        }
        s->block = block;
        s->cap = cap;
    }
    return s;
}

void CFileSource::recycle(FILE_FRAME_SLOT* slot)
{
    m_Free.push_back(slot);
}

void CFileSource::onFrame(const MEDIA_FRAME* in, void* userdata)
{
    CFileSource* self = (CFileSource*)userdata;
    const MEDIA_FORMAT* f = &self->m_pRua->format;
    int kind;
    // The kind is the ring index, 0 for video and 1 for audio. Media the settled format no longer
    // carries, and any other type, are discarded.
    if (in->type == MEDIA_TYPE_VIDEO && (f->media & MEDIA_HAS_VIDEO)) {
        kind = 0;
    } else if (in->type == MEDIA_TYPE_AUDIO && (f->media & MEDIA_HAS_AUDIO)) {
        kind = 1;
    } else {
        return;
    }
    // An allocation failure loses only this frame; reading goes on.
    FILE_FRAME_SLOT* s = self->takeSlot(in->len);
    if (s == NULL) {
        log_print(LOG_ERROR, "%s, out of memory for a frame of %d bytes\r\n", "media_file_callback", in->len);
        return;
    }
    // The one copy of the frame: behind the headroom the channel writes into.
    uint8_t* data = s->block + FRAME_HEADROOM;
    memcpy(data, in->data, (size_t)in->len);
    PUSHER_FRAME& fr = s->frame;
    fr.buf = s->block;
    fr.data = data;
    fr.len = in->len;
    fr.type = in->type;
    fr.flags = in->flags;
    fr.samples = in->samples;
    fr.dts_us = in->dts_us;
    fr.pts_offset_us = in->pts_offset_us;
    // On a full ring the frame is dropped, and its slot goes straight back to the pool.
    if (!ring_push(&self->m_Ring[kind], s)) {
        self->recycle(s);
    }
}

bool CFileSource::needMore() const
{
    // Reading stops at end of file, or once 256 frames wait in both rings together.
    if (m_bEnded || m_Ring[0].count + m_Ring[1].count >= MAX_WINDOW) {
        return false;
    }
    // Reading until the next video frame is known has read, in a file
    // interleaved by time, the audio that goes before it.
    if (m_pRua->format.media & MEDIA_HAS_VIDEO) {
        return m_Ring[0].count < 2;
    }
    // Audio-only files keep two audio frames ahead instead.
    return m_Ring[1].count < 2;
}

int CFileSource::sendFrame(PUSHER_RUA* rua, PUSHER_FRAME* frame)
{
    // The channel's result is returned as it is; run treats a negative value as failure.
    return frame->type == MEDIA_TYPE_VIDEO ? rua->channel->sendVideo(frame) : rua->channel->sendAudio(frame);
}

int CFileSource::run(PUSHER_RUA* rua)
{
    log_print(LOG_DEBUG, "%s, enter ... \r\n", "media_file_thread");
    // Per-run state is reset, so a later run starts with no silence sent and no end marks.
    m_pRua = rua;
    m_bEnded = false;
    m_nSilenceIndex = 0;
    m_nVideoEnd = 0;
    m_nMediaEnd = 0;
    m_pDemux->setCallback(onFrame, this);

    const MEDIA_FORMAT* f = &rua->format;
    bool has_video = (f->media & MEDIA_HAS_VIDEO) != 0;
    bool has_audio = (f->media & MEDIA_HAS_AUDIO) != 0;
    bool silence = (f->media & MEDIA_SILENT_AUDIO) != 0;
    int silence_len = 0;
    // The silence block is allocated once and kept across runs, and its payload is rebuilt for the
    // current codec and channels. If the allocation fails, silence_len stays 0 and no silence is
    // sent.
    if (silence && m_Silence.block == NULL) {
        m_Silence.block = (uint8_t*)malloc(FRAME_HEADROOM + MEDIA_SILENCE_MAX_BYTES);
    }
    if (silence && m_Silence.block != NULL) {
        silence_len = media_build_silence(f->audio_codec, f->channels, m_Silence.block + FRAME_HEADROOM);
    }
    // A metadata track without a metadata source: one event document per
    // video frame interval, for as long as the media lasts.
    bool events = (f->media & MEDIA_HAS_METADATA) && rua->channel->carriesMetadata();
    media_event_gen_free(&m_Events);
    // If the generator cannot start, the run goes on without events.
    if (events && !media_event_gen_init(&m_Events, has_video ? f->framerate : 0)) {
        events = false;
    }
    // One video frame interval, e.g. 40000 us at 25 fps; it paces wake-ups and is the duration
    // credited to each video frame.
    int64_t frame_us = (int64_t)(1000000.0 / (f->framerate > 0 ? f->framerate : DEFAULT_FRAMERATE));

    enum { NEXT_NONE, NEXT_SLOT, NEXT_SILENCE, NEXT_EVENT };
    int result = RUN_FINISHED;
    for (;;) {
        if (rua_stopping(rua)) {
            result = rua->life.failed.load() ? RUN_FAILED : RUN_STOPPED;
            break;
        }
        while (needMore()) {
            int r = m_pDemux->readFrame();
            // End of file only stops reading; frames already buffered still leave.
            if (r == FILE_DEMUX_END) {
                m_bEnded = true;
            } else if (r == FILE_DEMUX_ERROR) {
                log_print(LOG_ERROR, "%s, pusher %d: reading %s failed\r\n", "media_file_thread", rua->number,
                          rua->src_shown);
                // A read error calls media_commit_reconn and ends the run as failed.
                media_commit_reconn(rua);
                result = RUN_FAILED;
                break;
            }
        }
        if (result == RUN_FAILED) {
            break;
        }

        FILE_FRAME_SLOT* video = ring_peek(&m_Ring[0]);
        FILE_FRAME_SLOT* audio = ring_peek(&m_Ring[1]);
        // Silence spans the video: while more of it comes, and up to its end.
        bool video_coming = has_video && (!m_bEnded || video != NULL);
        bool media_coming = video_coming || (has_audio && (!m_bEnded || audio != NULL));
        // Silence frame k starts at k times MEDIA_SILENCE_SAMPLES times 1000000 over the sample
        // rate; the product is 64-bit because the index is.
        int64_t silence_t = silence_len > 0 ? m_nSilenceIndex * MEDIA_SILENCE_SAMPLES * 1000000 / f->samplerate : 0;
        bool silence_due = silence_len > 0 && (video_coming || silence_t < m_nVideoEnd);
        // Events span the media the same way.
        bool event_due = events && (media_coming || m_Events.next_t < m_nMediaEnd);

        // The earliest candidate wins. On equal times the one checked first (video, audio,
        // silence, event) is kept, because a later candidate needs a strictly smaller time.
        int kind = NEXT_NONE;
        int64_t next_t = 0;
        FILE_FRAME_SLOT* slot = NULL;
        if (video != NULL) {
            kind = NEXT_SLOT;
            slot = video;
            next_t = video->frame.dts_us;
        }
        if (audio != NULL && (kind == NEXT_NONE || audio->frame.dts_us < next_t)) {
            kind = NEXT_SLOT;
            slot = audio;
            next_t = audio->frame.dts_us;
        }
        if (silence_due && (kind == NEXT_NONE || silence_t < next_t)) {
            kind = NEXT_SILENCE;
            next_t = silence_t;
        }
        if (event_due && (kind == NEXT_NONE || m_Events.next_t < next_t)) {
            kind = NEXT_EVENT;
            next_t = m_Events.next_t;
        }
        if (kind == NEXT_NONE) {
            break;  // everything sent
        }
        bool is_audio = kind == NEXT_SILENCE || (kind == NEXT_SLOT && slot->frame.type == MEDIA_TYPE_AUDIO);

        // Audio due before the next video frame goes with the wake-up of the
        // video frame before it, up to one frame interval early: one wake-up
        // per video frame.
        int64_t now = sys_os_get_us();
        int64_t due = media_clock_deadline(&rua->clock, next_t, now);
        // Example at 25 fps: with the video head at 80000 us and audio at 60000 us, the audio
        // deadline moves 40000 us earlier, so it leaves with the wake-up for the video frame at
        // 40000 us.
        if (is_audio && video != NULL && next_t < video->frame.dts_us) {
            due -= frame_us;
        }
        // A deadline that has already passed sends at once.
        if (due > now && stop_event_wait_until(&rua->life.stop, due)) {
            continue;  // stopped: the top of the loop tells why
        }

        int ret;
        if (kind == NEXT_SLOT) {
            PUSHER_FRAME* next = &slot->frame;
            // The frame's end in media time: video lasts one frame interval and audio its samples
            // over the rate, e.g. 1024 samples at 44100 Hz add 23219 us.
            int64_t end = next->dts_us + (next->type == MEDIA_TYPE_VIDEO ? frame_us
                                          : f->samplerate > 0 ? (int64_t)next->samples * 1000000 / f->samplerate
                                                              : 0);
            // The end marks only grow, so a frame with an earlier time never pulls them back.
            if (next->type == MEDIA_TYPE_VIDEO && end > m_nVideoEnd) {
                m_nVideoEnd = end;
            }
            if (end > m_nMediaEnd) {
                m_nMediaEnd = end;
            }
            ret = sendFrame(rua, next);
            // The frame is popped and its slot recycled whether or not the send succeeded.
            ring_pop(&m_Ring[next->type == MEDIA_TYPE_VIDEO ? 0 : 1]);
            recycle(slot);
        } else if (kind == NEXT_SILENCE) {
            PUSHER_FRAME& s = m_Silence.frame;
            s.buf = m_Silence.block;
            s.data = m_Silence.block + FRAME_HEADROOM;
            s.len = silence_len;
            s.type = MEDIA_TYPE_AUDIO;
            s.flags = 0;
            s.samples = MEDIA_SILENCE_SAMPLES;
            s.dts_us = silence_t;
            s.pts_offset_us = 0;
            ret = rua->channel->sendAudio(&s);
            m_nSilenceIndex++;
        } else {
            PUSHER_FRAME ev;
            if (media_event_gen_next(&m_Events, &rua->clock, &ev)) {
                ret = rua->channel->sendMetadata(&ev);
            } else {
                // A generator that yields nothing ends events for the rest of the run; this pass
                // sends nothing.
                events = false;
                ret = 0;
            }
        }
        if (ret < 0) {
            if (m_bEnded) {
                // The whole file was read: a failure while the last frames
                // leave does not play it all again.
                log_print(LOG_WARN, "%s, pusher %d: the destination failed after the last play\r\n",
                          "media_file_thread", rua->number);
                result = RUN_FINISHED;
            } else {
                media_commit_reconn(rua);
                result = RUN_FAILED;
            }
            break;
        }
    }
    // The callback is detached, so later demuxer reads do not reach this run's rings.
    m_pDemux->setCallback(NULL, NULL);
    log_print(LOG_DEBUG, "%s, exit ... \r\n", "media_file_thread");
    return result;
}
