// libx265 keeps a few buffers of every encoder it opens past
// x265_encoder_close (the media tests see the same). The H.265 publisher
// test encodes with it: keep the leak checker quiet about the library's own
// buffers so that ours stand out.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}
