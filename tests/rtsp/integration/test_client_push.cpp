// Publishing through the client: OPTIONS, ANNOUNCE, SETUP with
// mode=record, RECORD against ffmpeg's RTSP record listener, then RTP
// written by the owner: interleaved through write_interleaved, or as
// datagrams from the track's socket to the server's port. What ffmpeg
// stored is counted with ffprobe.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "client_test_util.h"
#include "rtp/rtp_test_util.h"

namespace {

using itest::Sink;

// The recorded H.264 stream of the depacketizer tests (12 frames).
std::vector<rtp_test::Bytes> h264_packets()
{
    return rtp_test::fixture_packets("h264");
}

void fill_video_track(CRtspClient& c)
{
    RTSP_TRACK* t = c.get_track(RTSP_TRACK_VIDEO);
    snprintf(t->ctl, sizeof(t->ctl), "realvideo");
    t->pt_num = 1;
    t->pt[0] = 96;
    snprintf(t->a_lines[0], sizeof(t->a_lines[0]), "a=rtpmap:96 H264/90000");
    snprintf(t->a_lines[1], sizeof(t->a_lines[1]), "a=fmtp:96 packetization-mode=1");
}

TEST(PushTest, RecordSessionCarriesTheOwnersRtp)
{
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "interleaved");
        itest::init_process();
        TempDir dir;
        int port = itest::free_tcp_port();
        std::string out = dir.file("out.h264");
        itest::PeerProcess ffmpeg;
        ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-v", "error", "-y", "-rtsp_flags", "listen", "-timeout", "15",
                                  "-i", "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "-c", "copy",
                                  "-f", "h264", out},
                                 dir.file("ffmpeg.log")));
        ASSERT_TRUE(ffmpeg.wait_listening(port, 10000));

        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        c.set_rtp_over_udp(udp);
        fill_video_track(c);
        std::string u = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
        ASSERT_TRUE(c.rtsp_start(u.c_str(), "", "", true, false));
        ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 10000)) << itest::read_text(dir.file("ffmpeg.log"));
        EXPECT_EQ(RCUA_STATE_RECORDING, c.get_state());
        EXPECT_EQ(udp, !c.is_rtp_over_tcp());
        RTSP_TRACK* t = c.get_track(RTSP_TRACK_VIDEO);
        EXPECT_EQ(1, t->setup);

        char ip[64];
        c.get_server_ip(ip, sizeof(ip));
        EXPECT_STREQ("127.0.0.1", ip);
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(t->r_port);
        inet_pton(AF_INET, ip, &to.sin_addr);
        for (const rtp_test::Bytes& p : h264_packets()) {
            if (udp) {
                ASSERT_EQ((ssize_t)p.size(), sendto(t->rtp_fd, p.data(), p.size(), 0, (sockaddr*)&to, sizeof(to)));
            } else {
                uint8_t hdr[4] = {'$', (uint8_t)t->interleaved, (uint8_t)(p.size() >> 8), (uint8_t)p.size()};
                // Header and packet as two pieces: no copy needed.
                iovec iov[2] = {{hdr, 4}, {(void*)p.data(), p.size()}};
                ASSERT_EQ((int)p.size() + 4, c.write_interleaved(iov, 2));
            }
            usleep(5000);
        }
        usleep(300 * 1000);
        c.rtsp_close();
        EXPECT_EQ(-1, c.write_interleaved(NULL, 0));
        int status = -1;
        ASSERT_TRUE(ffmpeg.wait_exit(15000, &status));
        std::map<std::string, std::string> kv =
            ffprobe_values("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width", out);
        // ffmpeg keeps what follows the first key frame.
        EXPECT_GE(atoi(kv["nb_read_frames"].c_str()), 10) << itest::read_text(dir.file("ffmpeg.log"));
        EXPECT_EQ("160", kv["width"]);
    }
}

}  // namespace
