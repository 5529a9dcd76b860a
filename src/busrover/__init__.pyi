import enum
import io
import pathlib
from typing import Dict, Iterator, Optional, Union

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
