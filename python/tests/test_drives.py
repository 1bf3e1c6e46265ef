"""The drive list, register access, and the configuration, control and diagnostic
operations, each checked at the simulated drive (by reading its registers back, or in
the simulator's final report)."""

import dataclasses
import math
import struct

import pytest

import qorvex


def test_drive_list(kestrix):
    assert kestrix.drives == []
    assert kestrix.add(10)
    assert kestrix.add(12)
    assert kestrix.add(10) is True  # already listed: no-op, nothing sent
    drives = kestrix.drives
    assert [d.can_id for d in drives] == [10, 12]
    assert drives[0] == kestrix.drive(10) and hash(drives[0]) == hash(kestrix.drive(10))
    assert drives[0] != drives[1]
    assert repr(drives[1]) == "<qorvex.Drive 12>"
    assert kestrix.drive(drives[1]) == drives[1]  # a Drive stands for its id anywhere
    with pytest.raises(qorvex.Error, match=r"^getTornelFromList\(id\): Id not found on the list!$"):
        kestrix.drive(11)
    # A drive that was just added has its state read once: temperature comes from the drive.
    assert drives[0].state.temperature == kestrix.read(10, "temperature")
    assert drives[0].mode == qorvex.Mode.IDLE


def test_adding_drives_reaches_the_adapter(sim, open_adapter):
    k = open_adapter(sim)
    assert k.add(12) and k.add(10)
    k.close()
    assert sim.stop().adapter["update_list"] == "12,10"


def test_missing_drive_is_false_or_none(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10,11", "--absent", "11")
    k = open_adapter(sim)
    assert k.add(11) is False
    assert k.read(11, "temperature") is None
    assert k.write(11, "currentLimit", 1.0) is False
    assert k.check_drive_rate(10) is True
    assert k.check_drive_rate(11) is False
    assert k.send_frame(11, b"\x41\x00\x07\x08\x00\x00\x00\x00") is None
    for op in (k.save, k.blink, k.set_zero, k.calibrate, k.reset_drive, k.enable, k.disable,
               k.clear_errors, k.clear_warnings):
        assert op(11) is False, op.__name__


# (register, value written, value read back): every kind of register value.
REGISTER_VALUES = [
    ("canTermination", 1, 1),                     # u8
    ("canWatchdog", 0xBEEF, 0xBEEF),              # u16
    ("reg0022", 0xDEADBEEF, 0xDEADBEEF),          # u32
    ("currentLimit", 2.5, 2.5),                   # float
    ("reg0021", 7, 7.0),                          # float given as int
    (qorvex.Reg.reg0801, b"ABCDEFGH", b"ABCDEFGH"),  # 8-byte field
    (0x010, bytes(range(24)), bytes(range(24))),     # 24-byte field, by id
    ("reg0150", 1e-40, struct.unpack("<f", struct.pack("<f", 1e-40))[0]),  # a denormal fits
    ("reg0150", -3.4028234663852886e38, -3.4028234663852886e38),             # the largest float
    ("reg0801", memoryview(b"xAxBxCxDxExFxGxH")[1::2], b"ABCDEFGH"),          # strided view
    ("reg0801", memoryview(b"HGFEDCBA")[::-1], b"ABCDEFGH"),                  # reversed view
]


@pytest.mark.parametrize("register, written, expected", REGISTER_VALUES)
def test_register_round_trip(kestrix, register, written, expected):
    assert kestrix.write(10, register, written) is True
    value = kestrix.read(10, register)
    assert type(value) is type(expected) and value == expected


def test_register_names_ids_and_several_in_one_frame(kestrix):
    assert kestrix.write(10, {"currentLimit": 1.25, qorvex.Reg.canWatchdog: 300, 0x004: True})
    values = kestrix.read(10, "currentLimit", qorvex.Reg.canWatchdog, 0x004, "canId", "firmwareVersion")
    # firmware 2.4.0 release: tag 'r', revision 0, minor 4, major 2, little-endian
    assert values == (1.25, 300, 1, 10, struct.unpack("<I", b"r\x00\x04\x02")[0])
    assert kestrix.read(10, "temperature") == 31.0
    # A value that does not fit a float register is stored rounded, as C++ would.
    assert kestrix.write(10, "reg0012", 0.1)
    assert kestrix.read(10, "reg0012") == struct.unpack("<f", struct.pack("<f", 0.1))[0]
    assert qorvex.register_size("reg0010") == 24 and qorvex.register_size(0x086) == 0


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda k: k.read(10, "nosuch"), ValueError, "unknown register name 'nosuch'"),
        (lambda k: k.read(10, 1.5), TypeError, "by name"),
        (lambda k: k.read(10), TypeError, "at least one register"),
        (lambda k: k.read(70000, "canId"), ValueError, "CAN id out of range"),
        (lambda k: k.read("10", "canId"), TypeError, "CAN id"),
        (lambda k: k.write(10, "canTermination", 256), ValueError, "out of range, 0 to 255"),
        (lambda k: k.write(10, "canWatchdog", -1), ValueError, "out of range, 0 to 65535"),
        (lambda k: k.write(10, "reg0022", 2**32), ValueError, "out of range, 0 to 4294967295"),
        (lambda k: k.write(10, "currentLimit", math.nan), ValueError, "nan for currentLimit: not a finite number"),
        (lambda k: k.write(10, "currentLimit", math.inf), ValueError, "not a finite number"),
        (lambda k: k.write(10, "currentLimit", -math.inf), ValueError, "not a finite number"),
        (lambda k: k.write(10, "currentLimit", 1e39), ValueError, "1e\\+39 for currentLimit: out of a float's range"),
        (lambda k: k.write(10, "currentLimit", 3.5e38), ValueError, "out of a float's range"),
        (lambda k: k.write(10, "currentLimit", 10**400), ValueError, "out of a float's range"),
        (lambda k: k.write(10, {"canId": 10, "reg0150": math.nan}), ValueError, "reg0150: not a finite"),
        (lambda k: k.set_current_limit(10, math.nan), ValueError, "current limit: not a finite number"),
        (lambda k: k.set_current_limit(10, 1e39), ValueError, "current limit: out of a float's range"),
        (lambda k: k.set_current_limit(10, -5.0), ValueError, "-5.0 for the current limit: below 0"),
        (lambda k: k.set_current_limit(10, "2"), TypeError, ""),
        (lambda k: k.config_can(10, 9, 1, 0, False), ValueError, "new_id out of range 10..2000"),
        (lambda k: k.config_can(10, 2001, 1, 0, False), ValueError, "new_id out of range 10..2000"),
        (lambda k: k.config_can(10, 10, 1, 70000, True), ValueError, "watchdog_ms out of range 0..65535"),
        (lambda k: k.write(10, "currentLimit", "2.5"), TypeError, "number"),
        (lambda k: k.write(10, "reg0801", b"short"), ValueError, "exactly 8 bytes"),
        (lambda k: k.write(10, "currentLimit"), TypeError, "needs a value"),
        (lambda k: k.write(10, {}), ValueError, "at least one register"),
        (lambda k: k.set_mode(10, 9), ValueError, "mode out of range"),
        (lambda k: k.config_can(10, 20, 3, 0, False), ValueError, "rate must be"),
        (lambda k: k.send_frame(10, bytes(65)), ValueError, "at most 64 bytes"),
        (lambda k: k.send_frame(10, memoryview(bytes(130))[::2]), ValueError, "at most 64 bytes"),
        (lambda k: k.send_frame(10, "text"), TypeError, "data must be bytes"),
    ],
)
def test_argument_errors_send_nothing(sim, open_adapter, call, error, text):
    k = open_adapter(sim)
    with pytest.raises(error, match=text):
        call(k)
    k.close()
    assert sim.stop().drive(10, "reads") == 0 and sim.stop().drive(10, "writes") == 0


def test_frame_too_large_is_the_library_text(kestrix):
    # Three 24-byte fields: 78 bytes of fields, more than a frame holds.
    with pytest.raises(qorvex.Error, match=r"^Error while packaging data\. Make sure its size is not above 62"):
        kestrix.read(10, "reg0010", "reg0010", "reg0010")
    # The register object starts afresh afterwards.
    assert kestrix.read(10, "canId") == 10


# A register read frame by hand: 0x41, 0, then canId (0x0001) and four zero bytes.
READ_CAN_ID = bytes([0x41, 0, 0x01, 0x00, 0, 0, 0, 0])


@pytest.mark.parametrize(
    "data",
    [
        READ_CAN_ID,
        bytearray(READ_CAN_ID),
        memoryview(bytes(b for pair in zip(READ_CAN_ID, b"\xff" * 8) for b in pair))[::2],  # strided
        memoryview(READ_CAN_ID[::-1])[::-1],                                                 # reversed
    ],
    ids=["bytes", "bytearray", "strided", "reversed"],
)
def test_send_frame_returns_the_drive_answer(kestrix, data):
    # Every layout of the buffer sends the frame's bytes in their logical order.
    answer = kestrix.send_frame(11, data)
    assert answer is not None
    assert answer[:8] == bytes([0x41, 0, 0x01, 0x00, 11, 0, 0, 0])


def test_control_commands_reach_the_drive(kestrix):
    k = kestrix
    assert k.add(10)
    assert k.set_current_limit(10, 3.5) and k.read(10, "currentLimit") == 3.5
    assert k.set_torque_bandwidth(10, 750) and k.read(10, "torqueBandwidth") == 750
    assert k.set_mode(10, qorvex.Mode.VELOCITY_PROFILE)
    assert k.read(10, "controlMode") == 8 and k.drive(10).mode is qorvex.Mode.VELOCITY_PROFILE
    assert k.enable(10) and k.read(10, "controlWord") == 39
    assert k.disable(10) and k.read(10, "controlWord") == 64
    assert k.enable(k.drive(10)) and k.disable(k.drive(10)) and k.read(10, "controlWord") == 64
    # The old form, enable(drive, on), still works and says what to call instead.
    for on, word in ((True, 39), (False, 64)):
        with pytest.warns(DeprecationWarning, match=r"^enable\(drive, on\) is deprecated: call enable\(drive\) or disable\(drive\)$"):
            assert k.enable(10, on=on)
        assert k.read(10, "controlWord") == word
    # set_zero: the drive's position becomes 0.
    assert k.write(10, "position", 4.0) and k.read(10, "position") == 4.0
    assert k.set_zero(10) and k.read(10, "position") == 0.0
    # reset_drive: the drive comes back disabled.
    assert k.enable(10) and k.reset_drive(10) and k.read(10, "controlWord") == 0
    # set_mode needs a listed drive: the library's lookup text, nothing sent.
    with pytest.raises(qorvex.Error, match="Id not found on the list"):
        k.set_mode(11, qorvex.Mode.POSITION_PID)


def test_one_shot_commands_are_written_to_the_drive(sim, open_adapter):
    k = open_adapter(sim)
    commands = [k.save, k.blink, k.calibrate, k.calibrate_output_encoder, k.test_main_encoder,
                k.test_output_encoder, k.clear_errors, k.clear_warnings]
    for command in commands:
        assert command(12) is True, command.__name__
    k.close()
    # One register write per command reached drive 12, and nothing else touched it.
    report = sim.stop()
    assert report.drive(12, "writes") == len(commands)
    assert report.drive(12, "reads") == 0


def test_config_can_changes_id_and_rate_at_the_drive(sim, open_adapter, capfd):
    k = open_adapter(sim, verbose=True)
    assert k.config_can(11, 42, 2, 65535, True) is True
    out = capfd.readouterr().out
    assert "Drive ID: 11 was changed to ID: 42" in out
    assert "It's CAN timeout (watchdog) is now 65535ms" in out
    assert k.ping(2) == [42]
    assert k.read(42, "canWatchdog") == 65535
    k.close()
    report = sim.stop()
    assert report.drive(11, "id") == 42 and report.drive(11, "rate") == 2


def test_config_can_refuses_an_id_another_drive_answers_at_unless_forced(sim, open_adapter):
    k = open_adapter(sim)
    with pytest.raises(ValueError, match=r"^new_id 12: a drive already answers at that id; giving "
                                         r"drive 11 that id would leave two drives with it"):
        k.config_can(11, 12, 1, 0, False)
    assert k.config_can(11, 11, 1, 0, False) is True  # its own id is no conflict
    assert k.config_can(11, 12, 1, 0, False, force=True) is True
    k.close()
    report = sim.stop()
    # Only the forced change and the one to its own id were written, five registers each.
    assert report.drive(11, "id") == 12
    assert report.drive(11, "writes") == 2 * 5


def test_check_firmware_gives_the_librarys_verdict(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10,11,12", "--drive-version", "11=2.3.0",
                      "--drive-version", "12=2.5.0", "--absent", "10")
    k = open_adapter(sim)
    assert k.check_firmware(10) is None
    assert k.check_firmware(11) == ("2.3.0", False, "older than 2.4.0: update it")
    assert k.check_firmware(12) == (
        "2.5.0", True, "newer than this library knows (2.4): some features may not work")


def test_update_state_reads_the_drive(kestrix):
    assert kestrix.add(10)
    assert kestrix.write(10, {"position": 1.5, "velocity": -2.0, "torque": 0.25, "statusWord": 0x1234})
    drive = kestrix.drive(10)
    assert drive.state.position == 0.0  # not read yet
    kestrix.update_state(10)
    state = drive.state
    assert (state.position, state.velocity, state.torque, state.status_word) == (1.5, -2.0, 0.25, 0x1234)
    assert state.temperature == 31
    assert state == drive.state and "position=1.5" in repr(state)
    # The fields read one by one, the old way: the same values, each with a warning that
    # names the one way.
    for name in ("position", "velocity", "torque", "output_encoder_position",
                 "output_encoder_velocity", "temperature", "status_word"):
        with pytest.warns(DeprecationWarning, match=rf"^Drive\.{name} is deprecated: read Drive\.state\.{name} "):
            assert getattr(drive, name) == getattr(state, name), name
    with pytest.raises(qorvex.Error, match="Id not found on the list"):
        kestrix.update_state(11)


def test_diagnostics(kestrix):
    assert kestrix.add(11)
    drive = kestrix.drive(11)
    assert drive.diagnostics.shuntResistance == 0.0  # nothing read yet
    assert kestrix.write(11, {"currentLimit": 4.5, "reg0801": b"serial#1", "positionLimit1": -3.0})
    assert kestrix.run_diagnostics(11) is True
    d = drive.diagnostics
    assert isinstance(d, qorvex.Diagnostics)
    assert d.firmwareVersion == struct.unpack("<I", b"r\x00\x04\x02")[0]
    assert d.canBaudrate == 1_000_000
    assert d.currentLimit == 4.5
    assert d.positionLimit1 == -3.0
    assert d.reg0801 == b"serial#1" and d.reg0010 == bytes(24)
    assert d.temperature == 31.0
    assert d.shuntResistance == pytest.approx(0.0005)
    assert set(dataclasses.asdict(d)) == {f.name for f in dataclasses.fields(qorvex.Diagnostics)}
    with pytest.raises(qorvex.Error, match="Id not found on the list"):
        kestrix.run_diagnostics(12)


def test_diagnostics_failure_is_false(sim_factory, open_adapter, capfd):
    # The drive answers the first five frames, then stays silent.
    sim = sim_factory("--drives", "10", "--fault", "generic:8@10/drive-silent")
    k = open_adapter(sim, verbose=True)
    assert k.add(10)  # generic frames 1 and 2: firmware version and state
    assert k.run_diagnostics(10) is False
    assert "while reading outputEncoderCalibrationMode register" in capfd.readouterr().out
    assert k.drive(10).diagnostics.canBaudrate == 1_000_000  # read in the steps that worked
