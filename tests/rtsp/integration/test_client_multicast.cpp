// Pulling multicast RTP from GStreamer's RTSP server: the client asks for
// multicast, the description is broadcast, both tracks join their group.
// Sender and receiver of a group cannot share one host's port (GStreamer
// binds the group's ports itself), so the server runs in a network
// namespace of its own, joined to the test's by a veth pair that carries
// the multicast. Runs only where the test has a namespace of its own (see
// tests/support/in_netns.sh).
#include "client_test_util.h"

namespace {

using itest::Decoded;
using itest::Sink;

const char k_server_ip[] = "10.99.0.2";

// GStreamer's server in a namespace behind veth1 (10.99.0.2), this side on
// veth0 (10.99.0.1); multicast routed over the pair both ways.
class RemoteServer {
public:
    bool start(const TempDir& dir, int port)
    {
        log_ = dir.file("gst.log");
        std::string pidfile = dir.file("gst.pid");
        std::string script =
            "echo $$ > " + pidfile +
            "; for i in $(seq 200); do ip link show veth1 >/dev/null 2>&1 && break; sleep 0.05; done;"
            " ip link set lo up && ip addr add " + k_server_ip + "/24 dev veth1 && ip link set veth1 up &&"
            " ip route add 224.0.0.0/4 dev veth1 && exec /usr/bin/python3 -u " +
            itest::peer_script("gst_rtsp_server.py") + " --address " + k_server_ip + " --plain " +
            std::to_string(port);
        if (!proc_.start({"unshare", "-n", "sh", "-c", script}, log_)) {
            return false;
        }
        std::string pid;
        for (int i = 0; i < 100 && pid.empty(); i++) {
            usleep(20000);
            pid = itest::read_text(pidfile);
            while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
                pid.pop_back();
            }
        }
        if (pid.empty() || !tool_run("ip link add veth0 type veth peer name veth1 netns " + pid) ||
            !tool_run("ip addr add 10.99.0.1/24 dev veth0") || !tool_run("ip link set veth0 up") ||
            !tool_run("ip route replace 224.0.0.0/4 dev veth0")) {
            return false;
        }
        for (int waited = 0; waited < 20000; waited += 50) {
            if (itest::read_text(log_).find("ready") != std::string::npos) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }
    std::string log() const { return itest::read_text(log_); }

private:
    itest::PeerProcess proc_;
    std::string log_;
};

TEST(MulticastTest, BothTracksJoinTheirGroupAndDecode)
{
    if (getenv("TAVRIX_NO_NETNS") != NULL) {
        GTEST_SKIP() << "needs a network namespace of its own (multicast on loopback)";
    }
    itest::init_process();
    TempDir dir;
    RemoteServer gst;
    int port = 8554;
    ASSERT_TRUE(gst.start(dir, port)) << gst.log();

    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    c.set_rtp_multicast(true);
    std::string u = std::string("rtsp://") + k_server_ip + ":" + std::to_string(port) + "/mcast";
    ASSERT_TRUE(c.rtsp_start(u.c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 15000));
    ASSERT_TRUE(sink.wait_video(30, 10000));
    ASSERT_TRUE(sink.wait_audio(20, 5000));
    for (int t : {RTSP_TRACK_VIDEO, RTSP_TRACK_AUDIO}) {
        RTSP_TRACK* track = c.get_track(t);
        EXPECT_EQ(0, strncmp(track->destination, "224.3.0.", 8)) << track->destination;
        EXPECT_GT(track->rtp_fd, 0);
        EXPECT_EQ(track->l_port, track->r_port);
    }
    Decoded v = itest::decode_frames(AV_CODEC_ID_H264, itest::params_joined(sink.video()), {});
    EXPECT_EQ(0, v.errors);
    EXPECT_EQ(240, v.height);
    Decoded a = itest::decode_frames(AV_CODEC_ID_PCM_ALAW, sink.audio(), {}, 8000, 1);
    EXPECT_EQ(0, a.errors);
    c.rtsp_close();
}

}  // namespace
