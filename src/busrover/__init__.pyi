import enum
import io
import pathlib
from typing import BinaryIO, Dict, Iterator, Optional, Union

class MessageTypes(enum.IntFlag):
    CAN_DataFrame: int
    CAN_RemoteFrame: int
    CAN_ErrorFrame: int
    LIN_Frame: int

# The type of get_iterator's messages; not a module attribute at run time.
class BusMsgWrapper:
    timestamp: float
    id: int
    data: bytes
    def __lt__(self, other: "BusMsgWrapper") -> bool: ...
    def __le__(self, other: "BusMsgWrapper") -> bool: ...
    def __gt__(self, other: "BusMsgWrapper") -> bool: ...
    def __ge__(self, other: "BusMsgWrapper") -> bool: ...

class MdfFile:
    def __init__(
        self,
        data_source: Union[str, pathlib.Path, io.IOBase],
        passwords: Optional[Dict[str, str]] = ...,
        cache_size: int = ...,
    ) -> None: ...
    def get_iterator(self, message_types: MessageTypes = ...) -> Iterator[BusMsgWrapper]: ...
    def get_first_measurement(self) -> float: ...
    def save(self, target: Union[str, pathlib.Path, BinaryIO], /) -> None:
        """Write the file as a plain MDF4 file: sorted, last data block
        repaired, finalized, without container.

        A path is written through a temporary file beside it that replaces
        the target only when the whole file was written; the file that is
        open cannot be the target (ValueError). A stream gets the file from
        its current position and is left after its last byte; a stream
        that cannot seek gets it in one pass once it is complete. The
        MdfFile reads exactly as before. Raises RuntimeError when the file
        cannot be written."""
