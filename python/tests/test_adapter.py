"""Opening and closing an adapter, its own commands, discovery, and how it fails."""

import fcntl
import os
import subprocess
import sys
import json

import pytest

import qorvex
from conftest import SIM, SOURCE_DIR, assert_gil_released


def test_open_reports_adapter_and_closes(sim, capfd):
    with qorvex.Kestrix(sim.pty, verbose=True) as k:
        assert k.bus == "usb"
        assert k.port == sim.pty
        assert k.version == qorvex.__version__
        assert k.rate == 1
        assert not k.closed
        assert sim.pty in repr(k)
    assert k.closed
    assert repr(k) == "<qorvex.Kestrix (closed)>"
    out = capfd.readouterr().out
    assert "[KESTRIX] Kestrix library version: v" + qorvex.__version__ in out
    assert "[KESTRIX] Device firmware version: v2.3.0" in out
    # Closed means closed: every use raises, closing again does not.
    k.close()
    for use in (lambda: k.ping(), lambda: k.drives, lambda: k.read(10, "temperature"), lambda: k.begin()):
        with pytest.raises(qorvex.Error, match="the adapter is closed"):
            use()
    # The port was given back: another adapter object opens it.
    with qorvex.Kestrix(sim.pty) as again:
        assert again.ping() == [10, 11, 12]


def test_verbose_switch(kestrix, capfd):
    capfd.readouterr()
    assert kestrix.set_current_limit(10, 1.0)
    assert capfd.readouterr().out == ""
    kestrix.verbose = True
    assert kestrix.verbose
    assert kestrix.set_current_limit(11, 1.0)
    assert capfd.readouterr().out == "[KESTRIX] Setting new current limit successful at ID: 11  \x1b[1;32m[OK]\x1b[0m\n"
    kestrix.verbose = False
    assert kestrix.set_current_limit(12, 1.0)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("rate", [2, 5, 8])
def test_rate_at_open_and_set_rate(sim_factory, open_adapter, rate):
    sim = sim_factory("--drives", "10", "--rate", str(rate))
    k = open_adapter(sim, rate=rate)
    assert k.rate == rate
    # The drives run at `rate`: they answer only when the adapter uses it too.
    assert k.ping() == [10]
    assert k.set_rate(1)
    assert k.rate == 1
    assert k.ping() == []
    assert k.ping(rate) == [10]  # switches the adapter first
    assert k.rate == rate
    k.close()
    assert sim.stop().adapter["rate"] == str(rate)


def test_reset_reaches_the_adapter(sim_factory, open_adapter, capfd):
    sim = sim_factory("--drives", "10", "--adapter-rate", "1")
    k = open_adapter(sim, verbose=True)
    assert k.set_rate(5, check_firmware=True)
    assert "Device firmware version: v2.3.0" in capfd.readouterr().out
    assert k.reset()
    k.close()
    # Restarted, the adapter is back at its power-on rate: the 5 Mbps are forgotten.
    assert sim.stop().adapter["rate"] == "1"


def test_uart_link(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10,11", "--link", "crc")
    k = open_adapter(sim, bus="uart")
    assert k.bus == "uart"
    assert k.ping() == [10, 11]
    assert k.add(11)
    assert k.read(11, "canId") == 11


def test_ping_releases_the_gil(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10", "--fault", "cmd:ping/delay:600")
    k = open_adapter(sim)
    assert assert_gil_released(k.ping, min_seconds=0.5) == [10]


def test_opening_releases_the_gil(sim_factory):
    # The adapter's reset answer comes late: the constructor waits for it.
    sim = sim_factory("--drives", "10", "--fault", "cmd:reset/delay:150")
    k = assert_gil_released(lambda: qorvex.Kestrix(sim.pty), min_seconds=0.14)
    k.close()


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"rate": 3}, ValueError, "rate must be 1, 2, 5 or 8"),
        ({"rate": "1M"}, ValueError, "rate must be 1, 2, 5 or 8"),
        ({"bus": "can"}, ValueError, "bus must be 'usb', 'uart' or 'spi'"),
        ({"bus": "uart", "serial": "KX1"}, ValueError, "serial picks a USB adapter"),
        ({"port": "/dev/null", "serial": "KX1"}, ValueError, "either port or serial"),
    ],
)
def test_bad_arguments(kwargs, error, text):
    with pytest.raises(error, match=text):
        qorvex.Kestrix(**kwargs)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"port": "/dev/pts/999"}, "cannot open /dev/pts/999: No such file or directory"),
        ({"port": "/nonexistent/ttyACM7"}, "cannot open /nonexistent/ttyACM7: No such file or directory"),
        ({"port": "/nonexistent/ttyAMA0", "bus": "uart"}, "cannot open /nonexistent/ttyAMA0: No such file"),
        ({"port": "/nonexistent/spidev0.0", "bus": "spi"}, "cannot open /nonexistent/spidev0.0: No such file"),
    ],
)
def test_a_missing_port_is_not_found(kwargs, text, capfd):
    if os.path.exists(kwargs["port"]):
        pytest.skip(f"{kwargs['port']} exists on this machine")
    with pytest.raises(qorvex.AdapterNotFoundError, match="^" + text) as info:
        qorvex.Kestrix(**kwargs)
    assert isinstance(info.value, qorvex.Error) and isinstance(info.value, RuntimeError)
    # The message names the path; nothing else is said (not the transport's "[USB]
    # Device not found!", which names none).
    assert capfd.readouterr().out == ""


def test_port_that_is_not_a_character_device_is_left_untouched(tmp_path):
    # A regular file (a typo, a log) or a fifo given as the port: refused before the
    # adapter's reset and rate requests could be written into it.
    file = tmp_path / "port.txt"
    file.write_bytes(b"the user's own data\n")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (file, fifo):
        with pytest.raises(qorvex.NotADeviceError, match=f"^{path} is not a serial port or SPI device"):
            qorvex.Kestrix(path)
    assert file.read_bytes() == b"the user's own data\n"


def test_a_port_held_by_another_program_is_busy_and_gets_nothing(sim):
    with open(sim.pty, "rb+", buffering=0) as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(qorvex.BusyError, match=f"^the adapter at {sim.pty} is in use by another program$"):
            qorvex.Kestrix(sim.pty)
    assert sim.stop().adapter["requests"] == "0"


def test_a_port_where_nothing_answers():
    master, slave = os.openpty()
    try:
        path = os.ttyname(slave)
        with pytest.raises(qorvex.NoAnswerError, match=f"^{path}: no Kestrix adapter answered there$"):
            qorvex.Kestrix(path)
    finally:
        os.close(master)
        os.close(slave)


PERMISSION_SCRIPT = r"""
import json, sys, qorvex
try:
    qorvex.Kestrix(sys.argv[1])
    print(json.dumps({"opened": True}))
except qorvex.Error as e:
    print(json.dumps({"type": type(e).__name__, "message": str(e),
                      "permission_error": isinstance(e, PermissionError)}))
"""


def test_permission_denied_names_the_group_and_the_rule():
    # A port this user may not open (mode 000, the likeliest first error with a real
    # adapter). Root opens any port, so as root the check runs as the user nobody.
    master, slave = os.openpty()
    try:
        path = os.ttyname(slave)
        os.chmod(path, 0)
        as_user = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
        proc = subprocess.run([sys.executable, "-c", PERMISSION_SCRIPT, path], capture_output=True,
                              text=True, timeout=60, **as_user)
    finally:
        os.close(master)
        os.close(slave)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {
        "type": "PermissionDeniedError",
        "message": f"permission denied on {path}: add your user to the 'plugdev' group and install "
                   "the udev rule shipped with this package (see README)",
        "permission_error": True,
    }


def test_port_with_a_nul_byte_is_refused(sim):
    # The system would read the path only up to the NUL, and open the simulator's port.
    for kwargs in ({"port": sim.pty + "\0x"}, {"port": sim.pty + "\0x", "bus": "uart"},
                   {"serial": "KX\0"}):
        with pytest.raises(ValueError, match="must not contain a NUL byte"):
            qorvex.Kestrix(**kwargs)
    assert sim.stop().adapter["requests"] == "0"


def test_outdated_adapter_firmware(sim_factory, capfd):
    sim = sim_factory("--drives", "10", "--adapter-version", "2.1.9")
    with pytest.raises(qorvex.FirmwareTooOldError,
                       match=r"the adapter's firmware is 2\.1\.9, older than 2\.2\.0"):
        qorvex.Kestrix(sim.pty, verbose=True)
    assert "firmware seems to be out-dated" in capfd.readouterr().out


def test_fatal_communication_error(sim_factory, open_adapter):
    # Once set up, the adapter stops answering: the sixth failed exchange in a row is fatal.
    sim = sim_factory("--drives", "10", "--fault", "any/noanswer/always/skip:2")
    k = open_adapter(sim)
    with pytest.raises(qorvex.Error, match=r"^Fatal communication error!$"):
        for _ in range(6):
            assert k.read(10, "temperature") is None


def _run_in_sim_namespace(code: str, sim_options: str) -> dict:
    """Runs Python code under scripts/sim-run, where /dev/ttyACM0 is a simulated USB
    adapter found through (stand-in) udev; the code prints one JSON object."""
    proc = subprocess.run(
        [str(SOURCE_DIR / "scripts" / "sim-run"), "--sim-bin", SIM, "--timeout", "120",
         "--sim", sim_options, "--", sys.executable, "-c", code],
        capture_output=True, text=True, timeout=180)
    if proc.returncode != 0 and "unshare" in proc.stderr:
        pytest.skip("this machine allows no private mount namespace: " + proc.stderr.strip())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


USB_SCRIPT = r"""
import json, qorvex
out = {}
def attempt(name, **kwargs):
    try:
        k = qorvex.Kestrix(**kwargs)
        out[name] = {"port": k.port, "device_id": k.device_id, "drives": k.ping()}
        return k
    except qorvex.Error as e:
        out[name] = {"error": type(e).__name__ + ": " + str(e)}
first = attempt("auto")
attempt("second")          # the only adapter is held by `first`
first.close()
by_serial = attempt("serial", serial="KXPY7")
by_serial.close()
attempt("wrong_serial", serial="NOPE")
print(json.dumps(out))
"""


def test_usb_adapter_found_through_udev_first_free_and_by_serial():
    out = _run_in_sim_namespace(USB_SCRIPT, "--drives 10,11 --serial KXPY7")
    assert out["auto"]["port"] == "/dev/ttyACM0"
    assert out["auto"]["drives"] == [10, 11]
    assert out["auto"]["device_id"] != 0  # the hash of its serial number
    assert out["second"] == {
        "error": "BusyError: every Kestrix adapter is in use by another adapter object of this program"}
    assert out["serial"] == out["auto"]
    assert out["wrong_serial"] == {
        "error": "AdapterNotFoundError: no Kestrix adapter has serial number 'NOPE' "
                 "(connected: KXPY7 at /dev/ttyACM0)"}
