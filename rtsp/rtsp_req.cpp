#include "rtsp/rtsp_req.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_sdp.h"

namespace {

// A new request of method with its CSeq line, the start that every builder
// shares; uri NULL means the presentation URL. NULL (logged with the
// builder's name) when no message is free or the lines do not fit.
RTSP_MSG* begin_request(RCUA* p_rua, const char* method, const char* builder,
                        const char* uri = NULL, bool colons = false)
{
    if (p_rua == NULL) {
        return NULL;
    }
    RTSP_MSG* msg = rtsp_get_msg_buf();
    if (msg == NULL) {
        if (colons) {
            log_print(LOG_ERROR, "%s::rtsp_get_msg_buf return NULL!!!\r\n", builder);
        } else {
            log_print(LOG_ERROR, "%s, rtsp_get_msg_buf return NULL!!!\r\n", builder);
        }
        return NULL;
    }
    if (!rtsp_add_tx_msg_fline(msg, method, "%s RTSP/1.0", uri != NULL ? uri : p_rua->url) ||
        !rtsp_add_tx_msg_line(msg, "CSeq", "%u", p_rua->cseq)) {
        rtsp_free_msg(msg);
        return NULL;
    }
    return msg;
}

// A request missing a line (Session, Transport, Authorization) would be
// answered with an error or, worse, mean something else: send none instead.
// ok is false also when msg is NULL.
RTSP_MSG* finish(RTSP_MSG* msg, bool ok)
{
    if (!ok) {
        rtsp_free_msg(msg);
        return NULL;
    }
    return msg;
}

bool add_user_agent(RCUA* p_rua, RTSP_MSG* msg)
{
    return rtsp_add_tx_msg_line(msg, "User-Agent", "%s", p_rua->user_agent);
}

// "Session" only once the server gave one.
bool add_known_session(RCUA* p_rua, RTSP_MSG* msg)
{
    return p_rua->session[0] == '\0' || rtsp_add_tx_msg_line(msg, "Session", "%s", p_rua->session);
}

// Bytes of the body lines as rcua_send_rtsp_msg writes them: "t=value\r\n",
// or "value\r\n" for a line without type.
int body_bytes(RTSP_MSG* msg)
{
    int total = 0;
    for (HDRV* h = (HDRV*)pps_lookup_start(&msg->sdp_ctx); h != NULL;
         h = (HDRV*)pps_lookup_next(&msg->sdp_ctx, h)) {
        int vlen = (h->value_string != NULL) ? (int)strlen(h->value_string) : 0;
        if (h->header[0] != '\0') {
            total += (int)strlen(h->header) + vlen + 3;
        } else {
            total += vlen + 2;
        }
    }
    pps_lookup_end(&msg->sdp_ctx);
    return total;
}

// Requests on the presentation URL inside a session: CSeq, Authorization,
// Session (also when still empty), a Range when given, User-Agent.
RTSP_MSG* build_session_request(RCUA* p_rua, const char* method, const char* builder,
                                const char* range = NULL, bool colons = false)
{
    RTSP_MSG* msg = begin_request(p_rua, method, builder, NULL, colons);
    bool ok = msg != NULL && rcua_add_auth_line(p_rua, msg, method) &&
              rtsp_add_tx_msg_line(msg, "Session", "%s", p_rua->session) &&
              (range == NULL || rtsp_add_tx_msg_line(msg, "Range", "%s", range)) &&
              add_user_agent(p_rua, msg);
    return finish(msg, ok);
}

}  // namespace

bool rcua_track_url(RCUA* p_rua, int track, char* buf, int size)
{
    if (p_rua == NULL || track < 0 || track >= RTSP_TRACK_NUM || buf == NULL || size <= 0) {
        return false;
    }
    const char* ctl = p_rua->tracks[track].ctl;
    int n;
    // Schemes compare case-insensitively (RFC 3986 §3.1).
    if (strncasecmp(ctl, "rtsp://", 7) == 0) {
        n = snprintf(buf, size, "%s", ctl);
    } else {
        size_t ulen = strlen(p_rua->url);
        bool slash = ulen > 0 && p_rua->url[ulen - 1] == '/';
        n = snprintf(buf, size, slash ? "%s%s" : "%s/%s", p_rua->url, ctl);
    }
    return n > 0 && n < size;
}

RTSP_MSG* rcua_build_options(RCUA* p_rua)
{
    RTSP_MSG* msg = begin_request(p_rua, "OPTIONS", "rcua_build_options");
    bool ok = msg != NULL && rcua_add_auth_line(p_rua, msg, "OPTIONS") &&
              add_known_session(p_rua, msg) && add_user_agent(p_rua, msg);
    return finish(msg, ok);
}

RTSP_MSG* rcua_build_describe(RCUA* p_rua)
{
    RTSP_MSG* msg = begin_request(p_rua, "DESCRIBE", "rcua_build_describe");
    bool ok = msg != NULL && rcua_add_auth_line(p_rua, msg, "DESCRIBE") &&
              rtsp_add_tx_msg_line(msg, "Accept", "application/sdp") && add_user_agent(p_rua, msg);
    return finish(msg, ok);
}

RTSP_MSG* rcua_build_announce(RCUA* p_rua)
{
    RTSP_MSG* msg = begin_request(p_rua, "ANNOUNCE", "rcua_build_announce");
    bool ok = msg != NULL && rcua_add_auth_line(p_rua, msg, "ANNOUNCE") &&
              add_user_agent(p_rua, msg) &&
              rtsp_add_tx_msg_line(msg, "Content-type", "application/sdp") &&
              rtsp_build_sdp(p_rua, msg);
    if (ok) {
        ok = rtsp_add_tx_msg_line(msg, "Content-Length", "%d", body_bytes(msg));
    }
    return finish(msg, ok);
}

RTSP_MSG* rcua_build_setup(RCUA* p_rua, int track)
{
    if (p_rua == NULL || track < 0 || track >= RTSP_TRACK_NUM) {
        return NULL;
    }
    char url[RTSP_TX_TEXT_MAX];
    if (!rcua_track_url(p_rua, track, url, sizeof(url))) {
        log_print(LOG_ERROR, "%s, URL of track %d does not fit\r\n", "rcua_build_setup", track);
        return NULL;
    }
    RTSP_MSG* msg = begin_request(p_rua, "SETUP", "rcua_build_setup", url);
    if (msg == NULL) {
        return NULL;
    }
    const RTSP_TRACK* t = &p_rua->tracks[track];
    char transport[128];
    if (p_rua->rtp_over_tcp) {
        snprintf(transport, sizeof(transport), "RTP/AVP/TCP;unicast;interleaved=%u-%u",
                 (unsigned)t->interleaved, (unsigned)t->interleaved + 1);
    } else if (p_rua->rtp_mcast) {
        snprintf(transport, sizeof(transport), "RTP/AVP;multicast;port=%u-%u", (unsigned)t->r_port,
                 (unsigned)t->r_port + 1);
    } else {
        snprintf(transport, sizeof(transport), "RTP/AVP;unicast;client_port=%u-%u",
                 (unsigned)t->l_port, (unsigned)t->l_port + 1);
    }
    // Without a mode a SETUP means PLAY (RFC 2326 §12.39), which servers
    // refuse on a session that was announced for recording.
    const char* mode = p_rua->push_mode ? ";mode=record" : "";

    bool ok = add_known_session(p_rua, msg) && rcua_add_auth_line(p_rua, msg, "SETUP") &&
              rtsp_add_tx_msg_line(msg, "Transport", "%s%s", transport, mode) &&
              add_user_agent(p_rua, msg);
    return finish(msg, ok);
}

RTSP_MSG* rcua_build_play(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return NULL;
    }
    // Without a Range a paused stream resumes where it stopped (RFC 2326
    // §10.5); a live source cannot go back to npt 0, and servers stall on it.
    if (p_rua->npt_start < 0) {
        return build_session_request(p_rua, "PLAY", "rcua_build_play");
    }
    char range[32];
    snprintf(range, sizeof(range), "npt=%0.3f-", p_rua->npt_start / 1000.0);
    return build_session_request(p_rua, "PLAY", "rcua_build_play", range);
}

RTSP_MSG* rcua_build_record(RCUA* p_rua)
{
    return build_session_request(p_rua, "RECORD", "rcua_build_record", "npt=0.0-");
}

RTSP_MSG* rcua_build_pause(RCUA* p_rua)
{
    return build_session_request(p_rua, "PAUSE", "rcua_build_pause", NULL, true);
}

RTSP_MSG* rcua_build_get_parameter(RCUA* p_rua)
{
    return build_session_request(p_rua, "GET_PARAMETER", "rcua_build_get_parameter");
}

RTSP_MSG* rcua_build_teardown(RCUA* p_rua)
{
    return build_session_request(p_rua, "TEARDOWN", "rcua_build_teardown");
}
