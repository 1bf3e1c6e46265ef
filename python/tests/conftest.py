"""Shared pieces of the module's tests: kestrix-sim on a pty, its final report, and
adapters that are closed again whatever a test does.

The tests run against the tests' build of the package in the build tree (CTest sets
PYTHONPATH to <build>/python/tests-package: the shipped module's code plus the hooks in
qorvex._qorvex._testing) and the simulator named by KESTRIX_SIM.
"""

from __future__ import annotations

import os
import pathlib
import selectors
import shutil
import subprocess
import threading
import time
import zlib
from typing import Callable, Dict, List

import pytest

import qorvex

SIM = os.environ.get("KESTRIX_SIM") or shutil.which("kestrix-sim")

# As the library's own tests do: on a loaded machine (or under a sanitizer) the
# simulator's answers can miss the drive's 10 ms or the drive-add's 2 ms, so every
# adapter of these tests waits at least 200 ms for an answer. The time limits the
# requests carry, and every check of what happens without an answer, stay the same.
# The hook is in the tests' build of the module only (python/tests/hooks.cpp).
qorvex._qorvex._testing.stretch_timeouts(200)
SOURCE_DIR = pathlib.Path(os.environ.get("QORVEX_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
# The package as it is installed, without the tests' hooks: <build>/python, beside
# <build>/python/tests-package.
SHIPPED_PYTHONPATH = pathlib.Path(
    os.environ.get("QORVEX_SHIPPED_PYTHONPATH") or pathlib.Path(qorvex.__file__).resolve().parents[2])
SHIPPED_PACKAGE = SHIPPED_PYTHONPATH / "qorvex"


def pytest_configure(config):
    # The module's deprecated forms warn. The tests use the one way of each thing, and
    # try an old form only inside pytest.warns, so any other use fails.
    config.addinivalue_line("filterwarnings", r"error:(Drive|Kestrix)\.\w+ is deprecated:DeprecationWarning")
    config.addinivalue_line("filterwarnings", r"error:enable\(drive, on\) is deprecated:DeprecationWarning")


def png_texts(path: pathlib.Path) -> Dict[str, str]:
    """The text chunks of a PNG file (tEXt, zTXt, iTXt): {keyword: text}."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG file"
    texts: Dict[str, str] = {}
    pos = 8
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        key, _, rest = body.partition(b"\0")
        if kind == b"tEXt":
            texts[key.decode("latin-1")] = rest.decode("latin-1")
        elif kind == b"zTXt":
            texts[key.decode("latin-1")] = zlib.decompress(rest[1:]).decode("latin-1")
        elif kind == b"iTXt":
            compressed, rest = rest[0], rest[2:]
            _, _, rest = rest.partition(b"\0")  # language
            _, _, text = rest.partition(b"\0")  # translated keyword
            texts[key.decode("latin-1")] = (zlib.decompress(text) if compressed else text).decode()
        pos += 12 + length
    return texts


def wait_until(predicate: Callable[[], object], timeout: float = 20.0, what: str = "condition") -> None:
    """Polls `predicate` until it holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.002)


class Report:
    """kestrix-sim's --report file: the adapter's line and one line per drive."""

    def __init__(self, text: str) -> None:
        self.adapter: Dict[str, str] = {}
        self.drives: Dict[int, Dict[str, str]] = {}
        for line in text.splitlines():
            kind, _, rest = line.partition(" ")
            fields = dict(pair.split("=", 1) for pair in rest.split())
            if kind == "adapter":
                self.adapter = fields
            elif kind == "drive":
                self.drives[int(fields["configured_id"])] = fields

    def drive(self, can_id: int, key: str) -> int:
        return int(self.drives[can_id][key])


class Sim:
    """One kestrix-sim process; stop() ends it and returns its report."""

    def __init__(self, workdir: pathlib.Path, args: List[str]) -> None:
        if not SIM:
            pytest.fail("kestrix-sim not found (set KESTRIX_SIM)")
        workdir.mkdir(parents=True, exist_ok=True)
        self.report_path = workdir / "report.txt"
        self.image_dir = workdir / "images"
        self.image_dir.mkdir(exist_ok=True)
        self._stderr = open(workdir / "sim.err", "wb")
        self.proc = subprocess.Popen(
            [SIM, *args, "--report", str(self.report_path), "--image-dir", str(self.image_dir)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._stderr,
        )
        lines = self._read_lines(2, timeout=20.0)
        self.pty = lines[0].split()[1]
        self.serial = lines[1].split()[1]
        self.report: Report | None = None

    def _read_lines(self, count: int, timeout: float) -> List[str]:
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while data.count(b"\n") < count:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    self.proc.kill()
                    pytest.fail(f"kestrix-sim did not report its port (got {data!r})")
                chunk = os.read(fd, 4096)
                if not chunk:
                    pytest.fail(f"kestrix-sim ended before reporting its port (got {data!r})")
                data += chunk
        return data.decode().splitlines()[:count]

    def image(self, can_id: int) -> bytes:
        return (self.image_dir / f"drive-{can_id}.bin").read_bytes()

    def stop(self) -> Report:
        if self.report is None:
            if self.proc.poll() is None:
                assert self.proc.stdin is not None
                self.proc.stdin.close()  # the end of its input ends it; it then writes the report
                try:
                    self.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
                    pytest.fail("kestrix-sim did not end within 30 s of its input closing")
            self._stderr.close()
            self.report = Report(self.report_path.read_text())
        return self.report


@pytest.fixture
def sim_factory(tmp_path: pathlib.Path):
    """start(*options) -> Sim; every simulator is stopped at the end of the test."""
    sims: List[Sim] = []

    def start(*args: str) -> Sim:
        sim = Sim(tmp_path / f"sim{len(sims)}", list(args))
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def open_adapter(sim_factory):
    """open(sim_or_port, **kwargs) -> Kestrix; closed at the end of the test (before the
    simulators stop)."""
    adapters: List[qorvex.Kestrix] = []

    def open_(target, **kwargs) -> qorvex.Kestrix:
        port = target.pty if isinstance(target, Sim) else target
        k = qorvex.Kestrix(port, **kwargs)
        adapters.append(k)
        return k

    yield open_
    for k in adapters:
        k.close()


@pytest.fixture
def sim(sim_factory) -> Sim:
    """Three drives, 10, 11 and 12, at 1 Mbps."""
    return sim_factory("--drives", "10,11,12")


@pytest.fixture
def kestrix(sim, open_adapter) -> qorvex.Kestrix:
    return open_adapter(sim)


class GapWatch:
    """A Python thread that spins and records the longest time it went without running,
    inside a window: proof that a call on another thread let go of the GIL."""

    def __init__(self) -> None:
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._window: tuple[float, float] | None = None
        self._stamps: List[float] = []
        self.iterations = 0
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        last = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            self.iterations += 1
            if now - last > 0.002:  # only gaps matter; keep the list short
                self._stamps.append(last)
                self._stamps.append(now)
            last = now
        self._stamps.append(last)
        self._stamps.append(time.monotonic())

    def __enter__(self) -> "GapWatch":
        self._thread.start()
        wait_until(lambda: self.iterations > 1000, what="the spinning thread to start")
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join(timeout=30)

    def longest_gap(self, start: float, end: float) -> float:
        """The longest stretch within [start, end] in which the thread did not run."""
        gaps = [(self._stamps[i], self._stamps[i + 1]) for i in range(0, len(self._stamps) - 1, 2)]
        longest = 0.0
        for a, b in gaps:
            lo, hi = max(a, start), min(b, end)
            longest = max(longest, hi - lo)
        return longest


def assert_gil_released(call: Callable[[], object], min_seconds: float):
    """Runs `call` while another Python thread spins; the call must last at least
    `min_seconds` (so that the check means something) and the other thread must have run
    all along. A call that kept the GIL would leave it a gap as long as the call."""
    with GapWatch() as watch:
        start = time.monotonic()
        result = call()
        end = time.monotonic()
    duration = end - start
    assert duration >= min_seconds, f"the call took {duration:.3f} s, too short to judge"
    gap = watch.longest_gap(start, end)
    assert gap < 0.5 * duration, f"another thread stood still for {gap:.3f} s of a {duration:.3f} s call"
    return result
