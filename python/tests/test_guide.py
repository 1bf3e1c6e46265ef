"""The examples of docs/python.md run as printed against the simulator (its port in
place of /dev/pts/3) and print what the guide says they print; its picture is of the run
whose numbers it shows."""

import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, png_texts

GUIDE = SOURCE_DIR / "docs" / "python.md"
# The tests' wait for answers on a loaded machine, then the example; any deprecated form
# in it is an error.
PRELUDE = "import qorvex\nqorvex._qorvex._testing.stretch_timeouts(200)\n"


def example(heading):
    """The first python block after `heading` in the guide."""
    text = GUIDE.read_text()
    start = text.index("\n" + heading + "\n")
    match = re.compile(r"```python\n(.*?)```", re.S).search(text, start)
    assert match, f"no python block after {heading}"
    return match.group(1)


def run(code, sim):
    assert "/dev/pts/3" in code
    proc = subprocess.run(
        [sys.executable, "-W", "error::DeprecationWarning", "-c", PRELUDE + code.replace("/dev/pts/3", sim.pty)],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.splitlines()


def test_a_first_session(sim):
    lines = run(example("## A first session"), sim)
    assert lines[0] == "[10, 11, 12]"
    assert lines[1] == "31.0"
    assert lines[-1].startswith("State(position=0.0, velocity=0.0,")


def test_the_update_loop_reports_its_rate(sim):
    lines = run(example("## The update loop"), sim)
    assert len(lines) == 2, lines
    assert lines[0].startswith("State(position=0.5, velocity="), lines
    rate = re.fullmatch(r"(\d+) cycles/s", lines[1])
    assert rate and int(rate.group(1)) > 0, lines
    report = sim.stop()
    assert all(report.drive(i, "updates") >= 500 for i in (10, 11, 12))


def test_the_picture_shows_the_run_whose_numbers_the_guide_prints():
    # record_plot.py writes what it prints into the picture's Description, so the text
    # beside the picture must be that run's output, not another's.
    text = GUIDE.read_text()
    start = text.index("python3 python/examples/record_plot.py /dev/pts/3 positions.png")
    block = re.compile(r"```text\n(.*?)```", re.S).search(text, start).group(1).splitlines()
    picture = re.search(r"!\[[^]]*\]\((images/[^)]+)\)", text[start:]).group(1)
    assert block[-1] == "plot written to positions.png"
    assert png_texts(GUIDE.parent / picture)["Description"] == "\n".join(block[:-1])
