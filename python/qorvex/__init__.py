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

See docs/python.md for the whole guide.
"""

from __future__ import annotations

import dataclasses
import enum
import os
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
    "max_image_size",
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


def flash(
    kestrix: Kestrix,
    drive: Union[int, Drive],
    image: ImageSource = None,
    wait: bool = False,
    progress: Optional[Callable[[int, int], object]] = None,
) -> FlashResult:
    """Writes firmware into one drive through its bootloader.

    ``image`` is the firmware: bytes, or the path of a file; None writes the image
    built into the library. With ``wait`` the drive already waits in its bootloader
    (no reset request is sent). ``progress(pages_sent, page_count)`` is called on
    this thread as pages go out. The adapter is left at 1 Mbps, as the library does.

    Returns a FlashResult; raises FlashError when the upload did not complete,
    qorvex.Error when the link failed, and KeyboardInterrupt (after stopping the
    upload between two frames) on Ctrl-C. The GIL is released while it runs.
    """
    if image is not None and not isinstance(image, (bytes, bytearray, memoryview)):
        with open(os.fspath(image), "rb") as f:
            # One byte past the largest image tells that it does not fit; a device that never
            # ends (/dev/zero) is not read for ever.
            image = f.read(_qorvex.max_image_size + 1)
    ok, pages_sent, page_count, size, seconds = _qorvex._flash(kestrix, drive, image, wait, progress)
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
        raise FlashError(
            f"flashing drive {can_id} failed ({pages_sent} of {page_count} pages sent)", result
        )
    return result
