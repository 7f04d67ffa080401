/*
 * Publishes media to an RTSP server through an RTSP client that does the exchange up to RECORD,
 * then sends RTP over the transport the client settled on. `open` fills up to three tracks (video,
 * audio, ONVIF metadata) with payload types and SDP attribute lines, starts the client and polls
 * the event bits that `onEvent` sets from the client's thread. After RECORD it takes each track's
 * interleaved channel, SRTP session or UDP sockets. Each frame goes through the same path: `begin`
 * gives the RTP timestamp and sends a due sender report, a codec packetizer hands packets to
 * `packetSink` and `writePacket`, and `finish` flushes what is gathered. The atomic `m_bDead` is
 * shared by senders, `abort` and `onEvent`: once it is set, nothing more is written.
 */
#include "pusher/channel_rtsp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/media_types.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "media/sdp_fmtp.h"
#include "pusher/media_clock.h"
#include "pusher/media_source.h"
#include "rtp/aac_tx.h"
#include "rtp/g726_tx.h"
#include "rtp/h264_tx.h"
#include "rtp/h265_tx.h"
#include "rtp/jpeg_tx.h"
#include "rtp/mpeg4_tx.h"
#include "rtp/onvif_tx.h"
#include "rtp/opus_tx.h"
#include "rtp/pcm_tx.h"
#include "rtsp/rtsp_client.h"

namespace {

// Event bits, OR-ed into m_nEvents by onEvent and read by waitStarted; several can be set at once.
enum {
    EV_STARTED = 1,
    EV_CLOSED = 2,
    EV_CONNECT_FAILED = 4,
    EV_AUTH_FAILED = 8,
};

const int DEFAULT_CONNECT_S = 5;
const int DEFAULT_ANSWER_S = 10;
// Step of the polling loop in waitStarted: 20 ms between looks at the event bits or the stop
// event.
const int64_t WAIT_STEP_US = 20000;
// How long sendUdp waits for the socket to become writable before it tries again.
const int UDP_POLL_MS = 100;
const char* const OPEN = "media_rtsp_channel_open";
// Control names indexed like m_Tracks and the client's tracks: 0 video, 1 audio, 2 metadata.
const char* const CTL[3] = {"realvideo", "realaudio", "metadata"};
// Dynamic payload type of the metadata track, whose timestamps run on the 90 kHz clock.
const int METADATA_PT = 98;
const uint32_t VIDEO_CLOCK = 90000;
// The largest picture the RTP/JPEG header can describe; beyond it the size
// is announced in the description (a=x-dimensions).
const int JPEG_MAX_SIDE = 2040;

// Wall-clock microseconds, used for sender reports only when the channel has no session clock.
int64_t wall_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void set_line(char* line, const char* text)
{
    // Longer text is cut to the client's attribute-line size.
    snprintf(line, RTSP_A_LINE_SIZE, "%s", text);
}

// A new[]-allocated fmtp line of a source or builder into the track.
void take_line(char* line, char* text)
{
    // The text is freed in every case. NULL or text that is too long leaves the line as it was, so
    // callers test line[0] afterwards.
    if (text != NULL) {
        if (strlen(text) < RTSP_A_LINE_SIZE) {
            set_line(line, text);
        } else {
            log_print(LOG_WARN, "%s, fmtp line of %d bytes left out\r\n", OPEN, (int)strlen(text));
        }
        delete[] text;
    }
}

// Takes only numeric IPv4 or IPv6 text, because inet_pton resolves no names. Zeroes out first, so
// unused bytes of the storage are zero, and fills the length the family needs.
bool to_sockaddr(const char* ip, int port, struct sockaddr_storage* out, socklen_t* len)
{
    memset(out, 0, sizeof(*out));
    struct sockaddr_in* a4 = (struct sockaddr_in*)out;
    struct sockaddr_in6* a6 = (struct sockaddr_in6*)out;
    if (inet_pton(AF_INET, ip, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)port);
        *len = sizeof(*a4);
        return true;
    }
    if (inet_pton(AF_INET6, ip, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((uint16_t)port);
        *len = sizeof(*a6);
        return true;
    }
    return false;
}

int iov_total(const struct iovec* iov, int n)
{
    // Summed as size_t and cast to int at the end; callers bound packet sizes well below INT_MAX.
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        total += iov[i].iov_len;
    }
    return (int)total;
}

}  // namespace

// ---------------------------------------------------------------------------
// Codecs

RTSP_CODEC_MAP rtsp_video_codec_map(int codec)
{
    // A payload type below 0 means RTSP cannot carry the codec, which is the test canCarry makes.
    // JPEG has the static type 26; the others share the dynamic 96, which works because there is
    // only one video track.
    switch (codec) {
    case VIDEO_CODEC_H264:
    case VIDEO_CODEC_H265:
    case VIDEO_CODEC_MP4:
        return {96, VIDEO_CLOCK};
    case VIDEO_CODEC_JPEG:
        return {26, VIDEO_CLOCK};
    default:
        return {-1, 0};
    }
}

RTSP_CODEC_MAP rtsp_audio_codec_map(int codec, int samplerate)
{
    // The static types 8, 0 and 9 come from RFC 3551, where G.722 is announced with an 8000 Hz RTP
    // clock although it samples at 16 kHz. AAC, G.726 and Opus share the dynamic 97 on the single
    // audio track. AAC falls back to 44100 Hz when the sample rate is unknown.
    switch (codec) {
    case AUDIO_CODEC_G711A:
        return {8, 8000};
    case AUDIO_CODEC_G711U:
        return {0, 8000};
    case AUDIO_CODEC_G722:
        return {9, 8000};
    case AUDIO_CODEC_G726:
        return {97, 8000};
    case AUDIO_CODEC_AAC:
        return {97, (uint32_t)(samplerate > 0 ? samplerate : 44100)};
    case AUDIO_CODEC_OPUS:
        return {97, 48000};
    default:
        return {-1, 0};
    }
}

int rtsp_g726_bits(int bitrate_kbps)
{
    // Bits per G.726 sample from the bitrate, clamped to 2..5. For example 32 kbps gives 4, 40
    // gives 5, 16 gives 2, 0 gives 2, and 64 gives 8, clamped to 5.
    int bits = bitrate_kbps / 8;
    return bits < 2 ? 2 : bits > 5 ? 5 : bits;
}

// Writes the rtpmap line from the same map the tracks use, so H.264 gives "a=rtpmap:96
// H264/90000". Returns false for a codec without a name, leaving buf untouched.
bool rtsp_video_rtpmap(const MEDIA_FORMAT* f, char* buf, int size)
{
    RTSP_CODEC_MAP m = rtsp_video_codec_map(f->video_codec);
    const char* name = f->video_codec == VIDEO_CODEC_H264   ? "H264"
                       : f->video_codec == VIDEO_CODEC_H265 ? "H265"
                       : f->video_codec == VIDEO_CODEC_MP4  ? "MP4V-ES"
                       : f->video_codec == VIDEO_CODEC_JPEG ? "JPEG"
                                                            : NULL;
    if (name == NULL) {
        return false;
    }
    snprintf(buf, size, "a=rtpmap:%d %s/%u", m.pt, name, m.clock_rate);
    return true;
}

bool rtsp_audio_rtpmap(const MEDIA_FORMAT* f, char* buf, int size)
{
    RTSP_CODEC_MAP m = rtsp_audio_codec_map(f->audio_codec, f->samplerate);
    // A channel count of zero or less is announced as mono. AAC at 48000 Hz in stereo gives
    // "a=rtpmap:97 MPEG4-GENERIC/48000/2".
    int channels = f->channels > 0 ? f->channels : 1;
    switch (f->audio_codec) {
    case AUDIO_CODEC_G711A:
        snprintf(buf, size, "a=rtpmap:%d PCMA/%u/%d", m.pt, m.clock_rate, channels);
        return true;
    case AUDIO_CODEC_G711U:
        snprintf(buf, size, "a=rtpmap:%d PCMU/%u/%d", m.pt, m.clock_rate, channels);
        return true;
    case AUDIO_CODEC_G726:
        // The name says the rate actually sent (RFC 3551 §4.5.4).
        snprintf(buf, size, "a=rtpmap:%d G726-%d/%u", m.pt, 8 * rtsp_g726_bits(f->audio_bitrate), m.clock_rate);
        return true;
    case AUDIO_CODEC_G722:
        snprintf(buf, size, "a=rtpmap:%d G722/%u", m.pt, m.clock_rate);
        return true;
    case AUDIO_CODEC_AAC:
        snprintf(buf, size, "a=rtpmap:%d MPEG4-GENERIC/%u/%d", m.pt, m.clock_rate, channels);
        return true;
    case AUDIO_CODEC_OPUS:
        // Always two channels in the name (RFC 7587 §7).
        snprintf(buf, size, "a=rtpmap:%d opus/48000/2", m.pt);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Channel

CRtspChannel::CRtspChannel()
    : m_pClient(new CRtspClient()),
      m_bDead(false),
      m_nEvents(0),
      m_bMetadata(true),
      m_bTcp(true),
      m_bSrtp(false),
      m_nSession(0),
      m_nConnectS(DEFAULT_CONNECT_S),
      m_nAnswerS(DEFAULT_ANSWER_S),
      m_pClock(NULL),
      m_nPort(0),
      m_nParamSetsLen(0),
      m_nParamSetsLengthSize(0)
{
    // m_Tracks zeroed here means close, which runs from open and from the destructor, finds no
    // descriptors and no SRTP sessions on a channel never opened.
    memset(&m_Format, 0, sizeof(m_Format));
    m_szDest[0] = m_szHost[0] = m_szCname[0] = '\0';
    memset(m_Tracks, 0, sizeof(m_Tracks));
}

CRtspChannel::~CRtspChannel()
{
    // close runs while the client still exists, because it calls into it.
    close();
    delete m_pClient;
}

void CRtspChannel::setTimeouts(int connect_s, int answer_s)
{
    // A zero or negative timeout becomes one second, so waitStarted always has a finite deadline.
    m_nConnectS = connect_s > 0 ? connect_s : 1;
    m_nAnswerS = answer_s > 0 ? answer_s : 1;
}

bool CRtspChannel::canCarry(const MEDIA_FORMAT* f, char* why, int size) const
{
    // Only the media the format holds are checked, so an audio-only format passes whatever its
    // video codec field says.
    if (media_format_video(f) && rtsp_video_codec_map(f->video_codec).pt < 0) {
        snprintf(why, size, "RTSP carries H.264, H.265, MPEG-4 or JPEG video, not codec %d", f->video_codec);
        return false;
    }
    if (media_format_audio(f) && rtsp_audio_codec_map(f->audio_codec, f->samplerate).pt < 0) {
        snprintf(why, size, "RTSP carries G.711, G.726, G.722, AAC or Opus audio, not codec %d", f->audio_codec);
        return false;
    }
    return true;
}

bool CRtspChannel::acceptsUrl(const char* url, char* why, int size) const
{
    // The host buffer limits the host to 127 characters. The port is read but only the host is
    // tested.
    char scheme[16];
    char host[128];
    int port = -1;
    url_split(url, scheme, sizeof(scheme), NULL, 0, NULL, 0, host, sizeof(host), &port, NULL, 0);
    if (strcasecmp(scheme, "rtsp") != 0) {
        snprintf(why, size, "not an rtsp:// URL");
        return false;
    }
    if (url_password_needs_encoding(url)) {
        snprintf(why, size, "the password holds '/' or '?': write them as %%2F and %%3F");
        return false;
    }
    if (host[0] == '\0') {
        snprintf(why, size, "no host");
        return false;
    }
    return true;
}

void CRtspChannel::onEvent(int event, void* user)
{
    // Runs on the client's thread with its callback lock held: note the
    // event, nothing more.
    CRtspChannel* self = (CRtspChannel*)user;
    // Events without a bit, such as data stopping or resuming, are ignored.
    int bit = event == RTSP_EV_STARTED          ? EV_STARTED
              : event == RTSP_EV_CLOSED         ? EV_CLOSED
              : event == RTSP_EV_CONNECT_FAILED ? EV_CONNECT_FAILED
              : event == RTSP_EV_AUTH_FAILED    ? EV_AUTH_FAILED
                                                : 0;
    if (bit == 0) {
        return;  // no data / data resumed: a publisher receives nothing worth watching
    }
    // Only a session that had started is marked dead here, and the exchange makes it log once. A
    // close before STARTED is left for waitStarted to report as a failed open.
    if ((bit & (EV_CLOSED | EV_CONNECT_FAILED)) && (self->m_nEvents.load() & EV_STARTED) &&
        !self->m_bDead.exchange(true)) {
        // The next send fails and the session reconnects.
        log_print(LOG_ERROR, "%s, pusher %d: %s (%s:%d): the server closed the session\r\n", "media_rtsp_notify",
                  self->m_nSession, self->m_szDest, self->m_szHost, self->m_nPort);
    }
    // The bit is recorded in every case, after the dead flag, so a failed send already sees
    // m_bDead.
    self->m_nEvents.fetch_or(bit);
}

bool CRtspChannel::prepareTracks(const MEDIA_CHANNEL_PARAMS* params)
{
    const MEDIA_FORMAT* f = &m_Format;
    bool want[3] = {media_format_video(f), media_format_audio(f), (f->media & MEDIA_HAS_METADATA) != 0};
    for (int i = 0; i < 3; i++) {
        RTSP_TX_TRACK* t = &m_Tracks[i];
        memset(t, 0, sizeof(*t));
        t->owner = this;
        t->index = i;
        t->on = want[i];
        if (!t->on) {
            continue;
        }
        RTSP_CODEC_MAP m = i == 0   ? rtsp_video_codec_map(f->video_codec)
                           : i == 1 ? rtsp_audio_codec_map(f->audio_codec, f->samplerate)
                                    : RTSP_CODEC_MAP{METADATA_PT, VIDEO_CLOCK};
        // Fresh sequence numbers, SSRCs and timestamp bases for every run.
        if (m.pt < 0 || !rtp_tx_init(&t->rtp, (uint8_t)m.pt, m.clock_rate)) {
            return false;
        }

        RTSP_TRACK* ct = m_pClient->get_track(i);
        snprintf(ct->ctl, sizeof(ct->ctl), "%s", CTL[i]);
        ct->pt_num = 1;
        ct->pt[0] = (uint8_t)m.pt;
        char* line0 = ct->a_lines[0];
        char* line1 = ct->a_lines[1];
        if (i == 0) {
            rtsp_video_rtpmap(f, line0, RTSP_A_LINE_SIZE);
            // The source's fmtp line wins, and the default below applies only when it gives none.
            take_line(line1, params->source != NULL ? params->source->videoFmtp(m.pt) : NULL);
            if (line1[0] == '\0' && f->video_codec == VIDEO_CODEC_H264) {
                // FU-A needs the non-interleaved mode (RFC 6184 §6.2).
                snprintf(line1, RTSP_A_LINE_SIZE, "a=fmtp:%d packetization-mode=1", m.pt);
            }
            // RFC 2435 carries width and height in units of 8 pixels in one byte each, so 255 × 8
            // = 2040 is the most the header can say.
            if (f->video_codec == VIDEO_CODEC_JPEG && (f->width > JPEG_MAX_SIDE || f->height > JPEG_MAX_SIDE)) {
                snprintf(ct->a_lines[2], RTSP_A_LINE_SIZE, "a=x-dimensions:%d,%d", f->width, f->height);
            }
        } else if (i == 1) {
            rtsp_audio_rtpmap(f, line0, RTSP_A_LINE_SIZE);
            if (f->audio_codec == AUDIO_CODEC_AAC) {
                // Receivers cannot decode AAC without its configuration
                // (RFC 3640 §4.1): the source's, else that of the AAC-LC
                // stream we send (silence, or a source that has none).
                take_line(line1, params->source != NULL ? params->source->audioFmtp(m.pt) : NULL);
                if (line1[0] == '\0') {
                    uint8_t config[2];
                    // A two-byte AudioSpecificConfig made from the rate and channel count, turned
                    // into an fmtp line with config=.
                    aac_synth_config(f->samplerate, f->channels, config);
                    take_line(line1, sdp_aac_fmtp(m.pt, config, 2));
                }
            } else if (f->audio_codec == AUDIO_CODEC_OPUS && f->channels == 2) {
                snprintf(line1, RTSP_A_LINE_SIZE, "a=fmtp:%d sprop-stereo=1", m.pt);
            }
        } else {
            snprintf(line0, RTSP_A_LINE_SIZE, "a=rtpmap:%d vnd.onvif.metadata/%u", m.pt, VIDEO_CLOCK);
        }
    }
    return true;
}

// Returns 0 once started, the event bits on a failure event, -1 at the deadline and -2 when
// stopped. With the defaults the limit is 5 + 2 × 10 = 25 s. STARTED is tested first, so a session
// that started and then closed still returns 0, and onEvent has already marked it dead.
int CRtspChannel::waitStarted(const MEDIA_CHANNEL_PARAMS* params)
{
    // Bounded: the connect, then two answer times for the exchange (a
    // server that takes the connection and never answers, or keeps
    // refusing our credentials, does not hold the pusher).
    int64_t limit_us = (int64_t)(m_nConnectS + 2 * m_nAnswerS) * 1000000;
    int64_t deadline = sys_os_get_us() + limit_us;
    for (;;) {
        int ev = m_nEvents.load();
        if (ev & EV_STARTED) {
            return 0;
        }
        if (ev & (EV_AUTH_FAILED | EV_CONNECT_FAILED | EV_CLOSED)) {
            return ev;
        }
        if (sys_os_get_us() >= deadline) {
            return -1;
        }
        // stop_event_wait_for returns true when the stop is set. Without a stop event the loop
        // only sleeps, and only the deadline ends it.
        if (params->stop != NULL ? stop_event_wait_for(params->stop, WAIT_STEP_US) : (usleep(WAIT_STEP_US), false)) {
            return -2;
        }
    }
}

// Runs after STARTED, when the client has decided TCP or UDP per SETUP answer. A track that is on
// must have an SRTP session when SRTP was asked for. Over UDP it needs an RTP socket and a server
// port, and RTCP goes to the next port up: an r_port of 5000 sends RTP to 5000 and RTCP to 5001.
bool CRtspChannel::takeTransport()
{
    m_bTcp = m_pClient->is_rtp_over_tcp();
    char ip[64];
    m_pClient->get_server_ip(ip, sizeof(ip));
    for (RTSP_TX_TRACK& t : m_Tracks) {
        if (!t.on) {
            continue;
        }
        RTSP_TRACK* ct = m_pClient->get_track(t.index);
        // The interleaved channel of RTP; writePacket sends RTCP on channel + 1.
        t.rtp.channel = (uint8_t)ct->interleaved;
        t.srtp = m_bSrtp ? ct->srtp : NULL;
        if (m_bSrtp && t.srtp == NULL) {
            return false;
        }
        if (!m_bTcp) {
            t.rtp_fd = ct->rtp_fd;
            t.rtcp_fd = ct->rtcp_fd;
            socklen_t len = 0;
            // A descriptor of 0 or less counts as none, the same value close leaves behind.
            if (t.rtp_fd <= 0 || ct->r_port == 0 || !to_sockaddr(ip, ct->r_port, &t.rtp_to, &len) ||
                !to_sockaddr(ip, ct->r_port + 1, &t.rtcp_to, &len)) {
                return false;
            }
            t.to_len = len;
        }
    }
    return true;
}

bool CRtspChannel::open(const MEDIA_CHANNEL_PARAMS* params)
{
    // close comes first so a reopen starts from a stopped client. The flags are reset after it,
    // because close uses m_bDead to choose an abort.
    close();
    m_bDead.store(false);
    m_nEvents.store(0);
    m_nSession = params->session;
    m_Format = *params->format;
    m_pClock = params->clock;
    m_bMetadata = (m_Format.media & MEDIA_HAS_METADATA) != 0;
    m_bSrtp = (m_Format.media & MEDIA_USE_SRTP) != 0;
    m_nParamSetsLen = 0;
    url_mask_password(params->url, m_szDest, sizeof(m_szDest));
    int port = -1;
    url_split(params->url, NULL, 0, NULL, 0, NULL, 0, m_szHost, sizeof(m_szHost), &port, NULL, 0);
    // The host and port serve only the log lines; a missing port is logged as the RTSP default.
    m_nPort = port > 0 ? port : RTSP_DEFAULT_PORT;

    char why[200];
    // The tracks must be ready before rtsp_start, since the client announces what their lines say.
    if (!canCarry(&m_Format, why, sizeof(why)) || !rtcp_make_cname(m_szCname) || !prepareTracks(params)) {
        log_print(LOG_ERROR, "%s, pusher %d: %s (%s:%d): cannot prepare the tracks\r\n", OPEN, m_nSession, m_szDest,
                  m_szHost, m_nPort);
        return false;
    }
    if (m_bSrtp) {
        // SDES (RFC 4568) puts the keys in the description itself; without
        // TLS under RTSP anyone who reads the connection can decrypt.
        log_print(LOG_WARN, "%s, pusher %d: %s: the SRTP keys travel in clear text in the RTSP exchange "
                  "(SDES over rtsp://); they protect only against whoever cannot read that connection\r\n",
                  OPEN, m_nSession, m_szDest);
    }
    // The announced session name is the destination without credentials.
    char name[256];
    url_strip_userinfo(params->url, name, sizeof(name));
    m_pClient->set_session_name(name);
    m_pClient->set_conn_timeout(m_nConnectS);
    // The callback is registered before the start, so no event from the exchange is missed.
    m_pClient->set_notify_cb(onEvent, this);
    // A stop raised while the tracks were being prepared ends the open before any connection is
    // made.
    if (params->stop != NULL && stop_event_is_set(params->stop)) {
        return false;
    }
    if (!m_pClient->rtsp_start(params->url, params->user, params->pass, true, m_bSrtp)) {
        log_print(LOG_ERROR, "%s, pusher %d: %s (%s:%d): rtsp start failed\r\n", OPEN, m_nSession, m_szDest,
                  m_szHost, m_nPort);
        return false;
    }
    int ev = waitStarted(params);
    const char* cause = NULL;
    // The causes are tested from the most specific to the least: a timeout, refused credentials, a
    // failed connect, then any other bit such as CLOSED before RECORD.
    if (ev == -2) {
        return false;  // stopped: nothing to report
    } else if (ev == -1) {
        snprintf(why, sizeof(why), "no RECORD answer within %d s", m_nConnectS + 2 * m_nAnswerS);
        cause = why;
    } else if (ev & EV_AUTH_FAILED) {
        cause = "authentication failed (user or password refused)";
    } else if (ev & EV_CONNECT_FAILED) {
        cause = "connect failed";
    } else if (ev != 0) {
        cause = "the server refused or closed the session before RECORD";
    } else if (!takeTransport()) {
        cause = m_bSrtp ? "no SRTP session for a track" : "no usable transport for a track";
    }
    if (cause != NULL) {
        log_print(LOG_ERROR, "%s, pusher %d: %s (%s:%d): %s\r\n", OPEN, m_nSession, m_szDest, m_szHost, m_nPort,
                  cause);
        return false;
    }
    log_print(LOG_INFO, "%s, pusher %d: %s recording, RTP over %s%s\r\n", OPEN, m_nSession, m_szDest,
              m_bTcp ? "TCP (interleaved)" : "UDP", m_bSrtp ? ", SRTP" : "");
    return true;
}

void CRtspChannel::abort()
{
    // The flag comes first: sendUdp checks it on every round, so a sender blocked in another
    // thread stops within about one poll interval.
    m_bDead.store(true);
    m_pClient->rtsp_abort();
}

void CRtspChannel::close()
{
    if (m_bDead.load()) {
        // After a failed send nothing more is written: a TEARDOWN would
        // queue behind a keep-alive stuck in the same stalled connection.
        m_pClient->rtsp_abort();
    }
    // The client closes its sockets and frees the SRTP sessions.
    m_pClient->rtsp_close();
    // The client has closed the sockets and freed the SRTP sessions, so the tracks drop their
    // copies and no later send uses them.
    for (RTSP_TX_TRACK& t : m_Tracks) {
        t.rtp_fd = t.rtcp_fd = 0;
        t.srtp = NULL;
    }
}

void CRtspChannel::fail(const char* caller, const char* what)
{
    // Only the first failure is logged, whichever thread or path reaches it first.
    if (!m_bDead.exchange(true)) {
        log_print(LOG_ERROR, "%s, pusher %d: %s (%s:%d): %s\r\n", caller, m_nSession, m_szDest, m_szHost, m_nPort,
                  what);
    }
}

// ---------------------------------------------------------------------------
// Sending

int CRtspChannel::sendUdp(RTSP_TX_TRACK* t, int fd, const struct sockaddr_storage* to, struct iovec* iov, int iovcnt)
{
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_name = (void*)to;
    m.msg_namelen = t->to_len;
    m.msg_iov = iov;
    m.msg_iovlen = (size_t)iovcnt;
    int64_t since = sys_os_get_us();
    for (;;) {
        if (m_bDead.load()) {
            return -1;
        }
        ssize_t n = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            char what[96];
            snprintf(what, sizeof(what), "UDP send failed: %s", strerror(errno));
            fail("rtp_udp_tx", what);
            return -1;
        }
        // A socket that takes nothing for the whole time has a stuck
        // route or interface: give the connection up.
        if (sys_os_get_us() - since > (int64_t)RTSP_CHANNEL_SEND_TIMEOUT_MS * 1000) {
            fail("rtp_udp_tx", "UDP send blocked for 10 s");
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, UDP_POLL_MS);
    }
}

// Returns 0 on success and -1 when the channel is dead or the write failed. Each iov[0] must have
// RTP_TX_PREFIX writable bytes in front of it, where the interleaved header is written.
int CRtspChannel::writePacket(RTSP_TX_TRACK* t, struct iovec* iov, int iovcnt, bool rtcp)
{
    if (m_bDead.load()) {
        return -1;
    }
    struct iovec one[2];
    if (t->srtp != NULL) {
        // SRTP protects in place: the one copy of the payload is this one.
        int len = iov_total(iov, iovcnt);
        // There must be room for the copy behind the prefix and for the trailer srtp_protect
        // appends. A packet too large returns -1 without marking the channel dead.
        if (len > (int)sizeof(t->work) - RTP_TX_PREFIX - SRTP_MAX_TRAILER_LEN) {
            return -1;
        }
        uint8_t* pkt = t->work + RTP_TX_PREFIX;
        int off = 0;
        for (int i = 0; i < iovcnt; i++) {
            memcpy(pkt + off, iov[i].iov_base, iov[i].iov_len);
            off += (int)iov[i].iov_len;
        }
        srtp_err_status_t st = rtcp ? srtp_protect_rtcp(t->srtp, pkt, &len) : srtp_protect(t->srtp, pkt, &len);
        if (st != srtp_err_status_ok) {
            char what[64];
            snprintf(what, sizeof(what), "%s failed (%d)", rtcp ? "srtp_protect_rtcp" : "srtp_protect", (int)st);
            fail("rtp_build", what);
            return -1;
        }
        // From here the protected copy stands in for the caller's pieces, and it starts
        // RTP_TX_PREFIX bytes into work, so the prefix rule still holds.
        one[0].iov_base = pkt;
        one[0].iov_len = (size_t)len;
        iov = one;
        iovcnt = 1;
    }
    if (!m_bTcp) {
        int fd = rtcp ? t->rtcp_fd : t->rtp_fd;
        if (fd <= 0) {
            return 0;  // the client could not open the track's RTCP socket: no reports
        }
        return sendUdp(t, fd, rtcp ? &t->rtcp_to : &t->rtp_to, iov, iovcnt);
    }
    // '$', channel, length in front of the packet (RFC 2326 §10.12), in the
    // room left before its first piece.
    int len = iov_total(iov, iovcnt);
    uint8_t* prefix = (uint8_t*)iov[0].iov_base - RTP_TX_PREFIX;
    prefix[0] = '$';
    prefix[1] = (uint8_t)(t->rtp.channel + (rtcp ? 1 : 0));
    prefix[2] = (uint8_t)(len >> 8);
    prefix[3] = (uint8_t)len;
    iov[0].iov_base = prefix;
    iov[0].iov_len += RTP_TX_PREFIX;
    if (t->srtp != NULL) {
        // The protected copy is reused by the next packet: out at once.
        return flush(t) < 0 ? -1 : writeBatch(iov, iovcnt, t);
    }
    // The packets of a frame leave together (rtp_batch_flush in finish).
    return rtp_batch_add(&t->batch, iov, iovcnt, writeBatch, t);
}

// Static callback of the batch: it turns a write failure into fail, so the channel is dead for
// every track.
int CRtspChannel::writeBatch(const struct iovec* iov, int iovcnt, void* user)
{
    // The client's one writer: keep-alives and the other tracks' packets
    // never land inside these; it fails after 10 s without progress.
    RTSP_TX_TRACK* t = (RTSP_TX_TRACK*)user;
    if (t->owner->m_pClient->write_interleaved(iov, iovcnt) < 0) {
        t->owner->fail("rtp_tcp_tx", "interleaved send failed");
        return -1;
    }
    return 0;
}

int CRtspChannel::flush(RTSP_TX_TRACK* t)
{
    return rtp_batch_flush(&t->batch, writeBatch, t);
}

// Adapter the packetizers call for each RTP packet; every packet from them is RTP, not RTCP.
int CRtspChannel::packetSink(RTP_TX_STATE* st, struct iovec* iov, int iovcnt, void* user)
{
    RTSP_TX_TRACK* t = (RTSP_TX_TRACK*)user;
    (void)st;
    return t->owner->writePacket(t, iov, iovcnt, false);
}

// rtcp_sr_due decides, from the time of the last report, whether a sender report is needed. The
// report pairs this frame's RTP timestamp with the wall time of the same media instant.
void CRtspChannel::sendReport(RTSP_TX_TRACK* t, uint32_t ts, int64_t media_t)
{
    int64_t now = sys_os_get_us();
    if (!rtcp_sr_due(&t->rtp, now)) {
        return;
    }
    // The wall-clock instant of the media time the RTP timestamp stands for:
    // media time to monotonic time through the session clock's epoch, then
    // to wall-clock time. Every track maps through the same epoch, so a
    // receiver lines them up as they were.
    int64_t wall = m_pClock != NULL ? media_clock_wall_us(m_pClock, media_t) : wall_us();
    uint8_t buf[RTP_TX_PREFIX + RTCP_SR_SIZE];
    rtcp_build_sr(&t->rtp, buf + RTP_TX_PREFIX, rtcp_ntp_from_unix_us(wall), ts, m_szCname);
    struct iovec iov = {buf + RTP_TX_PREFIX, RTCP_SR_SIZE};
    // A lost report costs nothing the next one does not make good; a dead
    // connection shows in the packet that follows.
    writePacket(t, &iov, 1, true);
    // The report counts as sent even when the write failed, so a failing report is not retried on
    // every frame.
    rtcp_sr_sent(&t->rtp, now);
}

// Returns -1 when the flush or the packetizer failed, else 0. Refused frames are counted and
// logged on the 1st, 251st, 501st and so on, with the count after the increment: 1, 251 and so on.
int CRtspChannel::finish(RTSP_TX_TRACK* t, int ret, const char* caller, const char* why)
{
    // Whatever of the frame is still gathered leaves now.
    if (flush(t) < 0 || ret == RTP_TX_FAILED) {
        return -1;
    }
    if (ret == RTP_TX_REFUSED) {
        // A frame the payload format cannot carry is dropped; the stream goes on.
        if (t->refused++ % 250 == 0) {
            log_print(LOG_WARN, "%s, pusher %d: frame dropped (%u so far): %s\r\n", caller, m_nSession,
                      t->refused, why != NULL ? why : "not carried by the payload format");
        }
    }
    return 0;
}

// Returns -1 when dead, 0 when there is nothing to send (track off, no data or empty), and 1 after
// filling ts and sending a due report.
int CRtspChannel::begin(RTSP_TX_TRACK* t, const PUSHER_FRAME* f, int64_t media_t, uint32_t* ts)
{
    if (m_bDead.load()) {
        return -1;
    }
    if (!t->on || f->data == NULL || f->len <= 0) {
        return 0;
    }
    *ts = rtp_tx_timestamp(&t->rtp, media_t);
    sendReport(t, *ts, media_t);
    return 1;
}

int CRtspChannel::sendVideo(PUSHER_FRAME* f)
{
    RTSP_TX_TRACK* t = &m_Tracks[0];
    // Length prefixes are taken as 4 bytes; 0 tells the packetizers the data is in Annex B with
    // start codes.
    int length_size = (f->flags & MEDIA_FRAME_LENGTH_PREFIXED) ? 4 : 0;
    // Parameter sets are held, not sent. A later set replaces the held one, and one too large for
    // m_ParamSets is dropped while still returning 0. When dead, the frame falls through to begin,
    // which returns -1.
    if ((f->flags & MEDIA_FRAME_PARAM_SETS) && !m_bDead.load()) {
        // They go out with the picture they lead, under its timestamp.
        if (f->len <= (int)sizeof(m_ParamSets)) {
            memcpy(m_ParamSets, f->data, (size_t)f->len);
            m_nParamSetsLen = f->len;
            m_nParamSetsLengthSize = length_size;
        }
        return 0;
    }
    // The presentation instant (RFC 6184 §5.1): B-frames keep their order.
    uint32_t ts = 0;
    // The timestamp is taken from the presentation time, DTS plus the composition offset.
    int go = begin(t, f, f->dts_us + f->pts_offset_us, &ts);
    if (go <= 0) {
        return go;
    }
    int codec = m_Format.video_codec;
    RTP_TX_OUT out = {packetSink, t};
    // Cleared before sending, so held sets go out once, ahead of the next picture and with its
    // timestamp. They are sent with the marker off, and only the picture ends the access unit.
    // JPEG has no use for them but clears them too.
    int held = m_nParamSetsLen;
    m_nParamSetsLen = 0;
    int ret = 0;
    const char* why = NULL;
    switch (codec) {
    case VIDEO_CODEC_H264:
        if (held > 0) {
            ret = rtp_h264_tx(&t->rtp, &out, m_ParamSets, held, m_nParamSetsLengthSize, ts, false);
        }
        // A failure sending the parameter sets skips the picture; finish then sees the negative
        // result.
        if (ret >= 0) {
            ret = rtp_h264_tx(&t->rtp, &out, f->data, f->len, length_size, ts, true);
        }
        break;
    case VIDEO_CODEC_H265:
        if (held > 0) {
            ret = rtp_h265_tx(&t->rtp, &out, m_ParamSets, held, m_nParamSetsLengthSize, ts, false);
        }
        if (ret >= 0) {
            ret = rtp_h265_tx(&t->rtp, &out, f->data, f->len, length_size, ts, true);
        }
        break;
    case VIDEO_CODEC_MP4:
        if (held > 0) {
            ret = rtp_tx_split(&t->rtp, &out, m_ParamSets, held, ts, false);
        }
        if (ret >= 0) {
            ret = rtp_mpeg4_tx(&t->rtp, &out, f->data, f->len, ts);
        }
        break;
    case VIDEO_CODEC_JPEG:
        ret = rtp_jpeg_tx(&t->rtp, &out, f->data, f->len, ts, &why);
        break;
    // A codec with no packetizer sends nothing; finish still flushes and reports success.
    default:
        break;
    }
    return finish(t, ret, "rtp_video_tx", why);
}

int CRtspChannel::sendAudio(PUSHER_FRAME* f)
{
    RTSP_TX_TRACK* t = &m_Tracks[1];
    // The time of the frame's first sample on the track's clock (G.722:
    // 8000 Hz, Opus: 48000 Hz whatever it codes).
    uint32_t ts = 0;
    // Audio has no reordering, so the decode time is the time of the first sample.
    int go = begin(t, f, f->dts_us, &ts);
    if (go <= 0) {
        return go;
    }
    RTP_TX_OUT out = {packetSink, t};
    int ret;
    switch (m_Format.audio_codec) {
    case AUDIO_CODEC_AAC:
        ret = rtp_aac_tx(&t->rtp, &out, f->data, f->len, ts);
        break;
    case AUDIO_CODEC_G711A:
    case AUDIO_CODEC_G711U:
        ret = rtp_pcm_tx(&t->rtp, &out, f->data, f->len, ts, rtp_pcm_group_g711(m_Format.channels));
        break;
    case AUDIO_CODEC_G722:
        ret = rtp_pcm_tx(&t->rtp, &out, f->data, f->len, ts, rtp_pcm_group_g722());
        break;
    case AUDIO_CODEC_G726:
        ret = rtp_g726_tx(&t->rtp, &out, f->data, f->len, ts, rtsp_g726_bits(m_Format.audio_bitrate));
        break;
    case AUDIO_CODEC_OPUS:
        ret = rtp_opus_tx(&t->rtp, &out, f->data, f->len, ts);
        break;
    default:
        // Any other codec sends nothing and counts as success.
        ret = 0;
        break;
    }
    return finish(t, ret, "rtp_audio_tx", NULL);
}

int CRtspChannel::sendMetadata(PUSHER_FRAME* f)
{
    // Metadata uses the decode time and the 90 kHz clock of its track.
    RTSP_TX_TRACK* t = &m_Tracks[2];
    uint32_t ts = 0;
    int go = begin(t, f, f->dts_us, &ts);
    if (go <= 0) {
        return go;
    }
    RTP_TX_OUT out = {packetSink, t};
    return finish(t, rtp_onvif_tx(&t->rtp, &out, f->data, f->len, ts), "rtp_metadata_tx", NULL);
}
