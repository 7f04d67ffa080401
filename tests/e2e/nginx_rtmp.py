"""A private nginx with the RTMP module on a free loopback port.

Applications: "live" relays to players, "rec" also records every publish
into its own FLV file (record_unique) under <dir>/rec.
"""
import os
import signal
import socket
import subprocess
import time

import harness

NGINX = "/usr/sbin/nginx"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"

CONF = """daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
load_module {module};
events {{ worker_connections 64; }}
rtmp {{
    server {{
        listen 127.0.0.1:{port};
        chunk_size 4096;
        application live {{
            live on;
        }}
        application rec {{
            live on;
            record all;
            record_path {dir}/rec;
            record_unique on;
        }}
    }}
}}
"""


def available():
    return os.access(NGINX, os.X_OK) and os.path.exists(RTMP_MODULE)


def port_open(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class NginxRtmp:
    def __init__(self, workdir):
        self.dir = workdir
        self.rec_dir = os.path.join(workdir, "rec")
        os.makedirs(self.rec_dir, exist_ok=True)
        self.port = harness.free_tcp_port()
        self.proc = None
        with open(os.path.join(workdir, "nginx.conf"), "w") as f:
            f.write(CONF.format(dir=workdir, module=RTMP_MODULE, port=self.port))

    def url(self, app, stream):
        return "rtmp://127.0.0.1:%d/%s/%s" % (self.port, app, stream)

    def start(self, timeout=10.0):
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"), "-e",
             os.path.join(self.dir, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited with %s: %s" % (self.proc.returncode, self.error_log()))
            if port_open(self.port):
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not listen on %d" % self.port)

    def stop(self, timeout=10.0):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            # SIGTERM is nginx's fast shutdown: connections are dropped at once.
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.proc = None
        # The port must be free again before a restart can take it.
        deadline = time.monotonic() + timeout
        while port_open(self.port) and time.monotonic() < deadline:
            time.sleep(0.05)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def recordings(self, stream):
        """Closed-or-open FLV files recorded for stream, oldest first."""
        names = [n for n in os.listdir(self.rec_dir) if n.startswith(stream + "-") and n.endswith(".flv")]
        paths = [os.path.join(self.rec_dir, n) for n in names]
        return sorted(paths, key=os.path.getmtime)


class NginxTestCase(harness.DaemonTestCase):
    """A daemon test class with one nginx-rtmp of its own, started once for
    the class (cls.nginx)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.nginx = NginxRtmp(cls.dir)
        try:
            cls.nginx.start()
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        super().tearDownClass()
