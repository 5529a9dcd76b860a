"""Many files as one Dask DataFrame: one partition per file.

    import busrover.dask
    frames = busrover.dask.read_frames(sorted(glob.glob("fleet/*.mf4")))
    per_id = frames.groupby("ID").size().compute()

The graph holds the paths, the kind and the passwords, never an open file:
each worker opens its own files. Nothing is read to build the graph unless
known_divisions=True asks for each file's time range.

Passwords travel inside the task that opens the file but stay out of the
task names, which Dask derives from a random token instead of from them, and
out of every repr Dask may log.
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

from . import Error, MdfFile
from ._fleet import (
    Passwords,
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

__all__ = ["read_frames"]


class _ReadPartition:
    """Reads the table of one file as one partition. Called with
    (path, position of the path among the sources, (first, last) time stamp
    in microseconds or None)."""

    def __init__(self, table, dtype, passwords, errors, limits, dtype_backend):
        self.table = table
        self.dtype = dtype
        self.passwords = passwords
        self.errors = errors
        self.limits = limits
        self.dtype_backend = dtype_backend

    def __call__(self, part):
        name, code, bounds = part
        with gc_paused():
            frame = read_table(name, self.table, self.passwords, self.errors, self.limits, self.dtype_backend)
        if frame is None:
            frame = self.table.empty(self.dtype_backend)
        elif bounds is not None and len(frame):
            _check_bounds(name, frame, bounds)
        return add_file_column(frame, code, self.dtype)

    def __repr__(self):
        return "busrover.read_frames(kind=%r, passwords=%r, errors=%r, limits=%r, dtype_backend=%r)" % (
            self.table.kind.name, self.passwords, self.errors, self.limits, self.dtype_backend)

    def __dask_tokenize__(self):
        return ("busrover-read-frames", self.table.kind.name, tuple(self.dtype.categories),
                self.errors, self.passwords.__dask_tokenize__(), self.limits, self.dtype_backend)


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


def _time_bounds(name, table, passwords, limits):
    return MdfFile(name, passwords=passwords.value, limits=limits)._time_bounds(table.code)


def _ranged_parts(names, table, passwords, errors, limits):
    """(path, position, bounds) of every file with rows of the kind, in time
    order, and the divisions between them."""
    ranged = []
    for code, name in enumerate(names):
        # None both for a file without rows and for one skipped.
        found = guarded(name, errors, functools.partial(_time_bounds, name, table, passwords, limits))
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
                limits=None, dtype_backend=None):
    """The tables of one kind from many files as one dask DataFrame, one
    partition per file, built with dask.dataframe.from_map.

    Arguments (limits= and dtype_backend= included) and columns as busrover.read_frames; the meta is the empty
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
    passwords = Passwords(passwords)
    names = source_names(sources)
    table = table_of(kind)
    check_arguments(passwords, errors)
    check_backend(dtype_backend)
    dtype = file_dtype(names)
    meta = add_file_column(table.empty(dtype_backend), 0, dtype)
    if known_divisions:
        parts, divisions = _ranged_parts(names, table, passwords, errors, limits)
    else:
        parts, divisions = [(name, code, None) for code, name in enumerate(names)], None
    # Dask would turn object columns into strings, and with them the lists of
    # "DataBytes" into their text.
    with dask.config.set({"dataframe.convert-string": False}):
        if not parts:
            return _dd.from_pandas(meta, npartitions=1)
        reader = _ReadPartition(table, dtype, passwords, errors, limits, dtype_backend)
        return _dd.from_map(reader, parts, meta=meta, divisions=divisions, label="busrover-read-frames",
                            enforce_metadata=False)
