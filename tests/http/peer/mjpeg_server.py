#!/usr/bin/python3
"""A multipart/x-mixed-replace JPEG server for the MJPEG client tests.

Serves the JPEG files of a folder in a loop on 127.0.0.1, with optional
Basic or Digest authentication (MD5, qop=auth, every response checked),
TLS, chunked transfer coding, parts without Content-Length, and a pause
after some frames.
"""
import argparse
import base64
import glob
import hashlib
import http.server
import os
import socketserver
import ssl
import sys
import time

ARGS = None
REALM = "tavrix-test"
NONCE = "5f2b8c0d9e1a4b7c"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_ok(header):
    if not header.startswith("Digest "):
        return False
    fields = {}
    for part in header[7:].split(","):
        if "=" in part:
            k, v = part.strip().split("=", 1)
            fields[k] = v.strip('"')
    try:
        ha1 = md5("%s:%s:%s" % (ARGS.user, REALM, ARGS.password))
        ha2 = md5("GET:%s" % fields["uri"])
        want = md5("%s:%s:%s:%s:%s:%s" % (ha1, NONCE, fields["nc"], fields["cnonce"], fields["qop"], ha2))
    except KeyError:
        return False
    return fields.get("username") == ARGS.user and fields.get("response") == want


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write((fmt % args) + "\n")

    def authorized(self):
        got = self.headers.get("Authorization", "")
        if ARGS.auth == "basic":
            want = "Basic " + base64.b64encode(("%s:%s" % (ARGS.user, ARGS.password)).encode()).decode()
            return got == want
        if ARGS.auth == "digest":
            return digest_ok(got)
        return True

    def write_body(self, data):
        if ARGS.chunked:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        if not self.authorized():
            self.send_response(401)
            if ARGS.auth == "basic":
                self.send_header("WWW-Authenticate", 'Basic realm="%s"' % REALM)
            else:
                self.send_header("WWW-Authenticate",
                                 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, NONCE))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=--tavrixboundary")
        if ARGS.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        if ARGS.silent:
            time.sleep(60)
            return
        jpegs = [open(f, "rb").read() for f in sorted(glob.glob(os.path.join(ARGS.dir, "*.jpg")))]
        sent = 0
        try:
            while sent < ARGS.frames:
                jpeg = jpegs[sent % len(jpegs)]
                head = b"\r\n----tavrixboundary\r\nContent-Type: image/jpeg\r\n"
                if not ARGS.no_length:
                    head += b"Content-Length: %d\r\n" % len(jpeg)
                self.write_body(head + b"\r\n" + jpeg)
                sent += 1
                if sent == ARGS.pause_after:
                    time.sleep(ARGS.pause_s)
                time.sleep(0.04)
            if ARGS.no_length:
                self.write_body(b"\r\n----tavrixboundary--\r\n")
            if ARGS.chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--chunked", action="store_true")
    p.add_argument("--no-length", action="store_true")
    p.add_argument("--frames", type=int, default=1000)
    p.add_argument("--pause-after", type=int, default=-1)
    p.add_argument("--pause-s", type=float, default=0)
    p.add_argument("--silent", action="store_true")
    ARGS = p.parse_args()
    server = Server(("127.0.0.1", ARGS.port), Handler)
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
