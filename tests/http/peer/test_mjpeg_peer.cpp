// The MJPEG client against ffmpeg's mpjpeg server and a small test server
// (Basic and Digest, TLS with a test CA, chunked coding, parts without
// Content-Length, a pause): every picture decodes, the events tell what
// happened, and the stops are bounded in every state.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/sys_buf.h"
#include "clients/peer/peer_util.h"
#include "http/http_client.h"
#include "http/http_mjpeg.h"
#include "http/http_msg.h"
#include "pusher/test_peer_process.h"
#include "support/client_sink.h"
#include "support/ffmpeg_decode.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

using rtmp_test::PeerProcess;

namespace {

void on_event(int e, void* u)
{
    ((ClientSink*)u)->event(e);
}

void on_jpeg(uint8_t* d, unsigned n, uint32_t ms, void* u)
{
    ((ClientSink*)u)->frame(true, d, n, ms, ms);
}

TempDir* g_dir = NULL;

std::string server_script()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/mjpeg_server.py";
}

class MjpegClientPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(sys_buf_init(8));
        ASSERT_TRUE(http_msg_buf_init(8));
        g_dir = new TempDir();
        ASSERT_TRUE(tool_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=5 -frames:v 5 " +
                             g_dir->file("%d.jpg")));
        std::ofstream(g_dir->file("srv.ext")) << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                                 "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        // A test CA with a server certificate for "localhost", and another
        // CA that signed nothing here.
        std::string cmd = "cd '" + g_dir->path() + "' && "
                          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-keyout ca.key -out ca.pem -days 2 -subj /CN=tavrix-test-ca && "
                          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-keyout srv.key -out srv.csr -subj /CN=localhost && "
                          "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                          "-out srv.pem -days 2 -extfile srv.ext && "
                          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca";
        ASSERT_TRUE(tool_run("sh -c \"" + cmd + "\"", 60));
    }
    static void TearDownTestSuite()
    {
        http_set_ca_file(NULL);
        http_msg_buf_deinit();
        sys_buf_deinit();
        delete g_dir;
        g_dir = NULL;
    }

    void SetUp() override
    {
        client_.reset(new CHttpMjpeg());
        client_->set_notify_cb(on_event, &sink_);
        client_->set_video_cb(on_jpeg);
        port_ = rtmp_test::free_tcp_port();
    }
    void TearDown() override
    {
        client_.reset();
        server_.stop();
    }

    void serve(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"/usr/bin/python3", server_script(), "--port", std::to_string(port_), "--dir",
                                         g_dir->path()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(args, g_dir->file("server.log")));
        ASSERT_TRUE(server_.wait_listening(port_));
    }

    std::string url(const char* scheme = "http", const char* host = "127.0.0.1") const
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + "/video.mjpg";
    }

    // Every picture decodes to the size it was made with.
    void check_pictures(int w, int h, size_t at_least)
    {
        auto pics = sink_.video();
        ASSERT_GE(pics.size(), at_least);
        for (size_t i = 0; i < pics.size(); i++) {
            TestDecoder dec(AV_CODEC_ID_MJPEG);
            EXPECT_TRUE(dec.decode(pics[i].data.data(), (int)pics[i].data.size())) << i;
            EXPECT_EQ(1, dec.frames()) << i;
            EXPECT_EQ(w, dec.width());
            EXPECT_EQ(h, dec.height());
            if (i > 0) {
                EXPECT_GE(pics[i].ts, pics[i - 1].ts);  // arrival order
            }
        }
    }

    PeerProcess server_;
    int port_ = 0;
    ClientSink sink_;
    std::unique_ptr<CHttpMjpeg> client_;
};

}  // namespace

// ffmpeg's own server: chunked answer, parts with Content-length.
TEST_F(MjpegClientPeer, FfmpegServer)
{
    ASSERT_TRUE(server_.start({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
                               "-t", "30", "-c:v", "mjpeg", "-f", "mpjpeg", "-content_type",
                               "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1",
                               "http://127.0.0.1:" + std::to_string(port_) + "/stream.mjpg"},
                              g_dir->file("ffmpeg.log")));
    ASSERT_TRUE(server_.wait_listening(port_));
    ASSERT_TRUE(client_->mjpeg_start(("http://127.0.0.1:" + std::to_string(port_) + "/stream.mjpg").c_str(), "", ""));
    ASSERT_TRUE(sink_.wait_video(8, 10000));
    client_->mjpeg_stop();
    check_pictures(320, 240, 8);
    auto ev = sink_.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(MJPEG_EVT_CONNECTING, ev[0]);
    EXPECT_EQ(MJPEG_EVT_STARTED, ev[1]);
}

// Basic and Digest, right and wrong passwords, in clear and over TLS.
TEST_F(MjpegClientPeer, AuthenticationTable)
{
    struct Case {
        const char* auth;
        const char* pass;
        bool tls;
        bool ok;
    };
    const Case cases[] = {
        {"basic", "s3cret", false, true},  {"digest", "s3cret", false, true}, {"basic", "wrong", false, false},
        {"digest", "wrong", false, false}, {"digest", "s3cret", true, true},
    };
    ASSERT_TRUE(http_set_ca_file(g_dir->file("ca.pem").c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + "/" + c.pass + (c.tls ? "/tls" : ""));
        port_ = rtmp_test::free_tcp_port();
        std::vector<std::string> args = {"--auth", c.auth, "--user", "viewer", "--password", "s3cret"};
        if (c.tls) {
            args.insert(args.end(), {"--cert", g_dir->file("srv.pem"), "--key", g_dir->file("srv.key")});
        }
        serve(args);
        ClientSink sink;
        CHttpMjpeg client;
        client.set_notify_cb(on_event, &sink);
        client.set_video_cb(on_jpeg);
        ASSERT_TRUE(client.mjpeg_start((c.tls ? url("https", "localhost") : url()).c_str(), "viewer", c.pass));
        if (c.ok) {
            EXPECT_TRUE(sink.wait_video(3, 10000));
            EXPECT_EQ(0, sink.count_event(MJPEG_EVT_AUTH_FAIL));
        } else {
            EXPECT_TRUE(sink.wait_event(MJPEG_EVT_STOPPED, 10000));
            EXPECT_EQ(1, sink.count_event(MJPEG_EVT_AUTH_FAIL));
            EXPECT_TRUE(sink.video().empty());
        }
        client.mjpeg_stop();
        server_.stop();
    }
}

// A server whose certificate the configured CA did not sign is refused.
TEST_F(MjpegClientPeer, WrongCaRefused)
{
    serve({"--cert", g_dir->file("srv.pem"), "--key", g_dir->file("srv.key")});
    ASSERT_TRUE(http_set_ca_file(g_dir->file("other.pem").c_str()));
    ASSERT_TRUE(client_->mjpeg_start(url("https", "localhost").c_str(), "", ""));
    EXPECT_TRUE(sink_.wait_event(MJPEG_EVT_CONN_FAIL, 10000));
    client_->mjpeg_stop();
    EXPECT_TRUE(sink_.video().empty());
    // The right CA: the same server is accepted.
    ClientSink sink;
    CHttpMjpeg c2;
    c2.set_notify_cb(on_event, &sink);
    c2.set_video_cb(on_jpeg);
    ASSERT_TRUE(http_set_ca_file(g_dir->file("ca.pem").c_str()));
    ASSERT_TRUE(c2.mjpeg_start(url("https", "localhost").c_str(), "", ""));
    EXPECT_TRUE(sink.wait_video(2, 10000));
    c2.mjpeg_stop();
}

// Chunked coding and parts cut at the next delimiter: all six pictures,
// then the closing delimiter ends the stream.
TEST_F(MjpegClientPeer, ChunkedPartsWithoutLength)
{
    serve({"--chunked", "--no-length", "--frames", "6"});
    ASSERT_TRUE(client_->mjpeg_start(url().c_str(), "", ""));
    EXPECT_TRUE(sink_.wait_event(MJPEG_EVT_STOPPED, 10000));
    client_->mjpeg_stop();
    check_pictures(160, 120, 6);
    EXPECT_EQ(6u, sink_.video().size());
}

// A pause longer than the limit: one no-data event, then data again.
TEST_F(MjpegClientPeer, SilenceAndRecovery)
{
    serve({"--pause-after", "3", "--pause-s", "2.5", "--frames", "8"});
    client_->set_no_data_limit(1);
    ASSERT_TRUE(client_->mjpeg_start(url().c_str(), "", ""));
    ASSERT_TRUE(sink_.wait_event(MJPEG_EVT_NODATA, 6000));
    ASSERT_TRUE(sink_.wait_event(MJPEG_EVT_RESUMED, 6000));
    EXPECT_TRUE(sink_.wait_video(8, 6000));
    client_->mjpeg_stop();
    EXPECT_EQ(1, sink_.count_event(MJPEG_EVT_NODATA));
    check_pictures(160, 120, 8);
}

// Stop while the connect hangs, while a TLS handshake gets no answer and
// while the server sends nothing after its header.
TEST_F(MjpegClientPeer, StopIsBounded)
{
    {
        peer::DeafListener deaf(true);
        ASSERT_TRUE(client_->mjpeg_start(("http://127.0.0.1:" + std::to_string(deaf.port()) + "/").c_str(), "", ""));
        usleep(500000);
        EXPECT_LT(elapsed_ms([&] { client_->mjpeg_stop(); }), 1000);
    }
    {
        peer::DeafListener deaf(false);
        ASSERT_TRUE(client_->mjpeg_start(("https://127.0.0.1:" + std::to_string(deaf.port()) + "/").c_str(), "", ""));
        usleep(500000);
        EXPECT_LT(elapsed_ms([&] { client_->mjpeg_stop(); }), 1000);
    }
    serve({"--silent"});
    client_->set_notify_cb(on_event, &sink_);
    ASSERT_TRUE(client_->mjpeg_start(url().c_str(), "", ""));
    ASSERT_TRUE(sink_.wait_event(MJPEG_EVT_STARTED, 10000));
    usleep(300000);
    EXPECT_LT(elapsed_ms([&] { client_->mjpeg_stop(); }), 1000);
}
