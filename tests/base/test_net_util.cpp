/*
 * Tests the socket helpers: resolving a host into a record with one address per family, connecting
 * with a time-out or a stop event, printing an address, and recognising IP literals.
 * LoopbackSocket gives each connect test a target. It binds to an ephemeral loopback port and
 * reads back the port the kernel chose. A listening one accepts handshakes; a socket that is only
 * bound makes the kernel refuse them. SilentListener fills a listener's accept queue so that a
 * further connect goes unanswered, which lets the stoppable tests measure both the time-out and
 * the stop.
 */
#include "base/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/stop_event.h"
#include "base/sys_os.h"

namespace {

// A loopback socket bound to an ephemeral port; listening or not.
struct LoopbackSocket {
    // -1 marks "not open"; the destructor closes only a non-negative descriptor, so a failed open
    // still cleans up whatever socket it created.
    int fd = -1;
    int port = 0;

    // Returns false at the first failing step and leaves fd as it is for the destructor. The
    // zeroed address carries port 0, which asks the kernel for an ephemeral port.
    bool open(int family, bool listening)
    {
        fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        // Set in both family branches and then reused as the in/out length for getsockname.
        socklen_t len;
        if (family == AF_INET) {
            sockaddr_in* a = (sockaddr_in*)&ss;
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        } else {
            sockaddr_in6* a = (sockaddr_in6*)&ss;
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        }
        if (bind(fd, (sockaddr*)&ss, len) != 0) {
            return false;
        }
        if (listening && listen(fd, 4) != 0) {
            return false;
        }
        // bind was given port 0, so the chosen port is only known by asking the kernel afterwards.
        if (getsockname(fd, (sockaddr*)&ss, &len) != 0) {
            return false;
        }
        // Stored in host order; callers convert back with htons when they build an address.
        port = ntohs(family == AF_INET ? ((sockaddr_in*)&ss)->sin_port
                                       : ((sockaddr_in6*)&ss)->sin6_port);
        return true;
    }

    ~LoopbackSocket()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

TEST(GetHostAddr, LiteralsGiveOnlyTheirOwnFamily)
{
    HOST_ADDR_INFO info;
    ASSERT_TRUE(get_host_addr("127.0.0.1", HOST_ADDR_TCP, &info));
    EXPECT_EQ(1, info.hasV4);
    EXPECT_EQ(0, info.hasV6);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), info.addr4.sin_addr.s_addr);
    // The port is left zero; callers fill it in themselves, as the connect tests do.
    EXPECT_EQ(0, info.addr4.sin_port);

    ASSERT_TRUE(get_host_addr("::1", HOST_ADDR_UDP, &info));
    EXPECT_EQ(0, info.hasV4);
    EXPECT_EQ(1, info.hasV6);
    EXPECT_EQ(0, memcmp(&in6addr_loopback, &info.addr6.sin6_addr, sizeof(in6_addr)));
    EXPECT_EQ(0, info.addr6.sin6_port);
}

TEST(GetHostAddr, RefusesUnknownProtocolAndEmptyHost)
{
    HOST_ADDR_INFO info;
    // Filling with 0xff makes the clearing visible: any flag left set would read as non-zero.
    memset(&info, 0xff, sizeof(info));
    // 2 is passed as a protocol value the call is expected to refuse.
    EXPECT_FALSE(get_host_addr("127.0.0.1", 2, &info));
    // The record is cleared even when the call fails.
    EXPECT_EQ(0, info.hasV4);
    EXPECT_EQ(0, info.hasV6);
    EXPECT_FALSE(get_host_addr("", HOST_ADDR_TCP, &info));
    EXPECT_FALSE(get_host_addr(NULL, HOST_ADDR_TCP, &info));
}

TEST(TcpConnectTimeout, ZeroedAddressIsRefusedWithoutSocket)
{
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    // A descriptor leaked by the call would take the lowest free number; a
    // probe opened before and after shows that none was consumed.
    int before = open("/dev/null", O_RDONLY);
    ASSERT_GE(before, 0);
    close(before);
    // A zeroed sockaddr has family 0, which is neither IPv4 nor IPv6.
    EXPECT_EQ(-1, tcp_connect_timeout((sockaddr*)&ss, 1000));
    EXPECT_EQ(-1, tcp_connect_timeout(NULL, 1000));
    int after = open("/dev/null", O_RDONLY);
    EXPECT_EQ(before, after);
    close(after);
}

TEST(TcpConnectTimeout, ConnectsToListenerAndKeepsSendTimeout)
{
    LoopbackSocket server;
    ASSERT_TRUE(server.open(AF_INET, true));

    HOST_ADDR_INFO info;
    ASSERT_TRUE(get_host_addr("127.0.0.1", HOST_ADDR_TCP, &info));
    info.addr4.sin_port = htons(server.port);
    // The time-out is in milliseconds: 2500 becomes a send time-out of 2 s plus 500000 us, as
    // checked below.
    int fd = tcp_connect_timeout((sockaddr*)&info.addr4, 2500);
    // Greater than zero, not just non-negative, because descriptor 0 is normally already taken by
    // standard input.
    ASSERT_GT(fd, 0);

    timeval tv;
    socklen_t len = sizeof(tv);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
    EXPECT_EQ(2, tv.tv_sec);
    EXPECT_NEAR(500000, tv.tv_usec, 10000);  // the kernel rounds to its tick
    close(fd);
}

TEST(TcpConnectTimeout, ConnectsOverIpv6)
{
    LoopbackSocket server;
    // Hosts without a usable IPv6 loopback cannot bind here, so the test is skipped rather than
    // failed.
    if (!server.open(AF_INET6, true)) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    HOST_ADDR_INFO info;
    ASSERT_TRUE(get_host_addr("::1", HOST_ADDR_TCP, &info));
    info.addr6.sin6_port = htons(server.port);
    int fd = tcp_connect_timeout((sockaddr*)&info.addr6, 2000);
    ASSERT_GT(fd, 0);
    close(fd);
}

TEST(TcpConnectTimeout, RefusedConnectionFails)
{
    // Bound but not listening: the port is ours and the kernel answers RST.
    LoopbackSocket closed_port;
    ASSERT_TRUE(closed_port.open(AF_INET, false));

    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(closed_port.port);
    // The long 60000 ms limit shows that a refusal returns -1 at once, without waiting for the
    // time-out.
    EXPECT_EQ(-1, tcp_connect_timeout((sockaddr*)&a, 60000));
}

TEST(GetSockaddrIp, PrintsBothFamiliesAndIgnoresOthers)
{
    char buf[64];
    sockaddr_in a4;
    memset(&a4, 0, sizeof(a4));
    a4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &a4.sin_addr);
    EXPECT_STREQ("192.0.2.7", get_sockaddr_ip((sockaddr*)&a4, buf, sizeof(buf)));

    sockaddr_in6 a6;
    memset(&a6, 0, sizeof(a6));
    a6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &a6.sin6_addr);
    EXPECT_STREQ("fe80::1", get_sockaddr_ip((sockaddr*)&a6, buf, sizeof(buf)));

    sockaddr_storage other;
    memset(&other, 0, sizeof(other));
    other.ss_family = AF_UNIX;
    // For an AF_UNIX address the buffer is expected back unchanged, so its earlier content must
    // survive.
    strcpy(buf, "untouched");
    EXPECT_STREQ("untouched", get_sockaddr_ip((sockaddr*)&other, buf, sizeof(buf)));
}

TEST(IsIpAddr, RecognisesLiterals)
{
    struct Case {
        const char* text;
        bool ip;
        bool ipv6;
    };
    // Bracketed and three-part forms are refused, as is an octet above 255; an IPv4-mapped literal
    // counts as IPv6.
    const Case cases[] = {
        {"10.0.0.1", true, false},
        {"127.0.0.1", true, false},
        {"fe80::1", true, true},
        {"::1", true, true},
        {"::ffff:10.0.0.1", true, true},
        {"10.0.0.256", false, false},
        {"10.0.0", false, false},
        {"example.test", false, false},
        {"[::1]", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ip, is_ip_addr(c.text)) << c.text;
        EXPECT_EQ(c.ipv6, is_ipv6_addr(c.text)) << c.text;
    }
    EXPECT_FALSE(is_ip_addr(NULL));
    EXPECT_FALSE(is_ipv6_addr(NULL));
}

}  // namespace

namespace {

// Returns a zeroed IPv4 loopback address with the port converted to network order.
sockaddr_in loopback_addr(int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

// A listener whose accept queue is full: further handshakes are not
// answered, so a connect to it hangs until its time-out or its stop.
struct SilentListener {
    LoopbackSocket listener;
    std::vector<int> fillers;

    bool open()
    {
        // Bound without listening, then listen is called with backlog 0 so that the queue fills
        // after very few handshakes.
        if (!listener.open(AF_INET, false) || listen(listener.fd, 0) != 0) {
            return false;
        }
        sockaddr_in a = loopback_addr(listener.port);
        // Four non-blocking connects occupy the queue; their results are not checked because only
        // the queued handshakes matter.
        for (int i = 0; i < 4; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, (sockaddr*)&a, sizeof(a));
            fillers.push_back(fd);
        }
        // Gives the kernel 100 ms to queue the filler handshakes before a test connects.
        usleep(100000);
        return true;
    }
    // The fillers are closed here; the listener member is destroyed after this body runs, so it
    // closes last.
    ~SilentListener()
    {
        for (int fd : fillers) {
            close(fd);
        }
    }
};

}  // namespace

TEST(TcpConnectStoppable, ConnectsRefusesAndNamesTheCause)
{
    LoopbackSocket listener;
    ASSERT_TRUE(listener.open(AF_INET, true));
    sockaddr_in a = loopback_addr(listener.port);
    int err = -1;
    // No stop event is given; err reports the cause and is 0 on success.
    int fd = tcp_connect_stoppable((sockaddr*)&a, 2000, NULL, &err);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(0, err);
    // The descriptor must come back in blocking mode.
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << "handed back blocking";
    close(fd);

    LoopbackSocket closed;
    ASSERT_TRUE(closed.open(AF_INET, false));
    a = loopback_addr(closed.port);
    EXPECT_EQ(-1, tcp_connect_stoppable((sockaddr*)&a, 2000, NULL, &err));
    EXPECT_EQ(ECONNREFUSED, err);
}

TEST(TcpConnectStoppable, UnansweredConnectEndsAtItsTimeOrAtOnceOnStop)
{
    SilentListener silent;
    ASSERT_TRUE(silent.open());
    sockaddr_in a = loopback_addr(silent.listener.port);
    int err = 0;
    // sys_os_get_us counts microseconds, so a 300 ms time-out must take at least 300000 us.
    int64_t t0 = sys_os_get_us();
    EXPECT_EQ(-1, tcp_connect_stoppable((sockaddr*)&a, 300, NULL, &err));
    EXPECT_EQ(ETIMEDOUT, err);
    EXPECT_GE(sys_os_get_us() - t0, 300000);

    STOP_EVENT stop;
    ASSERT_TRUE(stop_event_init(&stop));
    // Sets the stop after 200 ms while the connect below waits with a 30 s limit.
    std::thread stopper([&]() {
        usleep(200000);
        stop_event_set(&stop);
    });
    t0 = sys_os_get_us();
    EXPECT_EQ(-1, tcp_connect_stoppable((sockaddr*)&a, 30000, &stop, &err));
    int64_t took = sys_os_get_us() - t0;
    // Joined before stop_event_destroy so the event is never destroyed while the thread may still
    // set it.
    stopper.join();
    EXPECT_EQ(ECANCELED, err);
    // Ending in under one second shows the stop ended the wait, not the 30 s time-out.
    EXPECT_LT(took, 1000000);
    stop_event_destroy(&stop);
}
