/*
 * Runs the HTTP client against a Python server started for each test in a process group of its
 * own, then reads the server's request log to check both ends of each exchange. Once per suite,
 * the fixture creates the message pools and a temporary directory. That directory holds the server
 * script, a test CA, a server certificate signed by that CA, and an untrusted self-signed
 * certificate, all made with OpenSSL. Each test starts the server in a mode that fixes its
 * answers, then drives either the low-level connect, transmit and receive calls through fetch, or
 * the one-shot http_test probe. The log is read only after stop_server has reaped the server.
 */
#include "http/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sys_buf.h"
#include "support/log_capture.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

// A scripted HTTP(S) server on 127.0.0.1: it answers a fixed number of
// connections according to its mode, logs every request it receives and
// exits. Authorization answers are checked with Python's own hashes.
const char kServerScript[] = R"PY(
import base64, hashlib, re, socket, ssl, sys, time

mode, cert, key, log_path, conns, user, password = sys.argv[1:8]
conns = int(conns)
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(4)
srv.settimeout(20)
print(srv.getsockname()[1], flush=True)
log = open(log_path, 'a')
ctx = None
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    def sni(sock, name, c):
        log.write('SNI %s\n' % name)
        log.flush()
    ctx.sni_callback = sni
JPEG = bytes(range(256)) * 20

def resp(status, headers, body=b''):
    head = 'HTTP/1.1 %s\r\n' % status + ''.join('%s: %s\r\n' % h for h in headers) + '\r\n'
    return head.encode() + body

def digest_ok(req, alg):
    m = re.search(r'^Authorization: Digest (.*)$', req, re.M)
    if not m:
        return False
    p = dict((k, v1 if v1 else v2) for k, v1, v2 in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', m.group(1)))
    h = hashlib.sha256 if alg.upper().startswith('SHA-256') else hashlib.md5
    H = lambda s: h(s.encode()).hexdigest()
    ha1 = H('%s:%s:%s' % (p['username'], p['realm'], password))
    if alg.lower().endswith('-sess'):
        ha1 = H('%s:%s:%s' % (ha1, p['nonce'], p['cnonce']))
    ha2 = H('GET:%s' % p['uri'])
    want = H('%s:%s:%s:%s:%s:%s' % (ha1, p['nonce'], p['nc'], p['cnonce'], p['qop'], ha2))
    return p['username'] == user and p['response'] == want and p['qop'] == 'auth' and p['nc'] == '00000001'

def basic_ok(req):
    token = base64.b64encode(('%s:%s' % (user, password)).encode()).decode()
    return ('\nAuthorization: Basic %s\r' % token) in req

def answer(i, req):
    tunnel = resp('200 OK', [('Content-Type', 'application/x-rtsp-tunnelled'), ('Cache-Control', 'no-cache')])
    denied = resp('403 Forbidden', [('Content-Length', '0')])
    if mode == 'plain':
        return resp('200 OK', [('Content-Type', 'text/plain'), ('Content-Length', '5')], b'hello')
    if mode == 'jpeg_length':
        return resp('200 OK', [('Content-Type', 'image/jpeg'), ('Content-Length', str(len(JPEG)))], JPEG)
    if mode == 'two':
        return (resp('200 OK', [('Content-Type', 'text/plain'), ('Content-Length', '5')], b'hello') +
                resp('200 OK', [('Content-Type', 'text/plain'), ('Content-Length', '6')], b'world!'))
    if mode == 'jpeg_close':
        return resp('200 OK', [('Content-Type', 'image/jpeg'), ('Connection', 'close')], JPEG)
    if mode == 'text_close':
        return resp('200 OK', [('Content-Type', 'text/html')], b'<html>until close</html>')
    if mode == 'huge_length':
        return resp('200 OK', [('Content-Type', 'text/plain'), ('Content-Length', '100000')], b'x' * 100)
    if mode == 'negative_length':
        return resp('200 OK', [('Content-Type', 'text/plain'), ('Content-Length', '-1')], b'x')
    if mode == 'endless_close':
        return resp('200 OK', [('Content-Type', 'image/jpeg')], JPEG * 20)
    if mode == 'tunnel':
        return tunnel
    if mode == 'silent':
        time.sleep(2)
        return b''
    if mode == 'mute':
        time.sleep(30)
        return b''
    if mode.startswith('digest:'):
        alg = mode[7:]
        if i == 0:
            a = ', algorithm=%s' % alg if alg else ''
            return resp('401 Unauthorized', [('WWW-Authenticate', 'Digest realm="tavrix", nonce="n0nce", qop="auth,auth-int", opaque="op"%s' % a), ('Content-Length', '0')])
        return tunnel if digest_ok(req, alg or 'MD5') else denied
    if mode == 'basic':
        if i == 0:
            return resp('401 Unauthorized', [('WWW-Authenticate', 'Basic realm="tavrix"'), ('Content-Length', '0')])
        return tunnel if basic_ok(req) else denied
    if mode == 'both':
        if i == 0:
            return resp('401 Unauthorized', [('WWW-Authenticate', 'Basic realm="tavrix"'), ('WWW-Authenticate', 'Digest realm="tavrix", nonce="n0nce", qop="auth"'), ('Content-Length', '0')])
        return tunnel if digest_ok(req, 'MD5') else denied
    if mode in ('digest_unknown', 'always401'):
        alg = ', algorithm=SHA-512-256' if mode == 'digest_unknown' else ''
        return resp('401 Unauthorized', [('WWW-Authenticate', 'Digest realm="tavrix", nonce="n0nce"%s' % alg), ('Content-Length', '0')])
    return denied

for i in range(conns):
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        break
    conn.settimeout(10)
    try:
        if ctx:
            conn = ctx.wrap_socket(conn, server_side=True)
    except Exception as e:
        log.write('HANDSHAKE-FAILED %s\n' % e)
        log.flush()
        conn.close()
        continue
    data = b''
    try:
        while b'\r\n\r\n' not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except Exception:
        pass
    req = data.decode('latin-1')
    log.write('REQUEST %d\n%s' % (i, req))
    log.flush()
    try:
        conn.sendall(answer(i, req))
        if ctx:
            conn.unwrap()
        else:
            conn.shutdown(socket.SHUT_WR)
    except Exception:
        pass
    conn.close()
)PY";

// Reads the whole file into a string; binary mode keeps the logged bytes exactly as the server
// wrote them.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts matches by restarting one byte past each hit, so overlapping matches also count: "aa" in
// "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Each later search starts at the previous hit plus one, which also ends the loop once find
    // returns npos.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// The same pair is passed to every server on its command line and to the client, so the server can
// verify the client's answers. Tests search the logs for kPass to show the password never appears
// verbatim.
const char kUser[] = "tester";
const char kPass[] = "s3cret-Pw";

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The daemon ignores SIGPIPE; so must a process that talks TLS to
        // peers that may close first.
        signal(SIGPIPE, SIG_IGN);
        // Created once for the whole suite, before any client call takes a message record from
        // them; sizes are as given here.
        ASSERT_TRUE(sys_buf_init(8));
        ASSERT_TRUE(http_msg_buf_init(8));

        // Static and on the heap so the keys and script outlive single tests; TearDownTestSuite
        // deletes it.
        dir_ = new TempDir();
        ASSERT_TRUE(dir_->ok());
        // Written once; each start_server runs this same file as a new process.
        std::ofstream(dir_->file("server.py")) << kServerScript;
        std::ofstream(dir_->file("srv.ext"))
            << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        // A test CA, a server certificate it signs for "localhost" only, and
        // a self-signed certificate for the same name that nobody trusts.
        std::string cmd =
            "cd '" + dir_->path() + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj /CN=tavrix-test-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout srv.key -out srv.csr -subj /CN=localhost && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out srv.pem -days 2 -extfile srv.ext && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout rogue.key -out rogue.pem -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost";
        // The whole chain runs joined by &&, so any failing openssl step makes tool_run fail and
        // the suite setup stops here.
        ASSERT_TRUE(tool_run("sh -c \"" + cmd + "\"", 60)) << "openssl failed";
    }

    static void TearDownTestSuite()
    {
        // The CA file is process-wide client state, so it is cleared before the directory that
        // holds it is deleted.
        http_set_ca_file(NULL);
        delete dir_;  // removes the directory with the keys
        dir_ = NULL;
    }

    void SetUp() override
    {
        // Zeroing gives sock, ssl and msg their empty values, which failure tests compare against,
        // e.g. sock staying 0 after a refused connect.
        memset(&req_, 0, sizeof(req_));
        // Each test gets its own log file named after the test, so one test's requests never mix
        // with another's.
        log_path_ = dir_->file("requests-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised names carry a "/": keep the file in the directory.
        for (size_t i = dir_->path().size() + 1; i < log_path_.size(); i++) {
            if (log_path_[i] == '/') {
                log_path_[i] = '_';
            }
        }
    }

    // Also runs after a failed ASSERT, so a test that stops early still frees its record, reaps
    // its server and leaves no CA file set for the next test.
    void TearDown() override
    {
        http_cln_free_req(&req_);
        stop_server();
        http_set_ca_file(NULL);
    }

    // Starts the server in its own process group; its port, or 0.
    int start_server(const std::string& mode, int conns, const std::string& cert = "")
    {
        unlink(log_path_.c_str());  // one server's requests per file
        // The child's stdout becomes this pipe, so the port the script prints on its first line
        // reaches the parent.
        int fds[2];
        if (pipe(fds) != 0) {
            return 0;
        }
        std::string script = dir_->file("server.py");
        // With no cert name both paths stay empty, and the script's `if cert:` then serves plain
        // TCP; "srv" picks srv.key and srv.pem.
        std::string key = cert.empty() ? "" : dir_->file(cert + ".key");
        std::string crt = cert.empty() ? "" : dir_->file(cert + ".pem");
        // Number of connections the script accepts before it exits, unless its 20 s accept
        // time-out ends it sooner.
        std::string n = std::to_string(conns);
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own lets stop_server kill the interpreter and anything it starts with
            // one signal to -pid.
            setpgid(0, 0);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            // Argument order matches the script's sys.argv[1:8]: mode, cert, key, log path,
            // connections, user, password.
            execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), crt.c_str(),
                  key.c_str(), log_path_.c_str(), n.c_str(), kUser, kPass, (char*)NULL);
            // If exec fails the child exits without printing, the parent reads end-of-file, and
            // start_server returns 0.
            _exit(127);
        }
        // The parent drops its write end so that a child dying before it prints gives end-of-file,
        // not an endless wait.
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            pid_ = 0;
            return 0;
        }
        // Also from this side: stop_server may signal the group before the
        // child has run its own setpgid.
        setpgid(pid_, pid_);
        // Reads until a newline arrives, the 31 usable bytes are full, or no data comes for 10 s.
        char line[32] = "";
        size_t got = 0;
        pollfd p = {fds[0], POLLIN, 0};
        while (got < sizeof(line) - 1 && strchr(line, '\n') == NULL && poll(&p, 1, 10000) > 0) {
            ssize_t r = read(fds[0], line + got, sizeof(line) - 1 - got);
            if (r <= 0) {
                break;
            }
            got += r;
            // Terminating after every read keeps strchr in the loop condition within the bytes
            // received so far.
            line[got] = '\0';
        }
        close(fds[0]);
        // atoi stops at the newline: "41234\n" gives 41234, and an empty line gives 0, which each
        // test rejects with ASSERT_GT.
        return atoi(line);
    }

    // Waits for the server to finish its connections (at most 15 s), then
    // makes sure it is gone.
    void stop_server()
    {
        // pid_ 0 means no server was started or it was already reaped.
        if (pid_ <= 0) {
            return;
        }
        // 150 checks 100 ms apart make the 15 s limit; a server that finished its connections is
        // reaped here without any signal.
        for (int i = 0; i < 150; i++) {
            if (waitpid(pid_, NULL, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            usleep(100 * 1000);
        }
        // If signalling the group fails, the process itself is killed instead.
        if (kill(-pid_, SIGKILL) != 0) {
            kill(pid_, SIGKILL);
        }
        // The blocking wait reaps the killed child, so no zombie is left and pid_ can be reused.
        waitpid(pid_, NULL, 0);
        pid_ = 0;
    }

    // Stops the server first, so every connection it handled is in the file before it is read.
    std::string requests()
    {
        stop_server();
        return read_file(log_path_);
    }

    // Connects, sends a minimal GET of its own and waits for one whole response. It returns true
    // only if the connect works, all n bytes go out and a response is received within timeout_ms.
    bool fetch(int port, bool tls, const char* host, int timeout_ms = 5000)
    {
        snprintf(req_.host, sizeof(req_.host), "%s", host);
        req_.port = port;
        req_.flags = tls ? HTTP_REQ_FLAG_TLS : 0;
        snprintf(req_.path, sizeof(req_.path), "/x");
        if (!http_cln_connect(&req_, timeout_ms)) {
            return false;
        }
        char text[128];
        // For host "localhost" and port 41234 this gives "GET /x HTTP/1.1\r\nHost:
        // localhost:41234\r\n\r\n", short enough for the 128-byte buffer.
        int n = snprintf(text, sizeof(text), "GET /x HTTP/1.1\r\nHost: %s:%d\r\n\r\n", host, port);
        return http_cln_tx(&req_, text, n) == n && http_cln_rx_timeout(&req_, timeout_ms);
    }

    // The body starts hdr_len bytes into the received buffer and is ctt_len long; it needs
    // req_.msg from a successful receive.
    std::string body()
    {
        return std::string(req_.msg->msg_buf + req_.hdr_len, req_.ctt_len);
    }

    // Shared by all tests of the suite; holds the script, keys, certificates and request logs.
    static TempDir* dir_;
    // Process id, and process group id, of the running server; 0 when none runs.
    pid_t pid_ = 0;
    std::string log_path_;
    // Reused across the cases in a test, so each case frees it with http_cln_free_req before the
    // next fetch.
    HTTPREQ req_;
};

TempDir* HttpClientTest::dir_ = NULL;

TEST_F(HttpClientTest, PlainResponses)
{
    // The same 5120 bytes as the script's JPEG, 256 byte values repeated 20 times.
    std::string jpeg;
    for (int r = 0; r < 20; r++) {
        for (int i = 0; i < 256; i++) {
            jpeg += (char)i;
        }
    }
    struct Case {
        const char* mode;
        int ctt_type;
        std::string body;
    };
    const Case cases[] = {
        {"plain", HTTP_CTT_TXT, "hello"},
        // Known length, larger than the inline buffer.
        {"jpeg_length", HTTP_CTT_JPG, jpeg},
        // Without Content-Length: read until the server closes, binary
        // bytes and a body larger than the inline buffer included.
        {"jpeg_close", HTTP_CTT_JPG, jpeg},
        {"text_close", HTTP_CTT_HTML, "<html>until close</html>"},
    };
    for (const Case& c : cases) {
        // A fresh server for each case, taking a single connection.
        int port = start_server(c.mode, 1);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(fetch(port, false, "127.0.0.1")) << c.mode;
        EXPECT_EQ(HTTP_MSG_RESPONSE, req_.msg->msg_type);
        EXPECT_EQ(200, req_.msg->msg_sub_type);
        EXPECT_EQ(c.ctt_type, req_.msg->ctt_type) << c.mode;
        EXPECT_EQ(c.body, body()) << c.mode;
        // No bytes are left over after the body, for length-delimited and close-delimited bodies
        // alike.
        EXPECT_EQ(0, req_.rx_len) << c.mode;
        http_cln_free_req(&req_);
        // requests() reaps this server, so the next case's start_server begins clean.
        std::string seen = requests();
        EXPECT_NE(std::string::npos, seen.find("GET /x HTTP/1.1\r\n")) << c.mode;
    }
}

TEST_F(HttpClientTest, BytesAfterAResponseStayForTheNext)
{
    // In mode "two" the server sends two complete responses in one write on a single connection.
    int port = start_server("two", 1);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(fetch(port, false, "127.0.0.1"));
    EXPECT_EQ("hello", body());
    // The second receive must give the second response, so bytes that came after the first body
    // were kept for it.
    ASSERT_TRUE(http_cln_rx_timeout(&req_, 5000));
    EXPECT_EQ("world!", body());
    EXPECT_EQ(0, req_.rx_len);
}

TEST_F(HttpClientTest, RefusedBodies)
{
    // Above the cap, negative, and an endless body beyond the cap.
    const char* modes[] = {"huge_length", "negative_length", "endless_close"};
    for (const char* mode : modes) {
        int port = start_server(mode, 1);
        ASSERT_GT(port, 0);
        // Each mode must make the whole fetch fail.
        EXPECT_FALSE(fetch(port, false, "127.0.0.1")) << mode;
        // A refused body leaves no message record behind for the caller.
        EXPECT_EQ(nullptr, req_.msg) << mode;
        http_cln_free_req(&req_);
        // Reaped before the next start_server overwrites pid_.
        stop_server();
    }
}

TEST_F(HttpClientTest, SilentServerTimesOut)
{
    int port = start_server("silent", 1);
    ASSERT_GT(port, 0);
    // The server sleeps 2 s before closing, so the 1000 ms limit must end the receive first.
    EXPECT_FALSE(fetch(port, false, "127.0.0.1", 1000));
}

// A probe of a server that never answers ends with the stop, not at its
// time-out: the daemon's stop must not wait for it.
TEST_F(HttpClientTest, ProbeEndsWhenStopped)
{
    int port = start_server("mute", 1);
    ASSERT_GT(port, 0);
    // The stop event is set from another thread after 200 ms while http_test blocks on the mute
    // server.
    STOP_EVENT stop;
    stop_event_init(&stop);
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_event_set(&stop);
    });
    auto begun = std::chrono::steady_clock::now();
    int ctt = -1;
    EXPECT_FALSE(http_test(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), NULL, NULL, &ctt,
                           20000, &stop));
    auto took = std::chrono::steady_clock::now() - begun;
    stopper.join();
    // Far below the 20 s time-out, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    // On failure the probe leaves the content type untouched.
    EXPECT_EQ(-1, ctt);
    stop_event_destroy(&stop);
    kill(-pid_, SIGKILL);  // it would answer nothing for 30 s
}

TEST_F(HttpClientTest, ConnectionRefused)
{
    int port = start_server("plain", 1);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(fetch(port, false, "127.0.0.1"));
    http_cln_free_req(&req_);
    stop_server();  // the port is closed now
    EXPECT_FALSE(fetch(port, false, "127.0.0.1"));
    // A failed connect leaves no socket in the record.
    EXPECT_EQ(0, req_.sock);
    int ctt = -1;
    EXPECT_FALSE(http_test(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), NULL, NULL,
                           &ctt, 2000));
    // ctt keeps its -1 since nothing answered.
    EXPECT_EQ(-1, ctt);
}

TEST_F(HttpClientTest, TlsWithTrustedCaAndMatchingName)
{
    // Trust only the suite's test CA for this connection.
    ASSERT_TRUE(http_set_ca_file(dir_->file("ca.pem").c_str()));
    int port = start_server("jpeg_close", 1, "srv");
    ASSERT_GT(port, 0);
    // "localhost" matches the certificate's name and is sent as SNI.
    ASSERT_TRUE(fetch(port, true, "localhost"));
    EXPECT_NE(nullptr, req_.ssl);
    EXPECT_EQ(HTTP_CTT_JPG, req_.msg->ctt_type);
    EXPECT_EQ(256u * 20, body().size());
    http_cln_free_req(&req_);
    // The script's SNI callback logs the name the client sent during the handshake.
    EXPECT_NE(std::string::npos, requests().find("SNI localhost\n"));
}

TEST_F(HttpClientTest, TlsVerificationFailures)
{
    struct Case {
        const char* what;
        const char* cert;
        const char* host;
        bool trust_ca;
        const char* sni;  // a literal address is never sent as SNI
    };
    const Case cases[] = {
        {"untrusted certificate", "rogue", "localhost", true, "SNI localhost\n"},
        {"name not in certificate", "srv", "127.0.0.1", true, "SNI None\n"},
        {"test CA not trusted", "srv", "localhost", false, "SNI localhost\n"},
    };
    for (const Case& c : cases) {
        // Each case sets or clears the trusted CA, so one case's setting never carries over to the
        // next.
        http_set_ca_file(c.trust_ca ? dir_->file("ca.pem").c_str() : NULL);
        int port = start_server("plain", 1, c.cert);
        ASSERT_GT(port, 0);
        EXPECT_FALSE(fetch(port, true, c.host)) << c.what;
        // After a failed verification the record holds neither a TLS session nor a socket.
        EXPECT_EQ(nullptr, req_.ssl) << c.what;
        EXPECT_EQ(0, req_.sock) << c.what;
        http_cln_free_req(&req_);
        std::string seen = requests();
        // The request never left the client.
        EXPECT_EQ(std::string::npos, seen.find("REQUEST")) << c.what;
        // The handshake still began, since the server logged the SNI before the verification
        // failed.
        EXPECT_NE(std::string::npos, seen.find(c.sni)) << c.what;
    }
}

TEST_F(HttpClientTest, ProbeOverTls)
{
    ASSERT_TRUE(http_set_ca_file(dir_->file("ca.pem").c_str()));
    int port = start_server("tunnel", 1, "srv");
    ASSERT_GT(port, 0);
    int ctt = -1;
    // The probe goes over TLS to a name the test CA vouches for, and reports the answer's content
    // type.
    ASSERT_TRUE(http_test(("https://localhost:" + std::to_string(port) + "/tunnel").c_str(), NULL,
                          NULL, &ctt, 5000));
    EXPECT_EQ(HTTP_CTT_RTSP_TUNNELLED, ctt);
    std::string seen = requests();
    EXPECT_NE(std::string::npos, seen.find("GET /tunnel HTTP/1.1\r\n"));
    // The probe's own request carries this User-Agent and an x-sessioncookie header, which the
    // server's log must show.
    EXPECT_NE(std::string::npos, seen.find("\nUser-Agent: krennow\r\n"));
    EXPECT_NE(std::string::npos, seen.find("\nx-sessioncookie: "));
}

// The parameter is the Digest algorithm the server announces; an empty string sends no algorithm,
// and the server then checks the answer as MD5.
class HttpProbeAuthTest : public HttpClientTest, public ::testing::WithParamInterface<const char*> {};

// 401 with a Digest challenge, then 200 once the server has checked the
// response itself.
TEST_P(HttpProbeAuthTest, DigestRetry)
{
    // For example "digest:SHA-256-sess"; the server answers a 401 challenge first and accepts only
    // a valid retry.
    std::string mode = std::string("digest:") + GetParam();
    // Two connections: the first gets the challenge, the second carries the Authorization retry.
    int port = start_server(mode, 2);
    ASSERT_GT(port, 0);
    int ctt = -1;
    ASSERT_TRUE(http_test(("http://127.0.0.1:" + std::to_string(port) + "/probe?a=1").c_str(),
                          kUser, kPass, &ctt, 5000));
    EXPECT_EQ(HTTP_CTT_RTSP_TUNNELLED, ctt);
    std::string seen = requests();
    EXPECT_EQ(2u, count_of(seen, "REQUEST"));
    // Exactly one Authorization header, on the retry only; the first request goes without one.
    EXPECT_EQ(1u, count_of(seen, "Authorization: Digest username=\"tester\""));
    // The digest uri must keep the query string, which the server hashes as given.
    EXPECT_NE(std::string::npos, seen.find("uri=\"/probe?a=1\""));
    // The opaque value is echoed, and qop "auth" is picked from the offered "auth,auth-int".
    EXPECT_NE(std::string::npos, seen.find("opaque=\"op\", qop=\"auth\", cnonce=\""));
    EXPECT_EQ(std::string::npos, seen.find(kPass));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, HttpProbeAuthTest,
                         ::testing::Values("", "MD5", "MD5-sess", "SHA-256", "SHA-256-sess"));

TEST_F(HttpClientTest, ProbeBasicWithUrlCredentials)
{
    int port = start_server("basic", 2);
    ASSERT_GT(port, 0);
    int ctt = -1;
    // The URL's credentials win over the arguments.
    std::string url = "http://" + std::string(kUser) + ":" + kPass + "@127.0.0.1:" + std::to_string(port) + "/";
    // The arguments would fail the server's check, so success shows the credentials came from the
    // URL.
    ASSERT_TRUE(http_test(url.c_str(), "other", "wrong", &ctt, 5000));
    EXPECT_EQ(HTTP_CTT_RTSP_TUNNELLED, ctt);
    EXPECT_EQ(1u, count_of(requests(), "Authorization: Basic "));
}

TEST_F(HttpClientTest, ProbePrefersDigestOverBasic)
{
    // The challenge lists Basic before Digest, so choosing Digest does not depend on header order.
    int port = start_server("both", 2);
    ASSERT_GT(port, 0);
    int ctt = -1;
    ASSERT_TRUE(http_test(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), kUser, kPass,
                          &ctt, 5000));
    std::string seen = requests();
    EXPECT_EQ(1u, count_of(seen, "Authorization: Digest "));
    EXPECT_EQ(0u, count_of(seen, "Authorization: Basic "));
}

TEST_F(HttpClientTest, ProbeFailures)
{
    struct Case {
        const char* mode;
        size_t requests;  // what the server saw
    };
    const Case cases[] = {
        // Digest only, with an algorithm we cannot use: no retry, and above
        // all no password in Basic form.
        {"digest_unknown", 1},
        // Credentials refused: one retry, then give up.
        {"always401", 2},
    };
    for (const Case& c : cases) {
        // Three connections are allowed, so a client retrying more often than expected would show
        // in the count.
        int port = start_server(c.mode, 3);
        ASSERT_GT(port, 0);
        int ctt = -1;
        EXPECT_FALSE(http_test(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), kUser,
                               kPass, &ctt, 3000))
            << c.mode;
        EXPECT_EQ(-1, ctt);
        // The server waits for a third connection that never comes; end it.
        kill(-pid_, SIGKILL);
        std::string seen = requests();
        EXPECT_EQ(c.requests, count_of(seen, "REQUEST")) << c.mode;
        // No Basic attempt at all, even after Digest was refused or could not be used.
        EXPECT_EQ(std::string::npos, seen.find("Basic")) << c.mode;
        EXPECT_EQ(std::string::npos, seen.find(kPass)) << c.mode;
    }
}

TEST_F(HttpClientTest, RefusesUnusableUrls)
{
    const char* urls[] = {"rtsp://127.0.0.1/x", "http:///x", "http://127.0.0.1/a b",
                          "ftp://127.0.0.1/"};
    // Unsupported schemes, an empty host and a space in the path must each make http_test fail.
    for (const char* url : urls) {
        int ctt = -1;
        EXPECT_FALSE(http_test(url, NULL, NULL, &ctt, 1000)) << url;
    }
}

// With the log at its most verbose, requests and answers are logged, but
// never a password or an Authorization line.
TEST_F(HttpClientTest, LogCarriesNoSecrets)
{
    // Captures all log output at trace level for the length of this test.
    LogCapture log(LOG_TRACE);
    ASSERT_TRUE(log.ok());

    int port = start_server("basic", 2);
    ASSERT_GT(port, 0);
    int ctt = -1;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // First exchange: Basic, with credentials from the arguments.
    EXPECT_TRUE(http_test(url.c_str(), kUser, kPass, &ctt, 5000));
    // Reaped before the next start_server reuses pid_ and the log path.
    stop_server();
    port = start_server("digest:SHA-256", 2);
    ASSERT_GT(port, 0);
    url = "http://" + std::string(kUser) + ":" + kPass + "@127.0.0.1:" + std::to_string(port) + "/";
    // Second exchange: SHA-256 Digest with credentials taken from the URL, so both ways of passing
    // credentials reach the log.
    EXPECT_TRUE(http_test(url.c_str(), NULL, NULL, &ctt, 5000));
    stop_server();
    // A refused URL is logged with its password masked.
    EXPECT_FALSE(http_test(("ftp://u:" + std::string(kPass) + "@127.0.0.1/").c_str(), NULL, NULL,
                           &ctt, 1000));

    std::string logged = log.text();
    // Both directions are logged, so the test would notice if logging itself stopped working.
    EXPECT_NE(std::string::npos, logged.find("TX >> GET / HTTP/1.1"));
    EXPECT_NE(std::string::npos, logged.find("RX from 127.0.0.1 << HTTP/1.1 401"));
    EXPECT_EQ(std::string::npos, logged.find(kPass));
    EXPECT_EQ(std::string::npos, logged.find("Authorization"));
    // No digest response value reaches the log either, since it is computed from the password.
    EXPECT_EQ(std::string::npos, logged.find("response=\""));
}

}  // namespace
