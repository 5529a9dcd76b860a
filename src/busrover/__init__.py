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

from ._errors import DamagedFileError, Error, LimitError, PasswordError, UnsupportedFileError
from ._kinds import MessageTypes

__doc__ = ""

__all__ = [
    "ArrowTable",
    "DamagedFileError",
    "Error",
    "LimitError",
    "Limits",
    "MdfFile",
    "MessageTypes",
    "PasswordError",
    "UnsupportedFileError",
    "open",
    "read_frames",
    "read_signals",
]


@dataclasses.dataclass(frozen=True)
class Limits:
    """What opening one file may cost, passed as ``MdfFile(..., limits=Limits(...))``.

    A container file can ask for far more work than its size suggests; each
    bound below refuses such a file with a ``LimitError`` that names the bound.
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


# The extension looks MessageTypes and the exception classes up in the
# package as it loads; read_frames needs MdfFile.
from .busrover import ArrowTable, MdfFile  # noqa: E402  # isort: skip
from ._fleet import read_frames  # noqa: E402  # isort: skip
from ._remote import open_file as open  # noqa: E402,A001  # isort: skip  (busrover.open, as fsspec.open names it)
from . import _signals  # noqa: E402  # isort: skip
from ._signals import read_signals  # noqa: E402  # isort: skip

# Decoding signals is mostly Python around the extension's columns: compiling
# the database, building the tables.
MdfFile.get_signals = _signals.get_signals
MdfFile.signals_to_arrow = _signals.signals_to_arrow


def __getattr__(name):
    # busrover.dask needs Dask: imported on first use, not with the package.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
