#include "capture/picture_capture.h"

#include "base/log.h"
#include "base/sys_os.h"

// A failed grab is tried again after this long.
static const int64_t RETRY_US = 10000;

CPictureCapture::CPictureCapture()
    : m_nCodec(VIDEO_CODEC_NONE), m_nWidth(0), m_nHeight(0), m_fFps(15.0), m_nGrabUs(0), m_bInited(false),
      m_Thread(0)
{
    stop_event_init(&m_Stop);
    enc_subscribers_init(&m_Subs);
    m_Encoder.addCallback(onEncoded, this);
}

CPictureCapture::~CPictureCapture()
{
    shutdown();
    m_Encoder.uninit();
    enc_subscribers_free(&m_Subs);
    stop_event_destroy(&m_Stop);
}

bool CPictureCapture::initCapture(int codec, int width, int height, int bitrate, double fps)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bInited.load()) {
        return true;
    }
    if (!(fps > 0)) {
        fps = 15.0;
    }
    m_fFps = fps;
    if (!openDevice(codec, width, height, bitrate, fps)) {
        closeDevice();
        m_Encoder.uninit();
        return false;
    }
    m_bInited.store(true);
    return true;
}

bool CPictureCapture::openEncoder(int srcW, int srcH, int srcFmt, int codec, int dstW, int dstH, int bitrate,
                                  double fps)
{
    VIDEO_ENC_PARAM p;
    p.srcWidth = srcW;
    p.srcHeight = srcH;
    p.srcPixFmt = srcFmt;
    p.codec = codec;
    p.dstWidth = dstW > 0 ? dstW : srcW;
    p.dstHeight = dstH > 0 ? dstH : srcH;
    p.fps = fps;
    p.bitrate = bitrate;
    if (!m_Encoder.init(&p)) {
        log_print(LOG_ERROR, "%s, video encoder init failed (%dx%d -> %dx%d, codec %d)\r\n", "initCapture", srcW,
                  srcH, p.dstWidth, p.dstHeight, codec);
        return false;
    }
    m_nCodec = codec;
    m_nWidth = m_Encoder.getParams()->dstWidth;
    m_nHeight = m_Encoder.getParams()->dstHeight;
    return true;
}

bool CPictureCapture::startCapture()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bInited.load()) {
        return false;
    }
    if (thread_slot_busy(&m_Thread)) {
        return true;
    }
    // A stop event stays set once set: a new run needs a fresh one.
    stop_event_destroy(&m_Stop);
    stop_event_init(&m_Stop);
    return thread_slot_start(&m_Thread, captureThread, this);
}

void CPictureCapture::shutdown()
{
    stop_event_set(&m_Stop);
    thread_slot_wait(&m_Thread);
}

void CPictureCapture::stopCapture()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    shutdown();
    if (m_bInited.exchange(false)) {
        closeDevice();
        m_Encoder.uninit();
    }
}

void CPictureCapture::addCallback(EncodedFrameCallback fn, void* userdata)
{
    enc_subscribers_add(&m_Subs, fn, userdata);
    m_Encoder.requestKeyFrame();
}

void CPictureCapture::delCallback(EncodedFrameCallback fn, void* userdata)
{
    enc_subscribers_del(&m_Subs, fn, userdata);
}

char* CPictureCapture::getAuxSDPLine(int payloadType)
{
    return m_Encoder.getAuxSDPLine(payloadType);
}

void CPictureCapture::onEncoded(uint8_t* data, int len, int param, int64_t tsUs, void* self)
{
    ((CPictureCapture*)self)->deliver(data, len, param, tsUs);
}

void CPictureCapture::deliver(uint8_t* data, int len, int param, int64_t tsUs)
{
    enc_subscribers_each(&m_Subs, [&](ENC_SUBSCRIBER* sub) { sub->fn(data, len, param, tsUs, sub->userdata); });
}

void* CPictureCapture::captureThread(void* self)
{
    CPictureCapture* cap = (CPictureCapture*)self;
    cap->run();
    log_print(LOG_INFO, "%s, exit\r\n", "captureThread");
    thread_slot_clear(&cap->m_Thread);  // last access to the object
    return NULL;
}

void CPictureCapture::run()
{
    const int64_t interval = (int64_t)(1000000.0 / m_fFps);
    const bool pace = paced() && interval > 0;
    int64_t due = sys_os_get_us();
    while (!stop_event_is_set(&m_Stop)) {
        // Grabs follow a fixed grid of instants and each picture is stamped
        // with its instant on the grid: the rate is the configured one
        // whatever a grab costs, and a grab a little late does not give two
        // pictures a player would take for one instant. After a stall longer
        // than a frame (or failed grabs) the grid starts again from now.
        int64_t now = sys_os_get_us();
        if (!pace || due < now - interval) {
            due = now;
        }
        m_nGrabUs = due;
        if (!captureFrame()) {
            stop_event_wait_for(&m_Stop, RETRY_US);
            continue;
        }
        if (!pace) {
            continue;
        }
        due += interval;
        if (due > sys_os_get_us()) {
            stop_event_wait_until(&m_Stop, due);
        }
    }
}
