"""Ctrl-C ends a call that waits on the line within a second, with KeyboardInterrupt,
and the adapter works afterwards; a child of os.fork() that inherits an adapter leaves
the parent's line and update loop alone. Each case runs in a Python process of its own,
which gets a real SIGINT or forks for real."""

from __future__ import annotations

import json
import os
import pathlib
import selectors
import signal
import subprocess
import sys
import time

import pytest

from conftest import wait_until

# Started with the simulator's port as argv[1]; prints a line before each step.
PRELUDE = r"""
import json, os, sys, time
import qorvex
qorvex._qorvex._testing.stretch_timeouts(200)
port = sys.argv[1]
def say(*words):
    print(*words, flush=True)
"""

SEND_FRAME = PRELUDE + r"""
k = qorvex.Kestrix(port)
say("waiting")
try:
    k.send_frame(11, bytes([0x41, 0, 0x01, 0x00, 0, 0, 0, 0]), 20000)  # 11 never answers
    say("returned")
except KeyboardInterrupt:
    say("interrupted")
say("after", json.dumps([k.read(10, "canId"), k.send_frame(10, bytes([0x41, 0, 0x01, 0x00, 0, 0, 0, 0]))[4]]))
"""

OPEN_SEARCH = PRELUDE + r"""
say("waiting")
try:
    qorvex.Kestrix()  # the device manager (udevadm) hangs
    say("returned")
except KeyboardInterrupt:
    say("interrupted")
except qorvex.Error as e:
    say("error", e)
with qorvex.Kestrix(port) as k:  # the stop request is over: opening runs in full
    say("after", json.dumps(k.ping()))
"""


class Child:
    """A Python process running `script`; lines of its output read with a bound."""

    def __init__(self, script: str, *args: str, env: dict | None = None) -> None:
        self.proc = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self._buffer = b""

    def line(self, timeout: float = 30.0) -> str:
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while b"\n" not in self._buffer:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    self.proc.kill()
                    pytest.fail(f"no line from the child within {timeout} s (so far {self._buffer!r})")
                chunk = os.read(fd, 4096)
                if not chunk:
                    self.proc.wait()
                    pytest.fail(f"the child ended: {self._buffer!r} {self.proc.stderr.read()!r}")
                self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode()

    def finish(self) -> None:
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("the child did not end")
        assert code == 0, self.proc.stderr.read().decode()


def main_thread_sleeps(pid: int) -> bool:
    # The process's first thread runs the script; 'S' once it blocks in the library's wait.
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "S"


def interrupt_within_a_second(child: Child) -> None:
    os.kill(child.proc.pid, signal.SIGINT)
    sent = time.monotonic()
    assert child.line(timeout=30) == "interrupted"
    assert time.monotonic() - sent < 1.0, f"KeyboardInterrupt came {time.monotonic() - sent:.2f} s after SIGINT"


def test_ctrl_c_ends_a_long_answer_wait(sim_factory):
    sim = sim_factory("--drives", "10,11", "--absent", "11", "--missing-drive", "silent")
    child = Child(SEND_FRAME, sim.pty)
    assert child.line() == "waiting"
    wait_until(lambda: main_thread_sleeps(child.proc.pid), what="the child to wait for the answer")
    interrupt_within_a_second(child)
    # The next exchanges get their own answers.
    assert child.line() == "after " + json.dumps([10, 10])
    child.finish()


def test_ctrl_c_ends_the_adapter_search(sim, tmp_path):
    # A device manager that never answers: each query would run for its 5 s bound, ten
    # ports in turn.
    marker = tmp_path / "udevadm-started"
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "udevadm").write_text(f"#!/bin/sh\ntouch {marker}\nexec sleep 60\n")
    (fake / "udevadm").chmod(0o755)
    env = dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}")
    child = Child(OPEN_SEARCH, sim.pty, env=env)
    assert child.line() == "waiting"
    wait_until(marker.exists, what="the search to ask the device manager")
    interrupt_within_a_second(child)
    assert child.line() == "after " + json.dumps([10, 11, 12])
    child.finish()


# The parent runs the loop with drive 10 and forks; the child drops its copy of the
# adapter (closing it, or leaving it to the interpreter's exit) and exits. The parent
# then reports on its loop and its line.
FORK = PRELUDE + r"""
how = sys.argv[2]
k = qorvex.Kestrix(port)
assert any(k.add(10) for _ in range(4))
assert k.begin()
deadline = time.monotonic() + 30
while k.cycles < 20 and time.monotonic() < deadline:
    time.sleep(0.001)
pid = os.fork()
if pid == 0:
    if how == "close":
        k.close()
    sys.exit(0)
child = os.pidfd_open(pid)
import select
exited = bool(select.select([child], [], [], 20)[0])
if exited:
    os.waitpid(pid, 0)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
cycles = k.cycles
deadline = time.monotonic() + 30
while k.cycles < cycles + 50 and k.loop_running and time.monotonic() < deadline:
    time.sleep(0.001)
report = {"child_exited": exited, "loop_running": k.loop_running,
          "cycles_went_on": k.cycles >= cycles + 50, "ended": k.end()}
# Bytes 0x0a and 0x0d pass unchanged: the line is still raw.
report["written"] = k.write(10, "reg0022", 0x0A0D0A0A)
report["read"] = k.read(10, "reg0022")
k.close()
say(json.dumps(report))
"""


@pytest.mark.parametrize("how", ["close", "exit"])
def test_forked_child_leaves_the_parents_adapter_alone(sim, how):
    child = Child(FORK, sim.pty, how)
    report = json.loads(child.line(timeout=120))
    child.finish()
    assert report == {"child_exited": True, "loop_running": True,
                      "cycles_went_on": True, "ended": True, "written": True, "read": 0x0A0D0A0A}
