import enum
import io
import os
from typing import Dict, Iterator, Optional, Union

import pandas

class MessageTypes(enum.IntFlag):
    CAN_DataFrame: int
    CAN_RemoteFrame: int
    CAN_ErrorFrame: int
    LIN_Frame: int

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
        data_source: Union[str, os.PathLike, io.IOBase],
        passwords: Optional[Dict[str, str]] = ...,
        cache_size: int = ...,
    ) -> None: ...
    def get_iterator(self, message_types: MessageTypes = ...) -> Iterator[BusMsgWrapper]: ...
    def get_first_measurement(self) -> float: ...
    def get_data_frame(self) -> Optional[pandas.DataFrame]: ...
