# Fast reader for CAN, CAN FD and LIN traffic in ASAM MDF4 bus-logging files.
#
#     import busrover
#     mdf = busrover.MdfFile("log.mf4")
#     for msg in mdf.get_iterator(busrover.MessageTypes.CAN_DataFrame):
#         print(msg.timestamp, hex(msg.id), msg.data.hex())
#     frames = mdf.get_data_frame()      # pandas DataFrame, UTC time index
#     metadata = mdf.get_metadata()      # {"HDcomment.Device.Serial": {...}}
#
# The package, like the extension module inside it, carries an empty
# documentation string; the types document themselves.
import dataclasses
import enum

from ._errors import DamagedFileError, Error, LimitError, PasswordError, UnsupportedFileError

__doc__ = ""

__all__ = [
    "DamagedFileError",
    "Error",
    "LimitError",
    "Limits",
    "MdfFile",
    "MessageTypes",
    "PasswordError",
    "UnsupportedFileError",
    "read_frames",
    "read_signals",
]


class MessageTypes(enum.IntFlag):
    """Kinds of bus message to select in ``MdfFile.get_iterator``; combine with ``|``."""

    CAN_DataFrame = 1
    CAN_RemoteFrame = 2
    CAN_ErrorFrame = 4
    LIN_Frame = 8

    # The extension matches members by their text, which must end with the
    # member name; from Python 3.11 on an IntFlag prints as a bare number.
    __str__ = enum.Flag.__str__


@dataclasses.dataclass(frozen=True)
class Limits:
    """What opening one file may cost, passed as ``MdfFile(..., limits=Limits(...))``.

    A container file can ask for far more work than its size suggests; each
    bound below refuses such a file with a RuntimeError that names the bound.
    The defaults are well above what real loggers write.

    max_pbkdf2_iterations: largest PBKDF2 iteration count an encrypted
        container may ask for (default 2**24, a few seconds of key derivation).
    max_expansion: largest decoded size of a compressed container, in bytes
        per byte of the file (default 256).
    max_nesting: largest number of container layers around the MDF data
        (default 16).
    """

    max_pbkdf2_iterations: int = 2**24
    max_expansion: int = 256
    max_nesting: int = 16


from .busrover import MdfFile  # noqa: E402  (the extension needs MessageTypes defined first)
from ._fleet import read_frames  # noqa: E402
from . import _signals  # noqa: E402
from ._signals import read_signals  # noqa: E402

# Decoding signals is mostly Python around the extension's columns: compiling
# the database, building the tables.
MdfFile.get_signals = _signals.get_signals


def __getattr__(name):
    # busrover.dask needs Dask: imported on first use, not with the package.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
