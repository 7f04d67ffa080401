// A session of the RTSP client as its receive thread holds it, without the
// thread: the connection is one end of a socket pair whose other end the
// harness drains, the owner's callbacks read every frame, and the session is
// released as the client releases it. The fuzz input plays the server.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srtp2/srtp.h>

#include "base/sys_os.h"
#include "base/websocket.h"
#include "fuzz_util.h"
#include "http/http_client.h"
#include "rtsp/rtsp_answer.h"
#include "rtsp/rtsp_http_tunnel.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_rcua.h"
#include "rtsp/rtsp_rx.h"
#include "rtsp/rtsp_srtp.h"
#include "rtsp/rtsp_udp.h"
#include "rtsp/rtsp_ws_tunnel.h"

enum {
    RCUA_FUZZ_PUSH = 0x01,     // publish (ANNOUNCE, RECORD) instead of pull
    RCUA_FUZZ_SRTP = 0x02,
    RCUA_FUZZ_UDP = 0x04,      // RTP over UDP from the start
    RCUA_FUZZ_CREDS = 0x08,    // a user and password to answer 401s with
};

class RcuaHarness {
public:
    explicit RcuaHarness(int mode)
    {
        fuzz_init_pools();
        rtsp_msg_buf_init(FUZZ_POOL_UNITS);
        static bool srtp_ready = srtp_init() == srtp_err_status_ok;
        (void)srtp_ready;
        rua_ = (RCUA*)calloc(1, sizeof(RCUA));
        rcua_init(rua_);
        rua_->cb_mutex = sys_os_create_mutex();
        rua_->req_mutex = sys_os_create_mutex();
        rua_->tx_mutex = sys_os_create_mutex();
        rua_->sock_mutex = sys_os_create_mutex();
        rua_->res_handler = rtsp_client_res_locked;
        rua_->notify_cb = on_event;
        rua_->video_cb = on_frame;
        rua_->audio_cb = on_frame;
        rua_->metadata_cb = on_frame;
        rua_->rtcp_cb = on_rtcp;
        rua_->tx_stall_ms = 50;
        rua_->push_mode = (mode & RCUA_FUZZ_PUSH) ? 1 : 0;
        rua_->srtp_mode = (mode & RCUA_FUZZ_SRTP) ? 1 : 0;
        rua_->rtp_over_tcp = (mode & RCUA_FUZZ_UDP) ? 0 : 1;
        if (mode & RCUA_FUZZ_CREDS) {
            strcpy(rua_->auth.user, "admin");
            strcpy(rua_->auth.pass, "secret");
        }
        strcpy(rua_->url, "rtsp://127.0.0.1:8554/live");
        strcpy(rua_->full_url, rua_->url);
        strcpy(rua_->host, "127.0.0.1");
        strcpy(rua_->path, "/live");
        rua_->port = 8554;
        if (rua_->push_mode) {
            // What the publishing channel offers: H.264 and AAC.
            add_track(RTSP_TRACK_VIDEO, 96, "rtpmap:96 H264/90000", "trackID=0");
            add_track(RTSP_TRACK_AUDIO, 97, "rtpmap:97 MPEG4-GENERIC/44100/2", "trackID=1");
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            own_ = sv[0];
            rua_->fd = own_;
            peer_ = sv[1];
            fcntl(peer_, F_SETFL, O_NONBLOCK);
        }
        rcua_set_running(rua_, true);
    }

    ~RcuaHarness()
    {
        drain();
        // The socket pair is closed here, not by the tunnel.
        rua_->fd = 0;
        if (ws_req_ != NULL) {
            ws_req_->sock = 0;
        }
        if (own_ >= 0) {
            close(own_);
        }
        if (peer_ >= 0) {
            close(peer_);
        }
        rtsp_ws_tunnel_free(rua_);
        rtsp_http_tunnel_free(rua_);
        for (int i = 0; i < RTSP_TRACK_NUM; i++) {
            rtsp_close_udp(rua_, i);
        }
        rtsp_free_all_srtp(rua_);
        rtsp_free_depacketizers(rua_);
        rtsp_rx_free(rua_);
        free(rua_->aac_config);
        free(rua_->mp4_config);
        for (void* m : {rua_->cb_mutex, rua_->req_mutex, rua_->tx_mutex, rua_->sock_mutex}) {
            sys_os_destroy_sem(m);
        }
        free(rua_);
    }

    RCUA* rua() { return rua_; }

    // The control stream goes through a WebSocket: our frames are written to
    // the socket pair, the server's arrive in ws_buf.
    bool use_websocket()
    {
        ws_req_ = (HTTPREQ*)calloc(1, sizeof(HTTPREQ));
        rua_->ws_buf = (char*)malloc(WS_MAXMESSAGE + 14);
        if (ws_req_ == NULL || rua_->ws_buf == NULL) {
            free(ws_req_);
            ws_req_ = NULL;
            return false;
        }
        ws_req_->sock = rua_->fd;
        rua_->fd = 0;
        rua_->ws_req = ws_req_;
        rua_->ws_buf_size = WS_MAXMESSAGE + 14;
        rua_->rtsp_over_ws = 1;
        return true;
    }

    // Throws away what the client wrote.
    void drain()
    {
        char buf[4096];
        while (peer_ >= 0 && read(peer_, buf, sizeof(buf)) > 0) {
        }
    }

private:
    static void on_event(int, void*) {}
    static void on_frame(uint8_t* data, int len, uint32_t, uint16_t, void*) { fuzz_touch(data, len); }
    static void on_rtcp(uint8_t* data, int len, int, void*) { fuzz_touch(data, len); }

    void add_track(int i, uint8_t pt, const char* rtpmap, const char* ctl)
    {
        RTSP_TRACK* t = &rua_->tracks[i];
        t->pt_num = 1;
        t->pt[0] = pt;
        snprintf(t->a_lines[0], sizeof(t->a_lines[0]), "a=%s", rtpmap);
        snprintf(t->ctl, sizeof(t->ctl), "%s", ctl);
    }

    RCUA* rua_ = NULL;
    int own_ = -1;
    int peer_ = -1;
    HTTPREQ* ws_req_ = NULL;
};
