// Session descriptions of a DESCRIBE answer (RFC 4566, RTSP's use of it in
// RFC 2326 Appendix C): the body lines as the parser splits them, then
// everything the pulling client reads from them: controls, tracks and
// payload types, codecs, rates and channels, picture sizes, format
// parameters (sprop sets, MPEG-4 and AAC configurations, AU-header sizes),
// the parameter sets delivered as frames, SDES keys and their SRTP
// sessions, and the depacketizers these make.
//
// Input: the body text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rcua_harness.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_sdp.h"
#include "rtsp/rtsp_srtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RcuaHarness h(0);
    RCUA* rua = h.rua();
    RTSP_MSG* msg = rtsp_get_msg_buf();
    if (msg == NULL) {
        return 0;
    }
    // The client holds a whole message in one net_buf, NUL behind it.
    int len = (int)size < net_buf_get_size() - 1 ? (int)size : net_buf_get_size() - 1;
    memcpy(msg->msg_buf, data, len);
    msg->msg_buf[len] = '\0';
    msg->ctt_type = RTSP_CTT_SDP;
    msg->ctt_len = len;
    if (rtsp_msg_parse_part2(msg->msg_buf, len, msg) >= 0) {
        static const char* const media[3] = {"video", "audio", "application"};
        for (int i = 0; i < 3; i++) {
            rtsp_get_track_ctl(msg, rua->tracks[i].ctl, sizeof(rua->tracks[i].ctl), media[i], NULL);
        }
        rtsp_sdp_is_broadcast(msg);
        if (rtsp_read_sdp_media(rua, msg)) {
            int pt = 0;
            int nalus = 0;
            int sizes[3] = {0, 0, 0};
            char a[RTSP_A_LINE_SIZE];
            char b[RTSP_A_LINE_SIZE];
            char c[RTSP_A_LINE_SIZE];
            rtsp_get_h264_sprop(rua, &pt, a, sizeof(a));
            rtsp_get_h265_sprop(rua, &pt, &nalus, a, sizeof(a), b, sizeof(b), c, sizeof(c));
            rtsp_get_mp4_config(rua, &pt, a, sizeof(a));
            rtsp_get_aac_config(rua, &pt, &sizes[0], &sizes[1], &sizes[2], a, sizeof(a));
            uint8_t vps[256], sps[256], pps[256];
            int vps_len = 0, sps_len = 0, pps_len = 0;
            rtsp_get_h264_params(rua, sps, sizeof(sps), &sps_len, pps, sizeof(pps), &pps_len);
            rtsp_get_h265_params(rua, sps, sizeof(sps), &sps_len, pps, sizeof(pps), &pps_len, vps, sizeof(vps),
                                 &vps_len);
            rtsp_load_mp4_config(rua);
            rtsp_load_aac_config(rua);
            rtsp_send_h264_params(rua);
            rtsp_send_h265_params(rua);
            for (int i = 0; i < RTSP_TRACK_NUM; i++) {
                if (rtsp_get_crypto(rua, i)) {
                    rtsp_create_inbound_srtp(rua, i);
                }
            }
            rtsp_create_depacketizers(rua);
        }
    }
    rtsp_free_msg(msg);
    return 0;
}
