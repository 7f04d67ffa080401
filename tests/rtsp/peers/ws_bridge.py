#!/usr/bin/python3
"""A front for the RTSP server in the client tests, Python's standard
library only, on 127.0.0.1:

  --mode ws    RTSP over WebSocket: answers the upgrade (subprotocol
               rtsp.onvif.org), unmasks the client's frames into the RTSP
               connection and sends what the server says as binary frames,
               cut wherever the reads cut it.
  --mode tcp   a plain relay (to put TLS or a login in front of the RTSP
               server's HTTP tunnel, or to cut connections).

Options: --tls CERT KEY (TLS towards the client), --auth USER:PASS (the
first request of each connection must carry that Basic login, else 401),
--cut-after S (connections are closed S seconds after they began), --ping
(ws: an empty ping, then one with a payload every second; the pongs are
checked). Prints "ready" once listening, and for ws one line per pong
("pong-ok" / "pong-bad") and "unmasked-frame" for a client frame without
mask. Runs until SIGTERM; every wait is bounded.
"""

import argparse
import base64
import hashlib
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
out_lock = threading.Lock()


def say(text):
    with out_lock:
        print(text, flush=True)


def read_header(sock, deadline):
    data = b""
    while b"\r\n\r\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or len(data) > 16384:
            return None, b""
        sock.settimeout(left)
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def header_value(header, name):
    for line in header.split(b"\r\n")[1:]:
        if b":" in line:
            k, v = line.split(b":", 1)
            if k.strip().lower() == name.lower():
                return v.strip().decode("latin-1")
    return None


def send_401(sock):
    sock.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"tavrix-test\"\r\n"
                 b"Content-Length: 0\r\nConnection: close\r\n\r\n")


class Conn:
    """One client connection and its connection to the target."""

    def __init__(self, args, client):
        self.args = args
        self.client = client
        self.target = None
        self.start = time.monotonic()
        self.rx = b""          # client bytes not yet framed (ws)
        self.next_ping = None
        self.pings = []

    def pending(self, sock):
        return isinstance(sock, ssl.SSLSocket) and sock.pending() > 0

    def recv(self, sock):
        sock.settimeout(2)
        try:
            return sock.recv(65536)
        except (ssl.SSLWantReadError, socket.timeout):
            return None

    def ws_frame(self, opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        self.client.sendall(head + payload)

    def ws_client_frames(self):
        """Unmasks whole client frames; False to end the connection."""
        while len(self.rx) >= 2:
            b0, b1 = self.rx[0], self.rx[1]
            opcode = b0 & 0x0F
            masked = b1 & 0x80
            n = b1 & 0x7F
            pos = 2
            if n == 126:
                if len(self.rx) < 4:
                    return True
                n = struct.unpack("!H", self.rx[2:4])[0]
                pos = 4
            elif n == 127:
                if len(self.rx) < 10:
                    return True
                n = struct.unpack("!Q", self.rx[2:10])[0]
                pos = 10
            if masked:
                if len(self.rx) < pos + 4:
                    return True
                key = self.rx[pos:pos + 4]
                pos += 4
            if len(self.rx) < pos + n:
                return True
            payload = self.rx[pos:pos + n]
            self.rx = self.rx[pos + n:]
            if masked:
                payload = bytes(c ^ key[i & 3] for i, c in enumerate(payload))
            else:
                say("unmasked-frame")
            if opcode in (0, 1, 2):
                self.target.sendall(payload)
            elif opcode == 8:
                return False
            elif opcode == 9:
                self.ws_frame(10, payload)
            elif opcode == 10:
                want = self.pings.pop(0) if self.pings else None
                say("pong-ok" if payload == want else "pong-bad")
        return True

    def ping(self):
        payload = b"" if not self.pings and self.next_ping == self.start else b"tavrix-ping-%d" % len(self.pings)
        self.pings.append(payload)
        self.ws_frame(9, payload)

    def gate(self, header):
        if self.args.auth is None:
            return True
        want = "Basic " + base64.b64encode(self.args.auth.encode()).decode()
        if header_value(header, b"Authorization") == want:
            return True
        send_401(self.client)
        return False

    def run(self):
        deadline = time.monotonic() + 10
        header, rest = read_header(self.client, deadline)
        if header is None or not self.gate(header):
            return
        self.target = socket.create_connection(("127.0.0.1", self.args.target), timeout=5)
        ws = self.args.mode == "ws"
        if ws:
            key = header_value(header, b"Sec-WebSocket-Key") or ""
            accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
            answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n" % accept)
            proto = header_value(header, b"Sec-WebSocket-Protocol")
            if proto and "rtsp.onvif.org" in proto:
                answer += "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n"
            self.client.sendall((answer + "\r\n").encode())
            self.rx = rest
            if self.args.ping:
                self.next_ping = self.start
            if not self.ws_client_frames():
                return
        else:
            self.target.sendall(header + rest)
        while True:
            now = time.monotonic()
            if self.args.cut_after and now - self.start >= self.args.cut_after:
                return
            if self.next_ping is not None and now >= self.next_ping:
                self.ping()
                self.next_ping = now + 1.0
            ready = [s for s in (self.client, self.target) if self.pending(s)]
            if not ready:
                ready, _, _ = select.select([self.client, self.target], [], [], 0.2)
            for s in ready:
                data = self.recv(s)
                if data is None:
                    continue
                if not data:
                    return
                if s is self.target:
                    if ws:
                        self.ws_frame(2, data)
                    else:
                        self.client.sendall(data)
                elif ws:
                    self.rx += data
                    if not self.ws_client_frames():
                        return
                else:
                    self.target.sendall(data)

    def close(self):
        for s in (self.client, self.target):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def serve(conn):
    try:
        conn.run()
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--target", type=int, required=True)
    ap.add_argument("--mode", choices=("ws", "tcp"), default="ws")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--auth")
    ap.add_argument("--cut-after", type=float, default=0)
    ap.add_argument("--ping", action="store_true")
    args = ap.parse_args()

    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.listen))
    srv.listen(16)
    srv.settimeout(0.5)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    say("ready")
    while not stop.is_set():
        try:
            client, _ = srv.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        if ctx is not None:
            try:
                client.settimeout(5)
                client = ctx.wrap_socket(client, server_side=True)
            except (OSError, ssl.SSLError):
                client.close()
                continue
        threading.Thread(target=serve, args=(Conn(args, client),), daemon=True).start()
    srv.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
