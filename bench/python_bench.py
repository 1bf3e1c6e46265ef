#!/usr/bin/env python3
"""What the Python module costs over the C++ library, measured side by side in one run
against kestrix-sim:

1. A register read from Python (Kestrix.read) against the same read from C++
   (qorvex::Register::read, timed around that call alone inside the extension), 1,000
   of each, taken in alternation on one adapter object: medians and their ratio.
2. Reading one drive's state from Python while the update loop runs (Drive.state, and
   one field of it), per read, with 1 and 16 drives on the loop.
3. The update loop's rate while a Python thread reads every drive's state in a tight
   loop, against its rate without that thread, with 1 and 16 drives: phases of each
   kind in alternation, medians and their ratio.

    python3 bench/python_bench.py [--build build-bench] [--quick] [--default-idle]

scripts/bench-python builds what it needs (Release) and runs it. Run it on an
otherwise idle machine.
"""

import argparse
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parent.parent


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=str(REPO / "build-bench"),
                   help="build folder holding python/tests-package/qorvex and sim/kestrix-sim (default build-bench)")
    p.add_argument("--quick", action="store_true", help="fewer samples, a smoke run")
    p.add_argument("--default-idle", action="store_true",
                   help="leave the CPUs' idle behaviour alone (else, as root, hold the PM QoS latency at 0)")
    return p.parse_args()


ARGS = parse_args()
# The tests' build of the module: the shipped module's code plus the C++ read timed
# from inside the extension (qorvex._qorvex._testing.native_read_ns).
sys.path.insert(0, str(pathlib.Path(ARGS.build) / "python" / "tests-package"))
import qorvex  # noqa: E402

native_read_ns = qorvex._qorvex._testing.native_read_ns

SIM = str(pathlib.Path(ARGS.build) / "sim" / "kestrix-sim")


class Sim:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SIM, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pty = self.proc.stdout.readline().split()[1]
        self.proc.stdout.readline()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def hold_idle_latency():
    """As perf_bench does: keep idle CPUs polling for the run (root only), so that wake-up
    latency of a halted virtual CPU does not dominate microsecond figures."""
    if ARGS.default_idle:
        return None, "the platform's default idle behaviour"
    try:
        f = open("/dev/cpu_dma_latency", "wb", buffering=0)
        f.write(struct.pack("i", 0))
        return f, "polling (PM QoS CPU latency held at 0 for this run)"
    except OSError as e:
        return None, f"the platform's default ({e.strerror} on /dev/cpu_dma_latency)"


def add_all(k, ids):
    # The adapter has 2 ms to acknowledge a drive; a busy machine can miss that.
    for can_id in ids:
        if not any(k.add(can_id) for _ in range(20)):
            sys.exit(f"python_bench: drive {can_id} not added")


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def register_read(count):
    sim = Sim("--drives", "10")
    try:
        with qorvex.Kestrix(sim.pty) as k:
            for _ in range(200):  # warm-up
                k.read(10, "temperature")
                native_read_ns(k, 10, "temperature")
            py_ns, cpp_ns = [], []
            missed = 0
            clock = time.perf_counter_ns
            while len(py_ns) < count:
                t0 = clock()
                value = k.read(10, "temperature")
                t1 = clock()
                ok, ns = native_read_ns(k, 10, "temperature")
                # A pair with a read that missed its 10 ms (a busy machine) is not counted.
                if value is None or not ok:
                    missed += 1
                    if missed > count:
                        sys.exit("python_bench: too many register reads were not answered")
                    continue
                py_ns.append(t1 - t0)
                cpp_ns.append(ns)
    finally:
        sim.close()
    py_med, cpp_med = statistics.median(py_ns), statistics.median(cpp_ns)
    print("Register read (temperature, one float) through one adapter object, "
          f"{count} of each in alternation" + (f" ({missed} pairs with a missed answer left out)" if missed else ""))
    print(f"  C++ qorvex::Register::read  median {cpp_med / 1000:7.2f} us   p90 {percentile(cpp_ns, .9) / 1000:7.2f} us")
    print(f"  Python Kestrix.read         median {py_med / 1000:7.2f} us   p90 {percentile(py_ns, .9) / 1000:7.2f} us")
    ratio = py_med / cpp_med
    print(f"  Python / C++ = {ratio:.3f} (+{(py_med - cpp_med) / 1000:.2f} us)   "
          f"[target <= 1.15: {'met' if ratio <= 1.15 else 'MISSED'}]")
    return ratio


def start_loop(count):
    ids = list(range(100, 100 + count))
    sim = Sim("--drives", ",".join(map(str, ids)))
    k = qorvex.Kestrix(sim.pty)
    add_all(k, ids)
    for can_id in ids:
        k.set_mode(can_id, qorvex.Mode.POSITION_PID)
        k.enable(can_id)
    if not k.begin():
        sys.exit("python_bench: the update loop did not start")
    return sim, k


def stop_loop(sim, k):
    k.end()
    k.close()
    sim.close()


def time_reads(read, reads):
    """Best of five runs of `reads` calls, in microseconds per call."""
    best = None
    for _ in range(5):
        t0 = time.perf_counter_ns()
        for _ in range(reads):
            read()
        per = (time.perf_counter_ns() - t0) / reads / 1000
        best = per if best is None else min(best, per)
    return best


def state_reads(count, reads):
    sim, k = start_loop(count)
    try:
        d = k.drives[0]
        time.sleep(0.3)
        whole = time_reads(lambda: d.state, reads)
        field = time_reads(lambda: d.state.position, reads)
        bare = time_reads(lambda: None, reads)  # the timing loop and the call of a lambda
        cycles = k.frequency
    finally:
        stop_loop(sim, k)
    for name, per in (("Drive.state (all seven fields)", whole), ("Drive.state.position (one field)", field)):
        print(f"  {count:2d} drive(s) on the loop ({cycles} cycles/s): {name:32s} {per:5.2f} us per read   "
              f"[target <= 2 us: {'met' if per <= 2 else 'MISSED'}]")
    print(f"      of which the timing loop itself (calling an empty lambda): {bare:.2f} us")
    return whole


def loop_rate(count, phase_s, pairs):
    sim, k = start_loop(count)
    drives = k.drives
    try:
        time.sleep(0.5)
        without, with_reader, reads_per_s = [], [], []

        def measure(reader):
            stop = [False]
            spun = []

            def spin():
                n, start = 0, time.monotonic()
                while not stop[0]:
                    for d in drives:
                        d.state
                    n += 1
                spun.append(n * len(drives) / (time.monotonic() - start))

            thread = threading.Thread(target=spin) if reader else None
            if thread:
                thread.start()
                time.sleep(0.05)
            c0, t0 = k.cycles, time.monotonic()
            time.sleep(phase_s)
            c1, t1 = k.cycles, time.monotonic()
            if thread:
                stop[0] = True
                thread.join()
            if not k.loop_running:
                return None
            reads_per_s.extend(spun)
            return (c1 - c0) / (t1 - t0)

        restarts = 0

        def phase(reader):
            # A cycle whose answer misses the loop's 100 ms (a busy machine) stops the
            # loop: it is started again and the phase measured anew.
            nonlocal restarts
            while (rate := measure(reader)) is None:
                restarts += 1
                if restarts > 10:
                    sys.exit("python_bench: the loop kept stopping")
                k.end()
                if not k.begin():
                    sys.exit("python_bench: the update loop did not start again")
                time.sleep(0.2)
            return rate

        for _ in range(pairs):
            without.append(phase(False))
            with_reader.append(phase(True))
    finally:
        stop_loop(sim, k)
    a, b = statistics.median(without), statistics.median(with_reader)
    ratio = b / a
    print(f"  {count:2d} drive(s): without the reader {a:7.0f} cycles/s, with it {b:7.0f} cycles/s "
          f"({statistics.median(reads_per_s) / 1e6:.2f} M state reads/s) = {ratio:.3f}   "
          f"[target >= 0.95: {'met' if ratio >= 0.95 else 'MISSED'}]")
    print(f"      phases of {phase_s:.1f} s: without " + ", ".join(f"{x:.0f}" for x in without) +
          "; with " + ", ".join(f"{x:.0f}" for x in with_reader) +
          (f"; the loop stopped and was started again {restarts} time(s)" if restarts else ""))
    return ratio


def main():
    hold, idle = hold_idle_latency()
    print("Python module qorvex against the C++ library, over kestrix-sim on a pty")
    print(f"Python {sys.version.split()[0]} ({sys.executable}), qorvex {qorvex.__version__}, "
          f"{os.cpu_count()} cores; load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"Idle CPUs: {idle}")
    print()
    register_read(300 if ARGS.quick else 1000)
    print()
    print("Reading one drive's state from Python while the update loop runs")
    for count in (1, 16):
        state_reads(count, 20_000 if ARGS.quick else 200_000)
    print()
    print("The update loop's rate while a Python thread reads every drive's state in a tight loop")
    for count in (1, 16):
        loop_rate(count, 0.5 if ARGS.quick else 1.5, 2 if ARGS.quick else 5)
    print()
    print("Load average at the end: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    if hold:
        hold.close()


if __name__ == "__main__":
    main()
