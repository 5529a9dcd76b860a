"""busrover for python-can users: ``MdfReader`` reads MDF4 bus logs as
``can.Message`` objects, like python-can's own readers.

    import busrover.can
    with busrover.can.MdfReader("log.mf4") as reader:
        for msg in reader:          # can.Message, absolute time stamps, time order
            print(msg)

Needs python-can 4.x (``pip install python-can``); the rest of busrover does not.
"""
try:
    import can
    from can.io.generic import MessageReader
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("busrover.can needs the Python package 'python-can': pip install python-can") from error

from . import MdfFile, MessageTypes
from ._timeline import absolute_us, with_start

__all__ = ["MdfReader", "to_can_message"]

CAN_KINDS = MessageTypes.CAN_DataFrame | MessageTypes.CAN_RemoteFrame | MessageTypes.CAN_ErrorFrame

_Message = can.Message
_REMOTE = MessageTypes.CAN_RemoteFrame
_ERROR = MessageTypes.CAN_ErrorFrame


def to_can_message(msg, timestamp):
    """The can.Message of one CAN message from get_iterator, at the absolute
    time `timestamp` (seconds since the epoch).

    dlc follows python-can: the number of data bytes for data frames (64 for
    a CAN FD frame with DLC code 15), the requested length for remote frames."""
    kind = msg.kind
    if kind == _ERROR:
        return _Message(timestamp=timestamp, arbitration_id=msg.id, is_error_frame=True,
                        channel=msg.channel, is_rx=msg.is_rx, check=False)
    if kind == _REMOTE:
        return _Message(timestamp=timestamp, arbitration_id=msg.id, is_extended_id=msg.is_extended_id,
                        is_remote_frame=True, channel=msg.channel, dlc=len(msg.data), is_rx=msg.is_rx)
    data = msg.data
    return _Message(timestamp=timestamp, arbitration_id=msg.id, is_extended_id=msg.is_extended_id,
                    channel=msg.channel, dlc=len(data), data=data, is_fd=msg.is_fd,
                    bitrate_switch=msg.bitrate_switch, error_state_indicator=msg.error_state_indicator,
                    is_rx=msg.is_rx)


class MdfReader(MessageReader):
    """Iterator of the CAN messages (data, remote and error frames) of an MDF4
    file as can.Message, in time order, with absolute time stamps.

    source: a path (str or pathlib.Path) or a readable binary stream; plain
    MDF4 or wrapped in compressed or encrypted containers. passwords: as for
    busrover.MdfFile ({"default": ...} or {"KEYID": ...}). LIN frames are not
    CAN messages and are left out."""

    def __init__(self, source, passwords=None, **kwargs):
        self._mdf = MdfFile(source, passwords=passwords)

    def __iter__(self):
        mdf = self._mdf
        if mdf is None:
            raise ValueError("MdfReader is stopped")
        start, messages = with_start(mdf)
        convert = to_can_message
        for msg in messages:
            if msg.kind & CAN_KINDS:
                yield convert(msg, absolute_us(start, msg) / 1e6)

    def stop(self):
        self._mdf = None
