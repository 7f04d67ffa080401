// libx265 keeps a few buffers of every encoder it opens (FrameFilter,
// per-frame encoders) past x265_encoder_close; a bare open/close through
// FFmpeg shows it too. They are the library's, not ours: keep the leak
// checker quiet about them so that our own leaks stand out.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
