"""The harness itself: a started program is waited for and always stopped."""
import sys

import pytest

from conftest import Process


def test_started_program_is_stopped_at_the_end(start, tmp_path):
    p = start([sys.executable, "-c",
               "import time; print('x running', flush=True); time.sleep(600)"])
    assert p.proc.poll() is None
    p.stop()
    assert p.proc.poll() is not None


def test_exit_before_ready_line_fails_with_output(tmp_path):
    p = Process([sys.executable, "-c", "print('boom'); raise SystemExit(3)"], tmp_path)
    with pytest.raises(AssertionError, match="boom"):
        p.wait_for("running", timeout=10)
    p.stop()


def test_each_test_has_its_own_loopback(loopback):
    first, second, third, fourth = (int(x) for x in loopback.split("."))
    assert first == 127 and 2 <= fourth <= 251
