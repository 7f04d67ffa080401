// RTSP tunnelled over HTTP (GStreamer's own tunnel, and behind a TLS front
// or a login) and over WebSocket (a bridge in front of GStreamer, plain and
// TLS with a test CA), pulled through the client's API.
#include "client_test_util.h"

namespace {

using itest::Decoded;
using itest::Frame;
using itest::Sink;

// One GStreamer RTSP server plus five bridges in front of it, sharing one temporary directory. The
// ports stay 0 until the environment's SetUp picks free ones, and the tests read everything
// through g.
struct Peers {
    TempDir dir;
    itest::ScriptPeer gst;
    itest::ScriptPeer https;    // TLS in front of the RTSP port (HTTP tunnel)
    itest::ScriptPeer ws;       // WebSocket bridge, pings the client
    itest::ScriptPeer wss;      // the same over TLS
    itest::ScriptPeer http_gate;  // Basic login in front of the RTSP port
    itest::ScriptPeer ws_gate;    // WebSocket bridge behind a Basic login
    int rtsp = 0, https_port = 0, ws_port = 0, wss_port = 0, http_gate_port = 0, ws_gate_port = 0;
};

// Set by PeersEnv::SetUp before any test runs and reset to NULL in TearDown, so the tests may
// dereference it freely.
Peers* g = NULL;

// Every bridge forwards to g->rtsp, so the server's port must be chosen before the first bridge
// starts. The caller's extra arguments follow --listen and --target.
bool start_bridge(itest::ScriptPeer& peer, const char* name, int listen, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {"--listen", std::to_string(listen), "--target", std::to_string(g->rtsp)};
    args.insert(args.end(), extra.begin(), extra.end());
    return peer.start(g->dir, name, args);
}

class PeersEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        itest::init_process();
        g = new Peers;
        // The CA has to exist first: both the trust setting below and the TLS bridges' cert and
        // key read files from the same directory.
        ASSERT_TRUE(itest::make_test_ca(g->dir));
        // A process-wide setting. Without it the HTTPS and WSS cases would fail their certificate
        // check. It is cleared in TearDown and briefly in UntrustedCertificateIsRefused.
        ASSERT_TRUE(http_set_ca_file(g->dir.file("ca.pem").c_str()));
        g->rtsp = itest::free_tcp_port();
        // The plain "http" case connects straight to this port, with no bridge in between.
        ASSERT_TRUE(g->gst.start(g->dir, "gst_rtsp_server.py", {"--plain", std::to_string(g->rtsp)})) << g->gst.log();
        const std::string cert = g->dir.file("srv.pem");
        const std::string key = g->dir.file("srv.key");
        g->https_port = itest::free_tcp_port();
        // The https peer is a raw TCP relay wrapped in TLS. The client's HTTP tunnel passes
        // through it unchanged to the server.
        ASSERT_TRUE(start_bridge(g->https, "ws_bridge.py", g->https_port, {"--mode", "tcp", "--tls", cert, key}));
        g->ws_port = itest::free_tcp_port();
        ASSERT_TRUE(start_bridge(g->ws, "ws_bridge.py", g->ws_port, {"--mode", "ws", "--ping"}));
        g->wss_port = itest::free_tcp_port();
        ASSERT_TRUE(start_bridge(g->wss, "ws_bridge.py", g->wss_port, {"--mode", "ws", "--tls", cert, key}));
        g->http_gate_port = itest::free_tcp_port();
        ASSERT_TRUE(start_bridge(g->http_gate, "ws_bridge.py", g->http_gate_port,
                                 {"--mode", "tcp", "--auth", "user:secret"}));
        g->ws_gate_port = itest::free_tcp_port();
        ASSERT_TRUE(start_bridge(g->ws_gate, "ws_bridge.py", g->ws_gate_port, {"--mode", "ws", "--auth", "user:secret"}));
    }
    void TearDown() override
    {
        // Bridges are stopped before the server they forward to, the reverse of the order they
        // were started in.
        for (itest::ScriptPeer* p : {&g->ws_gate, &g->http_gate, &g->wss, &g->ws, &g->https, &g->gst}) {
            p->stop();
        }
        // Clearing the CA keeps the test CA from outliving the environment.
        http_set_ca_file(NULL);
        delete g;
        g = NULL;
    }
};

// Registering at static initialisation makes gtest run SetUp once before all tests and TearDown
// once after them.
const ::testing::Environment* const k_env = ::testing::AddGlobalTestEnvironment(new PeersEnv);

std::string url(const char* scheme, const char* login, int port)
{
    return std::string(scheme) + "://" + login + "127.0.0.1:" + std::to_string(port) + "/h264aac";
}

TEST(TunnelTest, EveryTunnelCarriesTheSession)
{
    struct Case {
        const char* what;
        std::string url;
    };
    const Case cases[] = {
        {"HTTP", url("http", "", g->rtsp)},
        {"HTTPS", url("https", "", g->https_port)},
        {"WebSocket", url("ws", "", g->ws_port)},
        {"WebSocket over TLS", url("wss", "", g->wss_port)},
        {"HTTP with a login", url("http", "user:secret@", g->http_gate_port)},
        {"WebSocket with a login", url("ws", "user:secret@", g->ws_gate_port)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        ASSERT_TRUE(c.rtsp_start(k.url.c_str(), "", "", false, false));
        ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 15000));
        ASSERT_TRUE(sink.wait_video(30, 10000));
        ASSERT_TRUE(sink.wait_audio(20, 5000));
        // Each tunnel carries RTP inside its own connection, so the session counts as RTP over TCP
        // whatever the scheme.
        EXPECT_TRUE(c.is_rtp_over_tcp());
        EXPECT_EQ(0, sink.count(RTSP_EV_CLOSED));
        std::vector<Frame> video = sink.video();
        Decoded v = itest::decode_frames(AV_CODEC_ID_H264, itest::params_joined(video), {});
        EXPECT_EQ(0, v.errors);
        EXPECT_EQ((int)itest::media_only(video).size(), v.frames);
        EXPECT_EQ(320, v.width);
        // 3600 ticks of the 90 kHz clock is one frame at 25 frames per second.
        EXPECT_EQ(0, itest::timestamp_irregularities(itest::media_only(video), 3600));
        uint8_t config[64];
        int len = 0;
        ASSERT_TRUE(c.get_aac_config(config, sizeof(config), &len));
        std::vector<Frame> audio = sink.audio();
        Decoded a = itest::decode_frames(AV_CODEC_ID_AAC, audio, std::vector<uint8_t>(config, config + len), 44100, 2);
        EXPECT_EQ(0, a.errors);
        // Each AAC frame decodes to 1024 samples. With 20 frames, for example, the decoder must
        // report 20480 samples, which shows no frame was lost or merged.
        EXPECT_EQ((int64_t)audio.size() * 1024, a.samples);
        c.rtsp_close();
    }
}

TEST(TunnelTest, WebSocketPingsAreAnsweredWithMaskedPongs)
{
    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    ASSERT_TRUE(c.rtsp_start(url("ws", "", g->ws_port).c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 15000));
    // An empty ping at once (a 2-byte frame), then one a second.
    usleep(2500 * 1000);
    // 2.5 s covers the immediate ping plus those at 1 s and 2 s, which gives the three pongs
    // counted below.
    EXPECT_EQ(0, sink.count(RTSP_EV_CLOSED));
    c.rtsp_close();
    // The log is read after close, so every pong the bridge judged has already been written.
    std::string log = g->ws.log();
    EXPECT_GE(itest::count_of(log, "pong-ok"), 3u) << log;
    EXPECT_EQ(0u, itest::count_of(log, "pong-bad")) << log;
    EXPECT_EQ(0u, itest::count_of(log, "unmasked-frame")) << log;
}

TEST(TunnelTest, RefusedLoginIsAnsweredOnceThenReported)
{
    struct Case {
        const char* what;
        std::string url;
    };
    const Case cases[] = {
        {"HTTP, wrong password", url("http", "user:wrong@", g->http_gate_port)},
        {"HTTP, no credentials", url("http", "", g->http_gate_port)},
        {"WebSocket, wrong password", url("ws", "user:wrong@", g->ws_gate_port)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        ASSERT_TRUE(c.rtsp_start(k.url.c_str(), "", "", false, false));
        // A refused tunnel login fails the connection itself rather than closing an RTSP session.
        // AUTH_FAILED counted once shows the refusal was reported a single time.
        ASSERT_TRUE(sink.wait_event(RTSP_EV_CONNECT_FAILED, 10000));
        EXPECT_EQ(1, sink.count(RTSP_EV_AUTH_FAILED));
        EXPECT_EQ(0, sink.count(RTSP_EV_STARTED));
        c.rtsp_close();
    }
}

TEST(TunnelTest, UntrustedCertificateIsRefused)
{
    // With no CA set, the test CA's server certificate cannot be verified, so both TLS tunnels
    // must fail to connect.
    ASSERT_TRUE(http_set_ca_file(NULL));
    for (const char* scheme : {"https", "wss"}) {
        SCOPED_TRACE(scheme);
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        int port = std::string(scheme) == "https" ? g->https_port : g->wss_port;
        ASSERT_TRUE(c.rtsp_start(url(scheme, "", port).c_str(), "", "", false, false));
        EXPECT_TRUE(sink.wait_event(RTSP_EV_CONNECT_FAILED, 10000));
        EXPECT_EQ(0, sink.count(RTSP_EV_STARTED));
        c.rtsp_close();
    }
    // The test CA is put back so that later tests' HTTPS and WSS cases connect again.
    ASSERT_TRUE(http_set_ca_file(g->dir.file("ca.pem").c_str()));
}

}  // namespace
