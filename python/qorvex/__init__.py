"""qorvex: Kestrix CAN-FD adapters and Tornel motor drives from Python.

A binding of the C++ library qorvex. Open an adapter, list drives, read and write
their registers, configure and command them, run the update loop that streams
targets and state, and write new firmware:

    import qorvex

    with qorvex.Kestrix("/dev/pts/3") as k:      # or Kestrix() for a USB adapter
        k.add(10)
        print(k.read(10, "temperature"))
        k.set_mode(10, qorvex.Mode.POSITION_PID)
        k.enable(10)
        with k.loop():
            k.drive(10).position_target = 0.5

See /usr/share/doc/python3-qorvex/python.md (docs/python.md in the source) for the
whole guide.
"""

from __future__ import annotations

import dataclasses
import enum
import os
import shlex
from typing import Callable, Optional, Union

from ._qorvex import (
    AdapterNotFoundError,
    BusyError,
    Drive,
    Error,
    FirmwareTooOldError,
    Kestrix,
    LinkLostError,
    LoopScope,
    NoAnswerError,
    NotADeviceError,
    PermissionDeniedError,
    State,
    __version__,
    builtin_image_size,
    max_image_file_size,
    max_image_size,
    register_size,
)
from . import _qorvex

__all__ = [
    "AdapterNotFoundError",
    "BusyError",
    "Diagnostics",
    "Drive",
    "Error",
    "FirmwareTooOldError",
    "FlashError",
    "FlashResult",
    "ImageInfo",
    "Kestrix",
    "LinkLostError",
    "LoopScope",
    "Mode",
    "NoAnswerError",
    "NotADeviceError",
    "PermissionDeniedError",
    "Reg",
    "State",
    "__version__",
    "builtin_image_size",
    "flash",
    "max_image_file_size",
    "max_image_size",
    "read_image",
    "register_size",
]


class Mode(enum.IntEnum):
    """Control modes of a drive (the library's TornelMode_E)."""

    IDLE = 0
    POSITION_PID = 1
    VELOCITY_PID = 2
    IMPEDANCE = 3
    IMPEDANCE_ALT = 4
    RESERVED_5 = 5
    RESERVED_6 = 6
    POSITION_PROFILE = 7
    VELOCITY_PROFILE = 8


# Register ids by the library's names: Reg.temperature == 0x807. Made from the
# extension's table, which comes from the library's register catalogue.
Reg = enum.IntEnum("Reg", _qorvex._register_table(), module=__name__)
Reg.__doc__ = "Drive register ids, named as in the library (qorvex::TornelReg_E)."


# The registers Kestrix.run_diagnostics reads, as fields named as the registers are:
# made from the extension's table, which comes from the library's register catalogue.
Diagnostics = dataclasses.make_dataclass("Diagnostics", _qorvex._diagnostic_fields(), frozen=True)
Diagnostics.__module__ = __name__
Diagnostics.__doc__ = """The registers Kestrix.run_diagnostics reads, named as the registers are.

    ``dataclasses.asdict(d)`` gives them as a dict. Integer registers are ints,
    float registers floats, the two byte registers (reg0010, reg0801) bytes.
    """


@dataclasses.dataclass(frozen=True)
class FlashResult:
    """What qorvex.flash did."""

    drive: int
    ok: bool
    image_size: int
    page_count: int
    pages_sent: int
    seconds: float


class FlashError(Error):
    """A firmware upload that did not complete; ``result`` says how far it got."""

    def __init__(self, message: str, result: FlashResult) -> None:
        super().__init__(message)
        self.result = result


ImageSource = Union[bytes, bytearray, memoryview, str, os.PathLike, None]


@dataclasses.dataclass(frozen=True)
class ImageInfo:
    """What qorvex.read_image found in a firmware file."""

    format: str  # "raw binary", "Intel HEX" or "ELF"
    first_address: int
    last_address: int
    size: int  # bytes written, from the start of the application region
    pages: tuple  # ((address, crc), ...): each page's CRC-32/MPEG-2 as it is sent
    crc: int  # CRC-32/MPEG-2 of the whole image, without the last page's padding
    entry_point: Optional[int]
    entry_point_from_file: bool
    stack_pointer: Optional[int]
    reset_address: Optional[int]
    fits: bool
    vector_table_ok: bool
    problem: Optional[str]  # why the vector-table check fails; None when it passes


def _image_bytes(image: Union[bytes, bytearray, memoryview, str, os.PathLike]):
    if isinstance(image, (bytes, bytearray, memoryview)):
        return image
    with open(os.fspath(image), "rb") as f:
        # One byte past the largest image file tells that it is too large; a device that
        # never ends (/dev/zero) is not read for ever.
        return f.read(_qorvex.max_image_file_size + 1)


def read_image(image: Union[bytes, bytearray, memoryview, str, os.PathLike]) -> ImageInfo:
    """Reads a firmware image (raw binary, Intel HEX or ELF, told by content) and
    describes it: format, addresses, size, page CRCs, entry point, stack pointer,
    whether it fits and passes the vector-table check that flash applies.

    ``image`` is bytes or the path of a file. Raises ValueError for a file that is no
    image (with the HEX line, program header or address range at fault), OSError when
    the file cannot be read.
    """
    info = _qorvex._read_image(_image_bytes(image))
    info["pages"] = tuple(info["pages"])
    return ImageInfo(**info)


def flash(
    kestrix: Kestrix,
    drive: Union[int, Drive],
    image: ImageSource = None,
    wait: bool = False,
    progress: Optional[Callable[[int, int], object]] = None,
    force: bool = False,
) -> FlashResult:
    """Writes firmware into one drive through its bootloader.

    ``image`` is the firmware: bytes, or the path of a file, each a raw binary, Intel
    HEX or ELF image (told by content); None writes the image built into the library.
    An image whose vector table does not look like the drive's firmware is refused
    with ValueError unless ``force``. With ``wait`` the drive already waits in its
    bootloader (no reset request is sent). ``progress(pages_sent, page_count)`` is called
    on this thread as pages go out. The adapter is left at 1 Mbps, as the library does.

    Returns a FlashResult; raises FlashError when the upload did not complete (its
    message says when the drive was left in its bootloader, and how to finish it),
    qorvex.Error when the link failed, and KeyboardInterrupt (after stopping the upload
    between two frames) on Ctrl-C. The GIL is released while it runs.
    """
    path = None
    if image is not None and not isinstance(image, (bytes, bytearray, memoryview)):
        path = os.fspath(image)
        image = _image_bytes(image)
    ok, pages_sent, page_count, size, seconds, in_bootloader = _qorvex._flash(
        kestrix, drive, image, wait, progress, force
    )
    can_id = drive.can_id if isinstance(drive, Drive) else int(drive)
    result = FlashResult(
        drive=can_id,
        ok=ok,
        image_size=size,
        page_count=page_count,
        pages_sent=pages_sent,
        seconds=seconds,
    )
    if not ok:
        message = f"flashing drive {can_id} failed ({pages_sent} of {page_count} pages sent)"
        if in_bootloader:
            message += f"; drive {can_id} was left in its bootloader: {_finish_hint(can_id, image, path, force)}"
        raise FlashError(message, result)
    return result


def _finish_hint(can_id: int, image, path, force: bool) -> str:
    """The calls that finish a drive left in its bootloader: the same image with wait."""
    extra = ", force=True" if force else ""
    if image is None:
        return f"qorvex.flash(k, {can_id}, wait=True{extra}) or 'tornelctl flash {can_id} --wait' finishes it"
    if path is None:
        return (f"qorvex.flash(k, {can_id}, image, wait=True{extra}) with the same image, or "
                f"'tornelctl flash {can_id} --wait --image FILE{' --force' if force else ''}' "
                f"with it in FILE, finishes it")
    file = shlex.quote(os.fsdecode(path))
    return (f"qorvex.flash(k, {can_id}, {os.fsdecode(path)!r}, wait=True{extra}) or "
            f"'tornelctl flash {can_id} --wait --image {file}{' --force' if force else ''}' finishes it")
