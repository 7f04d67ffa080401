/*
 * Tests the RTMP publishing channel and its helpers. These cover gathering parameter sets from
 * Annex B or length-prefixed buffers, finding error statuses in AMF0 commands, which formats FLV
 * can carry, and failed opens with their log lines and credentials. The RtmpWire fixture publishes
 * onto one end of a Unix socket pair, reads the other end and parses it back into messages with
 * rtmp_test::parse_rtmp_chunks. Its sent() keeps every byte since SetUp and returns only the
 * messages new since the last call. Tests that read slowly, trickle, or call abort from a second
 * thread drive the channel's partial-write, time-out and abort paths.
 */
#include "pusher/channel_rtmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <librtmp/rtmp.h>

#include "base/media_types.h"
#include "base/sys_os.h"
#include "pusher/flv_tags.h"
#include "pusher/rtmp_chunk.h"
#include "rtmp_test_util.h"
#include "support/log_capture.h"

using Bytes = std::vector<uint8_t>;
using rtmp_test::WireMessage;

namespace {

// Fixed NAL units, compared byte for byte with what the channel sends, so their exact contents
// must not change.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x01, 0x02};
const Bytes kSlice = {0x41, 0x9A, 0x21, 0x6C, 0x41, 0x0F};
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x73};

// Puts each unit behind a start code: 00 00 00 01 when sc is 4, otherwise 00 00 01. For example,
// {kPps} gives 8 bytes with sc 4 and 7 bytes with sc 3.
Bytes annexb(const std::vector<Bytes>& units, int sc = 4)
{
    Bytes out;
    for (const Bytes& u : units) {
        if (sc == 4) {
            out.push_back(0);
        }
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Puts a 4-byte big-endian length before each unit, the form of MP4 samples and FLV video tags.
// For example, kPps becomes 00 00 00 04 followed by its four bytes.
Bytes length_prefixed(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        uint32_t n = (uint32_t)u.size();
        out.insert(out.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

void ignore_sigpipe()
{
    // Without this, a write to a socket whose peer has closed would raise SIGPIPE and end the
    // whole test process; with it, the send returns an error the channel can report.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

TEST(RtmpParamSets, CollectedFromEitherFormKeepingTheFirstOfEach)
{
    const struct {
        const char* name;
        bool hevc;
        std::vector<Bytes> first;
        std::vector<Bytes> second;
        bool complete_after_first;
        bool complete_after_second;
    } cases[] = {
        {"H.264 set in one buffer", false, {kSps, kPps, kIdr}, {}, true, true},
        {"IDR alone stores nothing", false, {kIdr}, {}, false, false},
        {"set spread over buffers", false, {kSps, kIdr}, {kPps}, false, true},
        {"H.265 needs the VPS", true, {kHevcSps, kHevcPps}, {kVps}, false, true},
    };
    for (const auto& c : cases) {
        // Every case runs in both forms. Form 1 tells the collector the buffer is length-prefixed
        // with 4-byte lengths, and 0 means Annex B.
        for (int form = 0; form < 2; form++) {
            SCOPED_TRACE(std::string(c.name) + (form ? ", length-prefixed" : ", Annex B"));
            RTMP_PARAM_SETS ps;
            memset(&ps, 0, sizeof(ps));
            Bytes a = form ? length_prefixed(c.first) : annexb(c.first);
            EXPECT_EQ(c.complete_after_first,
                      rtmp_collect_param_sets(&ps, c.hevc, a.data(), (int)a.size(), form ? 4 : 0));
            if (!c.second.empty()) {
                // The second buffer uses 3-byte start codes, so a case spread over two buffers
                // also parses both start code lengths.
                Bytes b = form ? length_prefixed(c.second) : annexb(c.second, 3);
                EXPECT_EQ(c.complete_after_second,
                          rtmp_collect_param_sets(&ps, c.hevc, b.data(), (int)b.size(), form ? 4 : 0));
            }
        }
    }
    // An SPS over 256 bytes is never stored.
    RTMP_PARAM_SETS ps;
    memset(&ps, 0, sizeof(ps));
    // A 300-byte unit whose first byte marks it as an SPS. It is dropped, so the set stays
    // incomplete even with a PPS next to it, and sps_len stays 0.
    Bytes big_sps(300, 0x11);
    big_sps[0] = 0x67;
    Bytes a = annexb({big_sps, kPps});
    EXPECT_FALSE(rtmp_collect_param_sets(&ps, false, a.data(), (int)a.size(), 0));
    EXPECT_EQ(0, ps.sps_len);
}

namespace {

// AMF0 text of a command: name, transaction id, null, then an info object.
Bytes amf_command(const std::string& name, const std::vector<std::pair<std::string, std::string>>& info)
{
    // Writes AMF0: 0x02 is a string with a 16-bit big-endian length, 0x00 a number whose eight
    // zero bytes read 0.0, and 0x05 null. 0x03 opens an object of bare-keyed string values, closed
    // by an empty key (00 00) and the end marker 0x09.
    Bytes b;
    auto str = [&](const std::string& s) {
        b.push_back((uint8_t)(s.size() >> 8));
        b.push_back((uint8_t)s.size());
        b.insert(b.end(), s.begin(), s.end());
    };
    b.push_back(0x02);
    str(name);
    b.insert(b.end(), {0x00, 0, 0, 0, 0, 0, 0, 0, 0});  // number 0
    b.push_back(0x05);                                 // null
    b.push_back(0x03);
    for (const auto& kv : info) {
        str(kv.first);
        b.push_back(0x02);
        str(kv.second);
    }
    b.insert(b.end(), {0x00, 0x00, 0x09});
    return b;
}

}  // namespace

TEST(RtmpStatus, ErrorsAreToldFromOtherCommands)
{
    const struct {
        const char* name;
        Bytes body;
        bool error;
        const char* code;
        const char* desc;
    } cases[] = {
        {"publish refused", amf_command("onStatus", {{"level", "error"}, {"code", "NetStream.Publish.BadName"},
                                                     {"description", "Already publishing"}}),
         true, "NetStream.Publish.BadName", "Already publishing"},
        {"publish started", amf_command("onStatus", {{"level", "status"}, {"code", "NetStream.Publish.Start"}}),
         false, "NetStream.Publish.Start", ""},
        {"_error", amf_command("_error", {{"level", "error"}, {"code", "NetConnection.Connect.Rejected"}}), true,
         "NetConnection.Connect.Rejected", ""},
        {"close", amf_command("close", {}), true, "", ""},
        {"_result", amf_command("_result", {{"level", "status"}}), false, "", ""},
        {"not a command", Bytes{0x00, 0x01, 0x02}, false, "", ""},
        {"truncated", Bytes{0x02, 0x00, 0x08, 'o', 'n'}, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffers are left unset here, so the expected empty strings rely on rtmp_status_error
        // writing both of them in every case, including bodies that are not commands or are cut
        // short.
        char code[64], desc[64];
        EXPECT_EQ(c.error, rtmp_status_error(c.body.data(), (int)c.body.size(), code, sizeof(code), desc,
                                             sizeof(desc)));
        EXPECT_STREQ(c.code, code);
        EXPECT_STREQ(c.desc, desc);
    }
}

TEST(RtmpChannel, CarriesOnlyWhatFlvKnows)
{
    // The cases expect H.264 and H.265 video and AAC and G.711 audio to be carried, and MPEG-4
    // video, JPEG, or Opus or G.726 audio published on their own to be refused. In the last row
    // Opus is not published, so it does not stop H.264. A reason is written exactly when the
    // answer is false.
    CRtmpChannel ch;
    const struct {
        int media;
        int video;
        int audio;
        bool ok;
    } cases[] = {
        {MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, true},
        {MEDIA_HAS_VIDEO, VIDEO_CODEC_H265, 0, true},
        {MEDIA_HAS_AUDIO, 0, AUDIO_CODEC_G711U, true},
        {MEDIA_HAS_VIDEO, VIDEO_CODEC_MP4, 0, false},
        {MEDIA_HAS_VIDEO, VIDEO_CODEC_JPEG, 0, false},
        {MEDIA_HAS_AUDIO, 0, AUDIO_CODEC_OPUS, false},
        {MEDIA_SILENT_AUDIO, 0, AUDIO_CODEC_G726, false},
        {MEDIA_HAS_VIDEO, VIDEO_CODEC_H264, AUDIO_CODEC_OPUS, true},  // no audio published
    };
    for (const auto& c : cases) {
        MEDIA_FORMAT f;
        memset(&f, 0, sizeof(f));
        f.media = c.media;
        f.video_codec = c.video;
        f.audio_codec = c.audio;
        char why[200] = "";
        EXPECT_EQ(c.ok, ch.canCarry(&f, why, sizeof(why))) << c.media << " " << c.video << " " << c.audio;
        EXPECT_EQ(c.ok, why[0] == '\0') << why;
    }
}

namespace {

MEDIA_FORMAT av_format(int video = VIDEO_CODEC_H264)
{
    MEDIA_FORMAT f;
    memset(&f, 0, sizeof(f));
    f.media = MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO;
    f.video_codec = video;
    f.width = 320;
    f.height = 240;
    f.framerate = 25;
    f.audio_codec = AUDIO_CODEC_AAC;
    f.samplerate = 48000;
    f.channels = 2;
    return f;
}

bool open_refused(CRtmpChannel* ch, const std::string& url, const char* user, const char* pass)
{
    MEDIA_FORMAT f = av_format();
    MEDIA_CHANNEL_PARAMS p = {url.c_str(), user, pass, &f, 3, NULL, NULL, NULL};
    return ch->open(&p);
}

}  // namespace

// Nothing listens: each open fails with a line that names the pusher, the
// server and why; the URL's credentials replace the configured ones and
// never reach the log.
TEST(RtmpChannel, FailedOpensNameTheCauseAndCredentialsComeFromTheUrl)
{
    // Binding port 0 lets the kernel pick a free loopback port. Closing the socket right away
    // leaves nothing listening there, so each connect is refused.
    int port = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(fd, (sockaddr*)&a, sizeof(a)));
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        close(fd);
    }
    std::string host = "127.0.0.1:" + std::to_string(port);
    // Each case pairs a URL with the user and password the channel should end up with. pubUser and
    // pubPasswd after a space win over user information in the URL, which wins over the configured
    // pair. %3A decodes to a colon, while '+' and the incomplete "%2" are kept as they stand.
    struct Case {
        std::string url;
        const char* user;
        const char* pass;
    } cases[] = {
        {"rtmp://" + host + "/live/x", "cfg-user", "cfg-pass"},
        {"rtmp://" + host + "/live/x pubUser=bob", "bob", "cfg-pass"},
        {"rtmp://" + host + "/live/x pubUser=bob pubPasswd=pw", "bob", "pw"},
        {"rtmp://ann:p%3Aw@" + host + "/live/x", "ann", "p:w"},
        {"rtmp://ann@" + host + "/live/x", "ann", "cfg-pass"},
        {"rtmp://a+b:c+d%2@" + host + "/live/x", "a+b", "c+d%2"},
        {"RTMP://ann:pw@" + host + "/live/x pubUser=bob", "bob", "pw"},
        // An @ in the path is no user information.
        {"rtmp://" + host + "/live/x@y", "cfg-user", "cfg-pass"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        CRtmpChannel ch;
        EXPECT_FALSE(open_refused(&ch, c.url, "cfg-user", "cfg-pass"));
        // The line names pusher 3, the number open_refused passes, and must end in CRLF.
        EXPECT_TRUE(log.has("media_rtmp_channel_open, pusher 3: cannot connect to 127.0.0.1:" +
                            std::to_string(port) + ": connection refused\r\n"))
            << c.url << log.text();
        EXPECT_STREQ(c.user, ch.user()) << c.url;
        EXPECT_STREQ(c.pass, ch.pass()) << c.url;
        // The password must not reach the log in any of its forms: decoded, percent-encoded or as
        // the pubPasswd option.
        EXPECT_FALSE(log.has("p:w") || log.has("p%3Aw") || log.has("pubPasswd=pw")) << log.text();
    }
    LogCapture log;
    CRtmpChannel ch;
    // The .invalid top-level domain never resolves, so this open fails at name resolution instead
    // of at connect.
    EXPECT_FALSE(open_refused(&ch, "rtmp://no-such-host.invalid/live/x", "", ""));
    EXPECT_TRUE(log.has("pusher 3: cannot resolve no-such-host.invalid")) << log.text();
}

namespace {

// A channel publishing on one end of a socket pair: what it sends is read
// back from the other end and parsed as RTMP chunks.
class RtmpWire : public ::testing::Test {
protected:
    // Opening on the socket sends one INFO (metadata) message before any media. SetUp reads it
    // here, so every test starts with nothing pending in sent().
    void SetUp() override
    {
        ignore_sigpipe();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
        fmt_ = av_format();
        ASSERT_TRUE(ch_.openOnSocket(fds_[0], &fmt_, 1));
        std::vector<WireMessage> meta = sent();
        ASSERT_EQ(1u, meta.size());
        EXPECT_EQ(RTMP_PACKET_TYPE_INFO, meta[0].type);
    }

    void TearDown() override
    {
        // Aborting before close ends any send still blocked on the socket. Only the test's own
        // end, fds_[1], is closed here.
        ch_.abort();
        ch_.close();
        if (fds_[1] >= 0) {
            close(fds_[1]);
        }
    }

    // Puts 64 guard bytes of 0xA5 ahead of the FRAME_HEADROOM bytes the channel may write into.
    // Any write further forward changes the guard, which the check after sendVideo catches.
    int video(const Bytes& payload, int64_t dts_us, int32_t off_us, int flags)
    {
        std::vector<uint8_t> block(64 + FRAME_HEADROOM, 0xA5);
        block.insert(block.end(), payload.begin(), payload.end());
        PUSHER_FRAME f;
        memset(&f, 0, sizeof(f));
        f.buf = block.data();
        f.data = block.data() + 64 + FRAME_HEADROOM;
        f.len = (int)payload.size();
        f.type = MEDIA_TYPE_VIDEO;
        f.flags = flags;
        f.dts_us = dts_us;
        f.pts_offset_us = off_us;
        int ret = ch_.sendVideo(&f);
        EXPECT_EQ(Bytes(64, 0xA5), Bytes(block.begin(), block.begin() + 64)) << "written in front of the headroom";
        return ret;
    }

    int audio(const Bytes& payload, int64_t dts_us)
    {
        std::vector<uint8_t> block(FRAME_HEADROOM, 0);
        block.insert(block.end(), payload.begin(), payload.end());
        PUSHER_FRAME f;
        memset(&f, 0, sizeof(f));
        f.data = block.data() + FRAME_HEADROOM;
        f.len = (int)payload.size();
        f.type = MEDIA_TYPE_AUDIO;
        // 1024 samples per frame, the length of one AAC frame.
        f.samples = 1024;
        f.dts_us = dts_us;
        return ch_.sendAudio(&f);
    }

    // The messages sent since the last call.
    std::vector<WireMessage> sent()
    {
        uint8_t buf[65536];
        // Drains the non-blocking socket, with at most 1000 reads per call, and stops as soon as
        // nothing is waiting.
        for (int i = 0; i < 1000; i++) {
            ssize_t n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            wire_.insert(wire_.end(), buf, buf + n);
        }
        std::vector<WireMessage> out;
        std::string err;
        // wire_ is parsed again from its start each time. A message still cut short is left out
        // and comes back on a later call once complete, and seen_ skips the ones already returned.
        EXPECT_TRUE(rtmp_test::parse_rtmp_chunks(wire_, RTMP_OUT_CHUNK_SIZE, &out, &err)) << err;
        std::vector<WireMessage> fresh(out.begin() + seen_, out.end());
        seen_ = out.size();
        return fresh;
    }

    CRtmpChannel ch_;
    MEDIA_FORMAT fmt_;
    int fds_[2] = {-1, -1};
    Bytes wire_;
    size_t seen_ = 0;
};

// Builds the first five bytes of an FLV video tag body: frame type and codec (0x17 is an AVC key
// frame, 0x27 an AVC inter frame), then 0x01 for NAL units, then the composition time as 24-bit
// big-endian milliseconds.
Bytes tag_units_prefix(uint8_t first, int cts_ms)
{
    return {first, 0x01, (uint8_t)(cts_ms >> 16), (uint8_t)(cts_ms >> 8), (uint8_t)cts_ms};
}

}  // namespace

// MP4 samples leave as stored behind the 5-byte prefix; Annex B frames get
// a length per unit (3-byte start codes grow into the headroom); key flag
// and composition time come from the frame; timestamps from its media time.
TEST_F(RtmpWire, FramesBecomeVideoTagsStampedFromTheMediaClock)
{
    // A block of parameter sets alone sends only the AVC sequence header, stamped at its decode
    // time of 0 ms. It must match what flv_avc_sequence_header builds from the same SPS and PPS.
    ASSERT_EQ(0, video(annexb({kSps, kPps}), 0, 80000, MEDIA_FRAME_PARAM_SETS));
    std::vector<WireMessage> m = sent();
    ASSERT_EQ(1u, m.size()) << "the sequence header, nothing for the block itself";
    Bytes seq(FLV_SEQ_HEADER_MAX);
    seq.resize(flv_avc_sequence_header(seq.data(), (int)seq.size(), kSps.data(), (int)kSps.size(), kPps.data(),
                                       (int)kPps.size()));
    EXPECT_EQ(seq, m[0].body);
    EXPECT_EQ(0u, m[0].ts);

    // A length-prefixed sample keeps its bytes. The 80000 us offset becomes a composition time of
    // 80 ms in the key prefix.
    ASSERT_EQ(0, video(length_prefixed({kIdr}), 0, 80000, MEDIA_FRAME_KEY | MEDIA_FRAME_LENGTH_PREFIXED));
    // Each 3-byte start code becomes a 4-byte length, one byte longer per unit, so the tag needs
    // room in front of the data. Decode time 40000 us gives timestamp 40, and the offset gives
    // composition 120.
    ASSERT_EQ(0, video(annexb({kSlice, kSlice}, 3), 40000, 120000, 0));
    // Within one millisecond of the previous picture: the decode time moves
    // on by one, the presentation instant stays (composition time - 1).
    ASSERT_EQ(0, video(annexb({kSlice}), 40400, 40000, 0));
    // An open-GOP I picture: key because the demuxer says so.
    ASSERT_EQ(0, video(annexb({kSlice}), 1000000, 0, MEDIA_FRAME_KEY));
    m = sent();
    ASSERT_EQ(4u, m.size());
    Bytes want = tag_units_prefix(0x17, 80);
    Bytes units = length_prefixed({kIdr});
    want.insert(want.end(), units.begin(), units.end());
    EXPECT_EQ(want, m[0].body);
    EXPECT_EQ(0u, m[0].ts);

    want = tag_units_prefix(0x27, 120);
    units = length_prefixed({kSlice, kSlice});
    want.insert(want.end(), units.begin(), units.end());
    EXPECT_EQ(want, m[1].body);
    EXPECT_EQ(40u, m[1].ts);

    // The third frame's 40400 us is 40 ms, the same as the one before. Stamping it 41 with
    // composition 39 keeps decode times rising while 41 + 39 = 80 ms still equals its presentation
    // time, 80400 us in whole milliseconds.
    EXPECT_EQ(41u, m[2].ts);
    EXPECT_EQ(tag_units_prefix(0x27, 39), Bytes(m[2].body.begin(), m[2].body.begin() + 5));
    // 1000000 us is 1000 ms. The key flag alone, with no IDR in the frame, gives the 0x17 key
    // prefix.
    EXPECT_EQ(1000u, m[3].ts);
    EXPECT_EQ(0x17, m[3].body[0]);
    for (const WireMessage& w : m) {
        EXPECT_EQ(RTMP_PACKET_TYPE_VIDEO, w.type);
        EXPECT_EQ(RTMP_CS_VIDEO, w.csid);
        EXPECT_EQ(1u, w.stream_id);
    }
}

// Parameter sets repeated after the sequence header: a changed set gives a
// new header at the block's time, an unchanged one nothing.
TEST_F(RtmpWire, ChangedParameterSetsRenewTheSequenceHeader)
{
    // Sets and picture in one buffer give two messages: the sequence header, then the picture.
    ASSERT_EQ(0, video(annexb({kSps, kPps, kIdr}), 0, 0, MEDIA_FRAME_KEY));
    EXPECT_EQ(2u, sent().size());
    // The same sets again at 2 s match the stored ones, so nothing is sent.
    ASSERT_EQ(0, video(annexb({kSps, kPps}), 2000000, 0, MEDIA_FRAME_PARAM_SETS));
    EXPECT_EQ(0u, sent().size());
    Bytes sps2 = kSps;
    // Byte 3 of the SPS is copied into byte 8 of the header body: 5 prefix bytes followed by the
    // configuration record's version, profile, compatibility and level.
    sps2[3] = 0x28;  // another level
    ASSERT_EQ(0, video(annexb({sps2, kPps}), 4000000, 0, MEDIA_FRAME_PARAM_SETS));
    std::vector<WireMessage> m = sent();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(4000u, m[0].ts);
    // Byte 1 is the AVC packet type, and 0 marks a sequence header rather than NAL units.
    EXPECT_EQ(0x00, m[0].body[1]) << "a sequence header";
    EXPECT_EQ(0x28, m[0].body[8]) << "with the new level";
}

// A frame of many slices behind 3-byte start codes needs more room in front
// than the headroom has: it still arrives whole.
TEST_F(RtmpWire, ManyShortStartCodesGetACopy)
{
    ASSERT_EQ(0, video(annexb({kSps, kPps}), 0, 0, MEDIA_FRAME_PARAM_SETS));
    // 400 units behind 3-byte start codes grow by 400 bytes as lengths replace start codes. The
    // expected body is the plain length-prefixed form of the same units.
    std::vector<Bytes> slices(400, kSlice);
    slices[0] = kIdr;
    ASSERT_EQ(0, video(annexb(slices, 3), 0, 0, MEDIA_FRAME_KEY));
    std::vector<WireMessage> m = sent();
    ASSERT_EQ(2u, m.size());
    Bytes want = tag_units_prefix(0x17, 0);
    Bytes units = length_prefixed(slices);
    want.insert(want.end(), units.begin(), units.end());
    EXPECT_EQ(want, m[1].body);
}

TEST_F(RtmpWire, AacHeaderFirstThenRawFrames)
{
    Bytes raw = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
    // Only the first frame is preceded by the header, whose two configuration bytes come from the
    // fixture's 48000 Hz and two channels. 21333 us and 42666 us leave as 21 and 42 ms.
    ASSERT_EQ(0, audio(raw, 21333));
    ASSERT_EQ(0, audio(raw, 42666));
    std::vector<WireMessage> m = sent();
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ(Bytes({0xAF, 0x00, 0x11, 0x90}), m[0].body);
    Bytes want = {0xAF, 0x01};
    want.insert(want.end(), raw.begin(), raw.end());
    EXPECT_EQ(want, m[1].body);
    EXPECT_EQ(21u, m[1].ts);
    EXPECT_EQ(42u, m[2].ts);
    EXPECT_EQ(RTMP_CS_AUDIO, m[2].csid);
}

// A message far larger than the socket buffer, read slowly: partial writes
// continue where they stopped and the message arrives whole.
TEST_F(RtmpWire, LargeMessagesSurvivePartialWrites)
{
    ASSERT_EQ(0, video(annexb({kSps, kPps}), 0, 0, MEDIA_FRAME_PARAM_SETS));
    sent();
    // A 3 MiB unit. The tag body adds the 5-byte prefix and its 4-byte length, hence the + 9
    // checked at the end.
    Bytes big(3 << 20, 0x5A);
    big[0] = 0x65;
    std::atomic<bool> done(false);
    Bytes got;
    // Reads with 1 ms pauses, so the socket fills and the channel's writes return part way. The
    // reader ends after 2 s with nothing to read, once the message has been sent.
    std::thread reader([&]() {
        uint8_t buf[100000];
        for (;;) {
            pollfd p = {fds_[1], POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                break;
            }
            ssize_t n = recv(fds_[1], buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
            usleep(1000);
        }
    });
    EXPECT_EQ(0, video(length_prefixed({big}), 40000, 0, MEDIA_FRAME_KEY | MEDIA_FRAME_LENGTH_PREFIXED));
    done = true;
    reader.join();
    std::vector<WireMessage> m;
    std::string err;
    ASSERT_TRUE(rtmp_test::parse_rtmp_chunks(got, RTMP_OUT_CHUNK_SIZE, &m, &err)) << err;
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(big.size() + 9, m[0].body.size());
}

// A peer that takes a few bytes every few seconds: the message is bounded as
// a whole, so the send fails within its time-out (not per send call), and
// the failure is final.
TEST_F(RtmpWire, TricklingPeerFailsTheSendWithinTheTimeOut)
{
    ASSERT_EQ(0, video(annexb({kSps, kPps}), 0, 0, MEDIA_FRAME_PARAM_SETS));
    sent();
    std::atomic<bool> done(false);
    // Takes at most 200 bytes every half second, so the 8 MiB message cannot drain before the
    // channel's send time-out.
    std::thread trickle([&]() {
        uint8_t buf[200];
        for (int i = 0; i < 100 && !done.load(); i++) {
            recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
            usleep(500000);
        }
    });
    LogCapture log;
    Bytes big(8 << 20, 0x5A);
    big[0] = 0x65;
    int64_t t0 = sys_os_get_us();
    EXPECT_EQ(-1, video(length_prefixed({big}), 40000, 0, MEDIA_FRAME_KEY | MEDIA_FRAME_LENGTH_PREFIXED));
    int64_t took = sys_os_get_us() - t0;
    done = true;
    trickle.join();
    // The send must end no more than 0.1 s before the time-out and less than 3 s after it, showing
    // the limit covers the whole message.
    EXPECT_GE(took, (int64_t)RTMP_SEND_TIMEOUT_MS * 1000 - 100000);
    EXPECT_LT(took, (int64_t)RTMP_SEND_TIMEOUT_MS * 1000 + 3000000);
    EXPECT_TRUE(log.has("rtmp_send, pusher 1")) << log.text();
    EXPECT_EQ(-1, audio(Bytes{1, 2, 3}, 50000)) << "nothing more goes into a failed connection";
    // Closing a failed connection writes nothing and waits for nothing.
    t0 = sys_os_get_us();
    ch_.close();
    EXPECT_LT(sys_os_get_us() - t0, 200000);
}

// A send blocked on a peer that reads nothing ends at once on abort.
TEST_F(RtmpWire, AbortWakesABlockedSend)
{
    ASSERT_EQ(0, video(annexb({kSps, kPps}), 0, 0, MEDIA_FRAME_PARAM_SETS));
    sent();
    // Nothing reads fds_[1], so the large send blocks until abort is called from this thread after
    // 0.3 s. The send must then return -1 within 2 s of starting.
    std::thread stopper([&]() {
        usleep(300000);
        ch_.abort();
    });
    Bytes big(8 << 20, 0x5A);
    big[0] = 0x65;
    int64_t t0 = sys_os_get_us();
    EXPECT_EQ(-1, video(length_prefixed({big}), 40000, 0, MEDIA_FRAME_KEY | MEDIA_FRAME_LENGTH_PREFIXED));
    EXPECT_LT(sys_os_get_us() - t0, 2000000);
    stopper.join();
}

// What the server sends while we publish is read between sends: a ping is
// answered, an error status ends the publish with its reason.
TEST_F(RtmpWire, ServerMessagesAreReadWhilePublishing)
{
    // Plays the server: the body is cut into 128-byte chunks, in at most 8 pieces, by
    // rtmp_chunk_iov, and each piece is written whole to the test's end of the pair.
    auto server_sends = [&](int csid, int type, const Bytes& body) {
        struct iovec piece = {(void*)body.data(), body.size()};
        struct iovec iov[8];
        RTMP_CHUNK_HEADERS h;
        int n = rtmp_chunk_iov(&h, csid, 0, type, 0, &piece, 1, 128, iov, 8);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ((ssize_t)iov[i].iov_len, send(fds_[1], iov[i].iov_base, iov[i].iov_len, 0));
        }
    };
    ASSERT_EQ(0, video(annexb({kSps, kPps}), 0, 0, MEDIA_FRAME_PARAM_SETS));
    sent();
    // User control PingRequest (RTMP spec 7.1.7, event 6) with a timestamp.
    server_sends(2, RTMP_PACKET_TYPE_CONTROL, Bytes{0x00, 0x06, 0x00, 0x00, 0x12, 0x34});
    usleep(150000);  // server messages are looked at every 100 ms
    // The next send is when the channel reads what is waiting and queues its answer.
    ASSERT_EQ(0, audio(Bytes{1, 2, 3}, 0));
    bool pong = false;
    for (const WireMessage& w : sent()) {
        // A PingResponse is a control message for event 7 that echoes the request's timestamp
        // bytes 00 00 12 34.
        pong = pong || (w.type == RTMP_PACKET_TYPE_CONTROL && w.body.size() >= 6 && w.body[1] == 0x07 &&
                        w.body[4] == 0x12 && w.body[5] == 0x34);
    }
    EXPECT_TRUE(pong) << "PingResponse with the same timestamp";

    LogCapture log;
    server_sends(3, RTMP_PACKET_TYPE_INVOKE,
                 amf_command("onStatus", {{"level", "error"},
                                          {"code", "NetStream.Publish.Idle"},
                                          {"description", "stream taken over"}}));
    usleep(150000);
    // The error status read before this send makes it fail, and the reason is logged as "code:
    // description".
    EXPECT_EQ(-1, audio(Bytes{1, 2, 3}, 21000));
    EXPECT_TRUE(log.has("NetStream.Publish.Idle: stream taken over")) << log.text();
}
