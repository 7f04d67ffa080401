#include "base/sys_buf.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace {

// The pools are process globals: every test starts and ends without them.
class SysBufTest : public ::testing::Test {
protected:
    void SetUp() override { sys_buf_deinit(); }
    void TearDown() override { sys_buf_deinit(); }
    LogCapture log_;
};

TEST_F(SysBufTest, InitCreatesBothPoolsOnceAndLogsTheirSizes) {
    ASSERT_TRUE(sys_buf_init(8));
    EXPECT_EQ(8, net_buf_idle_num());
    EXPECT_EQ(64, hdrv_buf_idle_num());
    EXPECT_EQ(NET_BUF_SIZE, net_buf_get_size());

    char* held = net_buf_get_idle();
    ASSERT_NE(nullptr, held);
    EXPECT_TRUE(sys_buf_init(8));
    EXPECT_TRUE(sys_buf_init(2));
    EXPECT_EQ(7, net_buf_idle_num());
    EXPECT_EQ(64, hdrv_buf_idle_num());
    EXPECT_EQ(1u, log_.count("net_buf_init, num = 8\r\n"));
    EXPECT_EQ(1u, log_.count("hdrv_buf_init, num = 64\r\n"));
    net_buf_free(held);
    EXPECT_EQ(8, net_buf_idle_num());
}

TEST_F(SysBufTest, InitFailures) {
    EXPECT_FALSE(sys_buf_init(0));
    EXPECT_TRUE(log_.count("sys_buf_init, net_buf_init failed!!!\r\n") == 1);
    EXPECT_EQ(0, hdrv_buf_idle_num());

    // With the net_buf pool in place, a count whose HDRV pool would overflow
    // fails on the second pool rather than wrapping to a small one.
    ASSERT_TRUE(net_buf_init(2, NET_BUF_SIZE));
    EXPECT_FALSE(sys_buf_init(INT_MAX / 8 + 1));
    EXPECT_TRUE(log_.count("sys_buf_init, hdrv_buf_init failed!!!\r\n") == 1);
    EXPECT_EQ(2, net_buf_idle_num());
    EXPECT_EQ(0, hdrv_buf_idle_num());
}

TEST_F(SysBufTest, WithoutPoolsEverythingIsEmpty) {
    EXPECT_EQ(nullptr, net_buf_get_idle());
    EXPECT_EQ(nullptr, hdrv_buf_get_idle());
    EXPECT_EQ(0, net_buf_get_size());
    EXPECT_EQ(0, net_buf_idle_num());
    EXPECT_EQ(0, hdrv_buf_idle_num());
    net_buf_free((char*)malloc(4096));  // released by the heap (the leak checker would see it otherwise)
    net_buf_free(NULL);
}

TEST_F(SysBufTest, NetBufExhaustionAndGiveBack) {
    ASSERT_TRUE(sys_buf_init(8));
    std::vector<char*> bufs;
    for (int i = 0; i < 10; i++) {
        char* b = net_buf_get_idle();
        if (b != NULL) {
            memset(b, 'x', NET_BUF_SIZE);  // the whole unit is writable
            bufs.push_back(b);
        }
    }
    EXPECT_EQ(8u, bufs.size());
    EXPECT_EQ(0, net_buf_idle_num());
    for (char* b : bufs) {
        net_buf_free(b);
    }
    EXPECT_EQ(8, net_buf_idle_num());

    net_buf_free(bufs[0]);
    EXPECT_EQ(8, net_buf_idle_num());
    EXPECT_EQ(1u, log_.count("pps_fl_push_tail, unit node 0 already in freelist !!!\r\n"));
}

TEST_F(SysBufTest, NetBufFreeSortsHeapBuffersFromPoolUnits) {
    ASSERT_TRUE(sys_buf_init(8));
    char* b = net_buf_get_idle();
    ASSERT_NE(nullptr, b);

    // A larger message buffer from the heap: released with free(), the pool
    // is not touched (ASan reports a leak or a bad free otherwise).
    char* big = (char*)malloc(4 * NET_BUF_SIZE);
    ASSERT_NE(nullptr, big);
    net_buf_free(big);
    EXPECT_EQ(7, net_buf_idle_num());

    // A pointer into the middle of a unit is neither pooled nor freed.
    net_buf_free(b + 1);
    EXPECT_EQ(7, net_buf_idle_num());
    EXPECT_EQ(1u, log_.count("pps_safe_node, unit ptr error"));
    net_buf_free(b + NET_BUF_SIZE - 1);
    EXPECT_EQ(7, net_buf_idle_num());

    net_buf_free(b);
    EXPECT_EQ(8, net_buf_idle_num());
}

// net_bufs go back behind the idle ones, HDRVs in front of them.
TEST_F(SysBufTest, GiveBackOrderOfThePools) {
    ASSERT_TRUE(sys_buf_init(8));
    char* n1 = net_buf_get_idle();
    net_buf_free(n1);
    EXPECT_NE(n1, net_buf_get_idle());

    HDRV* h1 = hdrv_buf_get_idle();
    ASSERT_NE(nullptr, h1);
    strcpy(h1->header, "CSeq");
    h1->value_string = h1->header;
    hdrv_buf_free(h1);
    EXPECT_EQ(64, hdrv_buf_idle_num());
    HDRV* again = hdrv_buf_get_idle();
    EXPECT_EQ(h1, again);
    EXPECT_EQ('\0', again->header[0]);
    EXPECT_EQ(nullptr, again->value_string);
    hdrv_buf_free(again);
    hdrv_buf_free(NULL);
}

TEST_F(SysBufTest, HdrvListIsEmptiedBackIntoThePool) {
    ASSERT_TRUE(sys_buf_init(2));
    char text[] = "RTSP/1.0 200 OK";
    PPSN_CTX hdr_list;
    ASSERT_TRUE(hdrv_ctx_ul_init(&hdr_list));
    EXPECT_EQ(nullptr, hdr_list.ctx_mutex);

    std::vector<HDRV*> taken;
    for (int i = 0; i < 5; i++) {
        HDRV* h = hdrv_buf_get_idle();
        ASSERT_NE(nullptr, h);
        snprintf(h->header, sizeof(h->header), "H%d", i);
        h->value_string = text;
        ASSERT_TRUE(pps_ctx_ul_add(&hdr_list, h));
        taken.push_back(h);
    }
    EXPECT_EQ(11, hdrv_buf_idle_num());
    EXPECT_EQ(5u, pps_node_count(&hdr_list));

    hdrv_ctx_free(&hdr_list);
    EXPECT_EQ(0u, pps_node_count(&hdr_list));
    EXPECT_EQ(16, hdrv_buf_idle_num());
    for (HDRV* h : taken) {
        EXPECT_EQ('\0', h->header[0]);
        EXPECT_EQ(nullptr, h->value_string);
    }
    hdrv_ctx_free(&hdr_list);  // empty: nothing happens
    EXPECT_EQ(16, hdrv_buf_idle_num());
}

TEST_F(SysBufTest, HdrvListNeedsThePool) {
    PPSN_CTX hdr_list;
    EXPECT_FALSE(hdrv_ctx_ul_init(&hdr_list));
}

}  // namespace

// The line step shared by the RTSP and HTTP parsers: name and value split in
// place, blanks around the value dropped, malformed lines refused with the
// caller's name and nothing taken from the pool.
TEST_F(SysBufTest, HeaderLinesSplitIntoPooledValues) {
    ASSERT_TRUE(sys_buf_init(1));
    struct Case {
        const char* line;
        char sep;
        const char* name;   // NULL: refused
        const char* value;
    };
    const Case cases[] = {
        {"CSeq: 2", ':', "CSeq", "2"},
        {"Session:\t 1234;timeout=60  ", ':', "Session", "1234;timeout=60"},
        {"Empty:", ':', "Empty", ""},
        {"a=rtpmap:96 H264/90000", '=', "a", "rtpmap:96 H264/90000"},
        {"CSeq : 1", ':', NULL, NULL},
        {": value", ':', NULL, NULL},
        {"NoSeparator", ':', NULL, NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PPSN_CTX list;
        ASSERT_TRUE(hdrv_ctx_ul_init(&list));
        std::string text = c.line;
        int idle = hdrv_buf_idle_num();
        bool ok = hdrv_add_line(&list, &text[0], (int)text.size(), c.sep, "caller");
        if (c.name == NULL) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(hdrv_buf_idle_num(), idle);
            EXPECT_TRUE(log_.has("[ERROR] caller, format error!!!\r\n"));
        } else {
            ASSERT_TRUE(ok);
            HDRV* h = (HDRV*)pps_lookup_start(&list);
            pps_lookup_end(&list);
            ASSERT_NE(h, nullptr);
            EXPECT_STREQ(h->header, c.name);
            EXPECT_STREQ(h->value_string, c.value);
        }
        hdrv_ctx_free(&list);
    }
}
