// CPU cost of CVideoEncoder against the ffmpeg command-line tool encoding the
// same 1080p pictures with the same x264 settings. Prints figures only.
//
// usage: bench_video_encoder_bench [frames]   (default 100)

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "base/media_types.h"
#include "media/video_encoder.h"

namespace {

// One 1080p picture size and rate shared by both encoders; kFps also sets the key-frame spacing
// passed to ffmpeg.
const int kWidth = 1920;
const int kHeight = 1080;
const double kFps = 25;

// A textured picture with motion, so that x264 has real work on every frame.
void make_picture(std::vector<uint8_t>& img, int index) {
    // The picture is one contiguous YUV420P buffer: a full-size Y plane, then U and V at quarter
    // size each. For 1920x1080, U starts at 2073600 and V at 2592000, for 3110400 bytes in all.
    uint8_t* y = img.data();
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
    for (int r = 0; r < kHeight; r++) {
        uint8_t* row = y + (size_t)r * kWidth;
        for (int c = 0; c < kWidth; c++) {
            // The offsets move the pattern 6 pixels across and 2 down per frame, so every picture
            // differs from the one before. The last term does not depend on the index, and the
            // 32-bit product shifted by 29 adds only 0..7. The sum wraps when cast to uint8_t.
            int xm = c + index * 6;
            int ym = r + index * 2;
            row[c] = (uint8_t)(((xm * 3) ^ (ym * 5)) + ((xm * ym) >> 9) + (((c ^ r) * 2654435761u) >> 29));
        }
    }
    for (int r = 0; r < kHeight / 2; r++) {
        for (int c = 0; c < kWidth / 2; c++) {
            // U varies along columns and shifts 3 per frame (values 96..159); V varies along rows
            // (values 112..143).
            u[(size_t)r * (kWidth / 2) + c] = (uint8_t)(128 + ((c + index * 3) & 63) - 32);
            v[(size_t)r * (kWidth / 2) + c] = (uint8_t)(128 + ((r + index) & 31) - 16);
        }
    }
}

// Process CPU time covers every thread of the process, so encoder worker threads are counted as
// well.
double process_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// User plus system time of the waited-for child.
double rusage_seconds(const struct rusage& ru) {
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// Adds each encoded output's length to the int64_t that userdata points to; the caller zeroes it
// first.
void count_bytes(uint8_t*, int len, int, int64_t, void* userdata) { *(int64_t*)userdata += len; }

// Encodes the pictures with CVideoEncoder, through raw images (the capture
// path) or through frames (the transcoding path). Returns CPU seconds spent
// inside encode, or -1.
double run_ours(int frames, bool rawImages, int64_t* bytes) {
    // Zero-initialised, so every parameter not set below is 0.
    VIDEO_ENC_PARAM p = {};
    p.srcWidth = kWidth;
    p.srcHeight = kHeight;
    p.srcPixFmt = AV_PIX_FMT_YUV420P;
    p.codec = VIDEO_CODEC_H264;
    p.dstWidth = kWidth;
    p.dstHeight = kHeight;
    p.fps = kFps;
    CVideoEncoder enc;
    if (!enc.init(&p)) {
        return -1;
    }
    enc.addCallback(count_bytes, bytes);

    std::vector<uint8_t> img((size_t)av_image_get_buffer_size(AV_PIX_FMT_YUV420P, kWidth, kHeight, 1));
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    // Alignment 0 lets the library pick the line sizes, which may exceed the width, so the copy
    // below goes plane by plane rather than in one memcpy.
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return -1;
    }

    double cpu = 0;
    for (int i = 0; i < frames; i++) {
        make_picture(img, i);
        if (!rawImages) {
            // If the encoder still holds a reference to the previous buffer, this gives the frame
            // its own buffer before it is overwritten.
            av_frame_make_writable(frame);
            uint8_t* planes[4];
            int strides[4];
            // Only points planes and strides into img; no bytes are copied here.
            av_image_fill_arrays(planes, strides, img.data(), AV_PIX_FMT_YUV420P, kWidth, kHeight, 1);
            av_image_copy(frame->data, frame->linesize, (const uint8_t**)planes, strides, AV_PIX_FMT_YUV420P,
                          kWidth, kHeight);
            frame->pts = i;
        }
        // Only the encode call is timed; generating and copying the picture are excluded.
        double t0 = process_cpu_seconds();
        bool ok = rawImages ? enc.encode(img.data()) : enc.encode(frame);
        cpu += process_cpu_seconds() - t0;
        if (!ok) {
            fprintf(stderr, "encode failed at frame %d\n", i);
            av_frame_free(&frame);
            return -1;
        }
    }
    // Teardown is timed as well, so any work the encoder does on close counts toward its total.
    double t0 = process_cpu_seconds();
    enc.uninit();
    cpu += process_cpu_seconds() - t0;
    av_frame_free(&frame);
    return cpu;
}

// The same pictures piped into ffmpeg with the encoder's settings spelled
// out as options. Returns the tool's CPU seconds, or -1.
double run_ffmpeg(int frames, const char* outPath, int64_t bitRate) {
    char size[32], rate[32], gop[16], br[32];
    snprintf(size, sizeof(size), "%dx%d", kWidth, kHeight);
    // The rate uses the encoder's own time-base denominator over 1001, so both encoders run at the
    // same rate.
    int den = CVideoEncoder::timeBaseDen(kFps);
    snprintf(rate, sizeof(rate), "%d/1001", den);
    // The GOP equals kFps (25). The force expression then yields eq(mod(n,25),0), which forces key
    // frames at 0, 25, 50 and so on.
    snprintf(gop, sizeof(gop), "%d", (int)kFps);
    snprintf(br, sizeof(br), "%lld", (long long)bitRate);
    std::string force = std::string("expr:eq(mod(n,") + gop + "),0)";
    // Under timeout: a stuck tool ends the run instead of hanging it. The
    // rusage of timeout includes the ffmpeg it waited for.
    const char* argv[] = {"timeout", "-k", "2", "600", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "rawvideo",
                          "-pix_fmt", "yuv420p", "-s", size, "-framerate", rate, "-i", "pipe:0",
                          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "main",
                          "-threads", "1", "-g", gop, "-b:v", br, "-qmin", "3", "-qmax", "31", "-qcomp", "0.5",
                          "-qblur", "0.5", "-b_qfactor", "1.25", "-b_qoffset", "1.25", "-i_qfactor", "-0.8",
                          "-i_qoffset", "0", "-x264-params", "log=-1:open-gop=0", "-flags", "+global_header",
                          "-force_key_frames", force.c_str(), "-f", "h264", "-y", outPath, NULL};

    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // The child also closes its copy of the write end. Otherwise ffmpeg would hold the pipe
        // open and never see end of input.
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execvp("timeout", (char* const*)argv);
        // Reached only if exec fails; the parent then sees exit status 127 and reports a failure.
        _exit(127);
    }
    // With the read end closed here, a dead child makes write fail (SIGPIPE is ignored in main)
    // instead of blocking.
    close(fds[0]);

    std::vector<uint8_t> img((size_t)av_image_get_buffer_size(AV_PIX_FMT_YUV420P, kWidth, kHeight, 1));
    bool ok = true;
    for (int i = 0; ok && i < frames; i++) {
        make_picture(img, i);
        size_t off = 0;
        while (off < img.size()) {
            // Pipe writes may be short, so the loop continues from off until the whole picture is
            // sent.
            ssize_t n = write(fds[1], img.data() + off, img.size() - off);
            if (n <= 0) {
                ok = false;
                break;
            }
            off += (size_t)n;
        }
    }
    // Closing the write end is ffmpeg's end of input, which lets it finish and exit.
    close(fds[1]);

    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    // The run counts as failed on a signal, on any nonzero exit (timeout's own included), or when
    // feeding stopped early.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ok) {
        fprintf(stderr, "ffmpeg failed (status %d)\n", status);
        return -1;
    }
    return rusage_seconds(ru);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // atoi gives 0 for a non-numeric argument, and any count below 1 falls back to 100.
    int frames = argc > 1 ? atoi(argv[1]) : 100;
    if (frames < 1) {
        frames = 100;
    }
    // The encoder's default bitrate is passed to ffmpeg as -b:v so that both target the same rate.
    int64_t bitRate = CVideoEncoder::defaultBitrate(VIDEO_CODEC_H264, kWidth, kHeight, kFps);
    printf("H.264 %dx%d, %d frames at %.0f fps, %lld bit/s, x264 ultrafast/zerolatency, 1 thread\n", kWidth,
           kHeight, frames, kFps, (long long)bitRate);

    int64_t oursBytes = 0;
    double ours = run_ours(frames, true, &oursBytes);
    int64_t framePathBytes = 0;
    double framePath = run_ours(frames, false, &framePathBytes);

    // mkstemp replaces the X's and creates the file. It is closed at once because ffmpeg
    // overwrites it (-y), and it is unlinked after its size is read.
    char outPath[] = "/tmp/tavrix_bench_XXXXXX";
    int fd = mkstemp(outPath);
    if (fd >= 0) {
        close(fd);
    }
    double cli = fd >= 0 ? run_ffmpeg(frames, outPath, bitRate) : -1;
    struct stat st;
    // -1 when no file could be made or stat fails.
    int64_t cliBytes = fd >= 0 && stat(outPath, &st) == 0 ? (int64_t)st.st_size : -1;
    if (fd >= 0) {
        unlink(outPath);
    }

    printf("CVideoEncoder (raw images): %8.3f s CPU, %lld bytes\n", ours, (long long)oursBytes);
    printf("CVideoEncoder (frames):     %8.3f s CPU, %lld bytes\n", framePath, (long long)framePathBytes);
    printf("ffmpeg CLI:                 %8.3f s CPU, %lld bytes\n", cli, (long long)cliBytes);
    // The -1 failure results are excluded, so a ratio is printed only when both measurements
    // succeeded.
    if (ours > 0 && cli > 0) {
        printf("ratio ours/ffmpeg: %.3f (raw images), %.3f (frames)\n", ours / cli, framePath / cli);
    }
    return 0;
}
