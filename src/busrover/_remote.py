"""Logs in object storage: files named by fsspec URLs (``s3://``, ``gs://``,
``abfs://``, ``http(s)://``, ``file://``) and globs of them.

A log over the network is read through `RemoteFile`, a read-only binary
stream that fetches byte ranges itself, so that what an operation costs is
decided here and not by a file system's one cache setting for everything:

- Opening a plain log jumps between the blocks of the file's graph and reads
  a few small pieces of each place; a read after a jump fetches a small range.
- Reading the data (iterating, building a table, decoding a container) goes
  straight on through large sections; each fetch that continues the one
  before grows eightfold up to a cap, and once a run is long the next range
  is fetched in the background while the reader works on this one (the
  extension decodes without the interpreter lock, so the two overlap).

fsspec, and the file system package of the protocol (s3fs for ``s3://``), are
optional: imported when a URL is first used, with a note on how to install
them when missing.

storage_options (credentials among them) are handed to the file system and
nowhere else: no exception, repr or log record carries them. Failures of the
storage name the URL: FileNotFoundError for a missing object,
PermissionError for a denied request, ConnectionError for the network or the
service failing (mid-read included, so that a table is never cut short).
"""

import concurrent.futures
import errno
import glob
import io
import os
import re
import threading

_INSTALL = 'pip install "busrover[remote]"'

# "scheme://..." and fsspec's chained "scheme::scheme://..."; a Windows drive
# ("C:\\logs") is neither.
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*(://|::)")

# The first fetch after a jump; each fetch that goes straight on is GROWTH
# times the one before, up to LARGEST_FETCH: a few requests reach a size where
# the request's own cost (tens of milliseconds on a cloud service) is small
# against its transfer.
FIRST_FETCH = 64 * 1024
GROWTH = 8
LARGEST_FETCH = 64 * 1024 * 1024
# Places held at once, least recently used dropped first: a reader of many
# data groups reads each one's data (and signal data) as a run of its own.
WINDOWS = 32
HELD_BYTES = 256 * 1024 * 1024
# A run that reaches this size is sequential reading: its next range is
# fetched in the background, for at most PREFETCHES runs at once.
PREFETCH_FROM = 4 * 1024 * 1024
PREFETCHES = 2


def is_url(name):
    """True for a text naming an fsspec URL rather than a local path."""
    return isinstance(name, str) and _URL.match(name) is not None


def has_glob(name):
    return glob.has_magic(name)


def _fsspec():
    try:
        import fsspec
    except ImportError as exc:
        raise ImportError("reading URLs needs fsspec: %s" % _INSTALL) from exc
    return fsspec


def filesystem(url, storage_options):
    """(file system, path inside it) of a URL. A missing package of the
    protocol raises ImportError saying what to install."""
    fsspec = _fsspec()
    try:
        return fsspec.core.url_to_fs(url, **(storage_options or {}))
    except ImportError as exc:
        # fsspec names the package of the protocol ("Install s3fs to access S3").
        protocol = url.split(":", 1)[0]
        hint = " (%s)" % _INSTALL if protocol in ("s3", "s3a") else ""
        raise ImportError("reading %s:// URLs: %s%s" % (protocol, exc, hint)) from None


def public_url(url):
    """The URL as it may be shown: user and password of an http(s) URL left out."""
    return re.sub(r"^([A-Za-z][A-Za-z0-9+.\-]*://)[^/@]*@", r"\1", url)


class StorageFailure:
    """Turns a failure of the file system into an exception naming the URL,
    with every secret of storage_options taken out of its text. The
    original is not chained: its arguments may hold a signed request."""

    def __init__(self, url, storage_options):
        self.url = public_url(url)
        self._secrets = sorted(_secret_texts(storage_options), key=len, reverse=True)

    def clean(self, text):
        for secret in self._secrets:
            text = text.replace(secret, "***")
        return text

    def __call__(self, exc, doing):
        cause = self.clean(str(exc) or type(exc).__name__)
        if isinstance(exc, FileNotFoundError):
            return FileNotFoundError(errno.ENOENT, "no such object", self.url)
        if isinstance(exc, PermissionError):
            return PermissionError(errno.EACCES, "access denied (%s)" % cause, self.url)
        return ConnectionError(errno.EIO, "storage failed while %s: %s: %s" % (doing, type(exc).__name__, cause),
                               self.url)


def _secret_texts(value):
    """Every text inside storage_options long enough to be a secret."""
    if isinstance(value, dict):
        for v in value.values():
            yield from _secret_texts(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from _secret_texts(v)
    elif isinstance(value, bytes):
        yield from _secret_texts(value.decode("utf-8", "replace"))
    elif isinstance(value, str) and len(value) >= 4:
        yield value


class RemoteFile(io.RawIOBase):
    """A read-only, seekable binary stream over one object of an fsspec file
    system, fetching byte ranges as described at the top of this module.

    requests and bytes_fetched count the ranges fetched and their bytes (the
    request for the object's size not included)."""

    def __init__(self, fs, path, url, storage_options=None):
        self._fs = fs
        self._path = path
        self.name = public_url(url)
        self._failure = StorageFailure(url, storage_options)
        self._lock = threading.Lock()
        self._position = 0
        # Held places, most recently used last: [start, bytes, next run size].
        self._windows = []
        self._pending = {}  # start -> (size, future) of the fetches running ahead
        self._pool = None
        self.requests = 0
        self.bytes_fetched = 0
        try:
            self.size = int(fs.size(path))
        except Exception as exc:  # noqa: BLE001 (every failure of the storage names the URL)
            raise self._failure(exc, "finding the object's size") from None

    def __repr__(self):
        return "<busrover RemoteFile %s>" % self.name

    # The io interface the extension's stream adapter and Python callers use.
    def readable(self):
        return True

    def seekable(self):
        return True

    def writable(self):
        return False

    def tell(self):
        return self._position

    def seek(self, offset, whence=0):
        if whence == 0:
            target = offset
        elif whence == 1:
            target = self._position + offset
        elif whence == 2:
            target = self.size + offset
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if target < 0:
            raise ValueError("negative seek position %d" % target)
        self._position = target
        return target

    def read(self, size=-1):
        self._checkClosed()
        end = self.size if size is None or size < 0 else min(self.size, self._position + size)
        pieces = []
        while self._position < end:
            piece = self._piece(self._position, end)
            pieces.append(piece)
            self._position += len(piece)
        return b"".join(pieces)

    def readall(self):
        return self.read()

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)

    def close(self):
        self._windows = []
        self._pending = {}
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None
        super().close()

    def _piece(self, position, end):
        """Bytes from position up to at most end, out of a held place, a
        fetch running ahead, or a new fetch."""
        for window in reversed(self._windows):
            start, data, _ = window
            if start <= position < start + len(data):
                self._windows.remove(window)
                self._windows.append(window)
                return data[position - start:end - start]
        for start, (size, future) in list(self._pending.items()):
            if start <= position < start + size:
                del self._pending[start]
                self._hold(start, self._result(future, start, size), size)
                return self._piece(position, end)
        # A fetch that continues a held place goes on with its run, grown;
        # anything else is a jump and starts small.
        run = FIRST_FETCH
        for window in self._windows:
            if window[0] + len(window[1]) == position:
                run = min(window[2] * GROWTH, LARGEST_FETCH)
                self._windows.remove(window)
                break
        size = self._unheld(position, min(max(run, end - position), self.size - position))
        self._hold(position, self._get(position, size), run)
        return self._piece(position, end)

    def _hold(self, start, data, run):
        """Keeps a fetched place; a long run fetches on ahead of it."""
        if not data:
            raise self._failure(EOFError("the object ended at %d bytes, shorter than its size %d"
                                         % (start, self.size)), "reading")
        self._windows.append([start, data, max(run, len(data))])
        self._evict()
        after = start + len(data)
        if run >= PREFETCH_FROM and after < self.size:
            self._prefetch(after, self._unheld(after, min(self.size - after, LARGEST_FETCH)))

    def _unheld(self, position, size):
        """size, cut short where bytes held or on their way begin: no byte
        is fetched twice while it is held (data groups read side by side
        run into each other's places)."""
        limit = position + size
        for start in [w[0] for w in self._windows] + list(self._pending):
            if position < start < limit:
                limit = start
        return limit - position

    def _evict(self):
        """Drops the least recently used places beyond the bounds; the one
        just fetched stays."""
        held = sum(len(w[1]) for w in self._windows)
        while len(self._windows) > 1 and (len(self._windows) > WINDOWS or held > HELD_BYTES):
            held -= len(self._windows.pop(0)[1])

    def _result(self, future, start, size):
        try:
            return future.result()
        except Exception as exc:  # noqa: BLE001 (every failure of the storage names the URL)
            raise self._failure(exc, "reading bytes %d to %d" % (start, start + size)) from None

    def _get(self, start, size):
        try:
            return self._get_raw(start, size)
        except Exception as exc:  # noqa: BLE001
            raise self._failure(exc, "reading bytes %d to %d" % (start, start + size)) from None

    def _prefetch(self, start, size):
        if start in self._pending or size <= 0:
            return
        # More runs than that wait for their turn: a fetch dropped while it
        # runs would have cost its bytes for nothing.
        if len(self._pending) >= PREFETCHES:
            return
        if self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(PREFETCHES, thread_name_prefix="busrover-fetch")
        self._pending[start] = (size, self._pool.submit(self._get_raw, start, size))

    def _get_raw(self, start, size):
        # Also in the background, where a failure waits in the future until
        # the bytes are wanted.
        with self._lock:
            self.requests += 1
        data = self._fs.cat_file(self._path, start=start, end=start + size)
        with self._lock:
            self.bytes_fetched += len(data)
        return data


def open_file(urlpath, *, storage_options=None, passwords=None, limits=None):
    """busrover.open: an MdfFile of a local path or of the object an fsspec
    URL names."""
    from . import MdfFile

    return MdfFile(source(urlpath, storage_options), passwords=passwords, limits=limits)


def source(urlpath, storage_options=None):
    """What MdfFile reads for a path or a URL: the local path (a file:// URL
    included: the extension reads a local file itself, without the
    interpreter), or a RemoteFile over the one object the URL names."""
    if isinstance(urlpath, os.PathLike):
        urlpath = os.fspath(urlpath)
    if not isinstance(urlpath, str):
        raise TypeError("urlpath must be a path or a URL (str or os.PathLike), not %s" % type(urlpath).__name__)
    if not is_url(urlpath):
        if storage_options is not None:
            raise ValueError("storage_options are for URLs; %s is a local path" % urlpath)
        return urlpath
    if storage_options is not None and not isinstance(storage_options, dict):
        raise TypeError("storage_options must be a dict")
    if has_glob(urlpath):
        raise ValueError("%s names several objects: busrover.open reads one" % public_url(urlpath))
    fs, path = filesystem(urlpath, storage_options)
    if _is_local(fs):
        return path
    return RemoteFile(fs, path, urlpath, storage_options)


def _is_local(fs):
    from fsspec.implementations.local import LocalFileSystem

    return isinstance(fs, LocalFileSystem)


def expand(sources, storage_options=None):
    """The names of every source, in the order given, a glob replaced by the
    names it matches (sorted). URLs keep their protocol; a glob over URLs
    that matches nothing raises FileNotFoundError naming it."""
    names = []
    for name in sources:
        if not has_glob(name):
            names.append(name)
        elif is_url(name):
            names.extend(_expand_url(name, storage_options))
        elif os.path.exists(name):
            names.append(name)  # a local file whose name holds a glob character
        else:
            matches = sorted(glob.glob(name))
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches", name)
            names.extend(matches)
    return names


def _expand_url(url, storage_options):
    fs, pattern = filesystem(url, storage_options)
    failure = StorageFailure(url, storage_options)
    try:
        matches = sorted(fs.glob(pattern))
    except Exception as exc:  # noqa: BLE001
        raise failure(exc, "listing the objects") from None
    if not matches:
        raise FileNotFoundError(errno.ENOENT, "no object matches", failure.url)
    return [fs.unstrip_protocol(path) for path in matches]
