#include "pusher/rtmp_chunk.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtmp_test_util.h"

using Bytes = std::vector<uint8_t>;

namespace {

Bytes body_of(int n)
{
    Bytes b(n);
    for (int i = 0; i < n; i++) {
        b[i] = (uint8_t)(i * 13 + 1);
    }
    return b;
}

Bytes flatten(const struct iovec* iov, int n)
{
    Bytes out;
    for (int i = 0; i < n; i++) {
        const uint8_t* p = (const uint8_t*)iov[i].iov_base;
        out.insert(out.end(), p, p + iov[i].iov_len);
    }
    return out;
}

}  // namespace

// A message cut into chunks and read back by an independent reassembler:
// same type, stream, timestamp (extended from 0xFFFFFF on) and body, with
// the body split across pieces at any point.
TEST(RtmpChunk, MessagesSurviveChunkingWhateverTheirShape)
{
    const struct {
        const char* name;
        int len;
        std::vector<int> cuts;  // piece boundaries in the body
        uint32_t ts;
        int chunk;
    } cases[] = {
        {"empty body", 0, {}, 0, 4096},
        {"one byte", 1, {}, 40, 4096},
        {"exactly one chunk", 4096, {}, 40, 4096},
        {"one byte over", 4097, {}, 40, 4096},
        {"many chunks, prefix piece", 20000, {5}, 123456, 4096},
        {"piece boundary on a chunk boundary", 8192, {4096}, 99, 4096},
        {"extended timestamp", 9000, {5, 6000}, 0xFFFFFF, 4096},
        {"large extended timestamp", 9000, {2}, 0x12345678, 4096},
        {"tiny chunks", 300, {1, 2, 3, 150}, 7, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = body_of(c.len);
        std::vector<struct iovec> pieces;
        int at = 0;
        for (int cut : c.cuts) {
            pieces.push_back({body.data() + at, (size_t)(cut - at)});
            at = cut;
        }
        pieces.push_back({body.data() + at, (size_t)(c.len - at)});
        int bound = rtmp_chunk_iov_bound(c.len, (int)pieces.size(), c.chunk);
        std::vector<struct iovec> iov(bound);
        RTMP_CHUNK_HEADERS h;
        int n = rtmp_chunk_iov(&h, 6, c.ts, 9, 1, pieces.data(), (int)pieces.size(), c.chunk, iov.data(), bound);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, bound);
        std::vector<rtmp_test::WireMessage> msgs;
        std::string err;
        ASSERT_TRUE(rtmp_test::parse_rtmp_chunks(flatten(iov.data(), n), c.chunk, &msgs, &err)) << err;
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(9, msgs[0].type);
        EXPECT_EQ(6, msgs[0].csid);
        EXPECT_EQ(1u, msgs[0].stream_id);
        EXPECT_EQ(c.ts, msgs[0].ts);
        EXPECT_EQ(body, msgs[0].body);
    }
}

TEST(RtmpChunk, RefusesWhatCannotBeSent)
{
    Bytes body = body_of(100);
    struct iovec piece = {body.data(), body.size()};
    struct iovec iov[4];
    RTMP_CHUNK_HEADERS h;
    EXPECT_EQ(-1, rtmp_chunk_iov(&h, 1, 0, 9, 1, &piece, 1, 4096, iov, 4)) << "chunk stream 1 is reserved";
    EXPECT_EQ(-1, rtmp_chunk_iov(&h, 64, 0, 9, 1, &piece, 1, 4096, iov, 4)) << "needs a longer basic header";
    EXPECT_EQ(-1, rtmp_chunk_iov(&h, 6, 0, 9, 1, &piece, 1, 10, iov, 4)) << "too few iovecs";
    std::vector<uint8_t> big(0x1000000);
    struct iovec huge = {big.data(), big.size()};
    std::vector<struct iovec> many(rtmp_chunk_iov_bound((int)big.size(), 1, 4096));
    EXPECT_EQ(-1, rtmp_chunk_iov(&h, 6, 0, 9, 1, &huge, 1, 4096, many.data(), (int)many.size()))
        << "longer than a 24-bit message length";
}
