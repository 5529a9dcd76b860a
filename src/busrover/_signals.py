"""Physical signals: databases compiled into the flat description that the
extension decodes, and the decoded columns turned into pandas tables.

A database is read by the field's own libraries, never by a parser of ours:
DBC, ARXML, KCD and SYM through cantools, LIN description files (LDF)
through ldfparser. Both are optional (pip install "busrover[signals]") and
imported only here, when a database is first compiled.

The dtype of every column follows from the database alone, never from the
data, so that the empty table of a message (Dask's meta) is exact without a
file: integer signals are pandas' nullable Int64 (UInt64 for unsigned 64-bit
ones), the rest float64 with NaN where a value is missing; a signal with a
value table is a Categorical of the table's names.
"""

import logging
import os
import threading

_log = logging.getLogger("busrover")

# Message kinds of the core whose frames carry the messages of a database.
_CAN = 1
_LIN = 4

# Value types of the core.
_UNSIGNED, _SIGNED, _FLOAT32, _FLOAT64 = 0, 1, 2, 3

_LAYOUTS = ("wide", "long")


def _need(module, package):
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError('decoding signals with this database needs %s: pip install %s (or "busrover[signals]")'
                          % (package, package)) from exc


class Signal:
    """One signal as the core decodes it, with what the table shows of it."""

    __slots__ = ("name", "start", "length", "motorola", "value_type", "scale", "offset", "multiplexer",
                 "multiplexer_values", "unit", "choices", "j1939")

    def __init__(self, name, start, length, motorola, value_type, scale=1, offset=0, multiplexer=-1,
                 multiplexer_values=(), unit="", choices=None, j1939=False):
        self.name = name
        self.start = int(start)
        self.length = int(length)
        self.motorola = bool(motorola)
        self.value_type = value_type
        self.scale = float(scale)
        self.offset = float(offset)
        self.multiplexer = multiplexer
        self.multiplexer_values = tuple(int(v) for v in multiplexer_values)
        self.unit = unit or ""
        # ((raw value, name), ...) in raw order, or None
        self.choices = tuple(sorted((int(k), str(v)) for k, v in choices.items())) if choices else None
        self.j1939 = j1939

    def integer(self, raw):
        """True when the column holds integers (else float64)."""
        if self.value_type in (_FLOAT32, _FLOAT64):
            return False
        return raw or (self.scale == 1 and self.offset == 0)

    def names(self):
        """The value table's names, each once, in raw order of its first value."""
        return _unique(name for _, name in self.choices)

    def value_table(self):
        """(names, ((raw value, code of its name), ...)) as the extension takes it."""
        names = self.names()
        code = {name: i for i, name in enumerate(names)}
        raw_of = (lambda k: k - (1 << 64) if k >= 1 << 63 else k) if self.length == 64 else (lambda k: k)
        return tuple(names), tuple((raw_of(k), code[name]) for k, name in self.choices)

    def dtype(self, raw, choices):
        import pandas as pd

        if choices and self.choices and not raw:
            return pd.CategoricalDtype(categories=self.names(), ordered=False)
        if not self.integer(raw):
            return "float64"
        return "UInt64" if self.value_type == _UNSIGNED and self.length == 64 else "Int64"


def _unique(names):
    seen = {}
    for name in names:
        seen.setdefault(name, len(seen))
    return list(seen)


class Message:
    __slots__ = ("name", "kind", "identifier", "extended", "j1939", "length", "channel", "signals")

    def __init__(self, name, kind, identifier, extended, j1939, length, channel, signals):
        self.name = name
        self.kind = kind
        self.identifier = identifier
        self.extended = extended
        self.j1939 = j1939
        self.length = length
        self.channel = channel
        self.signals = signals

    def on_channel(self, channel):
        """The message on one bus channel (its signals shared)."""
        return Message(self.name, self.kind, self.identifier, self.extended, self.j1939, self.length, channel,
                       self.signals)

    @property
    def pdu1(self):
        """A J1939 group whose frames carry a destination address."""
        return self.j1939 and ((self.identifier >> 16) & 0xFF) < 240

    def address_columns(self):
        if not self.j1939:
            return ()
        return ("SourceAddress", "DestinationAddress") if self.pdu1 else ("SourceAddress",)


class Database:
    """A database compiled once: its messages as the core takes them."""

    def __init__(self, messages):
        self.messages = messages

    def select(self, names):
        if names is None:
            return self.messages
        if isinstance(names, str):
            names = [names]
        wanted = set(names)
        known = {m.name for m in self.messages}
        unknown = sorted(wanted - known)
        if unknown:
            raise ValueError("the database has no message %s" % ", ".join(unknown))
        return [m for m in self.messages if m.name in wanted]


# ---- compiling ------------------------------------------------------------------

def compile_database(database):
    """A path (str or os.PathLike), a loaded cantools Database or ldfparser
    LDF, or a dict {bus channel: any of these}, as a Database."""
    if isinstance(database, Database):
        return database
    if isinstance(database, dict):
        messages = []
        for channel, one in database.items():
            if isinstance(channel, bool) or not isinstance(channel, int) or not 0 <= channel <= 255:
                raise ValueError("database channels must be bus channels 0 to 255, not %r" % (channel,))
            messages.extend(_compile_one(one, channel))
        return Database(messages)
    return Database(list(_compile_one(database, -1)))


def _compile_one(database, channel):
    if isinstance(database, (str, os.PathLike)):
        return _compile_file(os.fspath(database), channel)
    module = type(database).__module__ or ""
    if module.startswith("cantools."):
        return _from_cantools(database, channel)
    if module.startswith("ldfparser."):
        return _from_ldf(database, channel)
    raise TypeError("database must be a path, a cantools Database, an ldfparser LDF or a dict of them by bus "
                    "channel, not %s" % type(database).__name__)


def _compile_file(path, channel):
    """A database file's messages, compiled once while the file stays as it
    is: reading a DBC of a few hundred signals takes cantools longer than
    decoding a million frames with it, and a script that decodes log after
    log names the same file each time. A file rewritten in place differs in
    its modification time or size, or is another inode once replaced, so
    its next use reads it afresh."""
    if not os.path.exists(path):
        raise FileNotFoundError("No such database file: %r" % path)
    st = os.stat(path)
    key = (os.path.abspath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    with _compiled_lock:
        messages = _compiled_files.pop(key, None)
    if messages is None:
        # Shared by every later caller: nothing changes a compiled message.
        messages = tuple(_compile_one(_load(path), -1))
    with _compiled_lock:
        _compiled_files[key] = messages  # the newest last
        while len(_compiled_files) > _COMPILED_FILES_KEPT:
            del _compiled_files[next(iter(_compiled_files))]
    return messages if channel == -1 else tuple(m.on_channel(channel) for m in messages)


_compiled_files = {}
_compiled_lock = threading.Lock()
_COMPILED_FILES_KEPT = 16


def _load(path):
    if path.lower().endswith(".ldf"):
        ldfparser = _need("ldfparser", "ldfparser")
        loader = ldfparser.parse_ldf
    else:
        cantools = _need("cantools", "cantools")
        loader = cantools.database.load_file
    try:
        return loader(path)
    except Exception as exc:
        raise ValueError("%s: could not read the database: %s" % (path, exc)) from exc


def _from_cantools(db, channel):
    if not hasattr(db, "messages"):
        raise TypeError("%s is no CAN database" % type(db).__name__)
    messages = []
    for m in db.messages:
        if getattr(m, "is_container", False):
            _log.warning("Message %s is a container message; its contained messages are not decoded", m.name)
            continue
        j1939 = m.protocol == "j1939"
        index = {s.name: i for i, s in enumerate(m.signals)}
        signals = []
        for s in m.signals:
            if s.is_float:
                value_type = _FLOAT32 if s.length == 32 else _FLOAT64
            else:
                value_type = _SIGNED if s.is_signed else _UNSIGNED
            multiplexer = -1
            if s.multiplexer_signal is not None:
                if s.multiplexer_signal not in index:
                    raise ValueError("signal %s of message %s is multiplexed by %s, which the message does not have"
                                     % (s.name, m.name, s.multiplexer_signal))
                multiplexer = index[s.multiplexer_signal]
            signals.append(Signal(s.name, s.start, s.length, s.byte_order == "big_endian", value_type, s.scale,
                                  s.offset, multiplexer, s.multiplexer_ids or (), s.unit,
                                  s.choices, j1939 and value_type == _UNSIGNED))
        messages.append(Message(m.name, _CAN, m.frame_id, bool(m.is_extended_frame) or j1939, j1939, m.length,
                                channel, signals))
    return messages


def _encoding_of(signal, frame):
    """(scale, offset, unit, choices) of an LDF signal's encoding."""
    encoding = signal.encoding_type
    if encoding is None:
        return 1, 0, "", None
    physical = [c for c in encoding.get_converters() if type(c).__name__ == "PhysicalValue"]
    logical = {c.phy_value: (c.info or str(c.phy_value))
               for c in encoding.get_converters() if type(c).__name__ == "LogicalValue"}
    conversions = {(float(c.scale), float(c.offset)) for c in physical}
    if len(conversions) > 1:
        raise ValueError("signal %s of LIN frame %s has physical ranges of different scales; decode it raw"
                         % (signal.name, frame.name))
    scale, offset = conversions.pop() if conversions else (1, 0)
    unit = next((c.unit for c in physical if c.unit), "")
    return scale, offset, unit, (logical if logical and not physical else None)


def _from_ldf(ldf, channel):
    messages = []
    for frame in ldf.frames:
        if type(frame).__name__ != "LinUnconditionalFrame":
            continue
        signals = []
        for offset, signal in frame.signal_map:
            if signal.is_array():
                _log.warning("Signal %s of LIN frame %s is a byte array; it is not decoded", signal.name, frame.name)
                continue
            scale, shift, unit, choices = _encoding_of(signal, frame)
            signals.append(Signal(signal.name, offset, signal.width, False, _UNSIGNED, scale, shift, unit=unit,
                                  choices=choices))
        messages.append(Message(frame.name, _LIN, frame.frame_id, False, False, frame.length, channel, signals))
    return messages


# ---- decoding -------------------------------------------------------------------

def _request(messages, raw, choices, j1939_raw):
    """The messages as the extension's _signals takes them. A signal whose
    value table's names are wanted is decoded raw into the codes of its names."""
    out = []
    for m in messages:
        signals = []
        for s in m.signals:
            named = bool(choices and s.choices and not raw)
            signals.append((s.name, s.start, s.length, s.motorola, s.value_type, s.scale, s.offset, s.multiplexer,
                            s.multiplexer_values, s.j1939 and not j1939_raw, raw or named, s.unit,
                            s.value_table() if named else None))
        out.append((m.name, m.identifier, m.extended, m.j1939, m.length, m.channel, signals))
    return out


def _check_channels(channels):
    if channels is None:
        return None
    if isinstance(channels, int):
        channels = [channels]
    channels = list(channels)
    for c in channels:
        if isinstance(c, bool) or not isinstance(c, int):
            raise TypeError("channels must be bus channel numbers, not %r" % (c,))
    return channels


def _empty_index():
    import datetime

    import numpy as np
    import pandas as pd

    index = pd.DatetimeIndex(np.empty(0, dtype=np.dtype("datetime64[us]")), tz=datetime.timezone.utc)
    index.name = "TimeStamp"
    return index


def _index_of(stamps):
    import datetime

    import numpy as np
    import pandas as pd

    # As integers (microseconds since the epoch, NaT the smallest) with the
    # UTC dtype, pandas keeps the array; datetime64 stamps with tz= would be
    # copied twice, and fresh memory costs more than the index's own work.
    index = pd.DatetimeIndex(stamps.view(np.int64), dtype=pd.DatetimeTZDtype("us", datetime.timezone.utc), copy=False)
    index.name = "TimeStamp"
    return index


def _log_unknown(signal, unknown):
    if unknown:
        _log.warning("Signal %s: %d values are not in its value table and are missing among its names "
                     "(choices=False gives the numbers)", signal.name, unknown)


def _column(signal, values, missing, unknown, raw, choices):
    import pandas as pd

    dtype = signal.dtype(raw, choices)
    if isinstance(dtype, pd.CategoricalDtype):  # values: the codes of the names
        _log_unknown(signal, unknown)
        return pd.Categorical.from_codes(values, dtype=dtype, validate=False)
    return values if missing is None else pd.arrays.IntegerArray(values, missing)


def _frame(message, stamps, channels, identifiers, columns, unknown, raw, choices):
    import numpy as np
    import pandas as pd

    data = {"BusChannel": channels}
    if message.j1939:
        data["SourceAddress"] = (identifiers & 0xFF).astype(np.uint8)
        if message.pdu1:
            data["DestinationAddress"] = ((identifiers >> 8) & 0xFF).astype(np.uint8)
    for signal, (values, missing), count in zip(message.signals, columns, unknown):
        data[signal.name] = _column(signal, values, missing, count, raw, choices)
    frame = pd.DataFrame(data, index=_index_of(stamps), copy=False)
    frame.attrs["units"] = {s.name: s.unit for s in message.signals}
    return frame


def empty_frame(message, raw=False, choices=True):
    """The table of a message without rows, its dtypes exactly those of a
    decoded one."""
    import numpy as np
    import pandas as pd

    frame = pd.DataFrame(index=_empty_index())
    frame["BusChannel"] = np.empty(0, dtype=np.uint8)
    for name in message.address_columns():
        frame[name] = np.empty(0, dtype=np.uint8)
    for s in message.signals:
        frame[s.name] = pd.Series([], dtype=s.dtype(raw, choices), index=frame.index)
    frame.attrs["units"] = {s.name: s.unit for s in message.signals}
    return frame


def empty_long():
    import numpy as np
    import pandas as pd

    frame = pd.DataFrame(index=_empty_index())
    frame["BusChannel"] = np.empty(0, dtype=np.uint8)
    frame["Message"] = pd.Categorical([])
    frame["Signal"] = pd.Categorical([])
    frame["Value"] = np.empty(0, dtype=np.float64)
    return frame


def _long(decoded):
    """One table TimeStamp, BusChannel, Message, Signal, Value of physical
    values, rows without a value left out, in time order."""
    import numpy as np
    import pandas as pd

    stamps, channels, message_codes, signal_codes, values = [], [], [], [], []
    message_names, signal_names = {}, {}
    for message, (ts, ch, _, columns, _) in decoded:
        message_code = message_names.setdefault(message.name, len(message_names))
        for signal, (v, missing) in zip(message.signals, columns):
            keep = ~missing if missing is not None else ~np.isnan(v)
            count = int(keep.sum())
            stamps.append(ts[keep])
            channels.append(ch[keep])
            values.append(v[keep].astype(np.float64))
            message_codes.append(np.full(count, message_code, dtype=np.int32))
            signal_codes.append(np.full(count, signal_names.setdefault(signal.name, len(signal_names)),
                                        dtype=np.int32))
    if not values:
        return empty_long()
    stamps = np.concatenate(stamps)
    order = np.argsort(stamps, kind="stable")
    return pd.DataFrame({
        "BusChannel": np.concatenate(channels)[order],
        "Message": pd.Categorical.from_codes(np.concatenate(message_codes)[order], categories=list(message_names)),
        "Signal": pd.Categorical.from_codes(np.concatenate(signal_codes)[order], categories=list(signal_names)),
        "Value": np.concatenate(values)[order],
    }, index=_index_of(stamps[order]), copy=False)


def _decoded(mdf, messages, channels, raw, choices, j1939_raw, arrow):
    """[(message, what the extension gave for it)] for the messages that
    have frames, CAN first, then LIN."""
    decoded = []
    for kind in (_CAN, _LIN):
        of_kind = [m for m in messages if m.kind == kind]
        if not of_kind:
            continue
        unmatched, results = mdf._signals(kind, _request(of_kind, raw, choices, j1939_raw), channels, arrow)
        if unmatched:
            _log.info("%d %s frames matched no message of the database", unmatched,
                      "CAN" if kind == _CAN else "LIN")
        for result in results:
            decoded.append((of_kind[result[0]], result[1:]))
    return decoded


def _arrow_tables(mdf, messages, channels, raw, choices, j1939_raw):
    """{message name: ArrowTable}. A message that a dict of databases puts
    on several buses is one pyarrow Table of its rows from all of them."""
    tables = {}
    for message, (table, unknown) in _decoded(mdf, messages, channels, raw, choices, j1939_raw, True):
        for signal, count in zip(message.signals, unknown):
            _log_unknown(signal, count)
        tables.setdefault(message.name, []).append(table)
    for name, parts in tables.items():
        tables[name] = parts[0] if len(parts) == 1 else _concat_in_time_order(parts)
    return tables


def _concat_in_time_order(parts):
    from ._arrow import _require_pyarrow

    pa = _require_pyarrow()
    table = pa.concat_tables([pa.table(p) for p in parts], promote_options="default")
    return table.take(pa.compute.sort_indices(table, [("TimeStamp", "ascending")]))  # stable, nulls last


def _arrow_frame(table, message):
    from ._arrow import to_pandas

    frame = to_pandas(table)
    frame.attrs["units"] = {s.name: s.unit for s in message.signals}
    return frame


def _arrow_long(frame):
    """The long table with Arrow-backed columns."""
    import pandas as pd

    from ._arrow import _require_pyarrow

    pa = _require_pyarrow()
    columns = {name: pa.array(frame[name]) for name in frame.columns}
    return pd.DataFrame({name: pd.array(array, dtype=pd.ArrowDtype(array.type)) for name, array in columns.items()},
                        index=frame.index)


def decode(mdf, database, channels=None, messages=None, raw=False, choices=True, j1939_raw=False,
           layout="wide", dtype_backend=None):
    """What MdfFile.get_signals returns."""
    options = _options(channels, messages, raw, choices, j1939_raw, layout, dtype_backend)
    compiled = compile_database(database)
    wanted = compiled.select(messages)
    channels = options["channels"]
    if layout == "long":
        decoded = _decoded(mdf, wanted, channels, False, False, j1939_raw, False)
        frame = _long(decoded)
        return _arrow_long(frame) if dtype_backend == "pyarrow" else frame
    if dtype_backend == "pyarrow":
        by_name = {m.name: m for m in wanted}
        return {name: _arrow_frame(table, by_name[name])
                for name, table in _arrow_tables(mdf, wanted, channels, raw, choices, j1939_raw).items()}
    tables = {}
    for message, columns in _decoded(mdf, wanted, channels, raw, choices, j1939_raw, False):
        frame = _frame(message, *columns, raw, choices)
        if message.name in tables:  # one message on several buses of a dict of databases
            import pandas as pd

            units = tables[message.name].attrs["units"]
            frame = pd.concat([tables[message.name], frame]).sort_index(kind="stable")
            frame.attrs["units"] = units
        tables[message.name] = frame
    return tables


def get_signals(self, database, *, channels=None, messages=None, raw=False, choices=True, j1939_raw=False,
                layout="wide", dtype_backend=None):
    """Physical signals of the file's CAN and LIN frames, decoded with a database.

    database: a path to a DBC, ARXML, KCD, SYM (cantools) or LDF (ldfparser)
    file, a loaded cantools Database or ldfparser LDF, or a dict {bus channel:
    database} for logs whose buses carry different databases.

    Returns {message name: DataFrame} for the messages the log carries: the
    UTC "TimeStamp" index, "BusChannel", "SourceAddress" (and
    "DestinationAddress" for PDU1 groups) for J1939 messages, then one column
    per signal. Integer signals are nullable Int64, the rest float64 (NaN
    where missing); a signal has no value in a frame too short for it, in
    frames whose multiplexer selects other signals, and for J1939 in the
    "error" and "not available" ranges (j1939_raw=True keeps them). Signals
    with a value table are Categoricals of its names (choices=False gives the
    numbers); raw=True gives raw integers. Units: frame.attrs["units"].

    channels: bus channels to decode (default all). messages: names of the
    database's messages to decode (default all). layout="long" gives one
    table TimeStamp, BusChannel, Message, Signal, Value (physical float64).
    dtype_backend="pyarrow": the same tables with pandas.ArrowDtype columns
    (missing values as nulls, value tables as dictionaries of their names).
    """
    return decode(self, database, channels=channels, messages=messages, raw=raw, choices=choices,
                  j1939_raw=j1939_raw, layout=layout, dtype_backend=dtype_backend)


def signals_to_arrow(self, database, *, channels=None, messages=None, raw=False, choices=True, j1939_raw=False):
    """get_signals' tables in Arrow's columnar layout: {message name:
    busrover.ArrowTable}, read by pyarrow.table(t), polars.DataFrame(t) or
    pandas.DataFrame.from_arrow(t) without a copy; a table outlives the
    MdfFile.

    Columns: "TimeStamp" (timestamp[us, tz=UTC]), "BusChannel" (uint8),
    "SourceAddress" and "DestinationAddress" (uint8) as get_signals has them,
    then one column per signal: float64, or int64 (uint64 for an unsigned
    64-bit signal) where get_signals gives integers, null where a value is
    missing; a signal with a value table is a dictionary of its names (int32
    indices, null where the value table lacks the value) unless choices=False
    or raw=True. A signal's unit is its field's metadata b"unit". A message
    that a dict of databases puts on several buses is one pyarrow.Table of
    its rows from all of them, in time order.
    """
    channels = _options(channels, messages, raw, choices, j1939_raw, "wide", None)["channels"]
    compiled = compile_database(database)
    return _arrow_tables(self, compiled.select(messages), channels, raw, choices, j1939_raw)


# ---- many files -------------------------------------------------------------------

def _options(channels, messages, raw, choices, j1939_raw, layout, dtype_backend):
    if layout not in _LAYOUTS:
        raise ValueError("layout must be 'wide' or 'long', not %r" % (layout,))
    from ._fleet import check_backend

    check_backend(dtype_backend)
    return dict(channels=_check_channels(channels), messages=messages, raw=raw, choices=choices,
                j1939_raw=j1939_raw, layout=layout, dtype_backend=dtype_backend)


def read_file_signals(name, database, options, opener, errors):
    """get_signals of one file, or None when it was skipped. opener: an Opener."""
    from ._fleet import guarded

    return guarded(name, errors, lambda: decode(opener(name), database, **options))


def read_signals(sources, database, *, channels=None, messages=None, raw=False, choices=True, j1939_raw=False,
                 layout="wide", passwords=None, errors="raise", limits=None, storage_options=None,
                 dtype_backend=None):
    """MdfFile.get_signals over many files: {message name: DataFrame} (or
    with layout="long" one DataFrame), each table in time order with a
    categorical "File" column naming the source of each row.

    The database is compiled once for all files. sources (paths, URLs or
    globs of either), passwords, errors, limits and storage_options as for
    read_frames; a message no file carries has no entry. dtype_backend as
    for get_signals.
    """
    from ._fleet import Opener, _join_in_time_order, add_file_column, check_arguments, file_dtype, source_names

    opener = Opener(passwords, limits, storage_options)
    # The secrets stay out of this frame's locals, which an error reporter may capture.
    passwords = storage_options = None
    check_arguments(opener.passwords, errors)
    names = source_names(sources, opener.storage_options)
    options = _options(channels, messages, raw, choices, j1939_raw, layout, dtype_backend)
    compiled = compile_database(database)
    compiled.select(messages)  # an unknown message name fails before any file is read
    dtype = file_dtype(names)
    parts = {}
    for code, name in enumerate(names):
        decoded = read_file_signals(name, compiled, options, opener, errors)
        if decoded is None:
            continue
        if layout == "long":
            decoded = {None: decoded}
        for message, frame in decoded.items():
            units = frame.attrs.get("units")
            frame = add_file_column(frame, code, dtype)
            if units is not None:
                frame.attrs["units"] = units
            parts.setdefault(message, []).append(frame)
    tables = {}
    for message, frames in parts.items():
        units = frames[0].attrs.get("units")
        joined = _join_in_time_order(frames)
        if units is not None:
            joined.attrs["units"] = units
        tables[message] = joined
    if layout == "long":
        empty = _arrow_long(empty_long()) if dtype_backend == "pyarrow" else empty_long()
        return tables.get(None, add_file_column(empty, 0, dtype))
    return tables
