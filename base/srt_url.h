// The srt://host:port[?options] URLs of SRT sources and destinations.
// Options are key=value pairs separated by "&": streamid (SRTO_STREAMID),
// latency (milliseconds), passphrase and pbkeylen (encryption), conntimeo
// (connect time-out, milliseconds), mode (only "caller": tavrix calls).
// Values are percent-decoded. The stream id runs on over an "&" that is not
// followed by one of these option names and "=", so access-control ids such
// as "#!::r=live/cam,m=publish" pass whole; write %26 for an "&" in front of
// an option name.
#pragma once

struct SRT_URL {
    char host[128];
    int port;
    char streamid[512];  // empty when not given
    char passphrase[80]; // empty: no encryption
    int pbkeylen;        // -1: the library's default
    int latency_ms;      // -1: the library's default
    int conntimeo_ms;    // -1: the library's default
};

// false with the reason in why (when not NULL): not srt, no host, no port, a
// value that does not fit or is out of range (a passphrase outside 10..79
// characters, a key length other than 16, 24 or 32, mode other than
// caller). Nothing is cut short: a text too long for its field is refused.
bool srt_url_parse(const char* url, SRT_URL* out, char* why = nullptr, int why_size = 0);
// Wipes the passphrase.
void srt_url_forget(SRT_URL* u);
