// Helpers shared by the audio codec tests: tone generation, a tone detector,
// a subscriber that records encoded packets and a decoder sink that collects
// PCM.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "media/audio_decoder.h"
#include "media/audio_encoder.h"

namespace atest {

const double k_pi = 3.14159265358979323846;

// Interleaved S16 with channel c carrying a tone of freqs[c].
inline std::vector<int16_t> tone_s16(int rate, int channels, const double* freqs, int samples,
                                     double amplitude) {
    std::vector<int16_t> pcm((size_t)samples * channels);
    for (int i = 0; i < samples; i++) {
        for (int c = 0; c < channels; c++) {
            pcm[(size_t)i * channels + c] = (int16_t)lrint(amplitude * sin(2 * k_pi * freqs[c] * i / rate));
        }
    }
    return pcm;
}

// Float samples (full scale 1.0), interleaved or as planes back to back.
inline std::vector<float> tone_flt(int rate, int channels, const double* freqs, int samples, double amplitude,
                                   bool planar) {
    std::vector<float> pcm((size_t)samples * channels);
    for (int i = 0; i < samples; i++) {
        for (int c = 0; c < channels; c++) {
            size_t at = planar ? (size_t)c * samples + i : (size_t)i * channels + c;
            pcm[at] = (float)(amplitude * sin(2 * k_pi * freqs[c] * i / rate));
        }
    }
    return pcm;
}

struct TONE_RESULT {
    double fraction;  // share of the signal's energy at the frequency, 0..1
    double rms;
};

// Single-bin DFT over count samples of channel ch starting at frame start.
// For count covering whole periods, a pure tone gives a fraction of 1.
inline TONE_RESULT measure_tone(const std::vector<int16_t>& pcm, int channels, int ch, int rate, double freq,
                                size_t start, size_t count) {
    double re = 0, im = 0, energy = 0;
    for (size_t i = 0; i < count; i++) {
        double x = pcm[(start + i) * channels + ch];
        double w = 2 * k_pi * freq * (double)i / rate;
        re += x * cos(w);
        im -= x * sin(w);
        energy += x * x;
    }
    TONE_RESULT r;
    r.fraction = energy > 0 ? 2 * (re * re + im * im) / (double)count / energy : 0;
    r.rms = sqrt(energy / (double)count);
    return r;
}

struct PACKET {
    std::vector<uint8_t> data;
    int samples;
    int64_t ts;  // microseconds, ENC_NO_TIMESTAMP when the encoder knew none
};

// Records every encoded packet with the sample count and media time it was
// delivered with.
struct PacketSink {
    std::vector<PACKET> packets;

    static void onFrame(uint8_t* data, int len, int param, int64_t ts, void* userdata) {
        PacketSink* sink = (PacketSink*)userdata;
        PACKET p;
        p.data.assign(data, data + len);
        p.samples = param;
        p.ts = ts;
        sink->packets.push_back(p);
    }
};

// Collects decoded PCM; every frame must be interleaved S16 with one rate
// and channel count throughout.
struct PcmSink {
    std::vector<int16_t> pcm;
    int rate = 0;
    int channels = 0;
    int frames = 0;
    bool consistent = true;
    std::vector<int64_t> pts;

    static void onFrame(AVFrame* frame, void* userdata) {
        PcmSink* sink = (PcmSink*)userdata;
        if (frame->format != AV_SAMPLE_FMT_S16) {
            sink->consistent = false;
            return;
        }
        int ch = frame->ch_layout.nb_channels;
        if (sink->frames == 0) {
            sink->rate = frame->sample_rate;
            sink->channels = ch;
        } else if (sink->rate != frame->sample_rate || sink->channels != ch) {
            sink->consistent = false;
        }
        sink->frames++;
        sink->pts.push_back(frame->pts);
        const int16_t* s = (const int16_t*)frame->data[0];
        sink->pcm.insert(sink->pcm.end(), s, s + (size_t)frame->nb_samples * ch);
    }

    size_t samples() const { return channels ? pcm.size() / channels : 0; }
};

// Feeds interleaved PCM in chunks cycling through the given sizes (samples).
inline bool feed_chunks(CAudioEncoder& enc, const uint8_t* pcm, int samples, int bytesPerSample,
                        const std::vector<int>& chunks) {
    int done = 0;
    size_t k = 0;
    bool ok = true;
    while (done < samples) {
        int n = chunks[k++ % chunks.size()];
        if (n > samples - done) {
            n = samples - done;
        }
        ok = enc.encode(pcm + (size_t)done * bytesPerSample, n * bytesPerSample) && ok;
        done += n;
    }
    return ok;
}

}  // namespace atest
