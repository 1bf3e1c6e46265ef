"""qorvex.flash: the built-in image and images of our own (raw, HEX, ELF), the refusal of
bytes that are no drive firmware unless forced, progress, failures (and the drive left in
its bootloader), cancelling, other Python threads running meanwhile; qorvex.read_image."""

import os
import pathlib
import random
import signal
import struct
import threading

import pytest

import qorvex
from conftest import assert_gil_released, wait_until

PAGE = 2048


def builtin_image() -> bytes:
    return pathlib.Path(os.environ["QORVEX_FIRMWARE_IMAGE"]).read_bytes()


def padded(image: bytes) -> bytes:
    return image + bytes(-len(image) % PAGE)


START = 0x08005000
VECTORS = struct.pack("<II", 0x20020000, 0x08005101)  # stack pointer, reset address


def firmware(size: int, seed) -> bytes:
    """Random bytes under a vector table the drive would boot from."""
    rng = random.Random(seed)
    return VECTORS + bytes(rng.randrange(256) for _ in range(size - len(VECTORS)))


def hex_file(address: int, data: bytes) -> bytes:
    """Intel HEX: extended linear address records, 16-byte data records, end of file."""
    lines, upper = [], None

    def record(kind, offset, payload):
        body = bytes([len(payload), offset >> 8, offset & 0xFF, kind]) + payload
        return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()

    for at in range(0, len(data), 16):
        here = address + at
        if here >> 16 != upper:
            upper = here >> 16
            lines.append(record(4, 0, struct.pack(">H", upper)))
        lines.append(record(0, here & 0xFFFF, data[at:at + 16]))
    lines.append(record(1, 0, b""))
    return ("\n".join(lines) + "\n").encode()


def elf_file(segments, entry: int) -> bytes:
    """32-bit little-endian ARM ELF: (vaddr, paddr, bytes) as PT_LOAD program headers."""
    header = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header += struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, entry, 52, 0, 0x05000200, 52, 32,
                          len(segments), 40, 0, 0)
    offset = 52 + 32 * len(segments)
    table = b""
    for vaddr, paddr, data in segments:
        table += struct.pack("<IIIIIIII", 1, offset, vaddr, paddr, len(data), len(data), 5, 4)
        offset += len(data)
    return header + table + b"".join(data for _, _, data in segments)


def crc32_mpeg2(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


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
    image = firmware(5000, kind)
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
    result = qorvex.flash(k, 10, b"\x5a" * 100, wait=True, force=True)  # not firmware: forced
    assert result.ok and result.pages_sent == 1
    assert k.rate == 1  # as the library leaves it
    k.close()
    report = sim.stop()
    assert report.drive(10, "resets") == 0  # wait: no reset request
    assert report.drive(10, "verified") == 1


def test_failed_upload_raises_with_how_far_it_got(sim_factory, open_adapter):
    sim = sim_factory("--drives", "10", "--fault", "step:data:7:17/noanswer")
    k = open_adapter(sim)
    with pytest.raises(qorvex.FlashError) as info:
        qorvex.flash(k, 10)
    assert str(info.value) == (
        "flashing drive 10 failed (7 of 43 pages sent); drive 10 was left in its bootloader: "
        "qorvex.flash(k, 10, wait=True) or 'tornelctl flash 10 --wait' finishes it")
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
    assert "bootloader" not in str(info.value)  # no bootloader took the upload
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
    image = firmware(qorvex.max_image_size, 54)
    k = open_adapter(sim)
    result = qorvex.flash(k, 10, image)
    assert (result.ok, result.page_count, result.pages_sent) == (True, 54, 54)
    k.close()
    assert sim.stop().drive(10, "verified") == 1
    assert sim.image(10) == image


def test_hex_and_elf_images_are_written_as_their_binary(sim, open_adapter, tmp_path):
    binary = firmware(5000, "formats")
    # Code, then initialised data stored after it in flash (run from RAM).
    elf = elf_file([(START, START, binary[:4096]), (0x20000000, START + 4096, binary[4096:])],
                   entry=0x08005101)
    (tmp_path / "fw.hex").write_bytes(hex_file(START, binary))
    (tmp_path / "fw.elf").write_bytes(elf)
    k = open_adapter(sim)
    for drive, source in ((10, tmp_path / "fw.hex"), (11, str(tmp_path / "fw.elf")), (12, elf)):
        result = qorvex.flash(k, drive, source)
        assert (result.ok, result.image_size, result.page_count) == (True, 5000, 3), source
    k.close()
    report = sim.stop()
    for drive in (10, 11, 12):
        assert report.drive(drive, "verified") == 1
        assert sim.image(drive) == padded(binary), drive


def test_bytes_that_are_no_firmware_need_force(sim, open_adapter, tmp_path):
    rng = random.Random("noise")
    noise = bytes(rng.randrange(256) for _ in range(3000))
    low = tmp_path / "low.hex"  # linked for the start of flash: over the bootloader
    low.write_bytes(hex_file(0x08000000, firmware(64, 1)))
    k = open_adapter(sim)
    with pytest.raises(ValueError, match=r"no stack pointer in RAM.*force=True writes it anyway"):
        qorvex.flash(k, 10, noise)
    with pytest.raises(ValueError, match="0x08000000"):
        qorvex.flash(k, 10, low, force=True)  # force overrides the check, not placement
    result = qorvex.flash(k, 10, noise, force=True)
    assert result.ok
    k.close()
    report = sim.stop()
    assert report.drive(10, "resets") == 1  # only the forced upload reached the drive
    assert sim.image(10) == padded(noise)


def test_read_image_describes_each_format(tmp_path):
    binary = firmware(5000, "read")
    elf = elf_file([(START, START, binary)], entry=0x08005145)
    (tmp_path / "fw.hex").write_bytes(hex_file(START, binary))
    pages = tuple((START + i, crc32_mpeg2(padded(binary)[i:i + PAGE])) for i in range(0, 3 * PAGE, PAGE))
    expected = dict(first_address=START, last_address=START + 4999, size=5000, pages=pages,
                    crc=crc32_mpeg2(binary), stack_pointer=0x20020000, reset_address=0x08005101,
                    fits=True, vector_table_ok=True, problem=None)
    hex_info = qorvex.read_image(tmp_path / "fw.hex")
    assert hex_info == qorvex.ImageInfo(format="Intel HEX", entry_point=0x08005101,
                                        entry_point_from_file=False, **expected)
    elf_info = qorvex.read_image(elf)
    assert elf_info == qorvex.ImageInfo(format="ELF", entry_point=0x08005145,
                                        entry_point_from_file=True, **expected)
    raw = qorvex.read_image(bytes(100))
    assert (raw.format, raw.vector_table_ok, raw.stack_pointer) == ("raw binary", False, 0)
    assert "stack pointer" in raw.problem
    with pytest.raises(ValueError, match="line 1"):
        qorvex.read_image(b":00000001FE\n:0000")
    with pytest.raises(FileNotFoundError):
        qorvex.read_image(tmp_path / "missing.hex")
