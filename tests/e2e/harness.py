"""Runs the real tavrix binary the way a service manager would, and observes it.

The daemon forks and its parent exits at once, so the test process makes
itself a child subreaper: the detached daemon is re-parented to it, and its
exit status can be collected with waitpid like that of any child.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

PID_FILE = "/var/run/tavrix.pid"
PR_SET_CHILD_SUBREAPER = 36
TAVRIX = os.environ.get("TAVRIX_BIN", os.path.join(os.path.dirname(__file__), "../../build/tavrix"))


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def can_run_daemon():
    return os.access(os.path.dirname(PID_FILE), os.W_OK)


def parent_pid_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold spaces: fields follow its closing parenthesis.
    return int(stat[stat.rindex(")") + 2:].split()[1])


def read_pid_file():
    try:
        with open(PID_FILE) as f:
            return f.read()
    except OSError:
        return ""


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def run_foreground(args, cwd, timeout=20):
    """Runs tavrix for a command line that never detaches (-h, -l, ...)."""
    return run_captured([TAVRIX] + list(args), cwd=cwd, timeout=timeout)


def run_captured(argv, env=None, **kwargs):
    """subprocess.run with stdout/stderr as text, line ends kept as written ("\r\n")."""
    r = subprocess.run(argv, capture_output=True, env=env, **kwargs)
    r.stdout = r.stdout.decode(errors="replace")
    r.stderr = r.stderr.decode(errors="replace")
    return r


def wait_child(pid, timeout=15.0):
    """Exit status of a (re-parented) child, or None if it did not end in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None


class Daemon:
    """One detached tavrix instance started in its own working directory."""

    def __init__(self, workdir, args=(), config=None):
        self.workdir = workdir
        self.args = list(args)
        if config is not None:
            with open(os.path.join(workdir, "tavrix.cfg"), "w") as f:
                f.write(config)
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.pid = None
        self.launcher_status = None

    def start(self):
        with open(self.stdout_path, "w") as out:
            launcher = subprocess.Popen([TAVRIX] + self.args, cwd=self.workdir, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.launcher_status = launcher.wait(timeout=10)

        def ours():
            text = read_pid_file().strip()
            if text.isdigit() and parent_pid_of(int(text)) == os.getpid():
                return int(text)
            return None

        self.pid = wait_until(ours)
        return self.pid

    def stdout(self):
        with open(self.stdout_path, errors="replace", newline="") as f:
            return f.read()

    def wait_output(self, text, timeout=10.0):
        return wait_until(lambda: text in self.stdout(), timeout)

    def stop(self, timeout=15.0):
        """SIGTERM by pid; returns the exit status (None: still running, then killed)."""
        if self.pid is None:
            return None
        os.kill(self.pid, signal.SIGTERM)
        status = wait_child(self.pid, timeout)
        if status is None:
            os.kill(self.pid, signal.SIGKILL)
            wait_child(self.pid, 5)
        self.pid = None
        return status


class Workdir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="tavrix-e2e-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
