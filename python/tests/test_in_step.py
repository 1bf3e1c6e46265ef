"""After an exchange that missed its answer, the same adapter object goes on in step: a
late answer is never taken for a later call's, neither a retry's nor another frame's."""

import struct

import pytest

import qorvex

# The answer to data frame 17 of page 1 leaves the adapter 30 ms after the host gave up
# on it (500 ms); the drive later drops the last page's write command once. A three-page
# image keeps each upload short at 8 ms a frame; it starts with a vector table the drive
# could boot from (a stack pointer in RAM, a Thumb reset address), as flash requires.
LATE = ("--drives", "10", "--bootloader", "10", "--latency", "8",
        "--fault", "step:data:1:17/at:530", "--fault", "step:write:2/drive-silent")
IMAGE = struct.pack("<II", 0x20020000, 0x08005101) + (bytes(range(256)) * 20)[8:]


def test_retries_after_a_late_answer_read_their_own_answers(sim_factory, open_adapter, capfd):
    sim = sim_factory(*LATE)
    k = open_adapter(sim)
    # As a program retries: until an upload succeeds. Read one exchange behind, the
    # dropped write would pass for the boot command's answer and an upload would succeed
    # with the last page missing; read in step, that try fails where the write failed.
    failures = 0
    while True:
        try:
            result = qorvex.flash(k, 10, IMAGE, wait=True)
            break
        except qorvex.FlashError:
            failures += 1
            assert failures <= 3
    out = capfd.readouterr().out
    assert result.ok and result.pages_sent == 3
    assert "CRC fail!" in out and "boot command" not in out
    k.close()
    report = sim.stop()
    assert report.drive(10, "pages") == 3 and report.drive(10, "verified") == 1
    assert sim.image(10)[:len(IMAGE)] == IMAGE


def test_frame_after_a_late_answer_is_not_answered_by_it(sim_factory, open_adapter):
    sim = sim_factory(*LATE)
    k = open_adapter(sim)
    with pytest.raises(qorvex.FlashError):
        qorvex.flash(k, 10, IMAGE, wait=True)
    # No drive has CAN id 11: the adapter fails the frame, whatever came late before it.
    assert k.send_frame(11, b"\x13\x00", 50) is None
    # And the next frame gets its own answer: the waiting bootloader takes an init.
    answer = k.send_frame(10, bytes([0xA1, 0x00, 0x50, 0x00, 0x08]), 50)
    assert answer is not None and answer[:3] == b"OK\x00"
    k.close()
    sim.stop()
