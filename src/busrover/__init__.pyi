import enum
import io
import pathlib
import os
from typing import Dict, Iterable, Iterator, Optional, Tuple, Union

import pandas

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
    def _time_bounds(self, kind: int) -> Optional[Tuple[int, int]]: ...

def read_frames(
    sources: Union[str, os.PathLike, Iterable[Union[str, os.PathLike]]],
    kind: Union[str, MessageTypes] = ...,
    passwords: Optional[Dict[str, str]] = ...,
    errors: str = ...,
) -> pandas.DataFrame: ...
