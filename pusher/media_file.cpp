/*
 * Feeds a session from a media file. Parsing creates the demuxer and records its streams as bits
 * in rua->media. Init settles codec, size, rate and audio and configures the demuxer's conversion.
 * The source thread opens the channel and runs the read loop, whose frames reach the queues
 * through media_file_callback. It then stops the senders, destroys the demuxer and closes the
 * channel. Parse must come before init, and init before the thread, since each reads what the
 * previous one left in rua.
 */
#include "pusher/media_file.h"

#include <stdio.h>
#include <unistd.h>

#include "app/config.h"
#include "base/hqueue.h"
#include "base/log.h"
#include "base/media_types.h"
#include "base/url.h"
#include "media/file_demux.h"
#include "pusher/media_pipeline.h"
#include "pusher/session.h"

static const int FILE_QUEUE_UNITS = 30;
static const double DEFAULT_FRAMERATE = 25.0;

bool media_file_parse_url(PUSHER_RUA* rua, const char* path)
{
    // The demuxer is stored even when opening fails. Failure shows only as missing stream bits,
    // and media_file_release frees it.
    CFileDemux* demux = new CFileDemux();
    demux->init(path, g_media_cfg.loop_nums);
    rua->pDemux = demux;

    rua_set_bits(rua->media, RUA_MEDIA_FILE);
    if (demux->hasVideo()) {
        rua_set_bits(rua->media, RUA_MEDIA_VIDEO);
    }
    if (demux->hasAudio()) {
        rua_set_bits(rua->media, RUA_MEDIA_AUDIO);
    }
    if (!(rua->media.load() & (RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO))) {
        char masked[256];
        // The password is masked before the path reaches stdout or the log.
        url_mask_password(path, masked, sizeof(masked));
        printf("%s open failed!!!\r\n", masked);
        fflush(stdout);
        log_print(LOG_ERROR, "%s, %s open failed\r\n", "media_file_parse_url", masked);
        return false;
    }
    return true;
}

void media_file_release(PUSHER_RUA* rua)
{
    // The NULL check lets this run twice: once from a failed init and again at the end of the
    // source thread.
    if (rua->pDemux != NULL) {
        rua->pDemux->uninit();
        delete rua->pDemux;
        rua->pDemux = NULL;
    }
}

bool media_file_init(PUSHER_RUA* rua)
{
    CFileDemux* demux = rua->pDemux;
    if (demux == NULL) {
        return false;
    }

    if (rua->media.load() & RUA_MEDIA_VIDEO) {
        if (rua->video_codec == VIDEO_CODEC_NONE) {
            rua->video_codec = VIDEO_CODEC_H264;
        }
        // Frame rate precedence: the configured value, then the file's, then 25 when the file
        // reports 0.
        if (rua->framerate == 0) {
            rua->framerate = demux->getFrameRate();
            if (rua->framerate == 0) {
                rua->framerate = DEFAULT_FRAMERATE;
            }
        }
        // If either dimension is unset, both are taken from the file, so a half-configured size is
        // not mixed with the file's.
        if (rua->width == 0 || rua->height == 0) {
            rua->width = demux->getWidth();
            rua->height = demux->getHeight();
        }
        // A failed conversion drops only video; audio may still carry the run.
        if (!demux->setVideoFormat(rua->video_codec, rua->width, rua->height, rua->video_bitrate, rua->framerate)) {
            rua_clear_bits(rua->media, RUA_MEDIA_VIDEO);
            log_print(LOG_ERROR, "%s, setVideoFormat failed\r\n", "media_file_init");
        }
    }

    if (rua->media.load() & RUA_MEDIA_AUDIO) {
        // Configured codec, rate and channels win; the file's rate and channel count fill only the
        // fields left at 0.
        media_set_audio_params(rua, AUDIO_CODEC_AAC, demux->getSampleRate(), demux->getChannels());
        if (!demux->setAudioFormat(rua->audio_codec, rua->samplerate, rua->channels, rua->audio_bitrate)) {
            rua_clear_bits(rua->media, RUA_MEDIA_AUDIO);
            log_print(LOG_ERROR, "%s, setAudioFormat failed\r\n", "media_file_init");
        }
    } else if (rua->src_kind.load() & RUA_SRC_SILENT_AUDIO) {
        // The file has no audio, yet silence is wanted: it is announced as AAC at 44100 Hz stereo
        // unless configured otherwise.
        media_set_audio_params(rua, AUDIO_CODEC_AAC, 44100, 2);
    }

    // Both media failed, so the demuxer is destroyed here and pDemux becomes NULL.
    if (!(rua->media.load() & (RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO))) {
        media_file_release(rua);
        return false;
    }
    return true;
}

void media_file_send(PUSHER_RUA* rua)
{
    CFileDemux* demux = rua->pDemux;
    if (demux == NULL) {
        log_print(LOG_ERROR, "%s, pDemux object is null\r\n", "media_file_send");
        return;
    }

    // The callback is set before the first readFrame so that no frame is lost.
    demux->setCallback(media_file_callback, rua);
    // The queues are created with both put and get waiting flags, unlike the live pipeline, which
    // drops frames.
    media_queue_init(rua, FILE_QUEUE_UNITS, HQ_PUT_WAIT | HQ_GET_WAIT);

    // The file has no audio but the destination announces an audio track:
    // it carries generated silence.
    if (!(rua->media.load() & RUA_MEDIA_AUDIO) && (rua->src_kind.load() & RUA_SRC_SILENT_AUDIO)) {
        // A failed generator is only logged; video still goes out without the silence.
        if (!media_start_thread(&rua->aux_thread, media_silent_audio_thread, rua)) {
            log_print(LOG_ERROR, "%s, start silence thread failed\r\n", "media_file_send");
        }
    }

    // Ends when the session stops or readFrame returns false, which ends the file after its loops
    // or a read error.
    while (rua_running(rua) && demux->readFrame()) {
    }

    // The frames still queued are sent before the senders end. Generated
    // silence runs until the last video frame has left, so that the audio
    // track spans the video; RUNNING still holds at the end of a file, so
    // the generator is told to end rather than waited for.
    media_video_stop(rua);
    media_aux_stop(rua);
    media_audio_stop(rua);
    media_metadata_stop(rua);
}

void* media_file_thread(void* arg)
{
    PUSHER_RUA* rua = (PUSHER_RUA*)arg;
    log_print(LOG_DEBUG, "%s, enter ... \r\n", "media_file_thread");

    char src[256];
    char dst[256];
    url_mask_password(rua->srcurl, src, sizeof(src));
    url_mask_password(rua->dsturl, dst, sizeof(dst));

    // pDemux is NULL when init or parsing left no demuxer; then no channel is opened.
    if (rua->pDemux != NULL) {
        if (media_channel_open(rua)) {
            media_file_send(rua);
        } else {
            log_print(LOG_ERROR, "%s, media_channel_open failed\r\n", "media_file_thread");
            // A channel that will not open is handed to the session's reconnect logic.
            media_commit_reconn(rua);
        }
    } else {
        log_print(LOG_ERROR, "%s, open file %s failed\r\n", "media_file_thread", src);
    }

    // The demuxer goes first, so no callback can feed the queues while the channel closes.
    media_file_release(rua);
    media_channel_close(rua);

    log_print(LOG_DEBUG, "%s, exit ... \r\n", "media_file_thread");
    printf("end pusher : \r\n\tsrc : %s\r\n\tdst : %s\r\n", src, dst);
    fflush(stdout);
    rua->src_thread.store(0);  // last access to the session
    return NULL;
}
