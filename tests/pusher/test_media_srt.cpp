// The SRT channel against an in-process SRT listener on loopback: connection
// set-up, the datagrams as they arrive, table repetition and send failures.
#include "pusher/media_srt.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "base/sys_os.h"
#include "pusher/pusher_rua.h"
#include "pusher/ts_mux.h"
#include "srt_test_util.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

int pid_of(const Bytes& d, size_t at = 0)
{
    return ((d[at + 1] & 0x1F) << 8) | d[at + 2];
}

class SrtChannel : public SrtSuite {
protected:
    void SetUp() override
    {
        memset((void*)&rua_, 0, sizeof(rua_));
        listener_ = srt_create_socket();
        ASSERT_GE(listener_, 0);
        bool no = false;
        srt_setsockflag(listener_, SRTO_RCVSYN, &no, sizeof(no));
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

    // Replaces the listener by one on ::1 only; false where IPv6 is missing.
    bool listen_on_ipv6_loopback()
    {
        srt_close(listener_);
        listener_ = srt_create_socket();
        bool no = false;
        int v6only = 1;
        srt_setsockflag(listener_, SRTO_RCVSYN, &no, sizeof(no));
        srt_setsockflag(listener_, SRTO_IPV6ONLY, &v6only, sizeof(v6only));
        sockaddr_in6 sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        if (srt_bind(listener_, (sockaddr*)&sa, sizeof(sa)) != 0) {
            return false;
        }
        int len = sizeof(sa);
        if (srt_getsockname(listener_, (sockaddr*)&sa, &len) != 0) {
            return false;
        }
        port_ = ntohs(sa.sin6_port);
        return srt_listen(listener_, 1) == 0;
    }

    void TearDown() override
    {
        media_srt_channel_close(&rua_);
        if (peer_ >= 0) {
            srt_close(peer_);
        }
        srt_close(listener_);
    }

    // A session publishing H.264 and AAC (48 kHz stereo) to our listener.
    void fill(int media, int vcodec, int acodec, const char* query = "?streamid=live/cam")
    {
        snprintf(rua_.dsturl, sizeof(rua_.dsturl), "srt://127.0.0.1:%d%s", port_, query);
        rua_.media = (uint8_t)media;
        rua_.video_codec = vcodec;
        rua_.audio_codec = acodec;
        rua_.samplerate = 48000;
        rua_.channels = 2;
    }

    // Opens the channel and accepts its connection; the handshake completes
    // inside the library, so the accept only collects it.
    bool open_and_accept()
    {
        if (media_srt_channel_open(&rua_) != 1) {
            return false;
        }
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
        int n = srt_recvmsg(peer_, buf, sizeof(buf));
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }

    // Datagram sizes and PIDs of everything the peer got, up to a marker
    // datagram of the audio PID sent last.
    std::vector<std::pair<int, int>> drain_until_marker()
    {
        uint8_t marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        EXPECT_EQ(srt_send_audio(&rua_, marker, 4), 0);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < 50; i++) {
            Bytes d = recv();
            if (d.empty()) {
                ADD_FAILURE() << "marker never arrived";
                break;
            }
            if (pid_of(d) == TS_MUX_AUDIO_PID && d.size() == 188 && d[187] == 0xEF && d[184] == 0xDE) {
                break;
            }
            got.emplace_back((int)d.size(), pid_of(d));
        }
        return got;
    }

    PUSHER_RUA rua_;
    SRTSOCKET listener_ = -1;
    SRTSOCKET peer_ = -1;
    int port_ = 0;
};

TEST_F(SrtChannel, OpenSendsTablesAndTheWholeStreamId)
{
    const char* sid = "#!::r=live/cam,m=publish&latency=200";
    std::string query = std::string("?streamid=") + sid;
    fill(RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, query.c_str());
    int64_t before = sys_os_get_uptime();
    ASSERT_TRUE(open_and_accept());
    EXPECT_NE(rua_.srt_sock, 0);
    EXPECT_GE(rua_.srt_table_time, before);

    char got[512];
    int len = sizeof(got);
    ASSERT_EQ(srt_getsockflag(peer_, SRTO_STREAMID, got, &len), 0);
    EXPECT_EQ(std::string(got, len), sid);

    int payload = 0;
    len = sizeof(payload);
    srt_getsockflag(rua_.srt_sock, SRTO_PAYLOADSIZE, &payload, &len);
    EXPECT_EQ(payload, 1316);

    Bytes pat = recv();
    ASSERT_EQ(pat.size(), 188u);
    EXPECT_EQ(pid_of(pat), TS_MUX_PAT_PID);
    Bytes pmt = recv();
    ASSERT_EQ(pmt.size(), 188u);
    EXPECT_EQ(pid_of(pmt), TS_MUX_PMT_PID);
    EXPECT_EQ(pmt[7], 23);  // two streams
    EXPECT_EQ(rua_.srt_cc[0], 1);
    EXPECT_EQ(rua_.srt_cc[1], 1);
}

TEST_F(SrtChannel, ConnectsOverIpv6)
{
    if (!listen_on_ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    fill(RUA_MEDIA_AUDIO, 0, AUDIO_CODEC_AAC);
    snprintf(rua_.dsturl, sizeof(rua_.dsturl), "srt://[::1]:%d?streamid=live/v6", port_);
    ASSERT_TRUE(open_and_accept());
    Bytes pat = recv();
    ASSERT_EQ(pat.size(), 188u);
    EXPECT_EQ(pid_of(pat), TS_MUX_PAT_PID);
}

TEST_F(SrtChannel, VideoFrameArrivesAsSevenPacketDatagrams)
{
    fill(RUA_MEDIA_VIDEO, VIDEO_CODEC_H264, 0);
    ASSERT_TRUE(open_and_accept());
    recv();
    recv();

    // Headroom in front, as the pipeline delivers frames; it must not matter.
    std::vector<uint8_t> block(FRAME_HEADROOM + 20 * 184 - 14, 0x00);
    uint8_t* frame = block.data() + FRAME_HEADROOM;
    int flen = 20 * 184 - 14;
    for (int i = 0; i < flen; i++) {
        frame[i] = (uint8_t)i;
    }
    ASSERT_EQ(srt_send_video(&rua_, frame, flen, 0), 0);
    std::vector<Bytes> d = {recv(), recv(), recv()};
    ASSERT_EQ(d[0].size(), 1316u);
    ASSERT_EQ(d[1].size(), 1316u);
    ASSERT_EQ(d[2].size(), 1128u);
    EXPECT_EQ(d[0][1], 0x41);
    EXPECT_EQ(d[0][3], 0x10);
    const uint8_t pes[9] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
    EXPECT_EQ(Bytes(d[0].begin() + 4, d[0].begin() + 13), Bytes(pes, pes + 9));
    EXPECT_EQ(d[0][18], 0x00);  // first frame byte follows the 14-byte PES header
    EXPECT_EQ(d[0][19], 0x01);
    EXPECT_EQ(d[2][1128 - 188 + 3] & 0x0F, 19 % 16);  // 20th packet
    EXPECT_EQ(rua_.srt_cc[2], 20 % 16);

    // A B-frame file's frame carries PTS and DTS, 40 ms apart.
    uint8_t small[32] = {0, 0, 0, 1, 0x41};
    ASSERT_EQ(srt_send_video(&rua_, small, sizeof(small), 40), 0);
    Bytes b = recv();
    ASSERT_EQ(b.size(), 188u);
    int af = (b[3] & 0x20) ? 1 + b[4] : 0;
    const uint8_t* h = b.data() + 4 + af;
    EXPECT_EQ(h[7], 0xC0);
    EXPECT_EQ(h[8], 10);
    auto ts = [](const uint8_t* p) {
        return ((uint64_t)(p[0] & 0x0E) << 29) | ((uint64_t)p[1] << 22) | ((uint64_t)(p[2] & 0xFE) << 14) |
               ((uint64_t)p[3] << 7) | ((uint64_t)p[4] >> 1);
    };
    EXPECT_EQ((ts(h + 9) - ts(h + 14)) & 0x1FFFFFFFFull, 3600u);
    EXPECT_EQ(Bytes(h + 19, h + 19 + 32), Bytes(small, small + 32));
}

TEST_F(SrtChannel, AudioGetsAdtsOnlyWhenItLacksOne)
{
    fill(RUA_MEDIA_AUDIO, 0, AUDIO_CODEC_AAC);
    ASSERT_TRUE(open_and_accept());
    Bytes pat = recv();
    Bytes pmt = recv();
    ASSERT_EQ(pmt.size(), 188u);
    EXPECT_EQ(pmt[7], 18);
    EXPECT_EQ(pmt[13], 0xE1);  // PCR_PID 0x101 for audio only
    EXPECT_EQ(pmt[14], 0x01);

    std::vector<uint8_t> raw(300, 0x11);
    ASSERT_EQ(srt_audio_tx(&rua_, raw.data(), (int)raw.size()), 0);
    Bytes a = recv();
    ASSERT_EQ(a.size(), 2u * 188);
    EXPECT_EQ(pid_of(a), TS_MUX_AUDIO_PID);
    const uint8_t head[6] = {0x00, 0x00, 0x01, 0xC0, 0x01, 0x3B};  // 300 + 7 + 8 = 315
    EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 10), Bytes(head, head + 6));
    const uint8_t adts[7] = {0xFF, 0xF9, 0x4C, 0x80, 0x26, 0x7F, 0xFC};
    EXPECT_EQ(Bytes(a.begin() + 18, a.begin() + 25), Bytes(adts, adts + 7));

    std::vector<uint8_t> framed(100, 0x22);
    framed[0] = 0xFF;
    framed[1] = 0xF1;
    ASSERT_EQ(srt_audio_tx(&rua_, framed.data(), (int)framed.size()), 0);
    Bytes f = recv();
    ASSERT_EQ(f.size(), 188u);
    int af = 1 + f[4];
    const uint8_t* h = f.data() + 4 + af;
    EXPECT_EQ((h[4] << 8) | h[5], 108);
    EXPECT_EQ(h[14], 0xFF);
    EXPECT_EQ(h[15], 0xF1);
    EXPECT_EQ(h[16], 0x22);
}

// Which sender repeats the tables, and when; table_time is moved instead of
// waiting for the clock. Only differences of 0 and of 2 or more are used, so
// a second boundary during the test cannot change the outcome.
TEST_F(SrtChannel, TablesRepeatFromOneSenderEveryTwoSeconds)
{
    const struct {
        const char* name;
        int media;
        bool video_tx;  // else audio
        int age;        // uptime minus srt_table_time
        bool repeat;
    } cases[] = {
        {"video, same second", RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO, true, 0, false},
        {"video, 2 s later", RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO, true, 2, true},
        {"video, clock went back", RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO, true, -5, true},
        {"audio beside video, 2 s later", RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO, false, 2, false},
        {"audio only, 2 s later", RUA_MEDIA_AUDIO, false, 2, true},
        {"audio only, same second", RUA_MEDIA_AUDIO, false, 0, false},
    };
    fill(RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO, VIDEO_CODEC_H264, AUDIO_CODEC_AAC);
    ASSERT_TRUE(open_and_accept());
    recv();
    recv();
    uint8_t frame[50] = {0, 0, 0, 1, 0x65};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rua_.media = (uint8_t)c.media;
        int now = (int)sys_os_get_uptime();
        rua_.srt_table_time = now - c.age;
        int rc = c.video_tx ? srt_video_tx(&rua_, frame, sizeof(frame), 0)
                            : srt_audio_tx(&rua_, frame, sizeof(frame));
        ASSERT_EQ(rc, 0);
        std::vector<std::pair<int, int>> got = drain_until_marker();
        int data_pid = c.video_tx ? TS_MUX_VIDEO_PID : TS_MUX_AUDIO_PID;
        std::vector<std::pair<int, int>> want;
        if (c.repeat) {
            want.emplace_back(188, TS_MUX_PAT_PID);
            want.emplace_back(188, TS_MUX_PMT_PID);
        }
        want.emplace_back(188, data_pid);
        EXPECT_EQ(got, want);
        if (c.repeat) {
            EXPECT_GE(rua_.srt_table_time, now);
        }
    }
}

TEST_F(SrtChannel, SendFailureIsReportedAndLogged)
{
    fill(RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO, VIDEO_CODEC_H264, AUDIO_CODEC_AAC);
    ASSERT_TRUE(open_and_accept());
    LogCapture cap;
    srt_close(rua_.srt_sock);  // the socket id stays in the session: every send now fails
    std::vector<uint8_t> frame(20 * 184, 0x33);
    EXPECT_EQ(srt_video_tx(&rua_, frame.data(), (int)frame.size(), 0), -1);
    EXPECT_EQ(srt_audio_tx(&rua_, frame.data(), 300), -1);
    EXPECT_EQ(cap.count("srt_send_video, srt_sendmsg: "), 1u);
    EXPECT_EQ(cap.count("srt_send_audio, srt_sendmsg: "), 1u);
    EXPECT_EQ(rua_.srt_cc[2], 7);  // nothing was built behind the refused first datagram
    rua_.srt_sock = 0;
}

TEST_F(SrtChannel, UnusableUrlsAreRefusedSilently)
{
    LogCapture cap;
    const char* urls[] = {
        "srt://127.0.0.1?streamid=live/cam",          // no port
        "srt://127.0.0.1:%d",                         // no stream id
        "srt://127.0.0.1:%d?latency=200",             // no stream id
        "udp://127.0.0.1:%d?streamid=live/cam",       // not srt
        "srt://:%d?streamid=live/cam",                // no host
        "srt://127.0.0.1:0?streamid=live/cam",        // port 0
    };
    for (const char* u : urls) {
        SCOPED_TRACE(u);
        snprintf(rua_.dsturl, sizeof(rua_.dsturl), u, port_);
        rua_.media = RUA_MEDIA_VIDEO;
        rua_.video_codec = VIDEO_CODEC_H264;
        EXPECT_EQ(media_srt_channel_open(&rua_), 0);
        EXPECT_EQ(rua_.srt_sock, 0);
    }
    EXPECT_EQ(cap.text(), "");
}

TEST_F(SrtChannel, ConnectFailureLogsHostWithoutPassword)
{
    // Nobody listens on the closed listener's port: the connect times out.
    srt_close(listener_);
    listener_ = srt_create_socket();
    LogCapture cap;
    snprintf(rua_.dsturl, sizeof(rua_.dsturl), "SRT://pub:s3cret@127.0.0.1:%d?streamid=x", port_);
    EXPECT_EQ(media_srt_channel_open(&rua_), 0);
    EXPECT_EQ(rua_.srt_sock, 0);
    char want[128];
    snprintf(want, sizeof(want), "media_srt_channel_open, srt_connect failure. ip=127.0.0.1, port=%d\r\n", port_);
    EXPECT_TRUE(cap.has(want)) << cap.text();
    EXPECT_FALSE(cap.has("s3cret"));
}

}  // namespace
