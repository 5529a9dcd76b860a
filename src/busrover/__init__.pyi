import enum
import io
import os
import pathlib
from typing import Any, BinaryIO, Dict, Iterable, Iterator, Optional, Tuple, TypedDict, Union

import pandas

# A database for get_signals: a path, a cantools Database, an ldfparser LDF,
# or a dict of them by bus channel.
Database = Union[str, os.PathLike, object, Dict[int, Union[str, os.PathLike, object]]]

class Error(RuntimeError): ...
class DamagedFileError(Error): ...
class UnsupportedFileError(Error): ...
class PasswordError(Error): ...
class LimitError(Error): ...

class MessageTypes(enum.IntFlag):
    CAN_DataFrame: int
    CAN_RemoteFrame: int
    CAN_ErrorFrame: int
    LIN_Frame: int

class Limits:
    """What opening one file may cost; each refusal is a LimitError naming the bound."""

    # Largest PBKDF2 iteration count an encrypted container may ask for.
    max_pbkdf2_iterations: int  # default 2**24
    # Largest decoded size of a compressed container, bytes per byte of the file.
    max_expansion: int  # default 256
    # Largest number of container layers around the MDF data.
    max_nesting: int  # default 16
    def __init__(self, max_pbkdf2_iterations: int = ..., max_expansion: int = ..., max_nesting: int = ...) -> None: ...

# The type of get_iterator's messages; not a module attribute at run time.
class BusMsgWrapper:
    @property
    def timestamp(self) -> float: ...
    @property
    def id(self) -> int: ...
    @property
    def data(self) -> bytes: ...
    @property
    def channel(self) -> int: ...
    @property
    def kind(self) -> MessageTypes: ...
    @property
    def is_extended_id(self) -> bool: ...
    @property
    def is_remote_frame(self) -> bool: ...
    @property
    def is_error_frame(self) -> bool: ...
    @property
    def is_fd(self) -> bool: ...
    @property
    def bitrate_switch(self) -> bool: ...
    @property
    def error_state_indicator(self) -> bool: ...
    @property
    def is_rx(self) -> bool: ...
    @property
    def dlc(self) -> int: ...
    @property
    def error_type(self) -> Optional[int]: ...
    @property
    def received_data_byte_count(self) -> Optional[int]: ...
    def __lt__(self, other: "BusMsgWrapper") -> bool: ...
    def __le__(self, other: "BusMsgWrapper") -> bool: ...
    def __gt__(self, other: "BusMsgWrapper") -> bool: ...
    def __ge__(self, other: "BusMsgWrapper") -> bool: ...

class MdfFile:
    def __init__(
        self,
        data_source: Union[str, pathlib.Path, io.IOBase],
        passwords: Optional[Dict[str, Union[str, bytes]]] = ...,
        cache_size: int = ...,
        *,
        limits: Optional[Limits] = ...,
    ) -> None: ...
    # Positional only: the method takes no keywords.
    def get_iterator(self, message_types: Union[MessageTypes, int] = ..., /) -> Iterator[BusMsgWrapper]: ...
    def get_first_measurement(self) -> float: ...
    # The four tables exist when numpy, pandas and datetime imported with the
    # module; otherwise get_data_frame alone is there: it prints
    # "Export to dataframe is not available. Ensure that numpy and pandas are
    # installed." and returns None.
    def get_data_frame(self, *, dtype_backend: Optional[str] = ...) -> pandas.DataFrame:
        """CAN data frames, one row each, sorted by time (ties keep file order).

        Index "TimeStamp" (datetime64[us], UTC). Columns: BusChannel uint8, ID
        uint32, IDE bool, DLC uint8, DataLength uint8, Dir bool, EDL bool, ESI
        bool, BRS bool, DataBytes (a list of DataLength ints, at most 64).
        dtype_backend="pyarrow": the same columns as pandas.ArrowDtype
        (DataBytes binary[pyarrow]), built from to_arrow."""
    def get_data_frame_can(self, *, dtype_backend: Optional[str] = ...) -> pandas.DataFrame:
        """The same table as get_data_frame."""
    def get_data_frame_can_error(self, *, dtype_backend: Optional[str] = ...) -> pandas.DataFrame:
        """CAN error frames: index "TimeStamp"; columns BusChannel uint8, ErrorType uint8."""
    def get_data_frame_lin(self, *, dtype_backend: Optional[str] = ...) -> pandas.DataFrame:
        """LIN frames: index "TimeStamp"; columns BusChannel uint8, ID uint32,
        ReceivedDataBytesCount uint8, DataLength uint8, Dir bool, DataBytes (a
        list of DataLength ints, at most 8)."""
    def get_metadata(self) -> Dict[str, MetadataProperty]:
        """The properties of the header comment's common_properties, keyed by
        dotted path (root element, trees, property name) in document order;
        empty when the file has none or its XML does not parse."""
    def save(self, target: Union[str, pathlib.Path, BinaryIO], /) -> None:
        """Write the file as a plain MDF4 file: sorted, last data block
        repaired, finalized, without container; compressed and listed data
        written decoded, as plain data and signal data blocks.

        A path is written through a temporary file beside it that replaces
        the target only when the whole file was written; the file that is
        open cannot be the target (ValueError). A stream gets the file from
        its current position and is left after its last byte; a stream
        that cannot seek gets it in one pass once it is complete. The
        MdfFile reads exactly as before. Raises busrover.Error when the file
        cannot be written, MemoryError when memory runs out."""
    def get_signals(
        self,
        database: Database,
        *,
        channels: Optional[Iterable[int]] = ...,
        messages: Optional[Iterable[str]] = ...,
        raw: bool = ...,
        choices: bool = ...,
        j1939_raw: bool = ...,
        layout: str = ...,
        dtype_backend: Optional[str] = ...,
    ) -> Union[Dict[str, pandas.DataFrame], pandas.DataFrame]:
        """Physical signals of the CAN and LIN frames, decoded with a database
        (DBC, ARXML, KCD, SYM through cantools; LDF through ldfparser): a path,
        a loaded cantools Database or ldfparser LDF, or {bus channel: database}.

        {message name: DataFrame} for the messages the file carries: index
        "TimeStamp" (UTC), BusChannel, SourceAddress (and DestinationAddress
        for PDU1) for J1939, one column per signal (nullable Int64 for
        integers, float64, or a Categorical of the value table's names);
        units in frame.attrs["units"]. layout="long": one table TimeStamp,
        BusChannel, Message, Signal, Value (float64). dtype_backend="pyarrow":
        pandas.ArrowDtype columns, missing values as nulls."""
    def signals_to_arrow(
        self,
        database: Database,
        *,
        channels: Optional[Iterable[int]] = ...,
        messages: Optional[Iterable[str]] = ...,
        raw: bool = ...,
        choices: bool = ...,
        j1939_raw: bool = ...,
    ) -> Dict[str, ArrowTable]:
        """get_signals' tables in Arrow's layout, one per message: TimeStamp
        (timestamp[us, tz=UTC]), BusChannel, the J1939 address columns, one
        column per signal (float64 or int64, null where missing; a value
        table as a dictionary of its names); a signal's unit in its field's
        metadata b"unit". A message on several buses of a dict of databases
        is one pyarrow.Table."""
    def to_arrow(self, kind: Union[str, MessageTypes] = ..., max_batch_rows: int = ...) -> ArrowTable:
        """The table of one kind ("CAN_DataFrame", "CAN_ErrorFrame",
        "LIN_Frame") in Arrow's layout: a TimeStamp column
        (timestamp[us, tz=UTC]) and the columns of the pandas table, DataBytes
        as binary, in record batches of at most max_batch_rows rows, each
        read from the file when the consumer asks for it."""
    def _time_bounds(self, kind: int) -> Optional[Tuple[int, int]]: ...
    def _layout(self, records: bool = True, /) -> Dict[str, Any]: ...
    # For get_signals: (kind, messages, channels, arrow) -> (unmatched frames, [per message:
    # (index, time stamps, bus channels, identifiers or None, [(values, missing or None)], [unknown])
    # or, arrow, (index, ArrowTable, [unknown per signal])]).
    def _signals(self, kind: int, messages: list, channels: Optional[list], arrow: bool, /) -> Tuple[int, list]: ...

class ArrowTable:
    """A table for pyarrow.table(t), polars.DataFrame(t) or
    pandas.DataFrame.from_arrow(t), through the Arrow PyCapsule interface.
    Its buffers are the consumer's once handed over. A table of to_arrow
    keeps its MdfFile open and reads it afresh for each stream, a batch at a
    time; num_rows and num_batches then count through the file."""
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: Optional[object] = ...) -> object: ...
    def num_rows(self) -> int: ...
    def num_batches(self) -> int: ...

class MetadataProperty(TypedDict):
    name: str
    description: str
    read_only: bool
    unit: str
    value_raw: str
    value_type: str

def open(
    urlpath: Union[str, os.PathLike],
    *,
    storage_options: Optional[Dict[str, object]] = ...,
    passwords: Optional[Dict[str, Union[str, bytes]]] = ...,
    limits: Optional[Limits] = ...,
) -> MdfFile:
    """An MdfFile of a local path or of the object an fsspec URL names
    ("s3://bucket/log.mf4"); storage_options go to the URL's file system."""
    ...

def read_frames(
    sources: Union[str, os.PathLike, Iterable[Union[str, os.PathLike]]],
    kind: Union[str, MessageTypes] = ...,
    passwords: Optional[Dict[str, str]] = ...,
    errors: str = ...,
    *,
    limits: Optional[Limits] = ...,
    dtype_backend: Optional[str] = ...,
    storage_options: Optional[Dict[str, object]] = ...,
) -> pandas.DataFrame: ...

def read_signals(
    sources: Union[str, os.PathLike, Iterable[Union[str, os.PathLike]]],
    database: Database,
    *,
    channels: Optional[Iterable[int]] = ...,
    messages: Optional[Iterable[str]] = ...,
    raw: bool = ...,
    choices: bool = ...,
    j1939_raw: bool = ...,
    layout: str = ...,
    passwords: Optional[Dict[str, str]] = ...,
    errors: str = ...,
    limits: Optional[Limits] = ...,
    storage_options: Optional[Dict[str, object]] = ...,
    dtype_backend: Optional[str] = ...,
) -> Union[Dict[str, pandas.DataFrame], pandas.DataFrame]: ...
