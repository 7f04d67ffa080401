// One media track of an RTSP session: what the session description announces
// or offered for it, and how its RTP travels once SETUP succeeded.
#pragma once

#include <stdint.h>

#include <srtp2/srtp.h>

#define RTSP_TRACK_NUM 4
#define RTSP_TRACK_VIDEO 0
#define RTSP_TRACK_AUDIO 1
#define RTSP_TRACK_METADATA 2
#define RTSP_TRACK_AUDIO2 3

#define RTSP_MAX_PT 8
#define RTSP_MAX_A_LINES 8
#define RTSP_A_LINE_SIZE 500
#define RTSP_SRTP_KEY_SIZE 104

enum {
    RTSP_TRACK_FLAG_DISABLED = 0x01,  // skipped by SETUP
    RTSP_TRACK_FLAG_SRTP = 0x02,      // RTP and RTCP of the track are SRTP
};

struct RTSP_TRACK {
    uint8_t flags;                  // RTSP_TRACK_FLAG_*
    int rtp_fd;                     // UDP socket for RTP, 0 = none
    int rtcp_fd;                    // UDP socket for RTCP, 0 = none
    char ctl[128];                  // control name or URL; empty = no track
    uint16_t setup;                 // 1 once SETUP succeeded
    uint16_t r_port;                // server's RTP port
    uint16_t l_port;                // our RTP port (RTCP: + 1)
    uint16_t interleaved;           // RTP channel on the RTSP connection (RTCP: + 1)
    char destination[32];           // multicast group
    int pt_num;                     // payload types of the media, 0 = absent
    uint8_t pt[RTSP_MAX_PT];        // in the order of the "m=" line
    char a_lines[RTSP_MAX_A_LINES][RTSP_A_LINE_SIZE];  // whole "a=..." lines
    char crypto_suite[40];          // suite of a received "a=crypto:" line
    uint8_t srtp_key[RTSP_SRTP_KEY_SIZE];  // master key and salt
    srtp_policy_t srtp_policy;
    srtp_t srtp;                    // NULL = no session
};
