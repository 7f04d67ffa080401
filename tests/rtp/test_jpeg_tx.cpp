// The JPEG packetizer (RFC 2435): pictures from GStreamer's encoder leave
// with the headers GStreamer's own payloader gives them and come back to the
// same pixels; the type follows the sampling (4:2:2 type 0, 4:2:0 type 1,
// anything else refused), a restart interval adds 64 and the restart
// header, tables go in the first packet in luma-chroma order, and no
// segment is read beyond the picture.
#include <gtest/gtest.h>

#include "jpeg_test_util.h"
#include "rtp/jpeg_tables.h"
#include "rtp/jpeg_tx.h"
#include "tx_test_util.h"

using namespace rtp_test;

namespace {

void segment(Bytes* out, uint8_t marker, const Bytes& body)
{
    size_t len = body.size() + 2;
    out->insert(out->end(), {0xFF, marker, (uint8_t)(len >> 8), (uint8_t)len});
    out->insert(out->end(), body.begin(), body.end());
}

Bytes std_dht()
{
    Bytes body;
    for (const JPEG_HUFFMAN& h : jpeg_std_huffman) {
        body.push_back(h.table_class_id);
        body.insert(body.end(), h.bits, h.bits + 16);
        body.insert(body.end(), h.values, h.values + h.value_count);
    }
    return body;
}

// A baseline picture as an encoder writes it. The chroma table is listed
// first and given id 0, the luma table id 1, so that the order the tables
// are sent in must come from the frame header.
struct Pic {
    uint8_t luma_sampling = 0x22;
    uint8_t sof = 0xC0;
    int width = 320;
    int height = 240;
    int dri = 0;
    uint8_t dqt_precision = 0;
    bool dht = true;
    bool custom_huffman = false;
    Bytes scan = Bytes(3000, 0x5A);

    static Bytes luma() { return Bytes(64, 3); }
    static Bytes chroma() { return Bytes(64, 7); }

    Bytes build() const
    {
        Bytes f = {0xFF, 0xD8};
        segment(&f, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
        Bytes dqt = {(uint8_t)(dqt_precision << 4 | 0)};
        Bytes c = chroma();
        dqt.insert(dqt.end(), c.begin(), c.end());
        dqt.push_back(1);
        Bytes l = luma();
        dqt.insert(dqt.end(), l.begin(), l.end());
        segment(&f, 0xDB, dqt);
        segment(&f, sof,
                {8, (uint8_t)(height >> 8), (uint8_t)height, (uint8_t)(width >> 8), (uint8_t)width, 3, 1,
                 luma_sampling, 1, 2, 0x11, 0, 3, 0x11, 0});
        if (dht) {
            Bytes h = std_dht();
            if (custom_huffman) {
                h[17] ^= 1;  // a value of the luma DC table
            }
            segment(&f, 0xC4, h);
        }
        if (dri > 0) {
            segment(&f, 0xDD, {(uint8_t)(dri >> 8), (uint8_t)dri});
        }
        segment(&f, 0xDA, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
        f.insert(f.end(), scan.begin(), scan.end());
        f.insert(f.end(), {0xFF, 0xD9});
        return f;
    }
};

struct Sent {
    int ret;
    std::vector<Bytes> packets;
};

Sent send(const Bytes& pic, int max_payload = RTP_TX_MAX_PAYLOAD, const char** why = NULL)
{
    RTP_TX_STATE st = fixed_state(26, 90000);
    st.max_payload = max_payload;
    Capture cap;
    RTP_TX_OUT out = cap.out();
    Sent s;
    s.ret = rtp_jpeg_tx(&st, &out, pic.data(), (int)pic.size(), 1234, why);
    s.packets = cap.packets;
    return s;
}

uint32_t offset_of(const Bytes& pl)
{
    return (pl[1] << 16) | (pl[2] << 8) | pl[3];
}

TEST(JpegTx, TypeFromSamplingAndRestartInterval)
{
    struct Case {
        const char* name;
        uint8_t sampling;
        int dri;
        int type;
    } cases[] = {
        {"4:2:0", 0x22, 0, 1},
        {"4:2:2", 0x21, 0, 0},
        {"4:2:0 with restart interval", 0x22, 8, 65},
        {"4:2:2 with restart interval", 0x21, 20, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pic p;
        p.luma_sampling = c.sampling;
        p.dri = c.dri;
        Sent s = send(p.build());
        ASSERT_EQ(3, s.ret);
        Bytes scan;
        for (size_t i = 0; i < s.packets.size(); i++) {
            Bytes pl = payload_of(s.packets[i]);
            EXPECT_LE((int)pl.size(), RTP_TX_MAX_PAYLOAD);
            EXPECT_EQ(0, pl[0]) << "type-specific";
            EXPECT_EQ(scan.size(), offset_of(pl));
            EXPECT_EQ(c.type, pl[4]);
            EXPECT_EQ(255, pl[5]) << "Q 255: tables in band";
            EXPECT_EQ(320 / 8, pl[6]);
            EXPECT_EQ(240 / 8, pl[7]);
            size_t pos = 8;
            if (c.dri > 0) {
                // Restart interval, F=1, L=1, count 0x3FFF (RFC 2435 §3.1.7).
                EXPECT_EQ(c.dri, (pl[8] << 8) | pl[9]);
                EXPECT_EQ(0xFF, pl[10]);
                EXPECT_EQ(0xFF, pl[11]);
                pos = 12;
            }
            if (i == 0) {
                Bytes qh(pl.begin() + pos, pl.begin() + pos + 4);
                EXPECT_TRUE(qh == Bytes({0, 0, 0, 128}));
                EXPECT_TRUE(Bytes(pl.begin() + pos + 4, pl.begin() + pos + 68) == Pic::luma()) << "luma first";
                EXPECT_TRUE(Bytes(pl.begin() + pos + 68, pl.begin() + pos + 132) == Pic::chroma());
                pos += 132;
            }
            EXPECT_EQ(i + 1 == s.packets.size(), marker_of(s.packets[i]));
            scan.insert(scan.end(), pl.begin() + pos, pl.end());
        }
        EXPECT_TRUE(scan == Pic().scan);
    }
}

TEST(JpegTx, PicturesRfc2435CannotCarryAreRefused)
{
    struct Case {
        const char* name;
        Pic pic;
    };
    std::vector<Case> cases;
    Pic p;
    p.luma_sampling = 0x11;
    cases.push_back({"4:4:4", p});
    p = Pic();
    p.luma_sampling = 0x12;
    cases.push_back({"luma 1x2", p});
    p = Pic();
    p.sof = 0xC2;
    cases.push_back({"progressive", p});
    p = Pic();
    p.dqt_precision = 1;
    cases.push_back({"16-bit quantisation tables", p});
    p = Pic();
    p.custom_huffman = true;
    cases.push_back({"custom Huffman table", p});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* why = NULL;
        Sent s = send(c.pic.build(), RTP_TX_MAX_PAYLOAD, &why);
        EXPECT_EQ(RTP_TX_REFUSED, s.ret);
        EXPECT_TRUE(s.packets.empty());
        EXPECT_TRUE(why != NULL && why[0] != '\0');
    }
    // Without any DHT the standard tables are implied: accepted.
    p = Pic();
    p.dht = false;
    EXPECT_EQ(3, send(p.build()).ret);
}

TEST(JpegTx, NoSegmentIsReadBeyondThePicture)
{
    Bytes good = Pic().build();
    // Every cut of a picture (in an exact-size heap block, for the
    // sanitizers) fails or sends what lies before the cut.
    for (size_t n = 0; n < good.size() - 3000; n++) {
        uint8_t* cut = new uint8_t[n > 0 ? n : 1];
        memcpy(cut, good.data(), n);
        RTP_JPEG_INFO info;
        const char* err = rtp_jpeg_parse(cut, (int)n, &info);
        if (err == NULL) {
            EXPECT_LE(info.scan + info.scan_len, cut + n);
        }
        delete[] cut;
    }
    // A DQT whose length runs past the end of the picture.
    Bytes lie = good;
    size_t dqt = 2 + 18;  // behind SOI and APP0
    ASSERT_EQ(0xDB, lie[dqt + 1]);
    lie[dqt + 2] = 0x7F;
    const char* why = NULL;
    EXPECT_EQ(RTP_TX_REFUSED, send(lie, RTP_TX_MAX_PAYLOAD, &why).ret);
    EXPECT_STREQ("segment longer than the picture", why);
}

TEST(JpegTx, OversizePicturesAndSmallPackets)
{
    Pic p;
    p.width = 4096;
    p.height = 2160;
    Sent s = send(p.build());
    ASSERT_GT(s.ret, 0);
    Bytes pl = payload_of(s.packets[0]);
    EXPECT_EQ(0, pl[6]);
    EXPECT_EQ(0, pl[7]);

    // A limit that leaves room for the tables and a few bytes of scan.
    s = send(Pic().build(), 8 + 132 + 10);
    ASSERT_GT(s.ret, 20);
    for (size_t i = 1; i < s.packets.size(); i++) {
        EXPECT_LE(payload_of(s.packets[i]).size(), 150u);
    }
    // And one that leaves none.
    EXPECT_EQ(RTP_TX_REFUSED, send(Pic().build(), 100).ret);
}

TEST(JpegTxRecorded, GStreamerPicturesLeaveAsItsPayloaderSendsThemAndDecodeTheSame)
{
    std::vector<Bytes> es = fixture_frames("mjpeg");
    std::vector<Bytes> theirs = fixture_packets("mjpeg");
    ASSERT_FALSE(es.empty());
    JpegRx rx;
    RTP_TX_STATE st = fixed_state(26, 90000);
    Capture cap;
    RTP_TX_OUT out = cap.out();
    size_t first = 0;
    for (size_t i = 0; i < es.size(); i++) {
        SCOPED_TRACE(i);
        size_t before = cap.packets.size();
        ASSERT_GT(rtp_jpeg_tx(&st, &out, es[i].data(), (int)es[i].size(), (uint32_t)(i * 3600), NULL), 0);
        Bytes mine = payload_of(cap.packets[before]);
        // The first packet of the same picture from GStreamer's rtpjpegpay.
        while (first < theirs.size() && offset_of(payload_of(theirs[first])) != 0) {
            first++;
        }
        ASSERT_LT(first, theirs.size());
        Bytes gst = payload_of(theirs[first++]);
        // Type, Q, width, height and the table header agree.
        EXPECT_TRUE(Bytes(mine.begin() + 4, mine.begin() + 12) == Bytes(gst.begin() + 4, gst.begin() + 12));
        for (size_t k = before; k < cap.packets.size(); k++) {
            EXPECT_TRUE(rx.feed(cap.packets[k]));
        }
    }
    ASSERT_EQ(es.size(), rx.out_.frames.size());
    for (size_t i = 0; i < es.size(); i++) {
        int w = 0, h = 0, ew = 0, eh = 0;
        Bytes pixels = decode_pixels(rx.out_.frames[i].data, &w, &h);
        ASSERT_FALSE(pixels.empty()) << i;
        EXPECT_TRUE(pixels == decode_pixels(es[i], &ew, &eh)) << i;
        EXPECT_EQ((uint32_t)(i * 3600), rx.out_.frames[i].ts);
    }
}

}  // namespace
