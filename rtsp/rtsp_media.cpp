/*
 * Turns received RTP and RTCP packets into frames and reports for the owner.
 * rtsp_create_depacketizers sets up one depacketizer per existing track from v_codec and a_codec,
 * each wired to a sink that forwards through deliver under cb_mutex. rtsp_tcp_rtp_rx and
 * rtsp_udp_rx find the track a packet belongs to, by interleaved channel or by socket, and pass it
 * to route, which unprotects SRTP tracks and then splits RTCP from RTP. rtsp_media_rx dispatches
 * RTP by track and codec, and only to receivers whose mem is set. rtsp_free_depacketizers
 * deinitialises all three receivers.
 */
#include "rtsp/rtsp_media.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/media_types.h"
#include "base/sys_os.h"
#include "rtp/aac_rx.h"
#include "rtp/h264_rx.h"
#include "rtp/h265_rx.h"
#include "rtp/mjpeg_rx.h"
#include "rtp/mpeg4_rx.h"
#include "rtp/onvif_rx.h"
#include "rtp/pcm_rx.h"
#include "rtsp/rtsp_sdp.h"

namespace {

// The member pointer lets the three frame sinks share one locked read-and-call. The callback is
// read and invoked while cb_mutex is held, so a concurrent change of the callback cannot fall
// between the read and the call.
void deliver(RCUA* p_rua, RtspDataCB RCUA::*which, uint8_t* data, int len, uint32_t ts, uint16_t seq)
{
    sys_os_lock_mutex(p_rua->cb_mutex);
    RtspDataCB cb = p_rua->*which;
    if (cb != NULL) {
        cb(data, len, ts, seq, p_rua->user_data);
    }
    sys_os_unlock_mutex(p_rua->cb_mutex);
}

// Depacketizer sink; owner is the RCUA passed at init.
void video_frame(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* owner)
{
    deliver((RCUA*)owner, &RCUA::video_cb, data, len, ts, seq);
}

void audio_frame(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* owner)
{
    deliver((RCUA*)owner, &RCUA::audio_cb, data, len, ts, seq);
}

void metadata_frame(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* owner)
{
    deliver((RCUA*)owner, &RCUA::metadata_cb, data, len, ts, seq);
}

void deliver_rtcp(RCUA* p_rua, uint8_t* packet, int len, int track)
{
    sys_os_lock_mutex(p_rua->cb_mutex);
    if (p_rua->rtcp_cb != NULL) {
        p_rua->rtcp_cb(packet, len, track, p_rua->user_data);
    }
    sys_os_unlock_mutex(p_rua->cb_mutex);
}

bool track_exists(const RCUA* p_rua, int track)
{
    // A track counts only when it has a control string (ctl not empty) and is not flagged
    // disabled.
    const RTSP_TRACK* t = &p_rua->tracks[track];
    return t->ctl[0] != '\0' && !(t->flags & RTSP_TRACK_FLAG_DISABLED);
}

// DON fields are present in H.265 payloads when sprop-max-don-diff > 0
// (RFC 7798 §7.1); sprop-depack-buf-nalus > 0 requires that too.
bool h265_has_donl(RCUA* p_rua)
{
    char fmtp[1024];
    int pt = 0;
    if (!rtsp_get_video_fmtp(p_rua, "H265/90000", &pt, fmtp, sizeof(fmtp))) {
        return false;
    }
    static const char* const k_names[] = {"sprop-max-don-diff=", "sprop-depack-buf-nalus="};
    // Either parameter with a positive value turns DONL on; a missing one or 0 leaves it off. atoi
    // stops at the first non-digit, so "sprop-max-don-diff=2;" gives 2.
    for (const char* name : k_names) {
        const char* at = strstr(fmtp, name);
        if (at != NULL && atoi(at + strlen(name)) > 0) {
            return true;
        }
    }
    return false;
}

bool create_video(RCUA* p_rua)
{
    RTP_RX_INFO* rx = &p_rua->v_rx;
    // false only when a depacketizer cannot be initialised; an unsupported codec is logged and
    // returns true, so the session goes on and rtsp_media_rx's default case ignores its packets.
    switch (p_rua->v_codec) {
    case VIDEO_CODEC_H264:
        return h264_rx_init(rx, video_frame, p_rua);
    case VIDEO_CODEC_H265:
        if (!h265_rx_init(rx, video_frame, p_rua)) {
            return false;
        }
        // DONL is decided after init, from the H265 fmtp of the session description.
        h265_rx_set_donl(rx, h265_has_donl(p_rua));
        return true;
    case VIDEO_CODEC_JPEG:
        return mjpeg_rx_init(rx, video_frame, p_rua, p_rua->mjpeg_width, p_rua->mjpeg_height);
    case VIDEO_CODEC_MP4:
        if (!mpeg4_rx_init(rx, video_frame, p_rua)) {
            return false;
        }
        // A config that mpeg4_rx_set_config refuses only warns; the depacketizer is kept.
        if (rtsp_load_mp4_config(p_rua) && !mpeg4_rx_set_config(rx, p_rua->mp4_config, p_rua->mp4_config_len)) {
            log_print(LOG_WARN, "%s, MPEG-4 config of %d bytes not used\r\n", "rtsp_create_depacketizers",
                      p_rua->mp4_config_len);
        }
        return true;
    default:
        log_print(LOG_WARN, "%s, video codec not supported, video dropped\r\n", "rtsp_create_depacketizers");
        return true;
    }
}

bool create_audio(RCUA* p_rua)
{
    RTP_RX_INFO* rx = &p_rua->a_rx;
    // AU-header sizes must be valid before aac_rx_init. Every codec other than AAC and NONE goes
    // to the PCM depacketizer.
    if (p_rua->a_codec == AUDIO_CODEC_AAC) {
        rtsp_load_aac_config(p_rua);
        if (!aac_rx_sizes_valid(p_rua->aac_sizelength, p_rua->aac_indexlength, p_rua->aac_indexdeltalength)) {
            log_print(LOG_ERROR, "%s, AU-header sizes %d/%d/%d unusable, audio dropped\r\n",
                      "rtsp_create_depacketizers", p_rua->aac_sizelength, p_rua->aac_indexlength,
                      p_rua->aac_indexdeltalength);
            return true;
        }
        if (!aac_rx_init(rx, audio_frame, p_rua, p_rua->aac_sizelength, p_rua->aac_indexlength,
                         p_rua->aac_indexdeltalength)) {
            return false;
        }
        // Samples per frame come from aac_config as loaded by rtsp_load_aac_config above.
        aac_rx_set_frame_samples(rx, aac_config_frame_samples(p_rua->aac_config, p_rua->aac_config_len));
        return true;
    }
    if (p_rua->a_codec != AUDIO_CODEC_NONE) {
        return pcm_rx_init(rx, audio_frame, p_rua);
    }
    return true;
}

bool track_uses_srtp(const RTSP_TRACK* t)
{
    return (t->flags & RTSP_TRACK_FLAG_SRTP) != 0;
}

// In place; false for a packet to drop (no session, or it fails the check).
bool unprotect(RTSP_TRACK* t, uint8_t* packet, int* len, bool rtcp)
{
    if (t->srtp == NULL) {
        return false;
    }
    // len is updated in place to the unprotected length, which route then passes on.
    srtp_err_status_t st = rtcp ? srtp_unprotect_rtcp(t->srtp, packet, len) : srtp_unprotect(t->srtp, packet, len);
    return st == srtp_err_status_ok;
}

// One packet of track i that came on its RTP or its RTCP path.
void route(RCUA* p_rua, int i, uint8_t* packet, int len, bool rtcp)
{
    RTSP_TRACK* t = &p_rua->tracks[i];
    // len is a local copy, so unprotect shrinks it for this packet only.
    if (track_uses_srtp(t) && !unprotect(t, packet, &len, rtcp)) {
        return;
    }
    if (rtcp) {
        deliver_rtcp(p_rua, packet, len, i);
    } else {
        rtsp_media_rx(p_rua, packet, len, i);
    }
}

}  // namespace

bool rtsp_create_depacketizers(RCUA* p_rua)
{
    // Stops at the first failing track; receivers already created stay for rtsp_free_depacketizers
    // to release.
    if (track_exists(p_rua, RTSP_TRACK_VIDEO) && !create_video(p_rua)) {
        return false;
    }
    if (track_exists(p_rua, RTSP_TRACK_AUDIO) && !create_audio(p_rua)) {
        return false;
    }
    if (track_exists(p_rua, RTSP_TRACK_METADATA) && !onvif_rx_init(&p_rua->m_rx, metadata_frame, p_rua)) {
        return false;
    }
    return true;
}

void rtsp_free_depacketizers(RCUA* p_rua)
{
    // All three receivers are deinitialised, whether or not their tracks existed.
    rtp_rx_deinit(&p_rua->v_rx);
    rtp_rx_deinit(&p_rua->a_rx);
    rtp_rx_deinit(&p_rua->m_rx);
}

void rtsp_media_rx(RCUA* p_rua, uint8_t* packet, int len, int track)
{
    // With RTP and RTCP sharing one path, a second byte of 192-195 or 200-210 marks RTCP. A packet
    // under 2 bytes skips this test and goes on to the depacketizers.
    if (len >= 2 && ((packet[1] >= 192 && packet[1] <= 195) || (packet[1] >= 200 && packet[1] <= 210))) {
        deliver_rtcp(p_rua, packet, len, track);
        return;
    }
    // mem is checked so a track whose depacketizer was never created drops its packets.
    if (track == RTSP_TRACK_VIDEO && p_rua->v_rx.mem != NULL) {
        RTP_RX_INFO* rx = &p_rua->v_rx;
        switch (p_rua->v_codec) {
        case VIDEO_CODEC_H264:
            h264_rtp_rx(rx, packet, len);
            break;
        case VIDEO_CODEC_H265:
            h265_rtp_rx(rx, packet, len);
            break;
        case VIDEO_CODEC_JPEG:
            mjpeg_rtp_rx(rx, packet, len);
            break;
        case VIDEO_CODEC_MP4:
            mpeg4_rtp_rx(rx, packet, len);
            break;
        default:
            break;
        }
    } else if (track == RTSP_TRACK_AUDIO && p_rua->a_rx.mem != NULL) {
        if (p_rua->a_codec == AUDIO_CODEC_AAC) {
            aac_rtp_rx(&p_rua->a_rx, packet, len);
        } else {
            pcm_rtp_rx(&p_rua->a_rx, packet, len);
        }
    } else if (track == RTSP_TRACK_METADATA && p_rua->m_rx.mem != NULL) {
        onvif_rtp_rx(&p_rua->m_rx, packet, len);
    }
}

void rtsp_tcp_rtp_rx(RCUA* p_rua, uint8_t* frame, int len)
{
    // The 4-byte prefix is skipped before the packet, so shorter frames are dropped.
    if (len < 4) {
        return;
    }
    // Channel interleaved carries RTP and interleaved+1 carries RTCP; with interleaved=2, channel
    // 2 is RTP and 3 is RTCP.
    int channel = frame[1];
    for (int i = 0; i < RTSP_TRACK_METADATA + 1; i++) {
        const RTSP_TRACK* t = &p_rua->tracks[i];
        // Only set-up tracks match; a frame on a channel of no set-up track is dropped.
        if (t->setup && (channel == t->interleaved || channel == t->interleaved + 1)) {
            route(p_rua, i, frame + 4, len - 4, channel != t->interleaved);
            return;
        }
    }
}

void rtsp_udp_rx(RCUA* p_rua, int fd, uint8_t* packet, int len)
{
    // Matched by socket; the first track owning fd wins, and a datagram from an unknown fd is
    // dropped.
    for (int i = 0; i < RTSP_TRACK_NUM; i++) {
        const RTSP_TRACK* t = &p_rua->tracks[i];
        if (fd == t->rtp_fd || fd == t->rtcp_fd) {
            route(p_rua, i, packet, len, fd == t->rtcp_fd);
            return;
        }
    }
}
