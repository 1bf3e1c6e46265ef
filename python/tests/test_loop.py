"""The update loop from Python: targets in, state out, with 1 and 16 drives; what is
refused while it runs; how it ends."""

import struct
import threading
import time

import pytest

import qorvex
from conftest import assert_gil_released, wait_until


def ids_from(first, count):
    return list(range(first, first + count))


def prepare(k, ids, mode=qorvex.Mode.POSITION_PID):
    for can_id in ids:
        assert k.add(can_id)
        k.drive(can_id).position_gains = (20.0, 0.5, 0.1, 1.0)
        assert k.set_mode(can_id, mode)
        assert k.enable(can_id)


@pytest.mark.parametrize("count", [1, 16])
def test_loop_moves_every_drive_to_its_target(sim_factory, open_adapter, count):
    ids = ids_from(100, count)
    sim = sim_factory("--drives", ",".join(map(str, ids + [99])))
    k = open_adapter(sim)
    prepare(k, ids)
    if count == 16:
        assert k.add(99) is False  # the list holds 16 drives
    targets = {can_id: 0.1 * (i + 1) * (-1) ** i for i, can_id in enumerate(ids)}
    drives = k.drives
    assert [d.can_id for d in drives] == ids

    with k.loop() as same:
        assert same is k
        assert k.loop_running
        for d in drives:
            d.position_target = targets[d.can_id]
        wait_until(lambda: all(d.state.position == pytest.approx(targets[d.can_id], abs=1e-6) and
                               d.position_target_reached for d in drives),
                   what="every drive to reach its target")
        wait_until(lambda: k.frequency > 0, what="the loop's measured rate")
        cycles = k.cycles
        wait_until(lambda: k.cycles > cycles + 10, what="more cycles")
        assert all(d.state.status_word & 0x8000 for d in drives)
    assert not k.loop_running

    for d in drives:
        assert d.position_target == pytest.approx(targets[d.can_id])
        # The record's command: motion targets (0x14) with the position target as value 2.
        frame = d.command_frame
        assert frame[3] == 0x14
        assert struct.unpack_from("<f", frame, 9)[0] == pytest.approx(targets[d.can_id])
        # And at the drive itself: its position register.
        assert k.read(d, "position") == pytest.approx(targets[d.can_id], abs=1e-6)
    k.close()
    report = sim.stop()
    assert report.adapter["update_list"] == ",".join(map(str, ids))
    assert report.adapter["loop"] == "0"
    assert all(report.drive(can_id, "updates") > 10 for can_id in ids)
    assert report.drive(99, "updates") == 0


def test_state_and_targets_from_another_thread(sim, open_adapter):
    k = open_adapter(sim)
    prepare(k, [10, 11], qorvex.Mode.VELOCITY_PID)
    a, b = k.drive(10), k.drive(11)
    positions = []
    failures = []
    stop = threading.Event()

    def reader():
        # A tight loop on the drive records while the loop threads decode into them.
        try:
            b.velocity_target = -3.0
            while not stop.is_set():
                positions.append(a.state.position)
                b.max_torque = 1.5
        except Exception as e:  # noqa: BLE001 - any failure here is the test's failure
            failures.append(e)

    with k.loop():
        a.velocity_target = 2.0
        thread = threading.Thread(target=reader)
        thread.start()
        wait_until(lambda: a.state.velocity == 2.0 and b.state.velocity == -3.0 and a.velocity_target_reached,
                   what="both drives at their velocity")
        wait_until(lambda: len(positions) > 1000 and positions[-1] > positions[0],
                   what="the reader to see drive 10 move")
        stop.set()
        thread.join(timeout=30)
    assert not failures
    assert positions == sorted(positions) and positions[-1] > positions[0]
    assert b.max_torque == 1.5
    assert k.read(10, "velocity") == 2.0 and k.read(11, "velocity") == -3.0


def test_a_state_is_one_answer_of_the_drive(sim, open_adapter):
    # The simulated drive sends its position and velocity twice in every answer, as its
    # own and as the output encoder's. A drive that moves changes them every cycle, so a
    # state made of fields from two answers would show two different positions. Read as
    # fast as Python can while the loop decodes, until the drive has moved through many
    # cycles: every state must be whole.
    k = open_adapter(sim)
    prepare(k, [10], qorvex.Mode.VELOCITY_PID)
    d = k.drive(10)
    d.velocity_target = 2.0
    positions = set()
    with k.loop():
        deadline = time.monotonic() + 60
        while len(positions) < 300:
            state = d.state
            assert (state.output_encoder_position, state.output_encoder_velocity) == \
                (state.position, state.velocity), f"a state mixed from two answers: {state!r}"
            positions.add(state.position)
            assert time.monotonic() < deadline, f"the drive moved through {len(positions)} positions only"


def test_what_is_refused_while_the_loop_runs(kestrix):
    k = kestrix
    prepare(k, [10])
    with k.loop():
        refused = {
            "read": lambda: k.read(10, "temperature"),
            "write": lambda: k.write(10, "currentLimit", 1.0),
            "ping": lambda: k.ping(),
            "flash": lambda: qorvex.flash(k, 10),
            "config_can": lambda: k.config_can(10, 20, 1, 0, False),
            "update_state": lambda: k.update_state(10),
            "send_frame": lambda: k.send_frame(10, b"\x05\x00"),
            "set_rate": lambda: k.set_rate(2),
            "verbose": lambda: setattr(k, "verbose", True),
        }
        for name, call in refused.items():
            with pytest.raises(qorvex.Error, match="refused while the update loop runs"):
                call()
        # The library refuses these itself, with a false result.
        assert k.add(11) is False
        assert k.set_mode(10, qorvex.Mode.IDLE) is False
        assert k.enable(10) is False
        assert k.run_diagnostics(10) is False
        assert k.loop_running
    assert k.read(10, "temperature") == 31.0


def test_begin_end_and_transmit_delay(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10", "--fault", "cmd:end/delay:150")
    k = open_adapter(sim)
    prepare(k, [10])
    k.transmit_delay_us = 5
    assert k.transmit_delay_us == 20  # the library's least pause
    k.transmit_delay_us = 400
    assert k.begin() is True
    wait_until(lambda: k.cycles > 20, what="cycles")
    # The adapter takes 150 ms to acknowledge the end: other threads run meanwhile.
    assert assert_gil_released(k.end, min_seconds=0.14) is True
    assert k.end() is False  # not in update mode any more
    assert not k.loop_running


def test_loop_stops_by_itself_when_the_adapter_goes_silent(sim_factory, open_adapter, capfd):
    sim = sim_factory("--drives", "10", "--fault", "cmd:update/noanswer/always/skip:50")
    k = open_adapter(sim, verbose=True)
    prepare(k, [10])
    with k.loop():
        wait_until(lambda: not k.loop_running, what="the loop to stop")
        # The old name tells "stopped, end() still due" apart, with a warning.
        with pytest.warns(DeprecationWarning, match=r"^Kestrix\.in_update_mode is deprecated: use Kestrix\.loop_running"):
            assert k.in_update_mode  # until end()
    with pytest.warns(DeprecationWarning):
        assert not k.in_update_mode
    assert "Did not receive response from Kestrix!" in capfd.readouterr().out


def test_loop_scope_when_the_adapter_is_gone(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10", "--fault", "cmd:update/disconnect/skip:50")
    k = open_adapter(sim)
    prepare(k, [10])
    with pytest.raises(qorvex.Error, match="did not acknowledge the end|Fatal communication error"):
        with k.loop():
            wait_until(lambda: not k.loop_running, what="the loop to stop")
    with pytest.raises(qorvex.Error, match="the update loop did not start"):
        with k.loop():
            pytest.fail("the block ran without a loop")


def test_loop_scope_end_not_acknowledged(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10", "--fault", "cmd:end/noanswer", "--fault", "cmd:end/noanswer/skip:2")
    k = open_adapter(sim)
    prepare(k, [10])
    # An error inside the block is not hidden by the failing end().
    with pytest.raises(KeyError):
        with k.loop():
            raise KeyError("from the block")
    assert not k.loop_running  # threads stopped, adapter not told
    with pytest.warns(DeprecationWarning):
        assert k.in_update_mode
    assert k.end() is True
    with pytest.raises(qorvex.Error, match="did not acknowledge the end of the update loop"):
        with k.loop():
            pass
    assert k.end() is True


def test_close_from_another_thread_while_the_loop_runs(sim, open_adapter):
    k = open_adapter(sim)
    prepare(k, [10])
    drive = k.drive(10)
    assert k.begin()
    closer = threading.Thread(target=k.close)
    closer.start()
    closer.join(timeout=30)
    assert k.closed
    with pytest.raises(qorvex.Error, match="the adapter is closed"):
        drive.state
    with pytest.raises(qorvex.Error, match="the adapter is closed"):
        drive.position_target = 1.0
    assert sim.stop().adapter["loop"] == "0"  # the loop was ended at the adapter
