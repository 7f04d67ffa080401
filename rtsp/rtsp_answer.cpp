/*
 * Drives the RTSP client through its requests: rtsp_client_res takes each received message and
 * picks a handler by the current state. Each handler checks for 200, reads the session and base
 * URL, increments cseq and sends the next request after setting the matching state. Tracks are set
 * up one at a time in index order: rtsp_setup_channel stores RCUA_STATE_SETUP0 + track, and
 * rtsp_setup_res finds the next usable track or moves on to PLAY or RECORD. The work starts with
 * rtsp_send_first_options, and answers arrive through rtsp_client_res_locked, which holds
 * req_mutex so cseq, state and session change under one lock.
 */
#include "rtsp/rtsp_answer.h"

#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/media_types.h"
#include "base/sys_os.h"
#include "http/http_auth.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_req.h"
#include "rtsp/rtsp_sdp.h"
#include "rtsp/rtsp_send.h"
#include "rtsp/rtsp_srtp.h"
#include "rtsp/rtsp_udp.h"

namespace {

// Entry i is the media name whose control is read into tracks[i] in rtsp_describe_res.
const char* const k_media[3] = {"video", "audio", "application"};

// Logs the status and reason phrase; the reason may be absent, so an empty string stands in.
bool require_200(RTSP_MSG* msg, const char* who)
{
    if (msg->msg_sub_type != 200) {
        log_print(LOG_ERROR, "%s, answer %u: %s\r\n", who, msg->msg_sub_type,
                  msg->fline_value != NULL ? msg->fline_value : "");
        return false;
    }
    return true;
}

// Session id and its time-out; a second value only replaces the first when
// the server names one.
void read_session(RCUA* p_rua, RTSP_MSG* msg)
{
    // id has the size of session, so the memcpy of the whole buffer fits exactly. An answer
    // without a session id keeps the earlier one.
    char id[sizeof(p_rua->session)];
    int timeout = p_rua->session_timeout;
    if (rtsp_get_session_info(msg, id, sizeof(id), &timeout) && id[0] != '\0') {
        memcpy(p_rua->session, id, sizeof(id));
        p_rua->session_timeout = timeout;
    }
}

void read_content_base(RCUA* p_rua, RTSP_MSG* msg)
{
    // An empty or missing Content-Base leaves url as it was.
    char base[sizeof(p_rua->url)];
    if (rtsp_get_content_base(msg, base, sizeof(base)) && base[0] != '\0') {
        memcpy(p_rua->url, base, sizeof(base));
    }
}

// A pulled track we can use: it has a control, a media line whose transport
// we read, and a codec we can depacketize. A published track: a control.
bool track_usable(const RCUA* p_rua, int track)
{
    const RTSP_TRACK* t = &p_rua->tracks[track];
    if (t->ctl[0] == '\0' || (t->flags & RTSP_TRACK_FLAG_DISABLED)) {
        return false;
    }
    // A publisher sets up every enabled track with a control; a puller also needs a payload type
    // and a codec it has chosen.
    if (p_rua->push_mode) {
        return true;
    }
    if (t->pt_num <= 0) {
        return false;
    }
    if (track == RTSP_TRACK_VIDEO) {
        return p_rua->v_codec != VIDEO_CODEC_NONE;
    }
    if (track == RTSP_TRACK_AUDIO) {
        return p_rua->a_codec != AUDIO_CODEC_NONE;
    }
    return track == RTSP_TRACK_METADATA;
}

bool send_next_step(RCUA* p_rua)
{
    if (p_rua->push_mode) {
        rcua_set_state(p_rua, RCUA_STATE_RECORD);
        return rtsp_send_request(p_rua, rcua_build_record);
    }
    // Depacketizers must exist before PLAY is sent; if they cannot be made, the connection ends
    // without sending it.
    if (!rtsp_create_depacketizers(p_rua)) {
        return false;
    }
    rcua_set_state(p_rua, RCUA_STATE_PLAY);
    return rtsp_send_request(p_rua, rcua_build_play);
}

// A refused SETUP over TCP is tried again with UDP for this track and the
// ones after it (servers that only send over UDP answer 461).
bool fall_back_to_udp(RCUA* p_rua, int track)
{
    log_print(LOG_WARN, "%s, SETUP over TCP refused, trying UDP\r\n", "rtsp_setup_res");
    // rtp_over_tcp stays 0, so this track and those after it set up UDP sockets. A second refusal
    // of this track then goes to require_200 and ends the connection.
    p_rua->rtp_over_tcp = 0;
    // The refused request used up its CSeq.
    p_rua->cseq++;
    return rtsp_setup_channel(p_rua, track);
}

bool read_transport(RCUA* p_rua, RTSP_MSG* msg, int track)
{
    RTSP_TRACK* t = &p_rua->tracks[track];
    if (p_rua->rtp_over_tcp) {
        // Each transport mode reads its own fields from the answer: interleaved channels,
        // multicast destination and port, or the server port.
        return rtsp_get_tcp_transport_info(msg, &t->interleaved);
    }
    if (p_rua->rtp_mcast) {
        uint16_t port = 0;
        if (!rtsp_get_mc_transport_info(msg, t->destination, &port) || t->destination[0] == '\0' || port == 0) {
            return false;
        }
        t->r_port = port;
        return true;
    }
    uint16_t client_port = 0;
    uint16_t server_port = 0;
    if (!rtsp_get_udp_transport_info(msg, &client_port, &server_port)) {
        return false;
    }
    // Our sockets are bound already: a server that names other client ports
    // is told ours again by the packets it will not get.
    if (client_port != 0 && client_port != t->l_port) {
        log_print(LOG_WARN, "%s, server wants client_port %u, we listen on %u\r\n", "rtsp_setup_res", client_port,
                  t->l_port);
    }
    t->r_port = server_port;
    return true;
}

// "RTSP/1.0 200 OK" with the request's CSeq.
bool answer_ok(RCUA* p_rua, RTSP_MSG* req)
{
    char cseq[32];
    // The answer must echo the request's CSeq; without one nothing is sent and the connection
    // ends.
    if (!rtsp_get_cseq(req, cseq, sizeof(cseq))) {
        return false;
    }
    RTSP_MSG* msg = rtsp_get_msg_buf();
    if (msg == NULL) {
        log_print(LOG_ERROR, "%s, rtsp_get_msg_buf return NULL!!!\r\n", "rtsp_server_req");
        return false;
    }
    // The chain stops at the first failure, and msg is freed in every case. A Session line goes
    // out only once a session id is known.
    bool ok = rtsp_add_tx_msg_fline(msg, "RTSP/1.0", "200 OK") && rtsp_add_tx_msg_line(msg, "CSeq", "%s", cseq) &&
              (p_rua->session[0] == '\0' || rtsp_add_tx_msg_line(msg, "Session", "%s", p_rua->session)) &&
              rtsp_add_tx_msg_line(msg, "User-Agent", "%s", p_rua->user_agent) &&
              rcua_send_rtsp_msg(p_rua, msg) > 0;
    rtsp_free_msg(msg);
    return ok;
}

}  // namespace

bool rtsp_send_request(RCUA* p_rua, RTSP_MSG* (*builder)(RCUA*))
{
    // The built message is freed whether or not it was sent.
    RTSP_MSG* msg = builder(p_rua);
    if (msg == NULL) {
        return false;
    }
    int n = rcua_send_rtsp_msg(p_rua, msg);
    rtsp_free_msg(msg);
    return n > 0;
}

bool rtsp_send_first_options(RCUA* p_rua)
{
    sys_os_lock_mutex(p_rua->req_mutex);
    // Resetting cseq and state under req_mutex keeps an answer handler from seeing half of the
    // change.
    p_rua->cseq = 1;
    rcua_set_state(p_rua, RCUA_STATE_OPTIONS);
    bool ok = rtsp_send_request(p_rua, rcua_build_options);
    sys_os_unlock_mutex(p_rua->req_mutex);
    return ok;
}

int rtsp_next_track(RCUA* p_rua, int from)
{
    for (int i = from; i < RTSP_TRACK_NUM; i++) {
        // The spare audio track is only ever announced by a publisher.
        if (i == RTSP_TRACK_AUDIO2 && !p_rua->push_mode) {
            break;
        }
        if (track_usable(p_rua, i)) {
            return i;
        }
    }
    return -1;
}

bool rtsp_setup_channel(RCUA* p_rua, int track)
{
    RTSP_TRACK* t = &p_rua->tracks[track];
    // rtsp_client_res reads the track back as state - RCUA_STATE_SETUP0.
    rcua_set_state(p_rua, RCUA_STATE_SETUP0 + track);
    if (p_rua->rtp_over_tcp) {
        // Example: track 1 uses interleaved channel 2 for RTP and 3 for RTCP.
        t->interleaved = (uint16_t)(2 * track);
    } else if (p_rua->rtp_mcast) {
        // A port that is already known is kept, and the local port equals the remote one for
        // multicast.
        if (t->r_port == 0) {
            t->r_port = rtsp_get_udp_port();
        }
        t->l_port = t->r_port;
    } else {
        // Closing first means a track set up again, as after the UDP fall-back, does not keep an
        // earlier socket pair.
        rtsp_close_udp(p_rua, track);
        if (!rtsp_open_udp_pair(p_rua, track)) {
            return false;
        }
    }
    RTSP_MSG* msg = rcua_build_setup(p_rua, track);
    if (msg == NULL) {
        return false;
    }
    int n = rcua_send_rtsp_msg(p_rua, msg);
    rtsp_free_msg(msg);
    return n > 0;
}

bool rtsp_options_res(RCUA* p_rua, RTSP_MSG* msg)
{
    if (!require_200(msg, "rtsp_options_res")) {
        return false;
    }
    // Records whether the server lists GET_PARAMETER among its methods.
    p_rua->get_param = rtsp_is_line_exist(msg, "Public", "GET_PARAMETER") ? 1 : 0;
    p_rua->cseq++;
    if (p_rua->push_mode) {
        // The outbound SRTP context is created before the ANNOUNCE is built.
        if (p_rua->srtp_mode) {
            rtsp_create_outbound_srtp(p_rua);
        }
        rcua_set_state(p_rua, RCUA_STATE_ANNOUNCE);
        return rtsp_send_request(p_rua, rcua_build_announce);
    }
    rcua_set_state(p_rua, RCUA_STATE_DESCRIBE);
    return rtsp_send_request(p_rua, rcua_build_describe);
}

bool rtsp_announce_res(RCUA* p_rua, RTSP_MSG* msg)
{
    if (!require_200(msg, "rtsp_announce_res")) {
        return false;
    }
    read_session(p_rua, msg);
    p_rua->cseq++;
    int track = rtsp_next_track(p_rua, 0);
    if (track < 0) {
        log_print(LOG_ERROR, "%s, no track to set up\r\n", "rtsp_announce_res");
        return false;
    }
    return rtsp_setup_channel(p_rua, track);
}

bool rtsp_describe_res(RCUA* p_rua, RTSP_MSG* msg)
{
    if (!require_200(msg, "rtsp_describe_res")) {
        return false;
    }
    read_session(p_rua, msg);
    read_content_base(p_rua, msg);
    // Controls are read by media name for the first three tracks only; the crypto lines below are
    // read for every track.
    for (int i = 0; i < 3; i++) {
        rtsp_get_track_ctl(msg, p_rua->tracks[i].ctl, sizeof(p_rua->tracks[i].ctl), k_media[i], NULL);
    }
    if (!rtsp_read_sdp_media(p_rua, msg)) {
        log_print(LOG_ERROR, "%s, no session description\r\n", "rtsp_describe_res");
        return false;
    }
    for (int i = 0; i < RTSP_TRACK_NUM; i++) {
        rtsp_get_crypto(p_rua, i);
    }
    if (p_rua->rtp_mcast_req) {
        // Multicast is used only when it was asked for and the description marks the stream as
        // broadcast; otherwise the setup uses unicast UDP.
        p_rua->rtp_mcast = rtsp_sdp_is_broadcast(msg) ? 1 : 0;
        if (!p_rua->rtp_mcast) {
            log_print(LOG_WARN, "%s, multicast asked for, the stream is not broadcast: UDP\r\n", "rtsp_describe_res");
        }
    }
    p_rua->cseq++;
    int track = rtsp_next_track(p_rua, 0);
    if (track < 0) {
        log_print(LOG_ERROR, "%s, no track to set up\r\n", "rtsp_describe_res");
        return false;
    }
    return rtsp_setup_channel(p_rua, track);
}

bool rtsp_setup_res(RCUA* p_rua, RTSP_MSG* msg, int track)
{
    if (msg->msg_sub_type != 200) {
        // A refusal over TCP falls back to UDP; any other refusal is logged and ends the
        // connection.
        if (p_rua->rtp_over_tcp) {
            return fall_back_to_udp(p_rua, track);
        }
        return require_200(msg, "rtsp_setup_res");
    }
    read_content_base(p_rua, msg);
    // Only the first session id a SETUP names is taken.
    if (p_rua->session[0] == '\0') {
        read_session(p_rua, msg);
    }
    if (!read_transport(p_rua, msg, track)) {
        log_print(LOG_ERROR, "%s, no usable Transport in the answer\r\n", "rtsp_setup_res");
        return false;
    }
    // The multicast socket pair is opened only if the track has none yet.
    if (p_rua->rtp_mcast && !p_rua->tracks[track].rtp_fd && !rtsp_open_mc_pair(p_rua, track)) {
        return false;
    }
    if (p_rua->session[0] == '\0') {
        // With no id from the server, one is made from 8 random bytes printed as two hex words;
        // for example {0x1a, 0xff} gives "1aff".
        uint32_t rnd[2] = {0, 0};
        http_random_bytes((uint8_t*)rnd, sizeof(rnd));
        snprintf(p_rua->session, sizeof(p_rua->session), "%x%x", rnd[0], rnd[1]);
    }
    RTSP_TRACK* t = &p_rua->tracks[track];
    // Inbound SRTP is created only when pulling a track whose description carried keys.
    if (!p_rua->push_mode && (t->flags & RTSP_TRACK_FLAG_SRTP) && !rtsp_create_inbound_srtp(p_rua, track)) {
        return false;
    }
    t->setup = 1;
    p_rua->cseq++;
    // When no later track is usable, the setups are done and RECORD or PLAY follows.
    int next = rtsp_next_track(p_rua, track + 1);
    if (next >= 0) {
        return rtsp_setup_channel(p_rua, next);
    }
    return send_next_step(p_rua);
}

bool rtsp_record_res(RCUA* p_rua, RTSP_MSG* msg)
{
    if (!require_200(msg, "rtsp_record_res")) {
        return false;
    }
    read_session(p_rua, msg);
    rcua_set_state(p_rua, RCUA_STATE_RECORDING);
    // Keep-alive timing starts at the moment recording is confirmed.
    p_rua->keepalive_time = sys_os_get_ms();
    log_print(LOG_DEBUG, "session timeout : %d\n", p_rua->session_timeout);
    rcua_notify(p_rua, RTSP_EV_STARTED);
    return true;
}

bool rtsp_play_res(RCUA* p_rua, RTSP_MSG* msg)
{
    if (!require_200(msg, "rtsp_play_res")) {
        return false;
    }
    read_session(p_rua, msg);
    p_rua->npt_start = 0;
    // Later PLAY answers, such as keep-alive answers, neither notify again nor resend the
    // parameter sets.
    if (p_rua->state == RCUA_STATE_PLAYING) {
        return true;
    }
    rcua_set_state(p_rua, RCUA_STATE_PLAYING);
    p_rua->keepalive_time = sys_os_get_ms();
    log_print(LOG_DEBUG, "session timeout : %d\n", p_rua->session_timeout);
    rcua_notify(p_rua, RTSP_EV_STARTED);
    // Parameter sets of the description lead the stream (timestamp 0,
    // sequence 0): a decoder can start before the stream repeats them.
    if (p_rua->v_codec == VIDEO_CODEC_H264) {
        rtsp_send_h264_params(p_rua);
    } else if (p_rua->v_codec == VIDEO_CODEC_H265) {
        rtsp_send_h265_params(p_rua);
    }
    return true;
}

bool rtsp_server_req(RCUA* p_rua, RTSP_MSG* msg)
{
    switch (msg->msg_sub_type) {
    case RTSP_MT_OPTIONS:
    case RTSP_MT_GET_PARAMETER:
    case RTSP_MT_SET_PARAMETER:
        // Servers may check that their client is alive (RFC 2326 §10.1).
        return answer_ok(p_rua, msg);
    default:
        // Any other server request ends the connection.
        log_print(LOG_ERROR, "%s, server sent %s\r\n", "rtsp_client_res", msg->fline_name);
        return false;
    }
}

bool rtsp_client_res(RCUA* p_rua, RTSP_MSG* msg)
{
    // The server's own requests arrive on the same connection and are answered whatever the state.
    if (msg->msg_type == RTSP_MSG_REQUEST) {
        return rtsp_server_req(p_rua, msg);
    }
    if (msg->msg_type != RTSP_MSG_RESPONSE) {
        return false;
    }
    // A 401 leaves auth_count as it is, so it counts 401 answers in a row; any other answer resets
    // it to 0.
    if (msg->msg_sub_type == 401) {
        return rtsp_unauth_res(p_rua, msg);
    }
    p_rua->auth_count = 0;
    switch (p_rua->state) {
    case RCUA_STATE_OPTIONS:
        return rtsp_options_res(p_rua, msg);
    case RCUA_STATE_DESCRIBE:
        return rtsp_describe_res(p_rua, msg);
    case RCUA_STATE_ANNOUNCE:
        return rtsp_announce_res(p_rua, msg);
    case RCUA_STATE_SETUP0:
    case RCUA_STATE_SETUP1:
    case RCUA_STATE_SETUP2:
    case RCUA_STATE_SETUP3:
        return rtsp_setup_res(p_rua, msg, p_rua->state - RCUA_STATE_SETUP0);
    case RCUA_STATE_RECORD:
        return rtsp_record_res(p_rua, msg);
    case RCUA_STATE_PLAY:
        return rtsp_play_res(p_rua, msg);
    case RCUA_STATE_PLAYING:
        // Keep-alive and PAUSE answers.
        rtsp_play_res(p_rua, msg);
        return true;
    default:
        // Answers in other states are accepted and ignored.
        return true;
    }
}

bool rtsp_client_res_locked(RCUA* p_rua, RTSP_MSG* msg)
{
    // Every handler runs with req_mutex held, as rtsp_answer.h requires.
    sys_os_lock_mutex(p_rua->req_mutex);
    bool ok = rtsp_client_res(p_rua, msg);
    sys_os_unlock_mutex(p_rua->req_mutex);
    return ok;
}
