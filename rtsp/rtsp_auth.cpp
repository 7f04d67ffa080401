#include "rtsp/rtsp_auth.h"

#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "rtsp/rtsp_req.h"
#include "rtsp/rtsp_send.h"

namespace {

// RTSP and HTTP keep their header lines in the same HDRV lists, so the HTTP
// challenge readers work on an RTSP answer through a read-only view of its
// list. The list has no lock and is not changed while the view lives.
void http_view(RTSP_MSG* msg, HTTPMSG* view)
{
    memset(view, 0, sizeof(*view));
    view->msg_type = HTTP_MSG_RESPONSE;
    view->hdr_list = msg->hdr_ctx;
}

// Request-URI of a built request: its first line up to " RTSP/1.0".
bool request_uri(RTSP_MSG* msg, char* uri, int size)
{
    if (msg->fline_value == NULL) {
        return false;
    }
    const char* v = msg->fline_value;
    const char* sp = strchr(v, ' ');
    int n = (sp != NULL) ? (int)(sp - v) : (int)strlen(v);
    if (n <= 0 || n >= size) {
        return false;
    }
    memcpy(uri, v, n);
    uri[n] = '\0';
    return true;
}

// The request that belongs to the state, built again (with credentials now).
RTSP_MSG* rebuild_request(RCUA* p_rua)
{
    switch (p_rua->state) {
    case RCUA_STATE_OPTIONS:
        return rcua_build_options(p_rua);
    case RCUA_STATE_DESCRIBE:
        return rcua_build_describe(p_rua);
    case RCUA_STATE_ANNOUNCE:
        return rcua_build_announce(p_rua);
    case RCUA_STATE_SETUP0:
    case RCUA_STATE_SETUP1:
    case RCUA_STATE_SETUP2:
        return rcua_build_setup(p_rua, p_rua->state - RCUA_STATE_SETUP0);
    case RCUA_STATE_RECORD:
        return rcua_build_record(p_rua);
    case RCUA_STATE_PLAY:
        return rcua_build_play(p_rua);
    default:
        return NULL;
    }
}

bool state_has_request(int state)
{
    return state == RCUA_STATE_OPTIONS || state == RCUA_STATE_DESCRIBE ||
           state == RCUA_STATE_ANNOUNCE || state == RCUA_STATE_SETUP0 ||
           state == RCUA_STATE_SETUP1 || state == RCUA_STATE_SETUP2 ||
           state == RCUA_STATE_RECORD || state == RCUA_STATE_PLAY;
}

}  // namespace

bool rtsp_get_digest_info(RTSP_MSG* msg, AUTH_INFO* auth)
{
    if (msg == NULL || auth == NULL) {
        return false;
    }
    HTTPMSG view;
    http_view(msg, &view);
    return http_get_digest_info(&view, auth);
}

bool rtsp_has_basic_challenge(RTSP_MSG* msg)
{
    if (msg == NULL) {
        return false;
    }
    HTTPMSG view;
    http_view(msg, &view);
    return http_has_basic_challenge(&view);
}

bool rcua_add_auth_line(RCUA* p_rua, RTSP_MSG* msg, const char* method)
{
    if (p_rua == NULL || msg == NULL || method == NULL) {
        return false;
    }
    if (!p_rua->auth_required) {
        return true;
    }
    char value[500];
    int n;
    if (p_rua->auth_mode == RCUA_AUTH_DIGEST) {
        // Each response covers the URI of its own request (RFC 7616 §3.4.6):
        // a SETUP names its track, not the presentation.
        if (!request_uri(msg, p_rua->auth.uri, sizeof(p_rua->auth.uri))) {
            log_print(LOG_ERROR, "%s, request URI of %s does not fit\r\n", "rcua_add_auth_line",
                      method);
            return false;
        }
        n = http_auth_digest_value(&p_rua->auth, method, value, sizeof(value));
    } else if (p_rua->auth_mode == RCUA_AUTH_BASIC) {
        n = http_auth_basic_value(&p_rua->auth, value, sizeof(value));
    } else {
        return true;
    }
    if (n <= 0) {
        log_print(LOG_ERROR, "%s, no Authorization value for %s\r\n", "rcua_add_auth_line", method);
        return false;
    }
    bool ok = rtsp_add_tx_msg_line(msg, "Authorization", "%s", value);
    explicit_bzero(value, sizeof(value));
    return ok;
}

bool rtsp_unauth_res(RCUA* p_rua, RTSP_MSG* msg)
{
    if (p_rua == NULL || msg == NULL) {
        return false;
    }
    if (p_rua->auth_required && p_rua->auth_count >= RTSP_AUTH_MAX_TRIES) {
        log_print(LOG_WARN, "%s, %d answers 401 in a row, giving up\r\n", "rtsp_unauth_res",
                  (int)p_rua->auth_count + 1);
        rcua_notify(p_rua, RTSP_EV_AUTH_FAILED);
        return false;
    }
    if (!state_has_request(p_rua->state)) {
        log_print(LOG_ERROR, "%s, 401 in state %d\r\n", "rtsp_unauth_res", p_rua->state);
        return false;
    }

    if (rtsp_get_digest_info(msg, &p_rua->auth)) {
        p_rua->auth_mode = RCUA_AUTH_DIGEST;
    } else if (rtsp_has_basic_challenge(msg)) {
        p_rua->auth_mode = RCUA_AUTH_BASIC;
    } else {
        // A Digest-only server whose challenge we cannot answer never gets
        // the password in clear.
        log_print(LOG_ERROR, "%s, no challenge we can answer\r\n", "rtsp_unauth_res");
        rcua_notify(p_rua, RTSP_EV_AUTH_FAILED);
        return false;
    }
    p_rua->auth_required = 1;
    p_rua->cseq++;
    p_rua->auth_count = p_rua->auth_count + 1;

    RTSP_MSG* req = rebuild_request(p_rua);
    if (req == NULL) {
        // The builder logged why; without the request the session would only
        // wait for its time-out.
        return false;
    }
    rcua_send_rtsp_msg(p_rua, req);
    rtsp_free_msg(req);
    return true;
}
