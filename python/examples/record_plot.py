#!/usr/bin/env python3
"""Records the state of three drives in position mode for two seconds while they follow
square-wave targets, and saves a plot of it as a PNG (matplotlib, no display needed).

    record_plot.py PORT [OUTPUT] [--drives 10,11,12] [--seconds 2]

PORT is the adapter's serial port, or "auto" for a USB adapter found through udev.
Without hardware, run it against the simulator; a small position step makes the drives
move slowly enough to see them ramp:

    kestrix-sim --drives 10,11,12 --position-step 0.001 --no-stdin &   # prints "PTY /dev/pts/N"
    python3 record_plot.py /dev/pts/N positions.png
"""

import argparse
import sys
import time

import matplotlib

matplotlib.use("Agg")  # files only: no display
import matplotlib.pyplot as plt  # noqa: E402

import qorvex  # noqa: E402


def square(t: float, period: float, amplitude: float) -> float:
    return amplitude if (t % period) < period / 2 else -amplitude


def add_drive(k: qorvex.Kestrix, can_id: int) -> bool:
    # The adapter has 2 ms to acknowledge a new drive; a busy host may miss that.
    return any(k.add(can_id) for _ in range(3))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("port", help='serial port of the adapter, or "auto"')
    parser.add_argument("output", nargs="?", default="positions.png", help="PNG file to write")
    parser.add_argument("--drives", default="10,11,12", help="three CAN ids (default 10,11,12)")
    parser.add_argument("--seconds", type=float, default=2.0, help="how long to record (default 2)")
    args = parser.parse_args()
    ids = [int(x) for x in args.drives.split(",")]

    with qorvex.Kestrix(None if args.port == "auto" else args.port) as k:
        # The drive list, gains, mode and enable are set before the loop starts: mode and
        # enable are register writes, which the loop refuses.
        for can_id in ids:
            if not add_drive(k, can_id):
                print(f"record_plot: drive {can_id} does not answer", file=sys.stderr)
                return 1
            k.drive(can_id).position_gains = (20.0, 0.5, 0.1, 1.0)
            k.drive(can_id).max_torque = 1.5
            if not (k.set_mode(can_id, qorvex.Mode.POSITION_PID) and k.enable(can_id)):
                print(f"record_plot: drive {can_id} refused position mode", file=sys.stderr)
                return 1
        drives = k.drives

        times = []
        targets = {d.can_id: [] for d in drives}
        positions = {d.can_id: [] for d in drives}
        velocities = {d.can_id: [] for d in drives}
        # While the loop runs, only the drive records are used: targets go in, state comes
        # out; the loop's threads send and receive meanwhile.
        with k.loop():
            start = time.monotonic()
            while (t := time.monotonic() - start) < args.seconds:
                for i, d in enumerate(drives):
                    d.position_target = square(t, period=0.8 + 0.4 * i, amplitude=0.5 + 0.25 * i)
                times.append(t)
                for d in drives:
                    state = d.state
                    targets[d.can_id].append(d.position_target)
                    positions[d.can_id].append(state.position)
                    velocities[d.can_id].append(state.velocity)
                time.sleep(0.005)
            rate = k.frequency

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    for d in drives:
        line, = top.plot(times, positions[d.can_id], label=f"drive {d.can_id}")
        top.plot(times, targets[d.can_id], linestyle="--", linewidth=0.8, color=line.get_color())
        bottom.plot(times, velocities[d.can_id], color=line.get_color())
    top.set_ylabel("position (solid) and target (dashed)")
    top.legend(loc="upper right")
    bottom.set_ylabel("velocity")
    bottom.set_xlabel("time [s]")
    summary = [f"recorded {len(times)} samples of {len(drives)} drives over {times[-1]:.2f} s; "
               f"update loop at {rate} cycles/s"]
    for d in drives:
        summary.append(f"drive {d.can_id}: final position {positions[d.can_id][-1]:+.3f}, "
                       f"target {targets[d.can_id][-1]:+.3f}, "
                       f"furthest from 0 {max(abs(p) for p in positions[d.can_id]):.3f}")

    fig.suptitle(f"{len(drives)} drives in position mode, update loop at {rate} cycles/s")
    fig.tight_layout()
    # The summary goes into the picture too (its Description), so that a picture and the
    # numbers shown beside it can be told to come from the same run.
    fig.savefig(args.output, dpi=100, metadata={"Description": "\n".join(summary)})

    print("\n".join(summary))
    print(f"plot written to {args.output}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except qorvex.Error as e:  # the library's own message: no port, no adapter, link lost
        print(f"record_plot: {e}", file=sys.stderr)
        sys.exit(1)
