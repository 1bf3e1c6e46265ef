"""qorvex.flash: the built-in image and images of our own, progress, failures,
cancelling, and other Python threads running meanwhile."""

import os
import pathlib
import random
import signal
import threading

import pytest

import qorvex
from conftest import assert_gil_released, wait_until

PAGE = 2048


def builtin_image() -> bytes:
    return pathlib.Path(os.environ["QORVEX_FIRMWARE_IMAGE"]).read_bytes()


def padded(image: bytes) -> bytes:
    return image + bytes(-len(image) % PAGE)


def test_builtin_image(sim, open_adapter):
    k = open_adapter(sim)
    calls = []
    result = qorvex.flash(k, 11, progress=lambda done, total: calls.append((done, total)))
    image = builtin_image()
    assert len(image) == qorvex.builtin_image_size
    assert result == qorvex.FlashResult(drive=11, ok=True, image_size=len(image), page_count=43,
                                        pages_sent=43, seconds=result.seconds)
    assert result.seconds > 0
    # Progress: on this thread, pages in rising order, ending with all of them.
    assert calls[-1] == (43, 43)
    assert all(total == 43 for _, total in calls)
    assert [done for done, _ in calls] == sorted(set(done for done, _ in calls))
    k.close()
    report = sim.stop()
    assert report.drive(11, "pages") == 43 and report.drive(11, "verified") == 1
    assert report.drive(11, "boots") == 1 and report.drive(11, "resets") == 1
    assert sim.image(11) == padded(image)


@pytest.mark.parametrize("kind", ["path", "str", "bytes", "bytearray", "memoryview", "strided", "reversed"])
def test_image_of_our_own(sim, open_adapter, tmp_path, kind):
    rng = random.Random(kind)
    image = bytes(rng.randrange(256) for _ in range(5000))
    file = tmp_path / "firmware.bin"
    file.write_bytes(image)
    source = {"path": file, "str": str(file), "bytes": image, "bytearray": bytearray(image),
              "memoryview": memoryview(image),
              # Views whose elements are not side by side: the image is their logical order.
              "strided": memoryview(bytes(b for x in image for b in (x, 0xEE)))[::2],
              "reversed": memoryview(image[::-1])[::-1]}[kind]
    k = open_adapter(sim)
    result = qorvex.flash(k, k_drive := 12, source)
    assert (result.drive, result.image_size, result.page_count, result.pages_sent) == (k_drive, 5000, 3, 3)
    k.close()
    assert sim.stop().drive(12, "verified") == 1
    assert sim.image(12) == padded(image)


def test_drive_waiting_in_its_bootloader_and_rate_left_at_1m(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10", "--rate", "2", "--bootloader", "10")
    k = open_adapter(sim, rate=2)
    result = qorvex.flash(k, 10, b"\x5a" * 100, wait=True)
    assert result.ok and result.pages_sent == 1
    assert k.rate == 1  # as the library leaves it
    k.close()
    report = sim.stop()
    assert report.drive(10, "resets") == 0  # wait: no reset request
    assert report.drive(10, "verified") == 1


def test_failed_upload_raises_with_how_far_it_got(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10", "--fault", "step:data:7:17/noanswer")
    k = open_adapter(sim)
    with pytest.raises(qorvex.FlashError, match=r"^flashing drive 10 failed \(7 of 43 pages sent\)$") as info:
        qorvex.flash(k, 10)
    assert isinstance(info.value, qorvex.Error) and isinstance(info.value, RuntimeError)
    result = info.value.result
    assert (result.ok, result.pages_sent, result.page_count) == (False, 7, 43)
    k.close()
    report = sim.stop()
    assert report.drive(10, "pages") == 7 and report.drive(10, "boots") == 0


def test_no_bootloader_answering_with_wait(sim, open_adapter):
    k = open_adapter(sim)
    with pytest.raises(qorvex.FlashError) as info:
        qorvex.flash(k, 10, wait=True)
    assert info.value.result.pages_sent == 0
    assert k.read(10, "canId") == 10  # the adapter is still usable


def test_flash_releases_the_gil(sim_factory, open_adapter):
    # With the CAN-FD bus time modelled an upload takes about a second.
    sim = sim_factory("--drives", "10", "--bus-time")
    k = open_adapter(sim)
    result = assert_gil_released(lambda: qorvex.flash(k, 10), min_seconds=0.5)
    assert result.ok
    k.close()
    assert sim.stop().drive(10, "verified") == 1


def test_ctrl_c_stops_the_upload_between_frames(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10,11", "--bus-time")
    k = open_adapter(sim)
    reached = threading.Event()

    def progress(done, total):
        if done >= 3:
            reached.set()

    def interrupt():
        if reached.wait(timeout=60):
            os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=interrupt)
    thread.start()
    with pytest.raises(KeyboardInterrupt):
        qorvex.flash(k, 10, progress=progress)
    thread.join(timeout=60)
    assert k.read(11, "canId") == 11  # the adapter goes on
    k.close()
    report = sim.stop()
    assert 3 <= report.drive(10, "pages") < 43 and report.drive(10, "boots") == 0


def test_progress_callable_errors(sim, open_adapter):
    k = open_adapter(sim)

    def failing(done, total):
        if done == 5:
            raise ValueError("enough")

    with pytest.raises(ValueError, match="enough"):
        qorvex.flash(k, 10, progress=failing)

    # The progress callable may read drive records, not use the adapter itself.
    def reentrant(done, total):
        k.read(11, "canId")

    with pytest.raises(qorvex.Error, match="the adapter is busy"):
        qorvex.flash(k, 11, progress=reentrant)
    k.close()
    report = sim.stop()
    assert 5 <= report.drive(10, "pages") < 43 and report.drive(11, "pages") < 43


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"image": b""}, ValueError),
        # One byte more than the application region: a 55th page would be written past it.
        ({"image": bytes(qorvex.max_image_size + 1)}, ValueError),
        ({"image": memoryview(bytes(2 * qorvex.max_image_size + 2))[::2]}, ValueError),
        ({"image": "/dev/zero"}, ValueError),  # read only as far as the bound
        ({"image": "/nonexistent/firmware.bin"}, FileNotFoundError),
        ({"progress": 42}, TypeError),
        ({"drive": -1}, ValueError),
    ],
)
def test_flash_argument_errors(sim, open_adapter, kwargs, error):
    k = open_adapter(sim)
    args = {"drive": 10, **kwargs}
    with pytest.raises(error):
        qorvex.flash(k, **args)
    k.close()
    assert sim.stop().drive(10, "resets") == 0  # nothing reached the drive


def test_largest_image_fits(sim, open_adapter):
    # The region's 54 pages exactly: the bound refuses only what is beyond it.
    assert qorvex.max_image_size == 54 * PAGE
    image = bytes(random.Random(54).randrange(256) for _ in range(qorvex.max_image_size))
    k = open_adapter(sim)
    result = qorvex.flash(k, 10, image)
    assert (result.ok, result.page_count, result.pages_sent) == (True, 54, 54)
    k.close()
    assert sim.stop().drive(10, "verified") == 1
    assert sim.image(10) == image
