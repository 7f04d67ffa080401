#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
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
    int flags;
    int samples;
    int64_t dts;
    int32_t offset;
    Bytes data;

    bool paramSets() const { return (flags & MEDIA_FRAME_PARAM_SETS) != 0; }
    bool key() const { return (flags & MEDIA_FRAME_KEY) != 0; }
    bool lengthPrefixed() const { return (flags & MEDIA_FRAME_LENGTH_PREFIXED) != 0; }
    int64_t pts() const { return dts + offset; }
};

// The 4-byte lengths of a length-prefixed frame turned into start codes, as
// a receiver that needs Annex B would do; other frames as they are.
Bytes annex_b(const Delivered& d) {
    if (!d.lengthPrefixed()) {
        return d.data;
    }
    Bytes out;
    size_t pos = 0;
    while (pos + 4 <= d.data.size()) {
        size_t n = ((size_t)d.data[pos] << 24) | ((size_t)d.data[pos + 1] << 16) | ((size_t)d.data[pos + 2] << 8) |
                   d.data[pos + 3];
        pos += 4;
        n = std::min(n, d.data.size() - pos);
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), d.data.begin() + (long)pos, d.data.begin() + (long)(pos + n));
        pos += n;
    }
    return out;
}

struct Collector {
    std::vector<Delivered> all;

    std::vector<const Delivered*> of(int type) const {
        std::vector<const Delivered*> out;
        for (const Delivered& d : all) {
            if (d.type == type) {
                out.push_back(&d);
            }
        }
        return out;
    }
    std::vector<const Delivered*> video() const { return of(MEDIA_TYPE_VIDEO); }
    std::vector<const Delivered*> audio() const { return of(MEDIA_TYPE_AUDIO); }
    // Video pictures, without the parameter-set blocks.
    std::vector<const Delivered*> videoFrames() const {
        std::vector<const Delivered*> out;
        for (const Delivered& d : all) {
            if (d.type == MEDIA_TYPE_VIDEO && !d.paramSets()) {
                out.push_back(&d);
            }
        }
        return out;
    }
    int frames(int type) const {
        int n = 0;
        for (const Delivered& d : all) {
            n += d.type == type && !d.paramSets();
        }
        return n;
    }
    int paramSetBlocks() const {
        int n = 0;
        for (const Delivered& d : all) {
            n += d.paramSets();
        }
        return n;
    }
    long audioSamples() const {
        long n = 0;
        for (const Delivered& d : all) {
            n += d.type == MEDIA_TYPE_AUDIO ? d.samples : 0;
        }
        return n;
    }
    // The video elementary stream as an Annex B receiver would get it.
    Bytes videoStream() const {
        Bytes out;
        for (const Delivered& d : all) {
            if (d.type == MEDIA_TYPE_VIDEO) {
                Bytes b = annex_b(d);
                out.insert(out.end(), b.begin(), b.end());
            }
        }
        return out;
    }
};

void collect(const MEDIA_FRAME* f, void* userdata) {
    Collector* c = (Collector*)userdata;
    c->all.push_back(
        Delivered{f->type, f->flags, f->samples, f->dts_us, f->pts_offset_us, Bytes(f->data, f->data + f->len)});
}

// Reads until readFrame stops returning FILE_DEMUX_OK and returns what it
// returned then; the count of calls is bounded so a demuxer that never ends
// fails the test instead of hanging it.
int read_all(CFileDemux& d, int maxCalls = 5000) {
    for (int i = 0; i < maxCalls; i++) {
        int r = d.readFrame();
        if (r != FILE_DEMUX_OK) {
            return r;
        }
    }
    ADD_FAILURE() << "readFrame still succeeding after " << maxCalls << " calls";
    return FILE_DEMUX_OK;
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

// The NAL units of a frame, each from its header byte on: Annex B
// (lengthSize 0, split with the start-code walk) or behind big-endian
// lengths. Every unit must be non-empty with the forbidden bit clear and the
// lengths must add up. Returns false with the reason otherwise.
bool split_units(const Bytes& b, int lengthSize, std::vector<Bytes>* units, std::string* why) {
    units->clear();
    if (lengthSize > 0) {
        size_t pos = 0;
        while (pos < b.size()) {
            if (b.size() - pos < (size_t)lengthSize) {
                *why = "cut length field at offset " + std::to_string(pos);
                return false;
            }
            size_t n = 0;
            for (int i = 0; i < lengthSize; i++) {
                n = (n << 8) | b[pos + i];
            }
            pos += lengthSize;
            if (n == 0 || n > b.size() - pos) {
                *why = "length " + std::to_string(n) + " at offset " + std::to_string(pos - lengthSize);
                return false;
            }
            units->emplace_back(b.begin() + (long)pos, b.begin() + (long)(pos + n));
            pos += n;
        }
    } else {
        const uint8_t* p = b.data();
        int left = (int)b.size();
        for (int guard = 0; p != NULL && left > 0 && guard < 10000; guard++) {
            int sc = 0;
            int unit = 0;
            const uint8_t* next = nal_next_unit(p, left, &sc, &unit);
            if (sc == 0) {
                *why = "no start code at offset " + std::to_string(p - b.data());
                return false;
            }
            units->emplace_back(p + sc, p + unit);
            left -= unit;
            p = next;
        }
    }
    for (const Bytes& u : *units) {
        if (u.empty() || (u[0] & 0x80)) {
            *why = "empty unit or forbidden bit set";
            return false;
        }
    }
    if (units->empty()) {
        *why = "no unit";
    }
    return !units->empty();
}

int unit_type(bool hevc, const Bytes& u) { return hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F; }

std::vector<int> unit_types(bool hevc, const std::vector<Bytes>& units) {
    std::vector<int> types;
    for (const Bytes& u : units) {
        types.push_back(unit_type(hevc, u));
    }
    return types;
}

bool is_key_type(bool hevc, int type) { return hevc ? (type >= 16 && type <= 23) : type == 5; }

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

int64_t to_us(int64_t t, AVRational tb) {
    return t == AV_NOPTS_VALUE ? ENC_NO_TIMESTAMP : av_rescale_q(t, tb, AVRational{1, 1000000});
}

// A packet of a clip as libavformat hands it out (the last video and the
// last audio stream, as the demuxer picks them), times in microseconds.
struct FilePacket {
    int type;
    int64_t pts;
    int64_t dts;
    int64_t dur;
    bool key;
    Bytes data;
};

struct FileInfo {
    std::vector<FilePacket> packets;
    int audioRate = 0;
    Bytes audioExtra;
    std::vector<const FilePacket*> of(int type) const {
        std::vector<const FilePacket*> out;
        for (const FilePacket& p : packets) {
            if (p.type == type) {
                out.push_back(&p);
            }
        }
        return out;
    }
};

FileInfo read_file(const std::string& path) {
    FileInfo info;
    AVFormatContext* fmt = NULL;
    if (avformat_open_input(&fmt, path.c_str(), NULL, NULL) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return info;
    }
    if (strstr(fmt->iformat->name, "mov") != NULL) {
        fmt->flags |= AVFMT_FLAG_NOPARSE;
    }
    avformat_find_stream_info(fmt, NULL);
    int vi = -1;
    int ai = -1;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        AVCodecParameters* par = fmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            vi = (int)i;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            ai = (int)i;
            info.audioRate = par->sample_rate;
            info.audioExtra.assign(par->extradata, par->extradata + par->extradata_size);
        }
    }
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi || pkt->stream_index == ai) {
            AVRational tb = fmt->streams[pkt->stream_index]->time_base;
            info.packets.push_back(FilePacket{pkt->stream_index == vi ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO,
                                              to_us(pkt->pts, tb), to_us(pkt->dts, tb),
                                              pkt->duration > 0 ? to_us(pkt->duration, tb) : 0,
                                              (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                                              Bytes(pkt->data, pkt->data + pkt->size)});
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return info;
}

// Decode times of a stream must only ever increase; parameter-set blocks
// share the time of the picture they open.
void expect_increasing_dts(const std::vector<const Delivered*>& frames, const char* what) {
    for (size_t i = 1; i < frames.size(); i++) {
        if (frames[i]->dts <= frames[i - 1]->dts) {
            ADD_FAILURE() << what << ": decode time " << frames[i]->dts << " at " << i << " after "
                          << frames[i - 1]->dts;
            return;
        }
    }
}

// The clips, each made by the first test that asks for it (the test runner
// starts one process per test: most need one or two clips, not all).
class FileDemuxTest : public ::testing::Test {
protected:
    static TempDir* dir_;
    static std::map<std::string, bool> made_;

    // The path of a clip, made first if need be; a clip that cannot be made
    // fails the test that wanted it.
    static std::string file(const char* name) {
        std::string path = dir_->file(name);
        auto it = made_.find(name);
        if (it == made_.end()) {
            bool ok = make(name);
            it = made_.emplace(name, ok).first;
        }
        if (!it->second) {
            ADD_FAILURE() << "test clip " << name << " could not be made in " << dir_->path();
        }
        return path;
    }

    // A path in the clip directory for a file the test writes itself.
    static std::string scratch(const std::string& name) { return dir_->file(name); }

    static bool make(const std::string& name) {
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        const std::string vsrc = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=";
        const std::string x264 = "-c:v libx264 -pix_fmt yuv420p -sc_threshold 0 ";
        const std::string x265 =
            "-c:v libx265 -pix_fmt yuv420p -g 10 -keyint_min 10 -x265-params log-level=error:scenecut=0 ";
        const std::string out = " '" + dir_->file(name) + "'";
        const std::map<std::string, std::string> commands = {
            // x264's defaults keep B-frames.
            {"h264_aac.mp4", vsrc + "2 -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 " + x264 +
                                 "-g 25 -keyint_min 25 -c:a aac -ac 2 -movflags +faststart"},
            {"h264.mkv", vsrc + "1 " + x264 + "-g 10 -keyint_min 10 -an"},
            {"h265_aac.mp4", vsrc + "1 -f lavfi -i sine=frequency=500:sample_rate=44100:duration=1 " + x265 + "-c:a aac"},
            {"h264.ts", vsrc + "1 " + x264 + "-g 10 -keyint_min 10 -an -f mpegts"},
            {"mpeg4.avi", vsrc + "1 -c:v mpeg4 -an"},
            {"mjpeg.avi", vsrc + "1 -c:v mjpeg -pix_fmt yuvj420p -an"},
            {"audio.m4a", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a aac -ac 1"},
            {"alaw.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -c:a pcm_alaw"},
            {"two_audio.mkv", "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 "
                              "-f lavfi -i sine=frequency=880:sample_rate=22050:duration=1 "
                              "-map 0 -map 1 -c:a pcm_s16le"},
            // Codecs whose decoder needs the stream's configuration record.
            {"alac.m4a", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a alac"},
            {"vorbis.ogg", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a libvorbis"},
            // AAC that is not what a session sends: the Main profile, and
            // ADTS frames in a transport stream.
            {"aac_main.m4a",
             "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a aac -profile:a aac_main"},
            {"h264_aac.ts", vsrc + "1 -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 " + x264 +
                                "-g 25 -c:a aac -ac 2 -f mpegts"},
            // Variable frame rate: a second at 25 fps, then a second at 10.
            {"vfr.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 "
                        "-f lavfi -i testsrc2=size=160x120:rate=10:duration=1 "
                        "-filter_complex '[0][1]concat=n=2:v=1:a=0' -fps_mode vfr " + x264 +
                        "-video_track_timescale 1000"},
            // Open GOPs: only the first key frame is an IDR picture.
            {"open_gop.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 " + x264 +
                             "-g 25 -keyint_min 25 -x264-params open_gop=1"},
        };
        auto cmd = commands.find(name);
        if (cmd != commands.end()) {
            return tool_run(ff + cmd->second + out);
        }
        if (name == "truncated.mp4") {
            return makeTruncated(file("h264_aac.mp4"), dir_->file(name));
        }
        if (name == "len2.mkv" || name == "len3.mkv") {
            return makeShortPrefixes(file("h264.mkv"), dir_->file(name), 4, name == "len2.mkv" ? 2 : 3);
        }
        if (name == "h265_len2.mkv") {
            return makeShortPrefixes(file("h265_aac.mp4"), dir_->file(name), 21, 2);
        }
        return false;
    }

    static void SetUpTestSuite() { dir_ = new TempDir(); }

    static void TearDownTestSuite() {
        delete dir_;
        dir_ = NULL;
        made_.clear();
    }

    void SetUp() override { ASSERT_TRUE(dir_->ok()); }

    // The index is in front, so the cut file opens and fails half-way.
    static bool makeTruncated(const std::string& src, const std::string& dst) {
        Bytes all = file_read(src);
        all.resize(all.size() / 2);
        return !all.empty() && file_write(dst, all);
    }

    // The video of src with lengthSize-byte NAL lengths: lengthSizeMinusOne
    // in byte lenByte of the record (avcC 4, hvcC 21). The Matroska muxer
    // stores packets as given when the extradata is such a record.
    static bool makeShortPrefixes(const std::string& src, const std::string& dst, int lenByte, int lengthSize) {
        int vi = -1;
        AVFormatContext* in = NULL;
        AVFormatContext* out = NULL;
        AVPacket* pkt = av_packet_alloc();
        bool ok = false;
        const uint32_t maxLen = (1u << (8 * lengthSize)) - 1;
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
            extra[lenByte] = (uint8_t)((extra[lenByte] & 0xFC) | (lengthSize - 1));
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
                    if (n > maxLen || n > (uint32_t)(pkt->size - pos - 4)) {
                        av_packet_unref(pkt);
                        goto done;
                    }
                    for (int k = lengthSize - 1; k >= 0; k--) {
                        conv.push_back((uint8_t)(n >> (8 * k)));
                    }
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
std::map<std::string, bool> FileDemuxTest::made_;

std::string param_name(const char* name) {
    std::string n = name;
    std::replace(n.begin(), n.end(), '.', '_');
    return n;
}

// --- H.264 and H.265 passthrough: form, parameter sets, key flags ---

struct AvcClip {
    const char* name;
    bool hevc;
    int frames;           // per play
    int gops;
    int fileLengthSize;   // of the NAL lengths in the container
    bool lengthPrefixed;  // frames leave as stored, flagged
};

void PrintTo(const AvcClip& c, std::ostream* os) { *os << c.name; }

class FileDemuxAvc : public FileDemuxTest, public ::testing::WithParamInterface<AvcClip> {};

TEST_P(FileDemuxAvc, FramesKeepTheirUnitsWithParameterSetsBeforeEveryKeyFrameRun) {
    const AvcClip& c = GetParam();
    FileInfo src = read_file(file(c.name));
    std::vector<const FilePacket*> packets = src.of(MEDIA_TYPE_VIDEO);
    ASSERT_EQ((size_t)c.frames, packets.size());

    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), 1));
    ASSERT_TRUE(d.hasVideo());
    EXPECT_EQ(c.lengthPrefixed, d.videoLengthPrefixed());
    d.setCallback(collect, &col);
    EXPECT_EQ(FILE_DEMUX_END, read_all(d));

    std::vector<const Delivered*> video = col.video();
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0]->paramSets()) << "parameter sets must come before the first frame";
    EXPECT_EQ(c.frames, col.frames(MEDIA_TYPE_VIDEO));
    EXPECT_EQ(c.gops, col.paramSetBlocks());

    size_t n = 0;
    bool prevKey = false;
    for (size_t i = 0; i < video.size(); i++) {
        SCOPED_TRACE(i);
        const Delivered& v = *video[i];
        std::string why;
        std::vector<Bytes> units;
        if (v.paramSets()) {
            // Always a block of its own in Annex B, whatever form the frames have.
            EXPECT_EQ(MEDIA_FRAME_PARAM_SETS, v.flags);
            ASSERT_TRUE(split_units(v.data, 0, &units, &why)) << why;
            std::vector<int> types = unit_types(c.hevc, units);
            if (c.hevc) {
                EXPECT_TRUE(contains(types, 32) && contains(types, 33) && contains(types, 34));
            } else {
                EXPECT_TRUE(contains(types, 7) && contains(types, 8));
            }
            // It opens the key frame's access unit and carries its times.
            ASSERT_LT(i + 1, video.size());
            const Delivered& next = *video[i + 1];
            EXPECT_FALSE(next.paramSets());
            EXPECT_TRUE(next.key());
            EXPECT_EQ(next.dts, v.dts);
            EXPECT_EQ(next.offset, v.offset);
            continue;
        }
        ASSERT_LT(n, packets.size());
        const FilePacket& pk = *packets[n++];
        EXPECT_EQ(c.lengthPrefixed, v.lengthPrefixed());
        EXPECT_EQ(pk.key, v.key()) << "the key flag is the container's";
        if (c.lengthPrefixed) {
            EXPECT_EQ(pk.data, v.data) << "a length-prefixed frame leaves as stored";
        } else {
            EXPECT_TRUE(starts_with_startcode(v.data));
        }
        std::vector<Bytes> fileUnits;
        ASSERT_TRUE(split_units(v.data, c.lengthPrefixed ? 4 : 0, &units, &why)) << why;
        ASSERT_TRUE(split_units(pk.data, c.fileLengthSize, &fileUnits, &why)) << why;
        EXPECT_EQ(fileUnits, units) << "the NAL units themselves must be untouched";
        bool keyUnit = false;
        for (int t : unit_types(c.hevc, units)) {
            keyUnit = keyUnit || is_key_type(c.hevc, t);
        }
        EXPECT_EQ(keyUnit, v.key());
        if (v.key() && !prevKey) {
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(video[i - 1]->paramSets()) << "key frame without parameter sets in front";
        }
        prevKey = v.key();
    }

    // A decoder given exactly what was delivered (in Annex B) decodes every frame.
    std::string es = scratch(c.hevc ? "out_pass.h265" : "out_pass.h264");
    ASSERT_TRUE(file_write(es, col.videoStream()));
    std::map<std::string, std::string> kv = probe_video(es, c.hevc ? "hevc" : "h264");
    EXPECT_EQ(c.hevc ? "hevc" : "h264", kv["codec_name"]);
    EXPECT_EQ(std::to_string(c.frames), kv["nb_read_frames"]);
    EXPECT_EQ("320", kv["width"]);
}

// x264 and x265 with B-frames: decode order differs from presentation order.
// Every frame must be presented at its file time moved by one shift (so the
// offsets survive, including in Matroska, which stores presentation times
// only), decode times must increase and the session's first frame is at 0.
TEST_P(FileDemuxAvc, TimesFollowTheFileFromZero) {
    const AvcClip& c = GetParam();
    FileInfo src = read_file(file(c.name));
    std::vector<const FilePacket*> packets = src.of(MEDIA_TYPE_VIDEO);
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), 1));
    d.setCallback(collect, &col);
    read_all(d);

    ASSERT_FALSE(col.all.empty());
    EXPECT_EQ(0, col.all[0].dts);
    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_EQ(packets.size(), frames.size());
    expect_increasing_dts(frames, "video");
    const int64_t shift = frames[0]->pts() - packets[0]->pts;
    bool reordered = false;
    std::vector<int64_t> shown;
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_GE(frames[i]->offset, 0);
        reordered = reordered || frames[i]->offset != frames[0]->offset;
        EXPECT_NEAR(shift, frames[i]->pts() - packets[i]->pts, 1);
        if (packets[i]->dts != ENC_NO_TIMESTAMP) {
            EXPECT_NEAR(packets[i]->pts - packets[i]->dts, frames[i]->offset, 1);
        }
        shown.push_back(frames[i]->pts());
    }
    EXPECT_TRUE(reordered) << "the clip has B-frames, offsets must vary";
    if (strstr(c.name, ".mkv") != NULL) {
        // Matroska stores presentation times only: the first pictures come
        // without a decode time, which the demuxer has to make up.
        int missing = 0;
        for (const FilePacket* p : packets) {
            missing += p->dts == ENC_NO_TIMESTAMP;
        }
        EXPECT_GT(missing, 0);
    }
    std::sort(shown.begin(), shown.end());
    for (size_t i = 1; i < shown.size(); i++) {
        EXPECT_NEAR(40000, shown[i] - shown[i - 1], 1) << "at sorted position " << i;
    }
    expect_increasing_dts(col.audio(), "audio");
}

INSTANTIATE_TEST_SUITE_P(Clips, FileDemuxAvc,
                         ::testing::Values(AvcClip{"h264_aac.mp4", false, 50, 2, 4, true},
                                           AvcClip{"h264.mkv", false, 25, 3, 4, true},
                                           AvcClip{"h265_aac.mp4", true, 25, 3, 4, true},
                                           AvcClip{"len2.mkv", false, 25, 3, 2, false},
                                           AvcClip{"len3.mkv", false, 25, 3, 3, false},
                                           AvcClip{"h265_len2.mkv", true, 25, 3, 2, false}),
                         [](const ::testing::TestParamInfo<AvcClip>& i) { return param_name(i.param.name); });

// Annex B in the container (MPEG-TS): every key frame carries its own
// parameter sets behind an access unit delimiter, so none are added and the
// packets leave as read.
TEST_F(FileDemuxTest, AnnexBInputLeavesAsRead) {
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264.ts").c_str(), 1));
    EXPECT_FALSE(d.videoLengthPrefixed());
    d.setCallback(collect, &col);
    read_all(d);
    EXPECT_EQ(25, col.frames(MEDIA_TYPE_VIDEO));
    EXPECT_EQ(0, col.paramSetBlocks());

    FileInfo src = read_file(file("h264.ts"));
    std::vector<const FilePacket*> packets = src.of(MEDIA_TYPE_VIDEO);
    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_EQ(packets.size(), frames.size());
    int keys = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(packets[i]->data, frames[i]->data) << i;
        EXPECT_EQ(packets[i]->key, frames[i]->key()) << i;
        EXPECT_FALSE(frames[i]->lengthPrefixed()) << i;
        keys += file_demux_lead_nal_type(false, frames[i]->data.data(), (int)frames[i]->data.size()) == 7;
    }
    EXPECT_EQ(3, keys);
}

// Open GOPs: the I-frames after the first are no IDR pictures, yet decoders
// can start there (the container marks them). They count as key frames and
// get the parameter sets in front.
TEST_F(FileDemuxTest, OpenGopKeyFramesComeFromTheContainer) {
    std::vector<const FilePacket*> packets;
    FileInfo src = read_file(file("open_gop.mp4"));
    packets = src.of(MEDIA_TYPE_VIDEO);
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("open_gop.mp4").c_str(), 1));
    d.setCallback(collect, &col);
    read_all(d);

    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_EQ(packets.size(), frames.size());
    int keys = 0;
    int nonIdrKeys = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i]->key, frames[i]->key());
        if (!frames[i]->key()) {
            continue;
        }
        keys++;
        int lead = file_demux_lead_nal_type(false, frames[i]->data.data(), (int)frames[i]->data.size(), 4);
        nonIdrKeys += lead != 5;
    }
    EXPECT_EQ(4, keys);
    EXPECT_EQ(3, nonIdrKeys) << "the clip must have open-GOP I-frames";
    EXPECT_EQ(keys, col.paramSetBlocks());
}

// Which form the frames leave in follows from whether they are transcoded.
struct FormCase {
    const char* name;
    int codec;  // 0: setVideoFormat not called
    int width;
    int height;
    bool lengthPrefixed;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name << " as codec " << c.codec << " " << c.width << "x" << c.height;
}

class FileDemuxForm : public FileDemuxTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(FileDemuxForm, LengthPrefixedOnlyWhenPassedThroughWithFourByteLengths) {
    const FormCase& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), 1));
    if (c.codec != 0) {
        ASSERT_TRUE(d.setVideoFormat(c.codec, c.width, c.height, 0, 25));
    }
    EXPECT_EQ(c.lengthPrefixed, d.videoLengthPrefixed());
    d.setCallback(collect, &col);
    EXPECT_EQ(FILE_DEMUX_END, read_all(d));
    std::vector<const Delivered*> video = col.video();
    ASSERT_FALSE(video.empty());
    for (const Delivered* v : video) {
        if (v->paramSets()) {
            EXPECT_FALSE(v->lengthPrefixed());
            EXPECT_TRUE(starts_with_startcode(v->data));
        } else {
            EXPECT_EQ(c.lengthPrefixed, v->lengthPrefixed());
            if (!c.lengthPrefixed) {
                EXPECT_TRUE(starts_with_startcode(v->data));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileDemuxForm,
    ::testing::Values(FormCase{"h264_aac.mp4", 0, 0, 0, true},
                      FormCase{"h264_aac.mp4", VIDEO_CODEC_H264, 320, 240, true},
                      FormCase{"h264_aac.mp4", VIDEO_CODEC_H264, 176, 144, false},
                      FormCase{"h264_aac.mp4", VIDEO_CODEC_H265, 320, 240, false},
                      FormCase{"h265_aac.mp4", VIDEO_CODEC_H265, 320, 240, true},
                      FormCase{"h264.ts", VIDEO_CODEC_H264, 320, 240, false},
                      FormCase{"len2.mkv", VIDEO_CODEC_H264, 320, 240, false},
                      FormCase{"len3.mkv", 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<FormCase>& i) {
        return param_name(i.param.name) + "_" + std::to_string(i.param.codec) + "_" + std::to_string(i.param.width);
    });

// --- looping and the media timeline ---

struct LoopCase {
    int loopNums;
    int plays;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << "loop_nums " << c.loopNums; }

class FileDemuxLoop : public FileDemuxTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(FileDemuxLoop, PlaysTheFileLoopNumsTimes) {
    const LoopCase& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264.mkv").c_str(), c.loopNums));
    d.setCallback(collect, &col);
    EXPECT_EQ(FILE_DEMUX_END, read_all(d));
    EXPECT_EQ(25 * c.plays, col.frames(MEDIA_TYPE_VIDEO));
    // Every replay starts on a key frame after the previous play's last
    // non-key frame, so each play brings its own parameter sets.
    EXPECT_EQ(3 * c.plays, col.paramSetBlocks());
    EXPECT_EQ(FILE_DEMUX_END, d.readFrame());
}

INSTANTIATE_TEST_SUITE_P(Counts, FileDemuxLoop,
                         ::testing::Values(LoopCase{0, 1}, LoopCase{1, 1}, LoopCase{2, 2}, LoopCase{3, 3}));

TEST_F(FileDemuxTest, NegativeLoopCountMeansAlmostForever) {
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264.mkv").c_str(), -1));
    d.setCallback(collect, &col);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(FILE_DEMUX_OK, d.readFrame()) << "call " << i;
    }
    EXPECT_GT(col.frames(MEDIA_TYPE_VIDEO), 250);
    expect_increasing_dts(col.videoFrames(), "video");
}

// Presentation span of each stream's deliveries in [from, to): the earliest
// presentation time and where the last presented frame ends.
struct Span {
    int64_t first = INT64_MAX;
    int64_t end = INT64_MIN;
};

Span presentation_span(const std::vector<Delivered>& all, size_t from, size_t to, int type, int audioRate,
                       const std::vector<int64_t>& videoDur) {
    Span s;
    size_t v = 0;
    for (size_t i = from; i < to; i++) {
        const Delivered& d = all[i];
        if (d.paramSets() || d.type != type) {
            continue;
        }
        int64_t dur = type == MEDIA_TYPE_AUDIO ? (int64_t)d.samples * 1000000 / audioRate : videoDur[v++];
        s.first = std::min(s.first, d.pts());
        s.end = std::max(s.end, d.pts() + dur);
    }
    return s;
}

// Three plays of a clip: each one is the first moved by a single shift for
// both streams (so audio and video stay aligned in every play), decode times
// keep increasing, and each play's pictures and sound start where those of
// the play before ended, within a frame.
class FileDemuxTimeline : public FileDemuxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FileDemuxTimeline, EachPlayContinuesWhereThePreviousEnded) {
    const char* name = GetParam();
    Collector once;
    Collector three;
    {
        CFileDemux d;
        ASSERT_TRUE(d.init(file(name).c_str(), 1));
        d.setCallback(collect, &once);
        ASSERT_EQ(FILE_DEMUX_END, read_all(d));
    }
    int audioRate = 0;
    {
        CFileDemux d;
        ASSERT_TRUE(d.init(file(name).c_str(), 3));
        audioRate = d.getSampleRate();
        d.setCallback(collect, &three);
        ASSERT_EQ(FILE_DEMUX_END, read_all(d));
    }
    const size_t n = once.all.size();
    ASSERT_GT(n, 0u);
    ASSERT_EQ(3 * n, three.all.size());
    EXPECT_EQ(0, three.all[0].dts);
    expect_increasing_dts(three.videoFrames(), "video");
    expect_increasing_dts(three.audio(), "audio");

    // How long each picture stays: up to the next presentation time, the
    // last one as long as the file says.
    FileInfo src = read_file(file(name));
    std::vector<const FilePacket*> vp = src.of(MEDIA_TYPE_VIDEO);
    std::vector<int64_t> pts;
    for (const FilePacket* p : vp) {
        pts.push_back(p->pts);
    }
    std::vector<int64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> videoDur;
    int64_t longest = 0;
    for (int64_t t : pts) {
        size_t k = std::upper_bound(sorted.begin(), sorted.end(), t) - sorted.begin();
        int64_t dur = k < sorted.size() ? sorted[k] - t : (vp.empty() ? 0 : vp.back()->dur);
        videoDur.push_back(dur);
        longest = std::max(longest, dur);
    }
    ASSERT_GT(longest, 0);

    // A common shift cannot close both streams' gaps when one of them is the
    // longer in the file (AAC's priming and padding): the shorter one pauses
    // by the difference.
    Span span[2] = {presentation_span(once.all, 0, n, MEDIA_TYPE_VIDEO, audioRate, videoDur),
                    presentation_span(once.all, 0, n, MEDIA_TYPE_AUDIO, audioRate, videoDur)};
    int64_t slack = 0;
    if (span[0].first != INT64_MAX && span[1].first != INT64_MAX) {
        slack = std::max(span[0].end, span[1].end) - std::min(span[0].first, span[1].first) -
                std::min(span[0].end - span[0].first, span[1].end - span[1].first);
    }

    std::vector<Span> prev(2);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(::testing::Message() << "play " << k);
        const int64_t shift = three.all[k * n].dts - once.all[0].dts;
        for (size_t i = 0; i < n; i++) {
            const Delivered& a = once.all[i];
            const Delivered& b = three.all[k * n + i];
            ASSERT_EQ(a.type, b.type) << i;
            ASSERT_EQ(a.flags, b.flags) << i;
            ASSERT_EQ(a.samples, b.samples) << i;
            ASSERT_EQ(a.data, b.data) << i;
            ASSERT_EQ(a.offset, b.offset) << i;
            ASSERT_EQ(a.dts + shift, b.dts) << "delivery " << i << " moved unlike the first of its play";
        }
        int64_t first = INT64_MAX;
        int64_t prevEnd = INT64_MIN;
        for (int type : {MEDIA_TYPE_VIDEO, MEDIA_TYPE_AUDIO}) {
            Span s = presentation_span(three.all, k * n, (k + 1) * n, type, audioRate, videoDur);
            if (s.first == INT64_MAX) {
                continue;
            }
            first = std::min(first, s.first);
            if (k > 0) {
                prevEnd = std::max(prevEnd, prev[type].end);
                int64_t gap = s.first - prev[type].end;
                const char* what = type ? "audio" : "video";
                EXPECT_GE(gap, 0) << what << " overlaps the play before";
                EXPECT_LE(gap, longest + slack) << what << " pauses between plays";
            }
            prev[type] = s;
        }
        if (k > 0) {
            EXPECT_NEAR(prevEnd, first, 1) << "the play does not start where the one before ended";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, FileDemuxTimeline,
                         ::testing::Values("h264_aac.mp4", "h265_aac.mp4", "h264.mkv", "vfr.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return param_name(i.param); });

// A variable-frame-rate file keeps its own spacing: 40 ms for the first
// second, 100 ms for the next, not the average rate.
TEST_F(FileDemuxTest, VariableFrameRateKeepsTheSourceSpacing) {
    std::vector<const FilePacket*> packets;
    FileInfo src = read_file(file("vfr.mp4"));
    packets = src.of(MEDIA_TYPE_VIDEO);
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("vfr.mp4").c_str(), 1));
    d.setCallback(collect, &col);
    read_all(d);
    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_EQ(packets.size(), frames.size());
    std::vector<int64_t> shown;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_NEAR(frames[i]->pts() - frames[0]->pts(), packets[i]->pts - packets[0]->pts, 1) << i;
        shown.push_back(frames[i]->pts());
    }
    std::sort(shown.begin(), shown.end());
    std::map<int64_t, int> steps;
    for (size_t i = 1; i < shown.size(); i++) {
        steps[shown[i] - shown[i - 1]]++;
    }
    EXPECT_EQ(25, steps[40000]);
    EXPECT_EQ(9, steps[100000]);
    EXPECT_EQ(2u, steps.size()) << "only the two source spacings";
}

// --- other video codecs ---

TEST_F(FileDemuxTest, Mpeg4AndMjpegPassThroughPacketByPacket) {
    struct {
        const char* name;
        int codec;
    } clips[] = {{"mpeg4.avi", VIDEO_CODEC_MP4}, {"mjpeg.avi", VIDEO_CODEC_JPEG}};
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.name);
        std::vector<const FilePacket*> packets;
        FileInfo src = read_file(file(clip.name));
        packets = src.of(MEDIA_TYPE_VIDEO);
        CFileDemux d;
        Collector col;
        ASSERT_TRUE(d.init(file(clip.name).c_str(), 1));
        EXPECT_EQ(320, d.getWidth());
        EXPECT_EQ(240, d.getHeight());
        EXPECT_DOUBLE_EQ(25.0, d.getFrameRate());
        // Same codec and size: nothing to transcode.
        ASSERT_TRUE(d.setVideoFormat(clip.codec, 320, 240, 0, 25));
        EXPECT_FALSE(d.videoLengthPrefixed());
        d.setCallback(collect, &col);
        read_all(d);
        EXPECT_EQ(25, col.frames(MEDIA_TYPE_VIDEO));
        EXPECT_EQ(0, col.paramSetBlocks());
        std::vector<const Delivered*> frames = col.videoFrames();
        ASSERT_EQ(packets.size(), frames.size());
        for (size_t i = 0; i < frames.size(); i++) {
            const Delivered* f = frames[i];
            EXPECT_EQ(packets[i]->data, f->data) << i;
            EXPECT_EQ(packets[i]->key, f->key()) << i;
            EXPECT_EQ(0, f->offset);
            EXPECT_EQ((int64_t)i * 40000, f->dts) << i;
            if (clip.codec == VIDEO_CODEC_JPEG) {
                EXPECT_TRUE(f->key()) << i;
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

void PrintTo(const TranscodeCase& c, std::ostream* os) { *os << c.name << " to " << c.codecName; }

class FileDemuxTranscode : public FileDemuxTest, public ::testing::WithParamInterface<TranscodeCase> {};

TEST_P(FileDemuxTranscode, GivesDecodableStreamOfTheRequestedCodecAndSize) {
    const TranscodeCase& c = GetParam();
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), c.loops));
    ASSERT_TRUE(d.setVideoFormat(c.codec, c.width, c.height, 0, 25));
    EXPECT_FALSE(d.videoLengthPrefixed());
    d.setCallback(collect, &col);
    EXPECT_EQ(FILE_DEMUX_END, read_all(d));

    std::vector<const Delivered*> video = col.video();
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0]->paramSets());
    bool prevKey = false;
    for (size_t i = 0; i < video.size(); i++) {
        const Delivered* v = video[i];
        EXPECT_EQ(0, v->offset);
        EXPECT_FALSE(v->lengthPrefixed());
        EXPECT_TRUE(starts_with_startcode(v->data));
        if (!v->paramSets() && v->key() && !prevKey) {
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(video[i - 1]->paramSets()) << i;
        }
        prevKey = !v->paramSets() && v->key();
    }
    EXPECT_EQ(c.frames, col.frames(MEDIA_TYPE_VIDEO));

    std::string es = scratch(std::string("out_tc_") + c.codecName);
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

// The decoder and the encoder carry each picture's media time: the
// transcoded pictures leave at the presentation times the same file has
// when passed through, over every play, encoder delay or not.
TEST_P(FileDemuxTranscode, PicturesKeepTheirPresentationTimes) {
    const TranscodeCase& c = GetParam();
    Collector pass;
    {
        CFileDemux d;
        ASSERT_TRUE(d.init(file(c.name).c_str(), c.loops));
        d.setCallback(collect, &pass);
        read_all(d);
    }
    std::vector<int64_t> shown;
    for (const Delivered* f : pass.videoFrames()) {
        shown.push_back(f->pts());
    }
    std::sort(shown.begin(), shown.end());

    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), c.loops));
    ASSERT_TRUE(d.setVideoFormat(c.codec, c.width, c.height, 0, 25));
    d.setCallback(collect, &col);
    read_all(d);
    std::vector<int64_t> times;
    for (const Delivered* f : col.videoFrames()) {
        times.push_back(f->dts);
    }
    EXPECT_EQ(shown, times);
    for (size_t i = 0; i + 1 < col.all.size(); i++) {
        if (col.all[i].paramSets()) {
            EXPECT_EQ(col.all[i + 1].dts, col.all[i].dts) << "the block carries its picture's time";
        }
    }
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
    ASSERT_TRUE(d.setAudioFormat(AUDIO_CODEC_AAC, 48000, 2, 96));
    EXPECT_FALSE(d.audioPassesThrough());
    d.setCallback(collect, &col);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(FILE_DEMUX_OK, d.readFrame());
    }
    size_t before = col.all.size();
    d.uninit();
    EXPECT_EQ(before, col.all.size());
    EXPECT_FALSE(d.hasVideo());
    EXPECT_EQ(FILE_DEMUX_ERROR, d.readFrame());
}

// --- audio ---

struct AudioCase {
    int codec;
    int rate;
    int channels;
    int bitrate;
    int frameSamples;   // per delivered frame
    int bytesPerFrame;  // 0: variable
};

void PrintTo(const AudioCase& c, std::ostream* os) {
    *os << "codec " << c.codec << " " << c.rate << " Hz x" << c.channels << " at " << c.bitrate << " kbit/s";
}

class FileDemuxAudio : public FileDemuxTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(FileDemuxAudio, TranscodedSamplesCoverTheFileOnOneTimeline) {
    const AudioCase& c = GetParam();
    Collector pass;
    {
        CFileDemux d;
        ASSERT_TRUE(d.init(file("h264_aac.mp4").c_str(), 1));
        d.setCallback(collect, &pass);
        read_all(d);
    }
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("h264_aac.mp4").c_str(), 1));
    ASSERT_TRUE(d.hasAudio());
    EXPECT_EQ(48000, d.getSampleRate());
    EXPECT_EQ(2, d.getChannels());
    ASSERT_TRUE(d.setAudioFormat(c.codec, c.rate, c.channels, c.bitrate));
    EXPECT_FALSE(d.audioPassesThrough());
    d.setCallback(collect, &col);
    read_all(d);

    std::vector<const Delivered*> audio = col.audio();
    ASSERT_FALSE(audio.empty());
    for (const Delivered* a : audio) {
        EXPECT_EQ(0, a->flags);
        EXPECT_EQ(c.frameSamples, a->samples);
        if (c.bytesPerFrame > 0) {
            EXPECT_EQ(c.bytesPerFrame, (int)a->data.size());
        }
    }
    // Two seconds at the target rate, give or take the codecs' frame
    // granularity and the AAC priming delay.
    long expect = 2L * c.rate;
    EXPECT_GE(col.audioSamples(), expect - 2 * c.frameSamples);
    EXPECT_LE(col.audioSamples(), expect + 4 * c.frameSamples);

    // One frame after the other on the sample clock, starting where the
    // file's sound starts (AAC's priming frame ahead of it).
    const double frameUs = c.frameSamples * 1e6 / c.rate;
    for (size_t i = 1; i < audio.size(); i++) {
        EXPECT_NEAR(frameUs, (double)(audio[i]->dts - audio[i - 1]->dts), 1.0) << i;
    }
    // Where the sound starts against the pictures, as when it passes through
    // (AAC's priming frame may move the whole session).
    std::vector<const Delivered*> passAudio = pass.audio();
    ASSERT_FALSE(passAudio.empty());
    ASSERT_FALSE(col.video().empty());
    EXPECT_NEAR((double)(passAudio[0]->dts - pass.video()[0]->dts), (double)(audio[0]->dts - col.video()[0]->dts),
                frameUs);
    EXPECT_LE(col.video()[0]->dts, (1000000LL * c.frameSamples + c.rate - 1) / c.rate);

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
                         ::testing::Values(AudioCase{AUDIO_CODEC_AAC, 48000, 2, 96, 1024, 0},
                                           AudioCase{AUDIO_CODEC_AAC, 44100, 1, 0, 1024, 0},
                                           AudioCase{AUDIO_CODEC_G711A, 8000, 1, 0, 1024, 1024},
                                           AudioCase{AUDIO_CODEC_G711U, 8000, 1, 0, 1024, 1024}));

// Which audio passes through untouched and which is transcoded.
struct PassCase {
    const char* label;
    const char* name;
    int codec;
    int rate;
    int channels;
    int bitrate;
    bool passes;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.label; }

class FileDemuxAudioPass : public FileDemuxTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(FileDemuxAudioPass, PassesThroughOnlyWhatTheSessionSends) {
    const PassCase& c = GetParam();
    FileInfo src = read_file(file(c.name));
    std::vector<const FilePacket*> packets = src.of(MEDIA_TYPE_AUDIO);
    ASSERT_FALSE(packets.empty());

    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file(c.name).c_str(), 1));
    ASSERT_TRUE(d.hasAudio());
    ASSERT_TRUE(d.setAudioFormat(c.codec, c.rate, c.channels, c.bitrate));
    EXPECT_EQ(c.passes, d.audioPassesThrough());
    d.setCallback(collect, &col);
    EXPECT_EQ(FILE_DEMUX_END, read_all(d));

    std::vector<const Delivered*> audio = col.audio();
    ASSERT_FALSE(audio.empty());
    expect_increasing_dts(audio, "audio");
    for (const Delivered* a : audio) {
        // Raw frames only: an ADTS header in front would reach the receiver.
        if (c.codec == AUDIO_CODEC_AAC) {
            ASSERT_FALSE(a->data.size() >= 2 && a->data[0] == 0xFF && (a->data[1] & 0xF0) == 0xF0)
                << "ADTS header in an AAC frame";
        }
        EXPECT_EQ(0, a->flags);
    }
    if (c.passes) {
        ASSERT_EQ(packets.size(), audio.size());
        for (size_t i = 0; i < audio.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(packets[i]->data, audio[i]->data);
            int samples = c.codec == AUDIO_CODEC_AAC ? 1024 : (int)packets[i]->data.size() / c.channels;
            EXPECT_EQ(samples, audio[i]->samples);
            EXPECT_NEAR(packets[i]->dts - packets[0]->dts, audio[i]->dts - audio[0]->dts, 1);
        }
    } else {
        // Whole encoder frames at the requested rate: about a second of them.
        for (const Delivered* a : audio) {
            EXPECT_EQ(1024, a->samples);
            if (c.codec != AUDIO_CODEC_AAC) {
                EXPECT_EQ(1024u * c.channels, a->data.size());
            }
        }
        EXPECT_GE(col.audioSamples(), c.rate - 2048L);
        EXPECT_LE(col.audioSamples(), 2L * c.rate + 4096L);
    }

    char* line = d.getAudioAuxSDPLine(97);
    if (c.codec == AUDIO_CODEC_AAC) {
        ASSERT_NE(nullptr, line);
        std::string hex;
        char b[3];
        for (uint8_t x : src.audioExtra) {
            snprintf(b, sizeof(b), "%02X", x);
            hex += b;
        }
        // The file's configuration when it passes through (the encoder's
        // may well be the same).
        EXPECT_NE(nullptr, strstr(line, "config=")) << line;
        if (c.passes) {
            EXPECT_NE(nullptr, strstr(line, ("config=" + hex).c_str())) << line;
        }
    }
    delete[] line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileDemuxAudioPass,
    ::testing::Values(
        PassCase{"aac_lc_as_asked", "h264_aac.mp4", AUDIO_CODEC_AAC, 48000, 2, 0, true},
        PassCase{"aac_lc_mono_as_asked", "audio.m4a", AUDIO_CODEC_AAC, 44100, 1, 0, true},
        PassCase{"aac_bitrate_configured", "h264_aac.mp4", AUDIO_CODEC_AAC, 48000, 2, 96, false},
        PassCase{"aac_other_rate", "h264_aac.mp4", AUDIO_CODEC_AAC, 44100, 2, 0, false},
        PassCase{"aac_other_channels", "h264_aac.mp4", AUDIO_CODEC_AAC, 48000, 1, 0, false},
        PassCase{"aac_to_alaw", "h264_aac.mp4", AUDIO_CODEC_G711A, 8000, 1, 0, false},
        PassCase{"aac_main_profile", "aac_main.m4a", AUDIO_CODEC_AAC, 48000, 2, 0, false},
        PassCase{"aac_adts_in_ts", "h264_aac.ts", AUDIO_CODEC_AAC, 48000, 2, 0, false},
        PassCase{"alaw_as_asked", "alaw.wav", AUDIO_CODEC_G711A, 8000, 1, 0, true},
        PassCase{"alaw_to_ulaw", "alaw.wav", AUDIO_CODEC_G711U, 8000, 1, 0, false},
        PassCase{"alaw_other_rate", "alaw.wav", AUDIO_CODEC_G711A, 16000, 1, 0, false},
        PassCase{"alaw_other_channels", "alaw.wav", AUDIO_CODEC_G711A, 8000, 2, 0, false},
        PassCase{"alaw_bitrate_configured", "alaw.wav", AUDIO_CODEC_G711A, 8000, 1, 64, false},
        PassCase{"alaw_to_aac", "alaw.wav", AUDIO_CODEC_AAC, 8000, 1, 0, false}),
    [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.label); });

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
    for (const Delivered* a : col.audio()) {
        alaw.insert(alaw.end(), a->data.begin(), a->data.end());
    }
    int distinct = 0;
    bool seen[256] = {false};
    for (uint8_t b : alaw) {
        distinct += seen[b] ? 0 : 1;
        seen[b] = true;
    }
    EXPECT_GT(distinct, 20) << "the decoded audio is not a tone";
    expect_increasing_dts(col.audio(), "audio");
}

INSTANTIATE_TEST_SUITE_P(Clips, FileDemuxAudioConfig, ::testing::Values("alac.m4a", "vorbis.ogg"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return param_name(i.param); });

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
        ASSERT_GT(col.frames(MEDIA_TYPE_AUDIO), 0);
        EXPECT_EQ(0, col.frames(MEDIA_TYPE_VIDEO));
        EXPECT_EQ(0, col.all[0].dts);
        for (const Delivered& a : col.all) {
            if (clip.fixed1024) {
                EXPECT_EQ(1024, a.samples);
            }
        }
        if (!clip.fixed1024) {
            EXPECT_EQ(clip.rate, col.audioSamples());
        }
        // Each packet at its time in the file, the first at 0.
        FileInfo src = read_file(file(clip.name));
        std::vector<const FilePacket*> packets = src.of(MEDIA_TYPE_AUDIO);
        std::vector<const Delivered*> audio = col.audio();
        ASSERT_EQ(packets.size(), audio.size());
        for (size_t i = 0; i < audio.size(); i++) {
            EXPECT_NEAR(packets[i]->dts - packets[0]->dts, audio[i]->dts, 1) << i;
        }
    }
}

// --- failures ---

TEST_F(FileDemuxTest, MissingFileFailsInit) {
    LogCapture log;
    std::string path = scratch("no_such_clip.mp4");
    CFileDemux d;
    EXPECT_FALSE(d.init(path.c_str(), 1));
    EXPECT_FALSE(d.hasVideo());
    EXPECT_FALSE(d.hasAudio());
    EXPECT_EQ(FILE_DEMUX_ERROR, d.readFrame());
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

// A file cut in the middle is a read error, not the end of the file: the
// session must go through its failure path instead of ending for good.
TEST_F(FileDemuxTest, TruncatedFileFailsHalfWay) {
    LogCapture log;
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(file("truncated.mp4").c_str(), 3));
    ASSERT_TRUE(d.hasVideo());
    d.setCallback(collect, &col);
    EXPECT_EQ(FILE_DEMUX_ERROR, read_all(d));
    std::vector<const Delivered*> frames = col.videoFrames();
    ASSERT_GT(frames.size(), 5u);
    EXPECT_LT(frames.size(), 50u);
    EXPECT_TRUE(col.video()[0]->paramSets());
    // Everything before the cut is whole.
    for (size_t i = 0; i + 1 < frames.size(); i++) {
        std::string why;
        std::vector<Bytes> units;
        EXPECT_TRUE(split_units(frames[i]->data, frames[i]->lengthPrefixed() ? 4 : 0, &units, &why))
            << i << ": " << why;
    }
    EXPECT_TRUE(log.has("cut short")) << log.text();
}

// The file vanishes while it plays: its first play ends normally, the
// reopen for the second fails, and that is an error too.
TEST_F(FileDemuxTest, FailedReopenBetweenPlaysIsAnError) {
    LogCapture log;
    std::string path = scratch("vanishing.mkv");
    ASSERT_TRUE(file_write(path, file_read(file("h264.mkv"))));
    CFileDemux d;
    Collector col;
    ASSERT_TRUE(d.init(path.c_str(), 2));
    ASSERT_EQ(0, unlink(path.c_str()));
    d.setCallback(collect, &col);
    EXPECT_EQ(FILE_DEMUX_ERROR, read_all(d));
    EXPECT_EQ(25, col.frames(MEDIA_TYPE_VIDEO));
    EXPECT_TRUE(log.has("avformat_open_input failed, " + path)) << log.text();
    EXPECT_EQ(FILE_DEMUX_ERROR, d.readFrame()) << "nothing left to read after a failed reopen";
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
        int lengthSize;
        Bytes data;
        int expect;
    } cases[] = {
        {false, 0, {0, 0, 0, 1, 0x65, 0x88}, 5},
        {false, 0, {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 1, 0x65, 0x88}, 5},  // SEI then IDR
        {false, 0, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42}, 7},          // AUD then SPS
        {false, 0, {0, 0, 1, 0x41, 0x9A}, 1},
        {false, 0, {0x65, 0x88}, 5},              // no start code: the first byte is the header
        {false, 0, {0, 0, 2, 0x65}, 0},           // zero but no start code
        {false, 0, {0, 0, 0, 1, 0x06, 0x05}, 6},  // nothing but SEI
        {true, 0, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, 19},
        {true, 0, {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x4E, 0x01, 0x05, 0, 0, 1, 0x28, 0x01, 0xAF}, 20},
        {true, 0, {0, 0, 0, 1, 0x40, 0x01, 0x0C}, 32},
        // The same behind lengths, as stored in MP4.
        {false, 4, {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x06, 0x05, 0x80, 0, 0, 0, 2, 0x65, 0x88}, 5},
        {false, 4, {0, 0, 0, 2, 0x41, 0x9A}, 1},
        {false, 2, {0, 2, 0x06, 0x05, 0, 2, 0x25, 0x88}, 5},
        {true, 4, {0, 0, 0, 3, 0x4E, 0x01, 0x05, 0, 0, 0, 3, 0x2A, 0x01, 0xAF}, 21},
        // A length past the end: no unit can be trusted.
        {false, 4, {0, 0, 0, 9, 0x65, 0x88}, 0},
        {false, 4, {}, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].expect, file_demux_lead_nal_type(cases[i].hevc, cases[i].data.data(),
                                                            (int)cases[i].data.size(), cases[i].lengthSize));
    }
}

// One play of a clip with B-frames (decode times from -80 ms, pictures
// shown from 0) and AAC (priming from -21.3 ms), then the next play: its
// first sound must begin where the last picture of the first ends, while
// decode times go on increasing.
TEST(FileDemuxRules, TimelineJoinsPlaysByWhatTheyPresent) {
    FILE_TIMELINE tl;
    file_timeline_init(&tl);
    struct Packet {
        int stream;
        int64_t dts;
        int64_t offset;
        int64_t dur;
        int64_t expect;  // media time in the first play
    };
    const Packet play[] = {
        {0, -80000, 80000, 40000, 0},        // shown 80000..120000
        {1, -21333, 0, 21333, 58667},        // the earliest sound: 58667
        {0, -40000, 160000, 40000, 40000},   // shown 200000..240000: the end
        {1, 0, 0, 21333, 80000},
        {0, 0, 40000, 40000, 80000},
        {0, 40000, 40000, 40000, 120000},
        {1, 21333, 0, 21333, 101333},
    };
    for (const Packet& p : play) {
        EXPECT_EQ(p.expect, file_timeline_map(&tl, p.stream, p.dts, p.offset, p.dur)) << p.dts;
    }
    file_timeline_next_play(&tl);
    // Shifted by the span presented, 240000 - 58667.
    const int64_t shift = 240000 - 58667;
    for (const Packet& p : play) {
        EXPECT_EQ(p.expect + shift, file_timeline_map(&tl, p.stream, p.dts, p.offset, p.dur)) << p.dts;
    }
    // A stream's decode times only increase, even against the file.
    int64_t last = tl.last[0];
    EXPECT_EQ(last + 1, file_timeline_map(&tl, 0, 40000, 0, 40000));
    EXPECT_EQ(last + 2, file_timeline_map(&tl, 0, -1000000, 0, 40000));

    // A play that delivered nothing starts the next one where the media ends.
    FILE_TIMELINE empty;
    file_timeline_init(&empty);
    EXPECT_EQ(0, file_timeline_map(&empty, 1, 5000000, 0, 20000));
    file_timeline_next_play(&empty);
    file_timeline_next_play(&empty);
    EXPECT_EQ(20000, file_timeline_map(&empty, 1, 5000000, 0, 20000));
}

}  // namespace
