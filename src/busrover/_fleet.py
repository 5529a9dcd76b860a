"""Many files as one table: the pieces that `busrover.read_frames` and
`busrover.dask.read_frames` share.

A source is named by its path alone, so that the same text can travel to a
Dask worker and name the rows it gave in the categorical "File" column. The
empty table of a kind (`busrover._kinds`) stands for the extension's
tables (as Dask's meta, or as the result when no file has rows) without a
file being read.

pandas and numpy are imported where they are used: `import busrover` works
without them.
"""

import contextlib
import gc
import logging
import os
import uuid

from . import Error, MdfFile, _kinds, _remote

_log = logging.getLogger("busrover")

_ERRORS = ("raise", "skip")


def table_of(kind):
    """The Table of a kind (its MessageTypes member or name), once the
    extension has the table methods."""
    table = _kinds.table_of(kind)
    if not hasattr(MdfFile, table.method):  # the extension found no numpy or pandas
        raise ImportError("read_frames needs numpy and pandas: pip install numpy pandas")
    return table


def source_names(sources, storage_options=None):
    """The name of every source, in the order given: paths as text, URLs as
    given, a glob (of paths or of URLs) replaced by what it matches, sorted.
    A single name stands for itself, not for the characters in it."""
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    names = []
    for source in sources:
        name = os.fspath(source) if isinstance(source, (str, os.PathLike)) else None
        if not isinstance(name, str):
            raise TypeError("sources must be paths or URLs (str or os.PathLike), not %s" % type(source).__name__)
        names.append(name)
    names = _remote.expand(names, storage_options)
    seen = set()
    for name in names:
        if name in seen:
            raise ValueError("%s is listed twice in sources" % name)
        seen.add(name)
    return names


class Passwords:
    """The passwords dictionary, kept out of sight until the native call that
    opens a file: out of every repr (Dask's logs, the locals an error
    reporter captures from a traceback) and out of Dask's task names, which
    derive from a random token instead."""

    __slots__ = ("value", "_token")

    def __init__(self, value):
        self.value = value
        # Random: a hash of the passwords in a task name could be tested
        # against guesses.
        self._token = "none" if value is None else uuid.uuid4().hex

    def __repr__(self):
        return "<passwords>" if self.value is not None else "None"

    def __dask_tokenize__(self):
        return ("busrover-passwords", self._token)

    def __getstate__(self):
        return (self.value, self._token)

    def __setstate__(self, state):
        self.value, self._token = state


class Opener:
    """Opens each file of a call the same way: its passwords, limits and
    storage options. It travels to Dask workers inside their tasks; its repr
    shows none of the secrets, and its Dask token is random, so that no hash
    of them can be tested against guesses."""

    __slots__ = ("passwords", "limits", "storage_options", "_token")

    def __init__(self, passwords=None, limits=None, storage_options=None):
        if storage_options is not None and not isinstance(storage_options, dict):
            raise TypeError("storage_options must be a dict")
        self.passwords = Passwords(passwords)
        self.limits = limits
        self.storage_options = storage_options
        self._token = uuid.uuid4().hex

    def __call__(self, name):
        # Storage options are the URLs' business: local paths of the same
        # call ignore them. The passwords become no local of a frame here,
        # which an error reporter may capture.
        source = _remote.source(name, self.storage_options if _remote.is_url(name) else None)
        return _remote.opened(source, MdfFile(source, passwords=self.passwords.value, limits=self.limits))

    def __repr__(self):
        return "busrover.Opener(passwords=%r, limits=%r, storage_options=%s)" % (
            self.passwords, self.limits, "None" if self.storage_options is None else "<storage_options>")

    def __dask_tokenize__(self):
        return ("busrover-opener", self._token)

    def __getstate__(self):
        return (self.passwords, self.limits, self.storage_options, self._token)

    def __setstate__(self, state):
        self.passwords, self.limits, self.storage_options, self._token = state


def check_arguments(passwords, errors):
    """Refuses what would make every file fail alike, before any is opened:
    errors="skip" is for files, not for arguments. passwords: a Passwords."""
    if passwords.value is not None and not isinstance(passwords.value, dict):
        raise TypeError("passwords must be a dict")
    if errors not in _ERRORS:
        raise ValueError("errors must be 'raise' or 'skip', not %r" % (errors,))


def file_dtype(names):
    """The categorical dtype of the "File" column: every source, in order."""
    import pandas as pd

    return pd.CategoricalDtype(categories=names, ordered=False)


def add_file_column(frame, code, dtype):
    """Appends the "File" column, every row naming category `code`."""
    import numpy as np
    import pandas as pd

    codes = np.full(len(frame), code, dtype=np.int32)
    frame.insert(len(frame.columns), "File", pd.Categorical.from_codes(codes, dtype=dtype))
    return frame


@contextlib.contextmanager
def gc_paused():
    """Keeps the cyclic garbage collector off inside: a table holds one list
    per row, and every full collection while they pile up would walk all of
    them again, although lists of ints can never be part of a cycle."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _named(exc, name):
    """exc again, its text led by the file's name; same type where it can be
    built from a text alone. An exception of the storage that names the
    file already stays as it is."""
    if isinstance(exc, OSError) and exc.filename == _remote.public_url(name):
        return exc
    text = "%s: %s" % (name, exc)
    try:
        named = type(exc)(text)
    except Exception:
        named = Error(text)
    if not isinstance(named, Exception) or str(named) != text:
        named = Error(text)
    return named


def guarded(name, errors, read):
    """read() for the file `name`. A failure raises with the file's name, or
    with errors="skip" is logged on the "busrover" logger and gives None."""
    try:
        return read()
    except Exception as exc:
        if errors == "skip":
            _log.warning("Skipped %s: %s: %s", _remote.public_url(name), type(exc).__name__, exc)
            return None
        named = _named(exc, _remote.public_url(name))
        if named is exc:
            raise
        raise named from exc


def check_backend(dtype_backend):
    """None (numpy columns) or "pyarrow" (pandas.ArrowDtype columns)."""
    if dtype_backend not in (None, "pyarrow"):
        raise ValueError("dtype_backend must be None or 'pyarrow', not %r" % (dtype_backend,))


def read_table(name, table, opener, errors, dtype_backend=None):
    """The table of one file, or None when it was skipped. opener: an Opener."""
    return guarded(name, errors, lambda: getattr(opener(name), table.method)(dtype_backend=dtype_backend))


def read_frames(sources, kind="CAN_DataFrame", passwords=None, errors="raise", *, limits=None,
                dtype_backend=None, storage_options=None):
    """The tables of one kind from many files as one pandas DataFrame.

    sources: paths (str or os.PathLike) or fsspec URLs ("s3://bucket/log.mf4"),
    globs of either ("s3://bucket/2026/12/*.mf4", matches sorted), or a
    single one of these. kind:
    "CAN_DataFrame", "CAN_ErrorFrame" or "LIN_Frame" (or the MessageTypes
    member): the columns of MdfFile.get_data_frame_can,
    get_data_frame_can_error or get_data_frame_lin, plus a categorical "File"
    column naming the source of each row (its categories are the sources in
    the order given). passwords and limits (keyword-only): as for MdfFile,
    used for every file; storage_options (keyword-only): for the file
    system of the URLs (credentials, endpoint), as fsspec takes them. Rows
    are in time order; rows with equal time stamps keep the order of their
    files. dtype_backend (keyword-only): None for numpy columns, "pyarrow"
    for pandas.ArrowDtype columns ("DataBytes" as binary[pyarrow], no
    Python object per row).

    errors="raise": a file that cannot be read raises its exception with the
    file's name in front. errors="skip": the file is left out and a warning
    naming it goes to the "busrover" logger.

    Python's cyclic garbage collector is kept off during the call (and back
    on after it if it was on): the tables hold one list per row.
    """
    opener = Opener(passwords, limits, storage_options)
    # The secrets stay out of this frame's locals, which an error reporter may capture.
    passwords = storage_options = None
    table = table_of(kind)
    check_arguments(opener.passwords, errors)
    check_backend(dtype_backend)
    names = source_names(sources, opener.storage_options)
    dtype = file_dtype(names)
    frames = []
    with gc_paused():
        for code, name in enumerate(names):
            frame = read_table(name, table, opener, errors, dtype_backend)
            if frame is not None:
                frames.append(add_file_column(frame, code, dtype))
        if not frames:
            return add_file_column(table.empty(dtype_backend), 0, dtype)
        return _join_in_time_order(frames)


def _join_in_time_order(frames):
    """One frame of all rows in time order; equal time stamps keep the order
    of their frames. Each table is in time order already: when their time
    ranges do not overlap, putting the tables in order is enough and the
    rows need no sort."""
    import pandas as pd

    if len(frames) == 1:
        return frames[0]
    filled = [f for f in frames if len(f)]
    ranges = sorted((f.index[0], f.index[-1], position) for position, f in enumerate(filled)
                    if f.index.is_monotonic_increasing)
    if len(ranges) == len(filled) and all(a[1] < b[0] for a, b in zip(ranges, ranges[1:])):
        return pd.concat([filled[position] for _, _, position in ranges] or frames[:1])
    return pd.concat(frames).sort_index(kind="stable")
