#!/usr/bin/python3
"""GStreamer's RTSP server as the pull peer of the client tests.

Serves every mount below on each port it is given, on 127.0.0.1 (or
--address), from one GLib main loop:
  --plain PORT    no authentication
  --basic PORT    Basic only (user and password from --user/--password)
  --digest PORT   Digest only (MD5, as GstRTSPAuth offers it)
The RTSP ports also accept RTSP tunnelled over HTTP (GET/POST). With
--session-timeout N every session times out after N seconds without a
keep-alive. Mounts:
  /h264aac   H.264 320x240 25 fps (key frame every 25) + AAC 44.1 kHz stereo
  /h265aac   H.265 320x240 25 fps + AAC 44.1 kHz stereo
  /mjpeg     JPEG 320x240 25 fps (RFC 2435)
  /h264pcma  H.264 + G.711 A-law 8 kHz mono
  /mcast     H.264 + G.711 A-law, multicast only (224.3.0.1-10), broadcast
  /udponly   H.264 + G.711 A-law, RTP over UDP only (SETUP over TCP refused)
  /file      with --file PATH: that MP4 (H.264 + AAC) played once per client
  /filev     with --file-video PATH: that MP4 (H.264 only) played once per client
With --record-dir DIR, each --record NAME:ENC,ENC... (and --record-udp
NAME:ENC,..., which allows RTP over UDP only) is a RECORD mount /NAME on
every port for media of those encoding names in that order (H264, H265,
MP4V-ES, JPEG, MPEG4-GENERIC, PCMA, PCMU, G722, G726, OPUS, or anything
else to drop, such as the ONVIF metadata): one depayloader per media
("depay%d"; the server answers 415 unless their number is that of the
ANNOUNCE's media, and builds the pipeline before it reads the
description) writing its elementary stream to DIR/NAME.SESSION.INDEX.EXT
(.h264, .h265, .m4v, .mjpeg, .aac, .alaw, .ulaw, .g722, .g726, .ogg).
"recorded NAME SESSION" is printed when a recording session ends.
Prints "ready" on standard output once every port listens; runs until
SIGTERM.
"""

import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1"
H264 = VIDEO + " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96"
H265 = (VIDEO + " ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
        "! rtph265pay name=pay0 pt=96 config-interval=1")
MJPEG = (VIDEO.replace("video/x-raw,", "video/x-raw,format=I420,") +
         " ! jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26")
AAC = ("audiotestsrc is-live=true wave=sine freq=1000 ! audio/x-raw,rate=44100,channels=2 "
       "! audioconvert ! avenc_aac ! rtpmp4gpay name=pay1 pt=97")
PCMA = ("audiotestsrc is-live=true wave=sine freq=1000 ! audio/x-raw,rate=8000,channels=1 "
        "! audioconvert ! alawenc ! rtppcmapay name=pay1 pt=8")

MOUNTS = {
    "/h264aac": "( %s %s )" % (H264, AAC),
    "/h265aac": "( %s %s )" % (H265, AAC),
    "/mjpeg": "( %s )" % MJPEG,
    "/h264pcma": "( %s %s )" % (H264, PCMA),
}


# Encoding name -> depayloader chain and file extension (RECORD mounts).
RECORD_CHAINS = {
    "H264": ("rtph264depay name=depay%d ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au", "h264"),
    "H265": ("rtph265depay name=depay%d ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au", "h265"),
    "MP4V-ES": ("rtpmp4vdepay name=depay%d ! mpeg4videoparse config-interval=-1", "m4v"),
    "JPEG": ("rtpjpegdepay name=depay%d", "mjpeg"),
    "MPEG4-GENERIC": ("rtpmp4gdepay name=depay%d ! aacparse ! audio/mpeg,stream-format=adts", "aac"),
    "PCMA": ("rtppcmadepay name=depay%d", "alaw"),
    "PCMU": ("rtppcmudepay name=depay%d", "ulaw"),
    "G722": ("rtpg722depay name=depay%d", "g722"),
    "G726": ("rtpg726depay name=depay%d", "g726"),
    "OPUS": ("rtpopusdepay name=depay%d ! opusparse ! oggmux", "ogg"),
}


class RecordFactory(GstRtspServer.RTSPMediaFactory):
    """A RECORD mount whose pipeline follows the description announced to it."""

    def __init__(self, outdir, name, encodings):
        super().__init__()
        self.outdir = outdir
        self.name = name
        self.encodings = encodings
        self.sessions = 0
        self.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
        self.set_eos_shutdown(True)
        self.set_latency(100)

    def do_create_element(self, url):
        self.sessions += 1
        parts = []
        for i, enc in enumerate(self.encodings):
            base = os.path.join(self.outdir, "%s.%d.%d" % (self.name, self.sessions, i))
            key = "G726" if enc and enc.startswith("G726") else enc
            if key in RECORD_CHAINS:
                chain, ext = RECORD_CHAINS[key]
                parts.append("%s ! filesink location=%s.%s" % (chain % i, base, ext))
            else:
                parts.append("identity name=depay%d ! fakesink" % i)
        return Gst.parse_launch("( %s )" % " ".join(parts))

    def do_media_configure(self, media):
        session = self.sessions
        media.connect("unprepared", lambda _m: print("recorded %s %d" % (self.name, session), flush=True))


def add_roles(f, roles):
    for role in roles:
        f.add_role_from_structure(Gst.Structure.new_from_string(
            "%s, media.factory.access=(boolean)true, media.factory.construct=(boolean)true" % role))


def factory(launch, roles, multicast=False, udp_only=False):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(launch)
    if udp_only:
        f.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
    if multicast:
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range("224.3.0.1", "224.3.0.10", 45000, 45100, 1)
        f.set_address_pool(pool)
        f.set_protocols(GstRtsp.RTSPLowerTrans.UDP_MCAST)
        f.set_shared(True)
    add_roles(f, roles)
    return f


def file_launch(path, audio):
    demux = "filesrc location=%s ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96" % path
    if audio:
        demux += " d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97"
    return "( %s )" % demux


def make_server(address, port, method, user, password, timeout, record=None, files=()):
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(str(port))
    roles = []
    if method is not None:
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(method)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if method == GstRtsp.RTSPAuthMethod.DIGEST:
            auth.add_digest(user, password, token)
        else:
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        server.set_auth(auth)
        roles = ["user"]
    mounts = server.get_mount_points()
    for path, launch in MOUNTS.items():
        mounts.add_factory(path, factory(launch, roles))
    mounts.add_factory("/mcast", factory("( %s %s )" % (H264, PCMA), roles, multicast=True))
    mounts.add_factory("/udponly", factory("( %s %s )" % (H264, PCMA), roles, udp_only=True))
    if record is not None:
        outdir, specs, udp_specs = record
        for spec in specs + udp_specs:
            name, encodings = spec.split(":", 1)
            f = RecordFactory(outdir, name, [e.upper() for e in encodings.split(",")])
            if spec in udp_specs:
                f.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
            add_roles(f, roles)
            mounts.add_factory("/" + name, f)
    for path, launch in files:
        mounts.add_factory(path, factory(launch, roles))
    if timeout > 0:
        def on_client(_server, client):
            client.connect("new-session", lambda _c, session: session.set_timeout(timeout))
        server.connect("client-connected", on_client)
    if server.attach(None) == 0:
        raise SystemExit("cannot listen on %d" % port)

    def cleanup():
        server.get_session_pool().cleanup()
        return True

    GLib.timeout_add_seconds(1, cleanup)
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plain", type=int, action="append", default=[])
    ap.add_argument("--basic", type=int, action="append", default=[])
    ap.add_argument("--digest", type=int, action="append", default=[])
    ap.add_argument("--user", default="user")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--session-timeout", type=int, default=0)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--record-dir")
    ap.add_argument("--record", action="append", default=[])
    ap.add_argument("--record-udp", action="append", default=[])
    ap.add_argument("--file")
    ap.add_argument("--file-video")
    args = ap.parse_args()
    record = (args.record_dir, args.record, args.record_udp) if args.record_dir else None
    Gst.init(None)
    files = []
    if args.file:
        files.append(("/file", file_launch(args.file, True)))
    if args.file_video:
        files.append(("/filev", file_launch(args.file_video, False)))
    servers = []
    for port in args.plain:
        servers.append(make_server(args.address, port, None, args.user, args.password, args.session_timeout,
                                   record, files))
    for port in args.basic:
        servers.append(make_server(args.address, port, GstRtsp.RTSPAuthMethod.BASIC, args.user, args.password,
                                   args.session_timeout, record, files))
    for port in args.digest:
        servers.append(make_server(args.address, port, GstRtsp.RTSPAuthMethod.DIGEST, args.user, args.password,
                                   args.session_timeout, record, files))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
