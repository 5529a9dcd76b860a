"""Many files as one Dask DataFrame: one partition per file.

    import busrover.dask
    frames = busrover.dask.read_frames(sorted(glob.glob("fleet/*.mf4")))
    per_id = frames.groupby("ID").size().compute()

The graph holds the paths or URLs, the kind, the passwords and the storage
options, never an open file: each worker opens its own files. Nothing is
read to build the graph unless known_divisions=True asks for each file's
time range (a glob of URLs is listed, though).

Passwords and storage options travel inside the task that opens the file
but stay out of the task names, which Dask derives from a random token
instead of from them, and out of every repr Dask may log.
"""

import datetime
import functools

try:
    import dask
    import dask.dataframe as _dd
except ImportError as _exc:  # Dask is an optional extra
    raise ImportError(
        'busrover.dask needs Dask with its DataFrame part: pip install "dask[dataframe]"'
    ) from _exc

from . import Error
from ._fleet import (
    Opener,
    add_file_column,
    check_arguments,
    check_backend,
    file_dtype,
    gc_paused,
    guarded,
    read_table,
    source_names,
    table_of,
)

__all__ = ["read_frames", "read_signals"]


class _ReadPartition:
    """Reads the table of one file as one partition. Called with
    (path, position of the path among the sources, (first, last) time stamp
    in microseconds or None)."""

    def __init__(self, table, dtype, opener, errors, dtype_backend):
        self.table = table
        self.dtype = dtype
        self.opener = opener
        self.errors = errors
        self.dtype_backend = dtype_backend

    def __call__(self, part):
        name, code, bounds = part
        with gc_paused():
            frame = read_table(name, self.table, self.opener, self.errors, self.dtype_backend)
        if frame is None:
            frame = self.table.empty(self.dtype_backend)
        elif bounds is not None and len(frame):
            _check_bounds(name, frame, bounds)
        return add_file_column(frame, code, self.dtype)

    def __repr__(self):
        return "busrover.read_frames(kind=%r, errors=%r, dtype_backend=%r, opener=%r)" % (
            self.table.kind.name, self.errors, self.dtype_backend, self.opener)

    def __dask_tokenize__(self):
        return ("busrover-read-frames", self.table.kind.name, tuple(self.dtype.categories),
                self.errors, self.opener.__dask_tokenize__(), self.dtype_backend)


def _check_bounds(name, frame, bounds):
    # The divisions rest on the time range found when the graph was built; a
    # row outside it (a file changed since, or a data group whose last record
    # is not its latest) would make Dask look for it in the wrong partition.
    stamps = frame.index.as_unit("us").asi8
    first, last = bounds
    if stamps.min() < first or stamps.max() > last:
        raise Error(
            "%s: time stamps outside the range found when the graph was built; "
            "read the files with known_divisions=False" % name)


def _timestamp(us):
    import pandas as pd

    return pd.Timestamp(us, unit="us", tz=datetime.timezone.utc)


def _time_bounds(name, table, opener):
    return opener(name)._time_bounds(table.code)


def _ranged_parts(names, table, opener, errors):
    """(path, position, bounds) of every file with rows of the kind, in time
    order, and the divisions between them."""
    ranged = []
    for code, name in enumerate(names):
        # None both for a file without rows and for one skipped.
        found = guarded(name, errors, functools.partial(_time_bounds, name, table, opener))
        if found is not None:
            ranged.append((found, name, code))
    ranged.sort()
    for (before, a, _), (after, b, _) in zip(ranged, ranged[1:]):
        if before[1] >= after[0]:
            raise ValueError(
                "known_divisions needs files whose time ranges do not overlap: "
                "%s ends at %s, after %s starts at %s"
                % (a, _timestamp(before[1]), b, _timestamp(after[0])))
    parts = [(name, code, bounds) for bounds, name, code in ranged]
    divisions = [_timestamp(bounds[0]) for bounds, _, _ in ranged]
    if ranged:
        divisions.append(_timestamp(ranged[-1][0][1]))
    return parts, divisions


def read_frames(sources, kind="CAN_DataFrame", passwords=None, errors="raise", known_divisions=False, *,
                limits=None, dtype_backend=None, storage_options=None):
    """The tables of one kind from many files as one dask DataFrame, one
    partition per file, built with dask.dataframe.from_map.

    Arguments (limits=, dtype_backend= and storage_options= included; URLs
    and globs too) and columns as busrover.read_frames; the meta is the empty
    table with exactly its dtypes, built without reading a file. Each file is
    read by the worker that computes its partition; with errors="skip" a file
    that fails gives an empty partition and a warning on that worker's
    "busrover" logger.

    known_divisions=True opens every file once while the graph is built to
    find the first and last time stamp of the kind (the first and last record
    where a data group's records all have one size, otherwise one pass over
    the records without building rows), orders the partitions by time and
    sets the divisions from those time stamps; files without rows of the kind
    are left out. The files' time ranges must not overlap (ValueError
    otherwise). Without it the partitions follow the order of sources and
    the divisions are unknown.
    """
    opener = Opener(passwords, limits, storage_options)
    # The secrets stay out of this frame's locals, which an error reporter may capture.
    passwords = storage_options = None
    table = table_of(kind)
    check_arguments(opener.passwords, errors)
    check_backend(dtype_backend)
    names = source_names(sources, opener.storage_options)
    dtype = file_dtype(names)
    meta = add_file_column(table.empty(dtype_backend), 0, dtype)
    if known_divisions:
        parts, divisions = _ranged_parts(names, table, opener, errors)
    else:
        parts, divisions = [(name, code, None) for code, name in enumerate(names)], None
    # Dask would turn object columns into strings, and with them the lists of
    # "DataBytes" into their text.
    with dask.config.set({"dataframe.convert-string": False}):
        if not parts:
            return _dd.from_pandas(meta, npartitions=1)
        reader = _ReadPartition(table, dtype, opener, errors, dtype_backend)
        return _dd.from_map(reader, parts, meta=meta, divisions=divisions, label="busrover-read-frames",
                            enforce_metadata=False)


class _ReadSignals:
    """Decodes the signals of one file as one partition: one message of the
    database (wide) or all of them (long). Called with (path, position)."""

    def __init__(self, database, message, options, meta, dtype, opener, errors):
        self.database = database
        self.message = message
        self.options = options
        self.meta = meta
        self.dtype = dtype
        self.opener = opener
        self.errors = errors

    def __call__(self, part):
        from ._signals import read_file_signals

        name, code = part
        decoded = read_file_signals(name, self.database, self.options, self.opener, self.errors)
        if self.message is not None:
            decoded = None if decoded is None else decoded.get(self.message)
        if decoded is None:
            return self.meta.copy()
        return add_file_column(decoded, code, self.dtype)

    def __repr__(self):
        return "busrover.read_signals(message=%r, errors=%r, opener=%r)" % (self.message, self.errors, self.opener)

    def __dask_tokenize__(self):
        return ("busrover-read-signals", self.message, repr(sorted(self.options.items(), key=str)),
                tuple(self.dtype.categories), self.errors, self.opener.__dask_tokenize__(),
                id(self.database))


def read_signals(sources, database, *, channels=None, messages=None, raw=False, choices=True, j1939_raw=False,
                 layout="wide", passwords=None, errors="raise", limits=None, storage_options=None):
    """busrover.read_signals as Dask DataFrames, one partition per file.

    layout="wide" gives {message name: dask DataFrame} for every message of
    the database (or of messages=); each partition decodes that message of
    one file, so a file is read once per message. layout="long" gives one
    dask DataFrame, each partition all signals of one file. The meta comes
    from the database alone: building the graph opens no file.
    """
    from ._signals import _options, compile_database, empty_frame, empty_long

    opener = Opener(passwords, limits, storage_options)
    # The secrets stay out of this frame's locals, which an error reporter may capture.
    passwords = storage_options = None
    check_arguments(opener.passwords, errors)
    names = source_names(sources, opener.storage_options)
    options = _options(channels, messages, raw, choices, j1939_raw, layout, None)
    compiled = compile_database(database)
    wanted = compiled.select(messages)
    dtype = file_dtype(names)
    parts = [(name, code) for code, name in enumerate(names)]

    def collection(message, meta):
        meta = add_file_column(meta, 0, dtype)
        if not parts:
            return _dd.from_pandas(meta, npartitions=1)
        one = options if message is None else dict(options, messages=[message])
        reader = _ReadSignals(compiled, message, one, meta, dtype, opener, errors)
        return _dd.from_map(reader, parts, meta=meta, label="busrover-read-signals", enforce_metadata=False)

    if layout == "long":
        return collection(None, empty_long())
    tables = {}
    for message in wanted:
        if message.name not in tables:
            tables[message.name] = collection(message.name, empty_frame(message, raw, choices))
    return tables
