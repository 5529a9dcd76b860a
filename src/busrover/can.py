"""busrover for python-can users: ``MdfReader`` reads MDF4 bus logs as
``can.Message`` objects, like python-can's own readers.

    import busrover.can
    with busrover.can.MdfReader("log.mf4") as reader:
        for msg in reader:          # can.Message, absolute time stamps, time order
            print(msg)

Needs python-can 4.x (``pip install python-can``); the rest of busrover does not.
"""
from math import isfinite

try:
    import can
    from can.io.generic import MessageReader
    from can.util import dlc2len
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("busrover.can needs the Python package 'python-can': pip install python-can") from error

from . import MdfFile, MessageTypes
from ._kinds import CAN_KINDS
from ._timeline import us_of, with_start

__all__ = ["MdfReader", "to_can_message"]

_Message = can.Message
_REMOTE = MessageTypes.CAN_RemoteFrame
_ERROR = MessageTypes.CAN_ErrorFrame
_new = object.__new__

# can.Message's constructor converts and checks its arguments (about 2 us a
# message, the larger part of the reader's cost). Our values are already of
# the right types, so the fields are set directly, as long as this python-can
# has no field beyond the ones set here; otherwise its constructor is used.
_FIELDS = {"timestamp", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "channel", "dlc",
           "data", "is_fd", "bitrate_switch", "error_state_indicator", "is_rx"}
_DIRECT = set(getattr(_Message, "__slots__", ())) - {"__weakref__"} == _FIELDS


def _message_direct(timestamp, arbitration_id, is_extended_id, is_remote_frame, is_error_frame, channel, dlc, data,
                    is_fd, bitrate_switch, error_state_indicator, is_rx):
    m = _new(_Message)
    m.timestamp = timestamp
    m.arbitration_id = arbitration_id
    m.is_extended_id = is_extended_id
    m.is_remote_frame = is_remote_frame
    m.is_error_frame = is_error_frame
    m.channel = channel
    m.dlc = dlc
    m.data = bytearray(data)
    m.is_fd = is_fd
    m.bitrate_switch = bitrate_switch
    m.error_state_indicator = error_state_indicator
    m.is_rx = is_rx
    return m


def _message_checked(timestamp, arbitration_id, is_extended_id, is_remote_frame, is_error_frame, channel, dlc, data,
                     is_fd, bitrate_switch, error_state_indicator, is_rx):
    return _Message(timestamp=timestamp, arbitration_id=arbitration_id, is_extended_id=is_extended_id,
                    is_remote_frame=is_remote_frame, is_error_frame=is_error_frame, channel=channel, dlc=dlc,
                    data=data, is_fd=is_fd, bitrate_switch=bitrate_switch,
                    error_state_indicator=error_state_indicator, is_rx=is_rx)


_make = _message_direct if _DIRECT else _message_checked


def to_can_message(msg, timestamp):
    """The can.Message of one CAN message from get_iterator, at the absolute
    time `timestamp` (seconds since the epoch).

    dlc follows python-can: the number of data bytes for data frames (64 for
    a CAN FD frame with DLC code 15), the requested length for remote frames
    (from the DLC code: python-can's own files leave their data empty).
    An error frame carries what its group holds of the frame the error hit
    (direction, IDE, data, CAN FD flags) and dlc as its number of data bytes,
    as python-can's MF4Reader gives it; without an IDE channel,
    is_extended_id keeps can.Message's default (True), as MF4Reader does."""
    kind = msg.kind
    if kind == _ERROR:
        data = msg.data
        return _make(timestamp, msg.id, msg.is_extended_id if msg._ide_stored else True, False, True, msg.channel,
                     len(data), data, msg.is_fd, msg.bitrate_switch, msg.error_state_indicator, msg.is_rx)
    if kind == _REMOTE:
        return _make(timestamp, msg.id, msg.is_extended_id, True, False, msg.channel, dlc2len(msg.dlc), b"",
                     False, False, False, msg.is_rx)
    data = msg.data
    return _make(timestamp, msg.id, msg.is_extended_id, False, False, msg.channel, len(data), data, msg.is_fd,
                 msg.bitrate_switch, msg.error_state_indicator, msg.is_rx)


class MdfReader(MessageReader):
    """Iterator of the CAN messages (data, remote and error frames) of an MDF4
    file as can.Message, in time order, with absolute time stamps.

    source: a path (str or pathlib.Path) or a readable binary stream; plain
    MDF4 or wrapped in compressed or encrypted containers. passwords: as for
    busrover.MdfFile ({"default": ...} or {"KEYID": ...}), and so is limits
    (a busrover.Limits). LIN frames are not CAN messages and are left out."""

    def __init__(self, source, passwords=None, *, limits=None):
        self._mdf = MdfFile(source, passwords=passwords, limits=limits)

    def __iter__(self):
        mdf = self._mdf
        if mdf is None:
            raise ValueError("MdfReader is stopped")
        start, messages = with_start(mdf)
        convert = to_can_message
        for msg in messages:
            if msg.kind in CAN_KINDS:
                t = msg.timestamp
                # Whole microseconds, as the tables have them; a NaN or
                # infinite time stamp of a damaged file stays NaN or infinite.
                yield convert(msg, us_of(start, t) / 1e6 if isfinite(t) else start / 1e9 + t)

    def stop(self):
        self._mdf = None
