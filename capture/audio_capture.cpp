/*
 * Implements the ALSA capture object. The static helpers number devices through alsa_list_devices
 * and share one counted object per index through a process-wide registry. initCapture opens the
 * PCM and the encoder, startCapture runs captureThread, and stopCapture joins that thread and
 * closes both. The thread loops over readPiece, which waits for samples, reads one period, stamps
 * it from the anchored sample count and hands it to the encoder, with recover handling wait and
 * read errors. m_Mutex serialises init, start and stop, while startCapture resets the timeline
 * fields before the thread that then owns them starts.
 */
#include "capture/audio_capture.h"

#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "capture/capture_registry.h"

static const int WAIT_MS = 100;          // each wait for samples, then the stop is checked
static const int64_t RETRY_US = 10000;   // after a failed read
static const int64_t FAILED_US = 200000; // after a read that could not be recovered
// Upper bound on the buffer in frames, also used when the device reports no maximum.
static const snd_pcm_uframes_t MAX_BUFFER = 131072;
// The buffer holds this much: far more than a read takes, and a sound
// server's plugin (pulse) makes its latency as long as the buffer.
static const unsigned BUFFER_MS = 400;
// Smallest period in frames; it applies whenever rate/100 is smaller, that is below 6400 Hz.
static const unsigned MIN_PERIOD = 64;
// A period of about 10 ms: low latency without a wake-up per millisecond.
static const unsigned PERIODS_PER_SECOND = 100;
// How far the sample count may stray from the monotonic clock before the
// anchor moves (lost samples, a device clock running away).
static const int64_t MAX_DRIFT_US = 150000;
// A device quiet for longer than this gets one warning, repeated only after samples have arrived
// again.
static const int64_t SILENT_US = 5000000;

static CCaptureRegistry<CLAudioCapture, int>& registry()
{
    // Created on first call, one table for every audio index.
    static CCaptureRegistry<CLAudioCapture, int> r;
    return r;
}

CLAudioCapture* CLAudioCapture::getInstance(int index)
{
    // Only indices beyond the array are refused here. An index past the devices present still gets
    // an object, and its initCapture then fails.
    if (index < 0 || index >= CAPTURE_MAX_AUDIO) {
        return NULL;
    }
    // The lambda runs only when no object exists for the index; later callers get the same pointer
    // with one more reference.
    return registry().get(index, [](int i) { return new CLAudioCapture(i); });
}

void CLAudioCapture::freeInstance()
{
    // When this is the last reference, the registry deletes the object inside this call.
    registry().release(m_nIndex);
}

int CLAudioCapture::instanceRefs(int index)
{
    return registry().refs(index);
}

int CLAudioCapture::getDeviceNums()
{
    ALSA_DEVICE devs[CAPTURE_MAX_AUDIO];
    // Every query enumerates cards and PCMs again, so indices reflect the system at call time.
    return alsa_list_devices(devs, CAPTURE_MAX_AUDIO, NULL, 0);
}

int CLAudioCapture::listDevice(char* why, int size)
{
    ALSA_DEVICE devs[CAPTURE_MAX_AUDIO];
    int n = alsa_list_devices(devs, CAPTURE_MAX_AUDIO, why, size);
    puts("\r\nAvailable audio capture device : \r\n\r");
    for (int i = 0; i < n; i++) {
        printf("index : %d, name : %s\r\n", i, devs[i].name);
    }
    return n;
}

int CLAudioCapture::getDeviceIndex(const char* name)
{
    ALSA_DEVICE devs[CAPTURE_MAX_AUDIO];
    int n = alsa_list_devices(devs, CAPTURE_MAX_AUDIO, NULL, 0);
    for (int i = 0; i < n; i++) {
        // Each entry is tried by its card name and its PCM name, and the first match in index
        // order wins.
        if (strcasecmp(devs[i].name, name) == 0 || strcasecmp(devs[i].pcm, name) == 0) {
            return i;
        }
    }
    return -1;
}

bool CLAudioCapture::getDeviceName(int index, char* name, int len)
{
    ALSA_DEVICE devs[CAPTURE_MAX_AUDIO];
    int n = alsa_list_devices(devs, CAPTURE_MAX_AUDIO, NULL, 0);
    // len below 1 is refused, since snprintf with size 0 writes nothing and would leave name
    // unterminated.
    if (index < 0 || index >= n || len < 1) {
        return false;
    }
    snprintf(name, (size_t)len, "%s", devs[index].name);
    return true;
}

CLAudioCapture::CLAudioCapture(int index)
    : m_nIndex(index), m_bInited(false), m_Thread(0), m_pPcm(NULL), m_nPeriod(MIN_PERIOD), m_pBuffer(NULL),
      m_nCodec(0), m_nSampleRate(0), m_nChannels(0), m_nDeviceRate(0), m_nDeviceChannels(0), m_bAnchored(false),
      m_nAnchorUs(0), m_nSampleCount(0), m_nReanchors(0), m_bRecoverLogged(false), m_bFailLogged(false), m_nLastDataUs(0),
      m_bSilentLogged(false)
{
    m_szPcm[0] = '\0';
    stop_event_init(&m_Stop);
}

CLAudioCapture::~CLAudioCapture()
{
    // The thread is joined before the encoder and the stop event are torn down, because it uses
    // both.
    stopCapture();
    m_Encoder.uninit();
    stop_event_destroy(&m_Stop);
}

bool CLAudioCapture::openDevice(const char* pcm, int rate)
{
    snd_pcm_t* h = NULL;
    snd_pcm_hw_params_t* hw = NULL;
    // Opened non-blocking: readPiece waits with snd_pcm_wait and treats -EAGAIN as no data, so
    // stop is never stuck behind a read.
    int err = snd_pcm_open(&h, pcm, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        log_print(LOG_ERROR, "cannot open audio device %s (%s)\r\n", pcm, snd_strerror(err));
        return false;
    }
    const char* step = NULL;
    // granted goes in as the requested rate and comes back as the nearest rate the device accepts.
    unsigned int granted = (unsigned int)rate;
    unsigned int channels = 2;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    int dir = 0;
    // Each step runs only if every earlier one succeeded; step names the first failure and err
    // keeps its code for the log.
    if ((err = snd_pcm_hw_params_malloc(&hw)) < 0) {
        step = "cannot allocate hardware parameter structure";
    } else if ((err = snd_pcm_hw_params_any(h, hw)) < 0) {
        step = "cannot initialize hardware parameter structure";
    } else if ((err = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        step = "cannot set access type";
    } else if ((err = snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        step = "cannot set sample format 2";
    } else if ((err = snd_pcm_hw_params_set_rate_near(h, hw, &granted, &dir)) < 0) {
        step = "cannot set sample rate";
        // Stereo where the device has it; a mono microphone is recorded as it is.
    } else if ((err = snd_pcm_hw_params_set_channels_near(h, hw, &channels)) < 0) {
        step = "cannot set channel count to 2";
    } else {
        snd_pcm_hw_params_get_buffer_size_max(hw, &buffer);
        if (buffer == 0 || buffer > MAX_BUFFER) {
            buffer = MAX_BUFFER;
        }
        // Example: at 48000 Hz, wanted = 48000 * 400 / 1000 = 19200 frames, below MAX_BUFFER, so
        // 19200 is asked for unless the device maximum is lower.
        snd_pcm_uframes_t wanted = (snd_pcm_uframes_t)granted * BUFFER_MS / 1000;
        if (wanted < buffer) {
            buffer = wanted;
        }
        if ((err = snd_pcm_hw_params_set_buffer_size_near(h, hw, &buffer)) < 0) {
            step = "cannot set ALSA buffer size";
        } else {
            // Example: 48000 Hz gives 480 frames (10 ms), and 8000 Hz gives 80; the device may
            // round either.
            period = granted / PERIODS_PER_SECOND;
            if (period < MIN_PERIOD) {
                period = MIN_PERIOD;
            }
            // dir is reset because set_rate_near wrote its rounding direction into it.
            dir = 0;
            if ((err = snd_pcm_hw_params_set_period_size_near(h, hw, &period, &dir)) < 0) {
                step = "cannot set ALSA period size";
            } else if ((err = snd_pcm_hw_params(h, hw)) < 0) {
                step = "cannot set parameters";
            }
        }
    }
    // Freed on success too: once snd_pcm_hw_params has installed the settings, the structure is no
    // longer needed.
    if (hw != NULL) {
        snd_pcm_hw_params_free(hw);
    }
    if (step != NULL) {
        log_print(LOG_ERROR, "%s (%s)\r\n", step, snd_strerror(err));
        snd_pcm_close(h);
        return false;
    }
    m_pPcm = h;
    // m_nPeriod sizes both m_pBuffer and every read.
    m_nPeriod = period > 0 ? period : MIN_PERIOD;
    m_nDeviceRate = (int)granted;
    m_nDeviceChannels = (int)channels;
    log_print(LOG_INFO, "%s, %s: %u Hz, %u channels, period %lu, buffer %lu frames\r\n", "initCapture", pcm,
              granted, channels, m_nPeriod, (unsigned long)buffer);
    return true;
}

void CLAudioCapture::closeDevice()
{
    if (m_pPcm != NULL) {
        snd_pcm_close(m_pPcm);
        m_pPcm = NULL;
    }
    free(m_pBuffer);
    m_pBuffer = NULL;
}

bool CLAudioCapture::initCapture(int codec, int sampleRate, int channels, int bitrate)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A second init returns true without looking at its arguments, so the first caller's settings
    // stay.
    if (m_bInited.load()) {
        return true;
    }
    ALSA_DEVICE devs[CAPTURE_MAX_AUDIO];
    int n = alsa_list_devices(devs, CAPTURE_MAX_AUDIO, NULL, 0);
    // The list is read again here, so the PCM is whichever device sits at m_nIndex now.
    if (m_nIndex >= n) {
        log_print(LOG_ERROR, "get device name failed. %d\r\n", m_nIndex);
        return false;
    }
    snprintf(m_szPcm, sizeof(m_szPcm), "%s", devs[m_nIndex].pcm);
    // Without a requested rate, 44100 Hz is asked of the device, and the published rate follows
    // what it grants.
    if (!openDevice(m_szPcm, sampleRate > 0 ? sampleRate : 44100)) {
        log_print(LOG_ERROR, "open device (%s) failed\r\n", m_szPcm);
        return false;
    }
    // One period of interleaved 16-bit frames: 480 stereo frames take 480 * 4 = 1920 bytes.
    m_pBuffer = (uint8_t*)calloc(m_nPeriod, (size_t)m_nDeviceChannels * 2);
    AUDIO_ENC_PARAM p;
    memset(&p, 0, sizeof(p));
    p.srcSampleRate = m_nDeviceRate;
    p.srcChannels = m_nDeviceChannels;
    p.srcSampleFmt = AV_SAMPLE_FMT_S16;
    p.codec = codec;
    // Zero or negative values publish the device's own rate and channels, so source and
    // destination match.
    p.dstSampleRate = sampleRate > 0 ? sampleRate : m_nDeviceRate;
    p.dstChannels = channels > 0 ? channels : m_nDeviceChannels;
    p.bitrate = bitrate;
    p.dstSampleFmt = AV_SAMPLE_FMT_S16;
    // A failed buffer allocation is reported as an encoder failure, and both paths close the PCM
    // so a later initCapture starts over.
    if (m_pBuffer == NULL || !m_Encoder.init(&p)) {
        log_print(LOG_ERROR, "%s, audio encoder init failed (codec %d, %d Hz, %d channels)\r\n", "initCapture",
                  codec, p.dstSampleRate, p.dstChannels);
        closeDevice();
        m_Encoder.uninit();
        return false;
    }
    m_nCodec = codec;
    m_nSampleRate = p.dstSampleRate;
    m_nChannels = p.dstChannels;
    // Set last, so startCapture only ever sees a fully opened device and encoder.
    m_bInited.store(true);
    return true;
}

bool CLAudioCapture::startCapture()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bInited.load()) {
        return false;
    }
    // A thread already running makes this a successful no-op.
    if (thread_slot_busy(&m_Thread)) {
        return true;
    }
    // A fresh event lets a stopped object run again. The timeline is reset before the thread
    // exists, so the thread reads it without the lock.
    stop_event_destroy(&m_Stop);
    stop_event_init(&m_Stop);
    m_bAnchored = false;
    m_nReanchors = 0;
    // The silence timer starts now rather than at the last data of an earlier run.
    m_nLastDataUs = sys_os_get_us();
    return thread_slot_start(&m_Thread, captureThread, this);
}

void CLAudioCapture::stopCapture()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The thread checks the event between waits of at most WAIT_MS, and its retry sleeps end on
    // it.
    stop_event_set(&m_Stop);
    thread_slot_wait(&m_Thread);
    // exchange closes the device and encoder once, even when stopCapture runs again from the
    // destructor.
    if (m_bInited.exchange(false)) {
        closeDevice();
        m_Encoder.uninit();
    }
}

void CLAudioCapture::addCallback(EncodedFrameCallback fn, void* userdata)
{
    m_Encoder.addCallback(fn, userdata);
}

void CLAudioCapture::delCallback(EncodedFrameCallback fn, void* userdata)
{
    m_Encoder.delCallback(fn, userdata);
}

char* CLAudioCapture::getAuxSDPLine(int payloadType)
{
    return m_Encoder.getAuxSDPLine(payloadType);
}

void* CLAudioCapture::captureThread(void* self)
{
    CLAudioCapture* cap = (CLAudioCapture*)self;
    cap->run();
    log_print(LOG_INFO, "%s, exit\r\n", "captureThread");
    thread_slot_clear(&cap->m_Thread);  // last access to the object
    return NULL;
}

void CLAudioCapture::run()
{
    int err = snd_pcm_start(m_pPcm);
    if (err < 0) {
        log_print(LOG_WARN, "%s, snd_pcm_start on %s: %s\r\n", "captureThread", m_szPcm, snd_strerror(err));
    }
    while (!stop_event_is_set(&m_Stop)) {
        if (!readPiece()) {
            // After a failed piece the thread waits RETRY_US, or FAILED_US while an unrecoverable
            // error stands logged, so a dead device does not spin; stop ends the wait early.
            stop_event_wait_for(&m_Stop, m_bFailLogged ? FAILED_US : RETRY_US);
        }
    }
}

// An overrun (a reader that fell behind) or a suspended device: the PCM is
// prepared (or resumed) again and capture goes on, logged once per run.
bool CLAudioCapture::recover(int err)
{
    // snd_pcm_recover prepares the PCM after -EPIPE and resumes it after -ESTRPIPE; the last
    // argument keeps ALSA from printing its own message.
    int r = snd_pcm_recover(m_pPcm, err, 1);
    if (r < 0) {
        if (!m_bFailLogged) {
            m_bFailLogged = true;
            log_print(LOG_ERROR, "%s, %s: %s, recovery failed: %s\r\n", "captureThread", m_szPcm, snd_strerror(err),
                      snd_strerror(r));
        }
        return false;
    }
    if (!m_bRecoverLogged) {
        m_bRecoverLogged = true;
        log_print(LOG_WARN, "%s, %s: %s, recovered\r\n", "captureThread", m_szPcm,
                  err == -EPIPE ? "overrun" : snd_strerror(err));
    }
    // A recovered capture PCM can be left prepared rather than running, so it is started here for
    // the waits to see samples again.
    if (snd_pcm_state(m_pPcm) == SND_PCM_STATE_PREPARED) {
        snd_pcm_start(m_pPcm);
    }
    // Samples were lost: the timeline starts again from the clock.
    m_bAnchored = false;
    return true;
}

bool CLAudioCapture::readPiece()
{
    // True only when the device is not open.
    if (m_pPcm == NULL) {
        return false;
    }
    const int frameBytes = m_nDeviceChannels * 2;
    while (!stop_event_is_set(&m_Stop)) {
        // 0 means the wait timed out; a negative value is an error state such as an overrun or
        // suspend, which goes to recover.
        int w = snd_pcm_wait(m_pPcm, WAIT_MS);
        if (w < 0) {
            if (!recover(w)) {
                return false;
            }
            continue;
        }
        int64_t now = sys_os_get_us();
        if (w == 0) {
            // Warned once per silence: a read that returns samples clears m_bSilentLogged.
            if (!m_bSilentLogged && now - m_nLastDataUs > SILENT_US) {
                m_bSilentLogged = true;
                log_print(LOG_WARN, "%s, %s delivers no samples\r\n", "captureThread", m_szPcm);
            }
            continue;
        }
        // Reads at most one period; n may be fewer frames, and only those n are encoded and
        // counted.
        snd_pcm_sframes_t n = snd_pcm_readi(m_pPcm, m_pBuffer, m_nPeriod);
        // Non-blocking read with nothing available: wait again.
        if (n == -EAGAIN || n == 0) {
            continue;
        }
        if (n < 0) {
            if (!recover((int)n)) {
                return false;
            }
            continue;
        }
        now = sys_os_get_us();
        m_nLastDataUs = now;
        m_bSilentLogged = false;
        // Samples arrived, so the next silence or unrecoverable failure is logged again.
        m_bFailLogged = false;
        snd_pcm_sframes_t delay = 0;
        // delay is the frames captured but not yet read; an error or a negative value counts as
        // none.
        if (snd_pcm_delay(m_pPcm, &delay) < 0 || delay < 0) {
            delay = 0;
        }
        // When the first of these samples was captured, by the clock: the
        // ones still in the buffer and these were recorded before now.
        int64_t captured = now - (int64_t)(delay + n) * 1000000 / m_nDeviceRate;
        // The time the sample count gives this piece: 48000 counted samples at 48000 Hz add
        // 1000000 us to the anchor.
        int64_t ts = m_nAnchorUs + m_nSampleCount * 1000000 / m_nDeviceRate;
        // The anchor moves when the two times disagree by more than 150 ms in either direction.
        // The first move logs at info, later ones at debug.
        if (m_bAnchored && (ts - captured > MAX_DRIFT_US || captured - ts > MAX_DRIFT_US)) {
            // A sound server's start-up (a burst of buffered samples) moves it
            // once or twice; a device whose clock runs away now and then.
            log_print(m_nReanchors == 0 ? LOG_INFO : LOG_DEBUG,
                      "%s, %s: the sample clock is %lld ms off the monotonic clock, anchored again\r\n",
                      "captureThread", m_szPcm, (long long)((ts - captured) / 1000));
            m_nReanchors++;
            m_bAnchored = false;
        }
        // A fresh anchor, after the first read, a recover or a drift, stamps this piece with its
        // own capture time and restarts the count.
        if (!m_bAnchored) {
            m_bAnchored = true;
            m_nAnchorUs = captured;
            m_nSampleCount = 0;
            ts = captured;
        }
        // Counted after ts is taken, so ts is this piece's first sample and the next piece
        // continues from this one's end.
        m_nSampleCount += n;
        // The encoder's result is the piece's result; false makes run wait before the next read.
        return m_Encoder.encode(m_pBuffer, (int)n * frameBytes, ts);
    }
    // Reached only when stop was set inside the loop; true lets run see it without another wait.
    return true;
}
