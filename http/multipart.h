// The parts of a multipart/x-mixed-replace body (RFC 2046 §5.1) as MJPEG
// servers send them: a delimiter line "--boundary" (servers differ in the
// number of dashes), header lines, a blank line and the part's data, whose
// length the Content-Length header gives or the next delimiter ends.
#pragma once

// Largest part accepted: a JPEG picture.
#define MULTIPART_MAX_PART (8 * 1024 * 1024)
// Largest head (delimiter line and part headers).
#define MULTIPART_MAX_HEAD 4096

struct MULTIPART_HEAD {
    int head_len;    // bytes up to the part data, leading CR LF included
    int ctt_type;    // HTTP_CTT_* of the part's Content-Type
    int has_len;     // a Content-Length was given
    int len;         // its value, digits only, at most MULTIPART_MAX_PART
    int last;        // the closing delimiter "--boundary--": no more parts
};

// Parses the head of the part that starts buf (after leading CR and LF).
// boundary is without its leading dashes; an empty boundary is learnt from
// the first delimiter line into it (learnt holds 256 bytes). Returns the
// head length (> 0), 0 when the head is not complete yet, or -1: no
// delimiter line, a head above MULTIPART_MAX_HEAD, a malformed header line
// or an unusable Content-Length.
int multipart_parse_head(const char* buf, int len, char* boundary, MULTIPART_HEAD* head);

// Offset of the line break in front of the next delimiter line at or after
// from, i.e. the end of the data of a part without Content-Length; -1 when
// buf holds none yet.
int multipart_find_delimiter(const char* buf, int len, int from, const char* boundary);
