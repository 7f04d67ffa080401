#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/media_types.h"
#include "media/file_demux.h"
#include "media/nal_util.h"
#include "support/log_capture.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Delivered {
    int type;
    int samples;
    int param;
    int ptsOffset;
    Bytes data;
};

struct Collector {
    std::vector<Delivered> all;

    std::vector<const Delivered*> video() const {
        std::vector<const Delivered*> out;
        for (const Delivered& d : all) {
            if (d.type == 0) {
                out.push_back(&d);
            }
        }
        return out;
    }
    std::vector<const Delivered*> videoFrames() const {
        std::vector<const Delivered*> out;
        for (const Delivered& d : all) {
            if (d.type == 0 && d.param == 1) {
                out.push_back(&d);
            }
        }
        return out;
    }
    int count(int type, int param) const {
        int n = 0;
        for (const Delivered& d : all) {
            n += d.type == type && d.param == param;
        }
        return n;
    }
    long audioSamples() const {
        long n = 0;
        for (const Delivered& d : all) {
            n += d.type == 1 ? d.samples : 0;
        }
        return n;
    }
    // The video elementary stream as a receiver would get it.
    Bytes videoStream() const {
        Bytes out;
        for (const Delivered& d : all) {
            if (d.type == 0) {
                out.insert(out.end(), d.data.begin(), d.data.end());
            }
        }
        return out;
    }
};

void collect(uint8_t* data, int len, int type, int samples, int param, int ptsOffset, void* userdata) {
    Collector* c = (Collector*)userdata;
    c->all.push_back(Delivered{type, samples, param, ptsOffset, Bytes(data, data + len)});
}

// Reads until readFrame fails; the count of calls is bounded so a demuxer
// that never ends fails the test instead of hanging it.
int read_all(CFileDemux& d, int maxCalls = 5000) {
    for (int i = 0; i < maxCalls; i++) {
        if (!d.readFrame()) {
            return i;
        }
    }
    ADD_FAILURE() << "readFrame still succeeding after " << maxCalls << " calls";
    return maxCalls;
}

// ffprobe's answers about the first video stream, decoding every frame.
std::map<std::string, std::string> probe_video(const std::string& path, const char* format = NULL) {
    std::string fmt = format ? std::string("-f ") + format + " " : "";
    return ffprobe_values(fmt + "-count_frames -select_streams v:0 -show_entries "
                                "stream=codec_name,width,height,nb_read_frames",
                          path);
}

bool starts_with_startcode(const Bytes& b) {
    return (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ||
           (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1);
}

// Walks an Annex B frame unit by unit; every unit must sit behind a start
// code and carry a header with the forbidden bit clear. Returns the unit
// types, or an empty list on failure (with the reason).
std::vector<int> walk_units(const Bytes& b, bool hevc, std::string* why) {
    std::vector<int> types;
    const uint8_t* p = b.data();
    int left = (int)b.size();
    for (int guard = 0; p != NULL && left > 0 && guard < 10000; guard++) {
        int sc = 0;
        int unit = 0;
        const uint8_t* next = nal_next_unit(p, left, &sc, &unit);
        if (sc == 0) {
            *why = "no start code at offset " + std::to_string(p - b.data());
            return {};
        }
        if (unit <= sc + (hevc ? 1 : 0)) {
            *why = "empty unit at offset " + std::to_string(p - b.data());
            return {};
        }
        uint8_t header = p[sc];
        if (header & 0x80) {
            *why = "forbidden bit set at offset " + std::to_string(p - b.data());
            return {};
        }
        types.push_back(hevc ? (header >> 1) & 0x3F : header & 0x1F);
        left -= unit;
        p = next;
    }
    return types;
}

bool is_key_type(bool hevc, int type) { return hevc ? (type >= 16 && type <= 23) : type == 5; }

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The clips, made once for the whole suite.
class FileDemuxTest : public ::testing::Test {
protected:
    static TempDir* dir_;
    static bool ready_;

    static std::string file(const char* name) { return dir_->file(name); }

    static void SetUpTestSuite() {
        dir_ = new TempDir();
        if (!dir_->ok()) {
            return;
        }
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        const std::string vsrc = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=";
        const std::string x264 = "-c:v libx264 -pix_fmt yuv420p -sc_threshold 0 ";
        const std::string x265 =
            "-c:v libx265 -pix_fmt yuv420p -g 10 -keyint_min 10 -x265-params log-level=error:scenecut=0 ";
        bool ok =
            // x264's defaults keep B-frames.
            tool_run(ff + vsrc + "2 -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 " + x264 +
                "-g 25 -keyint_min 25 -c:a aac -ac 2 -movflags +faststart '" + file("h264_aac.mp4") + "'") &&
            tool_run(ff + vsrc + "1 " + x264 + "-g 10 -keyint_min 10 -an '" + file("h264.mkv") + "'") &&
            tool_run(ff + vsrc + "1 -f lavfi -i sine=frequency=500:sample_rate=44100:duration=1 " + x265 +
                "-c:a aac '" + file("h265_aac.mp4") + "'") &&
            tool_run(ff + vsrc + "1 " + x264 + "-g 10 -keyint_min 10 -an -f mpegts '" + file("h264.ts") + "'") &&
            tool_run(ff + vsrc + "1 -c:v mpeg4 -an '" + file("mpeg4.avi") + "'") &&
            tool_run(ff + vsrc + "1 -c:v mjpeg -pix_fmt yuvj420p -an '" + file("mjpeg.avi") + "'") &&
            tool_run(ff + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a aac -ac 1 '" +
                file("audio.m4a") + "'") &&
            tool_run(ff + "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -c:a pcm_alaw '" +
                file("alaw.wav") + "'") &&
            tool_run(ff + "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 "
                     "-f lavfi -i sine=frequency=880:sample_rate=22050:duration=1 "
                     "-map 0 -map 1 -c:a pcm_s16le '" +
                file("two_audio.mkv") + "'") &&
            // Codecs whose decoder needs the stream's configuration record.
            tool_run(ff + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a alac '" +
                     file("alac.m4a") + "'") &&
            tool_run(ff + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a libvorbis '" +
                     file("vorbis.ogg") + "'") &&
            makeTruncated() && makeShortPrefixes(file("h264.mkv"), file("len2.mkv"), 4) &&
            makeShortPrefixes(file("h265_aac.mp4"), file("h265_len2.mkv"), 21);
        ready_ = ok;
    }

    static void TearDownTestSuite() {
        delete dir_;
        dir_ = NULL;
    }

    void SetUp() override { ASSERT_TRUE(ready_) << "test clips could not be made in " << dir_->path(); }

    // The index is in front, so the cut file opens and fails half-way.
    static bool makeTruncated() {
        Bytes all = file_read(file("h264_aac.mp4"));
        all.resize(all.size() / 2);
        return !all.empty() && file_write(file("truncated.mp4"), all);
    }

    // The video of src with 2-byte NAL lengths: lengthSizeMinusOne 1 in byte
    // lenByte of the record (avcC 4, hvcC 21). The Matroska muxer stores
    // packets as given when the extradata is such a record.
    static bool makeShortPrefixes(const std::string& src, const std::string& dst, int lenByte) {
        int vi = -1;
        AVFormatContext* in = NULL;
        AVFormatContext* out = NULL;
        AVPacket* pkt = av_packet_alloc();
        bool ok = false;
        if (pkt == NULL || avformat_open_input(&in, src.c_str(), NULL, NULL) < 0 ||
            avformat_find_stream_info(in, NULL) < 0 ||
            (vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0)) < 0 ||
            avformat_alloc_output_context2(&out, NULL, "matroska", dst.c_str()) < 0) {
            goto done;
        }
        {
            AVStream* ost = avformat_new_stream(out, NULL);
            if (ost == NULL || avcodec_parameters_copy(ost->codecpar, in->streams[vi]->codecpar) < 0 ||
                ost->codecpar->extradata_size <= lenByte || ost->codecpar->extradata[0] != 1) {
                goto done;
            }
            uint8_t* extra = ost->codecpar->extradata;
            extra[lenByte] = (uint8_t)((extra[lenByte] & 0xFC) | 1);
            ost->codecpar->codec_tag = 0;
            ost->time_base = in->streams[vi]->time_base;
            if (avio_open(&out->pb, dst.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, NULL) < 0) {
                goto done;
            }
            while (av_read_frame(in, pkt) >= 0) {
                if (pkt->stream_index != vi) {
                    av_packet_unref(pkt);
                    continue;
                }
                Bytes conv;
                int pos = 0;
                while (pos + 4 <= pkt->size) {
                    uint32_t n = ((uint32_t)pkt->data[pos] << 24) | (pkt->data[pos + 1] << 16) |
                                 (pkt->data[pos + 2] << 8) | pkt->data[pos + 3];
                    if (n > 0xFFFF || n > (uint32_t)(pkt->size - pos - 4)) {
                        av_packet_unref(pkt);
                        goto done;
                    }
                    conv.push_back((uint8_t)(n >> 8));
                    conv.push_back((uint8_t)n);
                    conv.insert(conv.end(), pkt->data + pos + 4, pkt->data + pos + 4 + n);
                    pos += 4 + (int)n;
                }
                AVPacket* o = av_packet_alloc();
                if (o == NULL || av_new_packet(o, (int)conv.size()) < 0) {
                    av_packet_free(&o);
                    av_packet_unref(pkt);
                    goto done;
                }
                memcpy(o->data, conv.data(), conv.size());
                o->pts = pkt->pts;
                o->dts = pkt->dts;
                o->duration = pkt->duration;
                o->flags = pkt->flags;
                o->stream_index = 0;
                av_packet_rescale_ts(o, in->streams[vi]->time_base, ost->time_base);
                int ret = av_interleaved_write_frame(out, o);
                av_packet_free(&o);
                av_packet_unref(pkt);
                if (ret < 0) {
                    goto done;
                }
            }
            ok = av_write_trailer(out) >= 0;
        }
    done:
        av_packet_free(&pkt);
        if (out) {
            avio_closep(&out->pb);
            avformat_free_context(out);
        }
        avformat_close_input(&in);
        return ok;
    }
};

TempDir* FileDemuxTest::dir_ = NULL;
bool FileDemuxTest::ready_ = false;

// --- H.264 and H.265 passthrough: Annex B, parameter sets, decodability ---

struct AvcClip {
    const char* name;
    bool hevc;
    int frames;  // per play
    int gops;
};

class FileDemuxAvc : public FileDemuxTest, public ::testing::WithParamInterface<AvcClip> {};

TEST_P(FileDemuxAvc, FramesAreAnnexBWithParameterSetsBeforeEveryKeyFrameRun) {
    const AvcClip& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), 1));
    ASSERT_TRUE(d.hasVideo());
    d.setCallback(collect, &col);
    read_all(d);

    std::vector<const Delivered*> video = col.video();
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(0, video[0]->param) << "parameter sets must come before the first frame";
    EXPECT_EQ(c.frames, col.count(0, 1));
    EXPECT_EQ(c.gops, col.count(0, 0));

    bool prevKey = false;
    for (size_t i = 0; i < video.size(); i++) {
        SCOPED_TRACE(i);
        const Delivered& v = *video[i];
        ASSERT_TRUE(starts_with_startcode(v.data));
        std::string why;
        std::vector<int> types = walk_units(v.data, c.hevc, &why);
        ASSERT_FALSE(types.empty()) << why;
        if (v.param == 0) {
            if (c.hevc) {
                EXPECT_TRUE(contains(types, 32) && contains(types, 33) && contains(types, 34));
            } else {
                EXPECT_TRUE(contains(types, 7) && contains(types, 8));
            }
            continue;
        }
        bool key = false;
        for (int t : types) {
            key = key || is_key_type(c.hevc, t);
        }
        if (key && !prevKey) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(0, video[i - 1]->param) << "key frame without parameter sets in front";
        }
        prevKey = key;
    }

    // A decoder given exactly what was delivered decodes every frame.
    std::string es = file(c.hevc ? "out_pass.h265" : "out_pass.h264");
    ASSERT_TRUE(file_write(es, col.videoStream()));
    std::map<std::string, std::string> kv = probe_video(es, c.hevc ? "hevc" : "h264");
    EXPECT_EQ(c.hevc ? "hevc" : "h264", kv["codec_name"]);
    EXPECT_EQ(std::to_string(c.frames), kv["nb_read_frames"]);
    EXPECT_EQ("320", kv["width"]);
}

// x264 and x265 with B-frames: decode order differs from presentation order.
// A receiver stamping frame i at i frame durations and adding the offset
// must get every presentation slot exactly once.
TEST_P(FileDemuxAvc, PresentationOffsetsRestoreTheFrameOrder) {
    const AvcClip& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), 1));
    d.setCallback(collect, &col);
    read_all(d);

    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_EQ((size_t)c.frames, frames.size());
    std::vector<int> shown;
    bool reordered = false;
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_GE(frames[i]->ptsOffset, 0);
        reordered = reordered || frames[i]->ptsOffset != frames[0]->ptsOffset;
        shown.push_back((int)i * 40 + frames[i]->ptsOffset);
    }
    EXPECT_TRUE(reordered) << "the clip has B-frames, offsets must vary";
    std::sort(shown.begin(), shown.end());
    for (size_t i = 1; i < shown.size(); i++) {
        EXPECT_EQ(40, shown[i] - shown[i - 1]) << "at sorted position " << i;
    }
    // A parameter-set block opens its key frame's access unit and must carry
    // that frame's offset, or receivers show the key frame too early.
    for (size_t i = 0; i + 1 < col.all.size(); i++) {
        const Delivered& v = col.all[i];
        if (v.type == 0 && v.param == 0) {
            const Delivered& next = col.all[i + 1];
            ASSERT_EQ(1, next.param) << "a parameter-set block is followed by its frame";
            EXPECT_EQ(next.ptsOffset, v.ptsOffset);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, FileDemuxAvc,
                         ::testing::Values(AvcClip{"h264_aac.mp4", false, 50, 2}, AvcClip{"h264.mkv", false, 25, 3},
                                           AvcClip{"h265_aac.mp4", true, 25, 3},
                                           AvcClip{"len2.mkv", false, 25, 3},
                                           AvcClip{"h265_len2.mkv", true, 25, 3}),
                         [](const ::testing::TestParamInfo<AvcClip>& i) {
                             std::string n = i.param.name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// Annex B in the container (MPEG-TS): every key frame carries its own
// parameter sets behind an access unit delimiter, so none are added and the
// packets leave as read.
TEST_F(FileDemuxTest, AnnexBInputLeavesAsRead) {
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264.ts").c_str(), 1));
    d.setCallback(collect, &col);
    read_all(d);
    EXPECT_EQ(25, col.count(0, 1));
    EXPECT_EQ(0, col.count(0, 0));

    std::vector<Bytes> packets;
    AVFormatContext* fmt = NULL;
    ASSERT_EQ(0, avformat_open_input(&fmt, file("h264.ts").c_str(), NULL, NULL));
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(fmt, pkt) >= 0) {
        packets.push_back(Bytes(pkt->data, pkt->data + pkt->size));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);

    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_EQ(packets.size(), frames.size());
    int keys = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(packets[i], frames[i]->data) << i;
        keys += file_demux_lead_nal_type(false, frames[i]->data.data(), (int)frames[i]->data.size()) == 7;
    }
    EXPECT_EQ(3, keys);
}

// --- looping ---

struct LoopCase {
    int loopNums;
    int plays;
};

class FileDemuxLoop : public FileDemuxTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(FileDemuxLoop, PlaysTheFileLoopNumsTimes) {
    const LoopCase& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264.mkv").c_str(), c.loopNums));
    d.setCallback(collect, &col);
    read_all(d);
    EXPECT_EQ(25 * c.plays, col.count(0, 1));
    // Every replay starts on a key frame after the previous play's last
    // non-key frame, so each play brings its own parameter sets.
    EXPECT_EQ(3 * c.plays, col.count(0, 0));
    EXPECT_FALSE(d.readFrame());
}

INSTANTIATE_TEST_SUITE_P(Counts, FileDemuxLoop,
                         ::testing::Values(LoopCase{0, 1}, LoopCase{1, 1}, LoopCase{2, 2}, LoopCase{3, 3}));

TEST_F(FileDemuxTest, NegativeLoopCountMeansAlmostForever) {
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264.mkv").c_str(), -1));
    d.setCallback(collect, &col);
    for (int i = 0; i < 300; i++) {
        ASSERT_TRUE(d.readFrame()) << "call " << i;
    }
    EXPECT_GT(col.count(0, 1), 250);
}

// --- other video codecs ---

TEST_F(FileDemuxTest, Mpeg4AndMjpegPassThroughPacketByPacket) {
    struct {
        const char* name;
        int codec;
    } clips[] = {{"mpeg4.avi", VIDEO_CODEC_MP4}, {"mjpeg.avi", VIDEO_CODEC_JPEG}};
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.name);
        CFileDemux d;
        Collector col;
        ASSERT_TRUE(d.init(file(clip.name).c_str(), 1));
        EXPECT_EQ(320, d.getWidth());
        EXPECT_EQ(240, d.getHeight());
        EXPECT_DOUBLE_EQ(25.0, d.getFrameRate());
        // Same codec and size: nothing to transcode.
        ASSERT_TRUE(d.setVideoFormat(clip.codec, 320, 240, 0, 25));
        d.setCallback(collect, &col);
        read_all(d);
        EXPECT_EQ(25, col.count(0, 1));
        EXPECT_EQ(0, col.count(0, 0));
        for (const Delivered* f : col.videoFrames()) {
            EXPECT_EQ(0, f->ptsOffset);
            if (clip.codec == VIDEO_CODEC_JPEG) {
                ASSERT_GE(f->data.size(), 4u);
                EXPECT_EQ(0xFF, f->data[0]);
                EXPECT_EQ(0xD8, f->data[1]);
            }
        }
        char* line = d.getVideoAuxSDPLine(96);
        if (clip.codec == VIDEO_CODEC_JPEG) {
            EXPECT_EQ(nullptr, line);
        }
        delete[] line;
    }
}

// --- transcoding ---

struct TranscodeCase {
    const char* name;
    int codec;
    int width;
    int height;
    int loops;
    int frames;  // over all plays
    const char* codecName;
    const char* format;
};

class FileDemuxTranscode : public FileDemuxTest, public ::testing::WithParamInterface<TranscodeCase> {};

TEST_P(FileDemuxTranscode, GivesDecodableStreamOfTheRequestedCodecAndSize) {
    const TranscodeCase& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), c.loops));
    ASSERT_TRUE(d.setVideoFormat(c.codec, c.width, c.height, 0, 25));
    d.setCallback(collect, &col);
    read_all(d);

    std::vector<const Delivered*> video = col.video();
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(0, video[0]->param);
    for (const Delivered* v : video) {
        EXPECT_EQ(0, v->ptsOffset);
        EXPECT_TRUE(starts_with_startcode(v->data));
    }
    EXPECT_EQ(c.frames, col.count(0, 1));

    std::string es = file((std::string("out_tc_") + c.codecName).c_str());
    ASSERT_TRUE(file_write(es, col.videoStream()));
    std::map<std::string, std::string> kv = probe_video(es, c.format);
    EXPECT_EQ(c.codecName, kv["codec_name"]);
    EXPECT_EQ(std::to_string(c.width), kv["width"]);
    EXPECT_EQ(std::to_string(c.height), kv["height"]);
    EXPECT_EQ(std::to_string(c.frames), kv["nb_read_frames"]);

    // The announced parameters are the encoder's, not the file's.
    char* line = d.getVideoAuxSDPLine(96);
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(0, strncmp(line, "a=fmtp:96 ", 10)) << line;
    EXPECT_NE(nullptr, strstr(line, "sprop-")) << line;
    delete[] line;
}

INSTANTIATE_TEST_SUITE_P(Targets, FileDemuxTranscode,
                         ::testing::Values(TranscodeCase{"mpeg4.avi", VIDEO_CODEC_H264, 176, 144, 1, 25, "h264",
                                                         "h264"},
                                           // B-frame input played twice: the decoder and the
                                           // encoder carry on over the replay, nothing is lost.
                                           TranscodeCase{"h264_aac.mp4", VIDEO_CODEC_H265, 160, 120, 2, 100,
                                                         "hevc", "hevc"}));

TEST_F(FileDemuxTest, NothingIsDeliveredOnceUninitStarts) {
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264_aac.mp4").c_str(), 1));
    ASSERT_TRUE(d.setVideoFormat(VIDEO_CODEC_H264, 176, 144, 0, 25));
    ASSERT_TRUE(d.setAudioFormat(AUDIO_CODEC_AAC, 48000, 2, 0));
    d.setCallback(collect, &col);
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(d.readFrame());
    }
    size_t before = col.all.size();
    d.uninit();
    EXPECT_EQ(before, col.all.size());
    EXPECT_FALSE(d.hasVideo());
    EXPECT_FALSE(d.readFrame());
}

// --- audio ---

struct AudioCase {
    int codec;
    int rate;
    int channels;
    int frameSamples;  // per delivered frame
    int bytesPerFrame; // 0: variable
};

class FileDemuxAudio : public FileDemuxTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(FileDemuxAudio, TranscodedSamplesCoverTheFile) {
    const AudioCase& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264_aac.mp4").c_str(), 1));
    ASSERT_TRUE(d.hasAudio());
    EXPECT_EQ(48000, d.getSampleRate());
    EXPECT_EQ(2, d.getChannels());
    ASSERT_TRUE(d.setAudioFormat(c.codec, c.rate, c.channels, 0));
    d.setCallback(collect, &col);
    read_all(d);

    int frames = 0;
    for (const Delivered& a : col.all) {
        if (a.type != 1) {
            continue;
        }
        frames++;
        EXPECT_EQ(1, a.param);
        EXPECT_EQ(c.frameSamples, a.samples);
        if (c.bytesPerFrame > 0) {
            EXPECT_EQ(c.bytesPerFrame, (int)a.data.size());
        }
    }
    EXPECT_GT(frames, 0);
    // Two seconds at the target rate, give or take the codecs' frame
    // granularity and the AAC priming delay.
    long expect = 2L * c.rate;
    EXPECT_GE(col.audioSamples(), expect - 2 * c.frameSamples);
    EXPECT_LE(col.audioSamples(), expect + 4 * c.frameSamples);

    char* line = d.getAudioAuxSDPLine(97);
    if (c.codec == AUDIO_CODEC_AAC) {
        ASSERT_NE(nullptr, line);
        EXPECT_NE(nullptr, strstr(line, "config=")) << line;
    } else {
        EXPECT_EQ(nullptr, line);
    }
    delete[] line;
}

INSTANTIATE_TEST_SUITE_P(Targets, FileDemuxAudio,
                         ::testing::Values(AudioCase{AUDIO_CODEC_AAC, 48000, 2, 1024, 0},
                                           AudioCase{AUDIO_CODEC_AAC, 44100, 1, 1024, 0},
                                           AudioCase{AUDIO_CODEC_G711A, 8000, 1, 1024, 1024},
                                           AudioCase{AUDIO_CODEC_G711U, 8000, 1, 1024, 1024}));

// Files whose audio decoder cannot even open without the stream's
// configuration record: transcoding still gives the whole tone.
class FileDemuxAudioConfig : public FileDemuxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FileDemuxAudioConfig, TranscodesWithTheStreamConfiguration) {
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(GetParam()).c_str(), 1));
    ASSERT_TRUE(d.hasAudio());
    ASSERT_TRUE(d.setAudioFormat(AUDIO_CODEC_G711A, 8000, 1, 0));
    d.setCallback(collect, &col);
    read_all(d);

    // Two seconds at 8000 Hz in frames of 1024, give or take one frame.
    EXPECT_GE(col.audioSamples(), 16000 - 1024);
    EXPECT_LE(col.audioSamples(), 16000 + 2 * 1024);
    // The tone itself, not silence: A-law of silence is all 0xD5.
    Bytes alaw;
    for (const Delivered& a : col.all) {
        if (a.type == 1) {
            alaw.insert(alaw.end(), a.data.begin(), a.data.end());
        }
    }
    int distinct = 0;
    bool seen[256] = {false};
    for (uint8_t b : alaw) {
        distinct += seen[b] ? 0 : 1;
        seen[b] = true;
    }
    EXPECT_GT(distinct, 20) << "the decoded audio is not a tone";
}

INSTANTIATE_TEST_SUITE_P(Clips, FileDemuxAudioConfig, ::testing::Values("alac.m4a", "vorbis.ogg"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST_F(FileDemuxTest, AudioPassthroughCountsTheSamplesEachPacketHolds) {
    struct {
        const char* name;
        int rate;
        int channels;
        bool fixed1024;
    } clips[] = {
        {"audio.m4a", 44100, 1, true},
        {"alaw.wav", 8000, 1, false},
        // Of two audio streams only the last is used.
        {"two_audio.mkv", 22050, 1, false},
    };
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.name);
        CFileDemux d;
        Collector col;
        ASSERT_TRUE(d.init(file(clip.name).c_str(), 1));
        EXPECT_FALSE(d.hasVideo());
        ASSERT_TRUE(d.hasAudio());
        EXPECT_EQ(clip.rate, d.getSampleRate());
        EXPECT_EQ(clip.channels, d.getChannels());
        EXPECT_FALSE(d.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 0, 25));
        d.setCallback(collect, &col);
        read_all(d);
        ASSERT_GT(col.count(1, 1), 0);
        EXPECT_EQ(0, col.count(0, 1));
        for (const Delivered& a : col.all) {
            if (clip.fixed1024) {
                EXPECT_EQ(1024, a.samples);
            }
        }
        if (!clip.fixed1024) {
            EXPECT_EQ(clip.rate, col.audioSamples());
        }
    }
}

// --- failures ---

TEST_F(FileDemuxTest, MissingFileFailsInit) {
    LogCapture log;
    std::string path = file("no_such_clip.mp4");
    CFileDemux d;
    EXPECT_FALSE(d.init(path.c_str(), 1));
    EXPECT_FALSE(d.hasVideo());
    EXPECT_FALSE(d.hasAudio());
    EXPECT_FALSE(d.readFrame());
    EXPECT_EQ(0, d.getWidth());
    EXPECT_EQ(0, d.getHeight());
    EXPECT_DOUBLE_EQ(25.0, d.getFrameRate());
    EXPECT_EQ(8000, d.getSampleRate());
    EXPECT_EQ(2, d.getChannels());
    EXPECT_EQ(nullptr, d.getVideoAuxSDPLine(96));
    EXPECT_FALSE(d.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 0, 25));
    EXPECT_FALSE(d.setAudioFormat(AUDIO_CODEC_AAC, 44100, 2, 0));
    EXPECT_TRUE(log.has("avformat_open_input failed, " + path + "\r\n")) << log.text();
}

TEST_F(FileDemuxTest, OverlongPathIsRefusedNotCut) {
    // Cut to 1023 characters this would name an existing file.
    std::string real = file("h264.mkv");
    std::string path = real + "/" + std::string(1100, 'x');
    CFileDemux d;
    EXPECT_FALSE(d.init(path.c_str(), 1));
    EXPECT_FALSE(d.hasVideo());
}

TEST_F(FileDemuxTest, TruncatedFileFailsHalfWay) {
    LogCapture log;
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("truncated.mp4").c_str(), 1));
    ASSERT_TRUE(d.hasVideo());
    d.setCallback(collect, &col);
    read_all(d);
    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_GT(frames.size(), 5u);
    EXPECT_LT(frames.size(), 50u);
    EXPECT_EQ(0, col.video()[0]->param);
    // The cut packet claims more than it holds: it goes out with what could
    // be converted, everything before it is whole.
    EXPECT_TRUE(log.has("len=")) << log.text();
    for (size_t i = 0; i + 1 < frames.size(); i++) {
        std::string why;
        EXPECT_FALSE(walk_units(frames[i]->data, false, &why).empty()) << i << ": " << why;
    }
}

// --- helpers behind the rules ---

TEST(FileDemuxRules, FrameRate) {
    struct {
        AVRational avg;
        AVRational real;
        double expect;
    } cases[] = {
        {{25, 1}, {25, 1}, 25.0},
        {{30000, 1001}, {30, 1}, 30000.0 / 1001},
        {{90, 1}, {30, 1}, 30.0},  // average out of range: real base rate
        {{0, 0}, {30, 1}, 25.0},   // unusable average: default
        {{1, 2}, {0, 0}, 25.0},    // out of range, no real rate
        {{120, 1}, {120, 1}, 25.0},
        {{60, 1}, {30, 1}, 60.0},
        {{1, 1}, {30, 1}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.avg.num);
        EXPECT_DOUBLE_EQ(c.expect, file_demux_frame_rate(c.avg, c.real));
    }
}

TEST(FileDemuxRules, LeadNalTypeSkipsDelimitersAndSei) {
    struct {
        bool hevc;
        Bytes data;
        int expect;
    } cases[] = {
        {false, {0, 0, 0, 1, 0x65, 0x88}, 5},
        {false, {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 1, 0x65, 0x88}, 5},  // SEI then IDR
        {false, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42}, 7},          // AUD then SPS
        {false, {0, 0, 1, 0x41, 0x9A}, 1},
        {false, {0x65, 0x88}, 5},           // no start code: the first byte is the header
        {false, {0, 0, 2, 0x65}, 0},        // zero but no start code
        {false, {0, 0, 0, 1, 0x06, 0x05}, 6},  // nothing but SEI
        {true, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, 19},
        {true, {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x4E, 0x01, 0x05, 0, 0, 1, 0x28, 0x01, 0xAF}, 20},
        {true, {0, 0, 0, 1, 0x40, 0x01, 0x0C}, 32},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].expect,
                  file_demux_lead_nal_type(cases[i].hevc, cases[i].data.data(), (int)cases[i].data.size()));
    }
}

}  // namespace
