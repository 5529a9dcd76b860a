import io
import pathlib
from typing import Dict, Iterator, Optional, Union

import can
from can.io.generic import MessageReader

from . import BusMsgWrapper, Limits

def to_can_message(msg: BusMsgWrapper, timestamp: float) -> can.Message: ...

class MdfReader(MessageReader):
    def __init__(
        self,
        source: Union[str, pathlib.Path, io.IOBase],
        passwords: Optional[Dict[str, str]] = ...,
        *,
        limits: Optional[Limits] = ...,
    ) -> None: ...
    def __iter__(self) -> Iterator[can.Message]: ...
    def stop(self) -> None: ...
