// URL splitting, percent-decoding and password masking for the clients'
// scheme:[//][user[:password]@]host[:port][/path][?query] URLs.
#pragma once

// Every (buffer, size) pair may be NULL / 0 and is then not filled; a given
// buffer is emptied first and receives at most size - 1 characters. user and
// pass are percent-decoded. port is -1 when the URL has none (or not a valid
// 0..65535 number). A text without ":" goes whole into path. path keeps its
// leading "/" or "?" and the query.
void url_split(const char* url, char* scheme, int scheme_size, char* user, int user_size,
               char* pass, int pass_size, char* host, int host_size, int* port, char* path,
               int path_size);

// "+" becomes a space and "%hh" the byte; reads at most len characters and
// stops at a NUL. dst must hold len + 1 bytes. Returns the bytes written
// (the NUL added behind them not counted).
int url_decode(char* dst, const char* src, int len);

// Percent-decodes len characters of user information into dst (at most
// size - 1 bytes, NUL added); "+" stays itself (RFC 3986 §3.2.1).
int url_userinfo_decode(char* dst, int size, const char* src, int len);

// Copies url into out with the password of its userinfo, and the values of
// secret parameters (passphrase=, pubPasswd=, password=, ...), replaced by
// "***", so that printed and logged URLs never show them; a URL without
// secrets is copied as is. A password with an unencoded '/' or '?' (which
// url_split cannot read) is masked up to the URL's last '@' all the same. Always NUL-terminated, cut to size - 1. Returns the characters
// written, -1 when out is NULL or size < 1.
int url_mask_password(const char* url, char* out, int size);

// Copies url into out without its user information ("user:password@" is
// left out whole) and with secret parameters masked as above: the form a
// URL takes where it is sent to others in clear (an SDP "s=" line). Always
// NUL-terminated, cut to size - 1. Returns the characters written, -1 when
// out is NULL or size < 1.
int url_strip_userinfo(const char* url, char* out, int size);

// true when the URL's password holds a '/' or '?' that should have been
// percent-encoded (%2F, %3F): url_split then reads a wrong host.
bool url_password_needs_encoding(const char* url);
