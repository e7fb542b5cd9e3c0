"""Shared fixtures of the system tests.

Programs run as a user runs them: each test gets its own temporary directory and
its own loopback address (127.0.0.0/8, unique per test and per xdist worker), a
server is started in the foreground, the harness waits for its "running" line, and
the server is always stopped at the end, also when the test fails.
"""
import itertools
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TARN_BUILD", ROOT / "build" / "debug"))
BIN = BUILD / "bin"


def program(name):
    """Path of one of the project's programs; skips the test when it is not built."""
    path = BIN / name
    if not path.exists():
        pytest.skip(f"{name} is not built")
    return str(path)


_counter = itertools.count(1)


def _worker_number():
    wid = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    digits = "".join(ch for ch in wid if ch.isdigit())
    return int(digits or 0)


@pytest.fixture
def loopback():
    """A loopback address of this test's own: 127.<worker+10>.<n/250>.<n%250+2>."""
    n = next(_counter)
    return f"127.{_worker_number() + 10}.{(n // 250) % 250}.{n % 250 + 2}"


def free_port(addr="127.0.0.1", kind=socket.SOCK_DGRAM):
    """A port that is free for both UDP and TCP on addr."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind((addr, 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind((addr, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


class Process:
    """A program started in the foreground whose output is collected as it runs."""

    def __init__(self, argv, cwd, env=None):
        self.argv = [str(a) for a in argv]
        self.cwd = str(cwd)
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            self.argv, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            errors="replace", start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_for(self, text, timeout=30):
        """Waits until a line containing text appears; fails if the program exits first."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    if text in line:
                        return line
                seen = len(self.lines)
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(
                        f"{self.argv[0]} exited ({self.proc.returncode}) before {text!r}:\n"
                        + self.output())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {text!r}:\n" + self.output())
                self._cond.wait(min(left, 0.2))

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self._reader.join(5)
        return self.proc.returncode


@pytest.fixture
def start(tmp_path):
    """start(argv, ready="running", cwd=tmp_path) -> Process; every one is stopped at teardown."""
    started = []

    def _start(argv, ready="running", cwd=None, env=None, timeout=30):
        p = Process(argv, cwd or tmp_path, env)
        started.append(p)
        if ready:
            p.wait_for(ready, timeout)
        return p

    yield _start
    for p in reversed(started):
        p.stop()


def run(argv, cwd=None, input=None, timeout=60, env=None):
    """Runs a command to its end; returns CompletedProcess with text stdout/stderr."""
    return subprocess.run([str(a) for a in argv], cwd=cwd, input=input, capture_output=True,
                          text=True, timeout=timeout, env=env)
