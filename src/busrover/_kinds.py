"""The message kinds and their tables, named once for the whole package.

A kind has three names: its ``MessageTypes`` member (also its name in
``read_frames(kind=...)`` and in the summary of ``_layout``), its name on the
command line, and, for the kinds with a table, the table's columns. The
extension builds the tables; ``TABLES`` says what they hold, so that an empty
table (Dask's meta, or ``read_frames`` over files without rows) is exactly
the table a file would have given. A test holds the two to each other.
"""
import dataclasses
import enum


class MessageTypes(enum.IntFlag):
    """Kinds of bus message to select in ``MdfFile.get_iterator``; combine with ``|``."""

    CAN_DataFrame = 1
    CAN_RemoteFrame = 2
    CAN_ErrorFrame = 4
    LIN_Frame = 8

    # The extension matches members by their text, which must end with the
    # member name; from Python 3.11 on an IntFlag prints as a bare number.
    __str__ = enum.Flag.__str__


ALL_KINDS = MessageTypes.CAN_DataFrame | MessageTypes.CAN_RemoteFrame | MessageTypes.CAN_ErrorFrame | \
    MessageTypes.LIN_Frame

# Command-line names, in the order the reader numbers the kinds.
CLI_NAMES = {
    MessageTypes.CAN_DataFrame: "can",
    MessageTypes.CAN_RemoteFrame: "remote",
    MessageTypes.CAN_ErrorFrame: "error",
    MessageTypes.LIN_Frame: "lin",
}

# Membership in a set of members: `kind & flags` on an enum costs microseconds.
CAN_KINDS = frozenset((MessageTypes.CAN_DataFrame, MessageTypes.CAN_RemoteFrame, MessageTypes.CAN_ErrorFrame))


def bus_of(kind):
    """"CAN" or "LIN": the bus a message of the kind travelled on."""
    return "LIN" if kind == MessageTypes.LIN_Frame else "CAN"


def core_code(kind):
    """The core's number of a kind: the members in order, from 1."""
    return int(kind).bit_length()


@dataclasses.dataclass(frozen=True)
class Table:
    """The table of one kind: the MdfFile method that reads it and its
    columns as (name, numpy dtype), in order. The index is "TimeStamp",
    datetime64[us] in UTC."""

    kind: MessageTypes
    method: str
    columns: tuple

    @property
    def code(self):
        return core_code(self.kind)

    def empty(self, dtype_backend=None):
        """The table of a file without messages of the kind, with the
        columns of dtype_backend (None: numpy; "pyarrow": pandas.ArrowDtype)."""
        import datetime

        import numpy as np
        import pandas as pd

        index = pd.DatetimeIndex(np.empty(0, dtype=np.dtype("datetime64[us]")), tz=datetime.timezone.utc)
        index.name = "TimeStamp"
        frame = pd.DataFrame(index=index)
        if dtype_backend == "pyarrow":
            from ._arrow import empty_columns

            for position, (column, dtype) in enumerate(empty_columns(self.columns)):
                frame.insert(position, column, pd.array([], dtype=dtype))
            return frame
        for position, (column, dtype) in enumerate(self.columns):
            frame.insert(position, column, np.empty(0, dtype=np.dtype(dtype)))
        return frame


# Remote frames have no table of their own.
TABLES = {
    MessageTypes.CAN_DataFrame: Table(MessageTypes.CAN_DataFrame, "get_data_frame_can", (
        ("BusChannel", "uint8"), ("ID", "uint32"), ("IDE", "bool"), ("DLC", "uint8"),
        ("DataLength", "uint8"), ("Dir", "bool"), ("EDL", "bool"), ("ESI", "bool"),
        ("BRS", "bool"), ("DataBytes", "object"))),
    MessageTypes.CAN_ErrorFrame: Table(MessageTypes.CAN_ErrorFrame, "get_data_frame_can_error", (
        ("BusChannel", "uint8"), ("ErrorType", "uint8"))),
    MessageTypes.LIN_Frame: Table(MessageTypes.LIN_Frame, "get_data_frame_lin", (
        ("BusChannel", "uint8"), ("ID", "uint32"), ("ReceivedDataBytesCount", "uint8"),
        ("DataLength", "uint8"), ("Dir", "bool"), ("DataBytes", "object"))),
}


def table_of(kind):
    """The Table of a kind given as its MessageTypes member or its name;
    ValueError for a kind without a table."""
    member = kind if isinstance(kind, MessageTypes) else MessageTypes.__members__.get(kind)
    if member not in TABLES:
        raise ValueError("kind must be one of %s, not %r" % (", ".join(t.kind.name for t in TABLES.values()), kind))
    return TABLES[member]
