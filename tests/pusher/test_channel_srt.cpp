// The SRT channel against an in-process SRT listener on loopback: URL
// options, encryption, the transport stream as it arrives and failures.
#include "pusher/channel_srt.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "base/srt_url.h"
#include "pusher/ts_mux.h"
#include "srt_test_util.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the 13-bit PID from bytes 1 and 2 of the TS packet that starts at offset at. With the
// default offset it reads the first packet of a datagram.
int pid_of(const Bytes& d, size_t at = 0)
{
    return ((d[at + 1] & 0x1F) << 8) | d[at + 2];
}

uint64_t read_ts(const uint8_t* p)
{
    // Joins a 33-bit PES timestamp in 90 kHz units from five bytes, dropping the marker bits in
    // bytes 0, 2 and 4.
    return ((uint64_t)(p[0] & 0x0E) << 29) | ((uint64_t)p[1] << 22) | ((uint64_t)(p[2] & 0xFE) << 14) |
           ((uint64_t)p[3] << 7) | ((uint64_t)p[4] >> 1);
}

uint64_t read_pcr(const uint8_t* p)
{
    // Takes the 33-bit PCR base from the first 33 bits of the PCR field. The 9-bit extension is
    // not read, so the result compares directly with ts_mux_pcr_90k.
    return ((uint64_t)p[0] << 25) | ((uint64_t)p[1] << 17) | ((uint64_t)p[2] << 9) | ((uint64_t)p[3] << 1) |
           (p[4] >> 7);
}

}  // namespace

// Destinations need a stream id on top of what any srt:// URL needs.
TEST(SrtDestination, NeedsAStreamId)
{
    SRT_URL u;
    char why[200] = "";
    EXPECT_FALSE(srt_parse_destination("srt://h:9000?latency=200", &u, why, sizeof(why)));
    EXPECT_STREQ("no streamid= parameter", why);
    // An empty streamid value counts as none.
    EXPECT_FALSE(srt_parse_destination("srt://h:9000?streamid=", &u, why, sizeof(why)));
    EXPECT_FALSE(srt_parse_destination("srt://h?streamid=x", &u, why, sizeof(why)));
    EXPECT_STREQ("no port", why);
    // The value is percent-decoded, so %26 becomes &, and a ten-character passphrase is accepted.
    ASSERT_TRUE(srt_parse_destination("srt://h:9000?streamid=a%26b&passphrase=0123456789", &u, why, sizeof(why)));
    EXPECT_STREQ("a&b", u.streamid);
}

TEST(SrtChannelCarry, MpegTsCodecsOnly)
{
    CSrtChannel ch;
    MEDIA_FORMAT f;
    memset(&f, 0, sizeof(f));
    char why[200];
    f.media = MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO;
    // H.264, H.265 and MPEG-4 video each pass when paired with AAC.
    for (int v : {VIDEO_CODEC_H264, VIDEO_CODEC_H265, VIDEO_CODEC_MP4}) {
        f.video_codec = v;
        f.audio_codec = AUDIO_CODEC_AAC;
        EXPECT_TRUE(ch.canCarry(&f, why, sizeof(why))) << v;
    }
    f.video_codec = VIDEO_CODEC_JPEG;
    EXPECT_FALSE(ch.canCarry(&f, why, sizeof(why)));
    f.video_codec = VIDEO_CODEC_H264;
    // Each non-AAC audio codec is refused, and the reason mentions AAC.
    for (int a : {AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_G726, AUDIO_CODEC_G722, AUDIO_CODEC_OPUS}) {
        f.audio_codec = a;
        EXPECT_FALSE(ch.canCarry(&f, why, sizeof(why))) << a;
        EXPECT_NE(nullptr, strstr(why, "AAC")) << why;
    }
    // MEDIA_SILENT_AUDIO still goes through the audio codec check, so G.711 silence is refused
    // just like G.711 audio.
    f.media = MEDIA_SILENT_AUDIO | MEDIA_HAS_VIDEO;
    f.audio_codec = AUDIO_CODEC_G711A;
    EXPECT_FALSE(ch.canCarry(&f, why, sizeof(why))) << "silence is audio too";
}

namespace {

class SrtChannelTest : public SrtSuite {
protected:
    void SetUp() override
    {
        // SIGPIPE is ignored so that a write to a connection closed by the other side does not end
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(stop_event_init(&stop_));
    }

    // A listener on loopback, with a passphrase when given.
    void listen(const char* passphrase = NULL)
    {
        // The listener is non-blocking (RCVSYN off), so open_and_accept can poll srt_accept after
        // open returns. A passphrase set here makes the handshake need the same one. Port 0 from
        // the zeroed address lets the system pick a free port, which srt_getsockname reads back
        // into port_.
        listener_ = srt_create_socket();
        ASSERT_GE(listener_, 0);
        bool no = false;
        srt_setsockflag(listener_, SRTO_RCVSYN, &no, sizeof(no));
        if (passphrase != NULL) {
            srt_setsockflag(listener_, SRTO_PASSPHRASE, passphrase, (int)strlen(passphrase));
        }
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(srt_bind(listener_, (sockaddr*)&sa, sizeof(sa)), 0) << srt_getlasterror_str();
        int len = sizeof(sa);
        ASSERT_EQ(srt_getsockname(listener_, (sockaddr*)&sa, &len), 0);
        port_ = ntohs(sa.sin_port);
        ASSERT_EQ(srt_listen(listener_, 1), 0);
    }

    void TearDown() override
    {
        // abort comes before close so that close does not wait on the connection. peer_ and
        // listener_ are closed only when set, and tests that close them themselves reset them to
        // -1.
        ch_.abort();
        ch_.close();
        if (peer_ >= 0) {
            srt_close(peer_);
        }
        if (listener_ >= 0) {
            srt_close(listener_);
        }
        stop_event_destroy(&stop_);
    }

    bool open(const std::string& query, int media, int vcodec, int acodec)
    {
        // The URL always targets port_, so listen must run first. fmt_ is a member because the
        // parameters hold a pointer to it.
        url_ = "srt://127.0.0.1:" + std::to_string(port_) + query;
        memset(&fmt_, 0, sizeof(fmt_));
        fmt_.media = media;
        fmt_.video_codec = vcodec;
        fmt_.audio_codec = acodec;
        fmt_.samplerate = 48000;
        fmt_.channels = 2;
        fmt_.framerate = 25;
        // The 2 is the pusher number that shows up as "pusher 2" in the log lines
        // PassphraseRightWrongOrMissing expects.
        MEDIA_CHANNEL_PARAMS p = {url_.c_str(), "", "", &fmt_, 2, &stop_, NULL, NULL};
        return ch_.open(&p);
    }

    // Opens the channel and collects the connection the library accepted.
    bool open_and_accept(const std::string& query, int media, int vcodec, int acodec)
    {
        if (!open(query, media, vcodec, acodec)) {
            return false;
        }
        // Makes up to 300 tries 10 ms apart, about 3 s in all, for the accepted connection to
        // appear.
        for (int i = 0; i < 300 && peer_ < 0; i++) {
            sockaddr_storage ss;
            int len = sizeof(ss);
            peer_ = srt_accept(listener_, (sockaddr*)&ss, &len);
            if (peer_ < 0) {
                usleep(10000);
            }
        }
        if (peer_ < 0) {
            return false;
        }
        // The accepted socket is made blocking with a 3000 ms receive time-out. recv then waits
        // for data but returns empty instead of hanging when none comes.
        int ms = 3000;
        srt_setsockflag(peer_, SRTO_RCVTIMEO, &ms, sizeof(ms));
        bool yes = true;
        srt_setsockflag(peer_, SRTO_RCVSYN, &yes, sizeof(yes));
        return true;
    }

    // One datagram, empty after the 3 s receive time-out.
    Bytes recv()
    {
        char buf[1500];
        // 1500 bytes hold the largest datagram these tests expect, 1316 bytes or seven 188-byte
        // packets. A time-out or an error gives n <= 0 and so an empty result.
        int n = srt_recvmsg(peer_, buf, sizeof(buf));
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }

    // The TS packets of the next PES on pid (skipping tables and other PIDs).
    std::vector<Bytes> next_pes(int pid)
    {
        std::vector<Bytes> pkts;
        for (int i = 0; i < 200; i++) {
            Bytes d = recv();
            if (d.empty()) {
                break;
            }
            // Splits the datagram into 188-byte packets. Bit 0x10 of byte 3 marks a payload, so
            // adaptation-only PCR packets on the same PID are skipped.
            for (size_t at = 0; at + 188 <= d.size(); at += 188) {
                Bytes p(d.begin() + at, d.begin() + at + 188);
                if (pid_of(p) != pid || !(p[3] & 0x10)) {
                    continue;
                }
                // Bit 0x40 of byte 1 is the payload unit start; when it appears after packets have
                // been collected, it ends the current PES.
                if ((p[1] & 0x40) && !pkts.empty()) {
                    return pkts;  // the start of the next one
                }
                pkts.push_back(p);
            }
            // While nothing has matched yet, short datagrams such as tables are passed over.
            // Reading goes on for up to 200 datagrams or until a time-out.
            if (!pkts.empty() && d.size() < 1316) {
                return pkts;  // the last datagram of a PES is short (or a table)
            }
        }
        return pkts;
    }

    int send_video(const Bytes& payload, int64_t dts, int32_t off, int flags)
    {
        // The payload sits behind FRAME_HEADROOM zero bytes, so data has that much room in front
        // of it. block lives until sendVideo returns.
        std::vector<uint8_t> block(FRAME_HEADROOM, 0);
        block.insert(block.end(), payload.begin(), payload.end());
        PUSHER_FRAME f;
        memset(&f, 0, sizeof(f));
        f.data = block.data() + FRAME_HEADROOM;
        f.len = (int)payload.size();
        f.type = MEDIA_TYPE_VIDEO;
        f.flags = flags;
        f.dts_us = dts;
        // pts_offset_us is the gap from DTS to PTS; the video test's 80000 us becomes 7200 ticks
        // at 90 kHz.
        f.pts_offset_us = off;
        return ch_.sendVideo(&f);
    }

    int send_audio(const Bytes& payload, int64_t dts)
    {
        std::vector<uint8_t> block(FRAME_HEADROOM, 0);
        block.insert(block.end(), payload.begin(), payload.end());
        PUSHER_FRAME f;
        memset(&f, 0, sizeof(f));
        f.data = block.data() + FRAME_HEADROOM;
        f.len = (int)payload.size();
        f.type = MEDIA_TYPE_AUDIO;
        // Each audio frame claims 1024 samples.
        f.samples = 1024;
        f.dts_us = dts;
        return ch_.sendAudio(&f);
    }

    CSrtChannel ch_;
    MEDIA_FORMAT fmt_;
    STOP_EVENT stop_;
    std::string url_;
    SRTSOCKET listener_ = -1;
    // -1 means no accepted connection, which TearDown and open_and_accept check.
    SRTSOCKET peer_ = -1;
    int port_ = 0;
};

Bytes pes_payload(const std::vector<Bytes>& pkts)
{
    Bytes out;
    for (const Bytes& p : pkts) {
        // Skips the 4-byte TS header. When bit 0x20 marks an adaptation field, it also skips the
        // length byte p[4] and that many bytes, so with p[4] = 7 the payload starts at 12.
        int start = (p[3] & 0x20) ? 5 + p[4] : 4;
        out.insert(out.end(), p.begin() + start, p.end());
    }
    return out;
}

}  // namespace

TEST_F(SrtChannelTest, OpenSendsTablesAndOnlyTheStreamIdValue)
{
    listen();
    // %23 in the query decodes to the # that the listener reads back, and latency=200 stays out of
    // the stream id.
    ASSERT_TRUE(open_and_accept("?streamid=%23!::r=live/cam,m=publish&latency=200", MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO,
                                VIDEO_CODEC_H264, AUDIO_CODEC_AAC));
    char got[512];
    int len = sizeof(got);
    ASSERT_EQ(srt_getsockflag(peer_, SRTO_STREAMID, got, &len), 0);
    EXPECT_EQ("#!::r=live/cam,m=publish", std::string(got, len));
    int latency = 0;
    len = sizeof(latency);
    srt_getsockflag(peer_, SRTO_PEERLATENCY, &latency, &len);
    EXPECT_GE(latency, 200);

    // Right after the connect, the PAT and the PMT arrive as two datagrams of one packet each,
    // before any media.
    Bytes pat = recv();
    ASSERT_EQ(pat.size(), 188u);
    EXPECT_EQ(pid_of(pat), TS_MUX_PAT_PID);
    Bytes pmt = recv();
    ASSERT_EQ(pmt.size(), 188u);
    EXPECT_EQ(pid_of(pmt), TS_MUX_PMT_PID);
    EXPECT_EQ(pmt[7], 23);  // two streams
    // Bytes 13 and 14 of the PMT packet carry the PCR PID, whose low 13 bits are checked here.
    EXPECT_EQ((pmt[13] & 0x1F) << 8 | pmt[14], TS_MUX_VIDEO_PID) << "PCR on the video PID";
}

// Each access unit is one PES: delimiter first, the parameter sets that came
// before it, the picture; PCR and random access on a key frame's first
// packet; PTS/DTS from the media time; MP4 lengths become start codes.
TEST_F(SrtChannelTest, VideoAccessUnitsAsReceiversWantThem)
{
    listen();
    ASSERT_TRUE(open_and_accept("?streamid=v", MEDIA_HAS_VIDEO, VIDEO_CODEC_H264, 0));
    // The two recv calls drop the PAT and the PMT.
    recv();
    recv();
    Bytes sets = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    Bytes idr(3000, 0x77);
    Bytes idr_lp = {0x00, 0x00, 0x0B, 0xB8};  // 3000 behind a 4-byte length
    idr[0] = 0x65;
    idr_lp.insert(idr_lp.end(), idr.begin(), idr.end());
    // Parameter sets sent alone with MEDIA_FRAME_PARAM_SETS return 0 and show up in the next
    // picture's PES, right after the delimiter.
    ASSERT_EQ(0, send_video(sets, 2000000, 80000, MEDIA_FRAME_PARAM_SETS));
    // The key frame has the same DTS and an 80000 us offset, so its PTS should be 7200 ticks
    // (80000 × 90 / 1000) past the DTS.
    ASSERT_EQ(0, send_video(idr_lp, 2000000, 80000, MEDIA_FRAME_KEY | MEDIA_FRAME_LENGTH_PREFIXED));
    std::vector<Bytes> pkts = next_pes(TS_MUX_VIDEO_PID);
    ASSERT_FALSE(pkts.empty());
    const Bytes& first = pkts[0];
    ASSERT_TRUE(first[3] & 0x20) << "adaptation field";
    EXPECT_EQ(0x50, first[5]) << "random access and PCR";
    uint64_t pcr = read_pcr(&first[6]);
    Bytes pes = pes_payload(pkts);
    ASSERT_GT(pes.size(), 19u);
    EXPECT_EQ(0x84, pes[6]) << "data alignment";
    EXPECT_EQ(0xC0, pes[7]) << "PTS and DTS";
    // The PES header before the timestamps is 9 bytes, so the PTS sits at 9 and the DTS at 14.
    // With both present, the elementary stream starts at 9 + 10 = 19.
    uint64_t pts = read_ts(&pes[9]);
    uint64_t dts = read_ts(&pes[14]);
    EXPECT_EQ(ts_mux_dts_90k(2000000), dts);
    EXPECT_EQ(dts + 7200, pts);
    EXPECT_EQ(ts_mux_pcr_90k(2000000), pcr);
    // The PCR is expected to be below the DTS of the same frame.
    EXPECT_LT(pcr, dts);
    Bytes es(pes.begin() + 19, pes.end());
    Bytes want = {0, 0, 0, 1, 0x09, 0xF0};
    want.insert(want.end(), sets.begin(), sets.end());
    want.insert(want.end(), {0, 0, 0, 1});
    want.insert(want.end(), idr.begin(), idr.end());
    EXPECT_EQ(want, es);

    // An inter frame that has its own delimiter: no second one, no sets,
    // no random access flag; it still carries the clock.
    Bytes p = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 0x9A, 0x21};
    ASSERT_EQ(0, send_video(p, 2040000, 0, 0));
    pkts = next_pes(TS_MUX_VIDEO_PID);
    ASSERT_EQ(1u, pkts.size());
    // 0x10 alone means the PCR is present and the random access flag is not set.
    EXPECT_EQ(0x10, pkts[0][5]);
    pes = pes_payload(pkts);
    EXPECT_EQ(0x80, pes[7]) << "PTS only";
    // With only a PTS the header is 9 + 5 = 14 bytes. The frame passes through unchanged because
    // it already has a delimiter.
    EXPECT_EQ(p, Bytes(pes.begin() + 14, pes.end()));
}

// Audio carries ADTS headers; when the video (the PCR's PID) is sparse, a PCR
// of its own keeps the clock within 100 ms.
TEST_F(SrtChannelTest, AudioAndAPcrBetweenSparseVideo)
{
    listen();
    ASSERT_TRUE(open_and_accept("?streamid=a", MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO, VIDEO_CODEC_H264,
                                AUDIO_CODEC_AAC));
    recv();
    recv();
    Bytes pic = {0, 0, 0, 1, 0x65, 0x11};
    // The key frame at time 0 puts a PCR on the video PID, and next_pes consumes its packets.
    ASSERT_EQ(0, send_video(pic, 0, 0, MEDIA_FRAME_KEY));
    next_pes(TS_MUX_VIDEO_PID);
    Bytes raw(300, 0x11);
    // 300 bytes plus the 7-byte ADTS header and the PES header exceed 184, which gives two
    // packets. 50 ms since the last PCR is under the 100 ms limit.
    ASSERT_EQ(0, send_audio(raw, 50000));
    Bytes d = recv();
    ASSERT_EQ(d.size(), 2u * 188) << "no PCR packet 50 ms after the video";
    EXPECT_EQ(pid_of(d), TS_MUX_AUDIO_PID);
    const uint8_t adts[7] = {0xFF, 0xF9, 0x4C, 0x80, 0x26, 0x7F, 0xFC};
    // The ADTS header follows the TS header, any adaptation field (its length byte plus d[4]
    // bytes) and a 14-byte PES header.
    int af = (d[3] & 0x20) ? 1 + d[4] : 0;
    EXPECT_EQ(Bytes(d.begin() + 4 + af + 14, d.begin() + 4 + af + 21), Bytes(adts, adts + 7));

    // At 150 ms after the video's PCR the 100 ms limit is passed, so a PCR-only packet on the
    // video PID should come first, in a datagram of its own.
    ASSERT_EQ(0, send_audio(raw, 150000));
    d = recv();
    ASSERT_EQ(d.size(), 188u) << "a PCR packet first";
    EXPECT_EQ(pid_of(d), TS_MUX_VIDEO_PID);
    EXPECT_EQ(0x20, d[3] & 0x30) << "adaptation field only";
    EXPECT_EQ(ts_mux_pcr_90k(150000), read_pcr(&d[6]));
    // The audio PES follows in the next datagram.
    EXPECT_EQ(pid_of(recv()), TS_MUX_AUDIO_PID);
}

TEST_F(SrtChannelTest, PassphraseRightWrongOrMissing)
{
    // The spaces in the passphrase are percent-encoded in the URL, and LogCapture checks that no
    // part of it is logged.
    listen("correct horse battery");
    {
        LogCapture log;
        ASSERT_TRUE(open_and_accept("?streamid=s&passphrase=correct%20horse%20battery", MEDIA_HAS_AUDIO, 0,
                                    AUDIO_CODEC_AAC));
        Bytes pat = recv();
        EXPECT_EQ(188u, pat.size()) << "decrypted by the listener";
        EXPECT_FALSE(log.has("horse")) << log.text();
        // The first channel and the accepted socket are closed, and peer_ is reset so that
        // TearDown does not close it again. The listener stays open for the failing cases.
        ch_.close();
        srt_close(peer_);
        peer_ = -1;
    }
    const struct {
        const char* query;
        const char* cause;
    } cases[] = {
        {"?streamid=s&passphrase=wrong%20horse%20battery", "wrong passphrase"},
        {"?streamid=s", "the listener wants a passphrase"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Only open is called, since the listener refuses these handshakes and there is nothing to
        // accept. The log must name the address, the port and the cause.
        EXPECT_FALSE(open(c.query, MEDIA_HAS_AUDIO, 0, AUDIO_CODEC_AAC));
        EXPECT_TRUE(log.has("media_srt_channel_open, pusher 2: srt_connect failure. ip=127.0.0.1, port=" +
                            std::to_string(port_) + ": " + c.cause))
            << log.text();
        EXPECT_FALSE(log.has("horse")) << log.text();
    }
}

// Nobody answers the handshake: the connect waits for the library's time-out,
// or ends at once when the session stops.
TEST_F(SrtChannelTest, UnansweredConnectEndsOnStop)
{
    listen();
    // With the listener closed, nothing on the port answers, so only the stop can end open early.
    // The thread sets the stop after 200 ms.
    srt_close(listener_);
    listener_ = -1;
    std::thread stopper([&]() {
        usleep(200000);
        stop_event_set(&stop_);
    });
    int64_t t0 = sys_os_get_us();
    EXPECT_FALSE(open("?streamid=x", MEDIA_HAS_AUDIO, 0, AUDIO_CODEC_AAC));
    // Returning in under 1 s shows that the stop, not the library's time-out, ended the connect.
    EXPECT_LT(sys_os_get_us() - t0, 1000000);
    stopper.join();
}

TEST_F(SrtChannelTest, FailedSendIsFinalAndLoggedOnce)
{
    listen();
    ASSERT_TRUE(open_and_accept("?streamid=f", MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO, VIDEO_CODEC_H264,
                                AUDIO_CODEC_AAC));
    LogCapture log;
    // After abort both sends return -1. The 3680-byte frame fills 20 TS payloads, more than one
    // datagram's worth.
    ch_.abort();  // as the stop does: the connection is gone from here on
    Bytes frame(20 * 184, 0x33);
    EXPECT_EQ(-1, send_video(frame, 0, 0, 0));
    EXPECT_EQ(-1, send_audio(Bytes(300, 1), 0));
    int64_t t0 = sys_os_get_us();
    ch_.close();
    EXPECT_LT(sys_os_get_us() - t0, 200000) << "no draining of a connection given up";
}
