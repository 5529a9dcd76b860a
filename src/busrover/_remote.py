"""Logs in object storage: files named by fsspec URLs (``s3://``, ``gs://``,
``abfs://``, ``http(s)://``, ``file://``) and globs of them.

A log over the network is read through `RemoteFile`, a read-only binary
stream that fetches byte ranges itself, so that what an operation costs is
decided here and not by a file system's one cache setting for everything.
The read-ahead is chosen per phase:

- Opening a log jumps between the blocks of the file's graph and reads a few
  small pieces of each place: a read after a jump fetches a small range, and
  a fetch that goes straight on (a long metadata block, a container's
  payload, which is decoded whole at the open) grows eightfold over the one
  before. Only a long run (a container) fetches ahead.
- Once the file is open, reading goes through the data sections. A jump
  still fetches a small range (the first record of each data group is all
  some calls want), but a run read through the middle of a range that went
  straight on is a data section being read: from then on the run fetches the
  largest ranges, each one's successor on its way in the background while the
  reader works on it (the extension decodes without the interpreter lock, and
  the fetch waits for the network without it, so the two overlap). Where the
  file system can stream (s3fs), such a run is one request instead: a GET of
  the bytes up to the next place held, whose body is read piece by piece as
  the reader comes, the next piece on its way while it works on the one before.
  A request costs more than its bytes (a simple server reads the whole object
  for each range), and the reader starts on the first piece while the rest
  is still arriving.
- The reader may say beforehand which spans it is about to read through
  (advise: the extension does so for the data sections an iteration or a
  table reads, in the order it reads them). Such a span's run starts at
  once, from its first byte not held, and fetches the largest pieces (one
  stream over s3fs) without the small fetch after the jump; where it ends,
  the next span advised starts while the reader works on the last piece.
  Without advice (the first records only, get_first_measurement) the
  phases above decide. What is
  held and on its way together stays within a bound, the places used least
  recently dropped first. A place dropped while the data sections are read
  goes to a temporary file instead of away: readers pass over a data section
  more than once (making an iterator reads every time stamp before the first
  message), and each byte is fetched once however often it is read.

fsspec, and the file system package of the protocol (s3fs for ``s3://``), are
optional: imported when a URL is first used, with a note on how to install
them when missing.

storage_options (credentials among them) are handed to the file system and
nowhere else: no exception, repr or log record carries them. Failures of the
storage name the URL: FileNotFoundError for a missing object,
PermissionError for a denied request, ConnectionError for the network or the
service failing (mid-read included, so that a table is never cut short).
"""

import bisect
import concurrent.futures
import errno
import glob
import io
import logging
import mmap
import os
import re
import sys
import tempfile
import threading

_INSTALL = 'pip install "busrover[remote]"'
_log = logging.getLogger("busrover")

# "scheme://..." and fsspec's chained "scheme::scheme://..."; a Windows drive
# ("C:\\logs") is neither.
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*(://|::)")

# The first fetch after a jump; each fetch that goes straight on is GROWTH
# times the one before, up to LARGEST_FETCH. Large ranges matter twice: a
# request's own cost (tens of milliseconds on a cloud service; on simple
# servers a read of the whole object) is small against its transfer, and
# fewer of them are answered.
FIRST_FETCH = 64 * 1024
GROWTH = 8
LARGEST_FETCH = 128 * 1024 * 1024
# Places held at once, least recently used dropped first: a reader of many
# data groups reads each one's data (and signal data) as a run of its own.
WINDOWS = 32
HELD_BYTES = 256 * 1024 * 1024
# At the open, a run that reaches this size (a container's payload) fetches
# ahead; after the open, a run read past the middle of a range does.
PREFETCH_FROM = 4 * 1024 * 1024
# Runs with a fetch on its way at once: each holds up to LARGEST_FETCH bytes.
PREFETCHES = 2
# A stream's pieces: small enough that the reader starts soon after the
# bytes arrive, large enough that handing one over costs nothing.
STREAM_PIECE = 16 * 1024 * 1024
# An advised span's run reaches this far past its end (up to the next place
# held): the extension's cache reads in pieces up to this size, so a reader
# of the span's last bytes asks for a few beyond it, which would otherwise
# cost a request of their own.
ADVISED_BEYOND = 256 * 1024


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


class _Window:
    """A fetched place: data from start. run: the size its run asked for
    (FIRST_FETCH after a jump, more where it went straight on); through: its run
    reads a data section through, fetching the largest ranges, one ahead."""

    __slots__ = ("start", "end", "data", "run", "through")

    def __init__(self, start, data, run, through):
        self.start = start
        self.end = start + len(data)
        self.data = data
        self.run = run
        self.through = through


class _Spill:
    """Fetched bytes the memory bound let go of, in an anonymous temporary
    file (in the directory Python's tempfile uses; gone when closed), so
    that a later pass reads them from the disk instead of the network.
    places: the disjoint (start, end) ranges of the object it holds, sorted.

    Where the system allows, the file bypasses the page cache (O_DIRECT):
    the bytes let go of leave memory instead of moving into cached pages,
    and filling fresh page-cache memory can cost as much as fetching the
    bytes again (800 MB took 5 to 8 s of system time on a virtual machine
    where the same bytes written directly took 0.5 s). Such a file is
    written and read in whole blocks from an aligned buffer: each place
    put is stored from a block boundary on, at the end of the file."""

    BLOCK = 4096
    CHUNK = 4 << 20  # bytes moved through the buffer at once, a multiple of BLOCK

    def __init__(self):
        self.file = tempfile.TemporaryFile(buffering=0)
        self.places = []
        self._stored = []  # (start, end, offset in the file) of each place put, sorted
        self._tail = 0
        self._align = self.BLOCK if _bypass_cache(self.file) else 1
        self._buffer = None
        self._cached = (0, 0)  # the file's bytes the buffer holds (offsets)

    def put(self, start, data):
        if self._buffer is None:
            self._buffer = mmap.mmap(-1, self.CHUNK + 2 * self.BLOCK)  # page-aligned
        offset = self._tail
        self._cached = (0, 0)
        with memoryview(data) as view, memoryview(self._buffer) as buffer:
            for at in range(0, len(view), self.CHUNK):
                n = min(self.CHUNK, len(view) - at)
                buffer[:n] = view[at:at + n]
                self.file.seek(offset + at)
                self._write(buffer[:self._aligned(n)])
        end = start + len(data)
        self._tail = offset + self._aligned(len(data))
        bisect.insort(self._stored, (start, end, offset))
        i = bisect.bisect_left(self.places, (start, end))
        # Joined with the places it touches: a pass over a data section
        # lets go of its places one after another.
        if i > 0 and self.places[i - 1][1] == start:
            i -= 1
            start = self.places[i][0]
            del self.places[i]
        if i < len(self.places) and self.places[i][0] == end:
            end = self.places[i][1]
            del self.places[i]
        self.places.insert(i, (start, end))

    def _aligned(self, n):
        return -(-n // self._align) * self._align

    def _write(self, view):
        while view:
            view = view[self.file.write(view):]

    def end_of(self, position):
        """The end of the stored place holding position; None when none does."""
        i = bisect.bisect_right(self._stored, (position, float("inf"), 0)) - 1
        if i >= 0 and position < self._stored[i][1]:
            return self._stored[i][1]
        return None

    def read(self, start, end):
        """Bytes start to end, which lie in one place put (end_of tells).
        A pass reads a place in small pieces one after another: the file is
        read a CHUNK at a time, and pieces come out of the buffer."""
        first, _, offset = self._stored[bisect.bisect_right(self._stored, (start, float("inf"), 0)) - 1]
        pieces = []
        with memoryview(self._buffer) as buffer:
            while start < end:
                at = offset + start - first
                n = min(self.CHUNK, end - start)
                if not self._cached[0] <= at < at + n <= self._cached[1]:
                    base = at - at % self._align
                    self._cached = (0, 0)
                    self.file.seek(base)
                    got = self.file.readinto(buffer[:min(len(buffer), self._tail - base)])
                    if got is None or got < at + n - base:
                        raise OSError(errno.EIO, "the temporary file of fetched bytes ended early")
                    self._cached = (base, base + got)
                skip = at - self._cached[0]
                pieces.append(bytes(buffer[skip:skip + n]))
                start += n
        return pieces[0] if len(pieces) == 1 else b"".join(pieces)

    def close(self):
        self.file.close()
        if self._buffer is not None:
            self._buffer.close()


def _bypass_cache(file):
    """Sets O_DIRECT on file where the system and its file system allow it."""
    direct = getattr(os, "O_DIRECT", 0)
    if not direct:
        return False
    import fcntl

    try:
        fcntl.fcntl(file.fileno(), fcntl.F_SETFL, fcntl.fcntl(file.fileno(), fcntl.F_GETFL) | direct)
    except OSError:
        return False
    return True


class _Stream:
    """One GET of an S3 object's bytes from start to end, whose body is
    read a piece at a time (run in the background; one read at a time).
    position: where the next piece begins, advanced when a read is asked for.
    Bytes the reader never asks for stay on the server's side of the
    connection: it waits, and closing stops it."""

    def __init__(self, fs, path, start, end):
        self.position = start
        self.future = None  # the last read asked for
        self._fs = fs
        self._path = path
        self._next = start  # where the body stands
        self._end = end
        self._body = None
        self._lock = threading.Lock()

    def read(self, size):
        from fsspec.asyn import sync

        with self._lock:
            return sync(self._fs.loop, self._read, size)

    async def _read(self, size):
        pieces, got = [], 0
        reopened = False
        while got < size:
            try:
                if self._body is None:
                    await self._open()
                chunk = await self._body.read(size - got)
            except (FileNotFoundError, PermissionError):
                raise
            except Exception:  # noqa: BLE001 (a connection dropped while idle: once more from here)
                self._drop()
                if reopened:
                    raise
                reopened = True
                continue
            if not chunk:
                self._drop()
                raise EOFError("the response ended at byte %d of %d" % (self._next, self._end))
            pieces.append(chunk)
            got += len(chunk)
            self._next += len(chunk)
        return pieces[0] if len(pieces) == 1 else b"".join(pieces)

    async def _open(self):
        bucket, key, version = self._fs.split_path(self._path)
        version = {"VersionId": version} if version else {}
        response = await self._fs._call_s3("get_object", Bucket=bucket, Key=key,
                                           Range="bytes=%d-%d" % (self._next, self._end - 1), **version)
        self._body = response["Body"]

    def _drop(self):
        if self._body is not None:
            self._body.close()
            self._body = None

    def close(self):
        with self._lock:
            body, self._body = self._body, None
        if body is not None:
            try:
                self._fs.loop.call_soon_threadsafe(body.close)
            except RuntimeError:  # the loop is gone: the interpreter is exiting
                pass


def _streams(fs):
    """Whether fs is s3fs's, whose requests _Stream makes."""
    s3fs = sys.modules.get("s3fs")
    return s3fs is not None and isinstance(fs, s3fs.S3FileSystem)


def _fetch(fs, path, start, size):
    """The bytes of a range. Also run in the background, where it holds no
    reference to the RemoteFile: a file dropped while a fetch runs is closed
    at once, and its close waits for the fetch."""
    return fs.cat_file(path, start=start, end=start + size)


class RemoteFile(io.RawIOBase):
    """A read-only, seekable binary stream over one object of an fsspec file
    system, fetching byte ranges as described at the top of this module.
    opened() tells it that the open is over and the data sections follow."""

    def __init__(self, fs, path, url, storage_options=None):
        self._fs = fs
        self._path = path
        self.name = public_url(url)
        self._failure = StorageFailure(url, storage_options)
        self._position = 0
        self._reading_data = False
        self._windows = []  # held places, most recently used last
        self._pending = {}  # start -> (size, future) of the fetches running ahead
        self._pool = None
        self._spill = None  # a _Spill once a place is let go of while reading data; False once it failed
        self._streams = [] if _streams(fs) else None  # open ones, most recently used last
        self._advised = []  # (start, end) of the spans the reader said it reads through next, in order
        self._ahead = LARGEST_FETCH if self._streams is None else STREAM_PIECE
        try:
            self.size = int(fs.size(path))
        except Exception as exc:  # noqa: BLE001 (every failure of the storage names the URL)
            raise self._failure(exc, "finding the object's size") from None

    def __repr__(self):
        return "<busrover RemoteFile %s>" % self.name

    def opened(self):
        self._reading_data = True

    def advise(self, offset, length):
        """The reader's word that it is about to read bytes offset to
        offset + length through (a length past the end: to the end). A
        hint: what reads give never depends on it."""
        end = min(self.size, offset + length)
        if self.closed or offset < 0 or offset >= end or (offset, end) in self._advised:
            return
        self._advised.append((offset, end))
        if len(self._advised) == 1:
            self._start_advised()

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
        if whence == 0 and offset >= 0:  # the reader's usual call, once per value it reads
            self._position = offset
            return offset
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
        position = self._position
        end = self.size if size is None or size < 0 else min(self.size, position + size)
        if position >= end:
            return b""
        # Most reads (many small ones, of values one by one) lie in one place.
        piece = self._piece(position, end)
        self._position = position + len(piece)
        if self._position == end:
            return piece
        pieces = [piece]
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
        """Drops what is held; a fetch on its way is waited for, so that no
        thread of the file outlives it."""
        self._windows = []
        self._pending = {}
        self._advised = []
        if self._spill:
            self._spill.close()
        self._spill = None
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None
        for stream in self._streams or ():
            stream.close()
        self._streams = None
        super().close()

    def _piece(self, position, end):
        """Bytes from position up to at most end, out of a held place, a
        fetch running ahead, or a new fetch."""
        window = self._held(position)
        if window is not None:
            if (not window.through and self._reading_data and window.run > FIRST_FETCH
                    and 2 * (position - window.start) >= len(window.data)):
                window.through = True
                self._fetch_ahead(window)
            start = window.start
            return window.data[position - start:end - start]
        if self._spill:
            spilled = self._spill.end_of(position)
            if spilled is not None:
                try:
                    return self._spill.read(position, min(end, spilled))
                except OSError as exc:
                    self._give_up_spill(exc)
        for start, (size, future) in list(self._pending.items()):
            if start <= position < start + size:
                del self._pending[start]
                self._hold(start, self._result(future, start, size), size, True)
                return self._piece(position, end)
        span = self._advised_span(position)
        if span is not None:
            # Advised but not on its way (the reader jumped within the span):
            # its run goes on from here.
            self._prefetch(position, self._advised_piece(position, span), waited=True)
            if position in self._pending:
                return self._piece(position, end)
        # A fetch that continues a held place goes on with its run; anything
        # else is a jump and starts small.
        run, through = FIRST_FETCH, False
        previous = self._ending_at(position)
        if previous is not None:
            through = previous.through
            run = LARGEST_FETCH if through else min(max(previous.run, len(previous.data)) * GROWTH, LARGEST_FETCH)
        size = self._unheld(position, min(max(run, end - position), self.size - position))
        self._hold(position, self._get(position, size), run, through)
        return self._piece(position, end)

    def _held(self, position):
        """The held place of position, now the most recently used; None
        when there is none."""
        windows = self._windows
        if windows and windows[-1].start <= position < windows[-1].end:
            return windows[-1]
        for window in reversed(windows):
            if window.start <= position < window.end:
                windows.remove(window)
                windows.append(window)
                return window
        return None

    def _ending_at(self, position):
        """The held place that ends at position, whose run goes on from
        there; None when there is none. It stays held: readers step back a
        little now and then (a value across the end of their buffer)."""
        for window in self._windows:
            if window.end == position:
                return window
        return None

    def _hold(self, start, data, run, through):
        """Keeps a fetched place; a run reading through fetches on ahead of it."""
        if not data:
            raise self._failure(EOFError("the object ended at %d bytes, shorter than its size %d"
                                         % (start, self.size)), "reading")
        window = _Window(start, data, run, through or run >= PREFETCH_FROM)
        self._windows.append(window)
        self._evict()
        if window.through:
            self._fetch_ahead(window)

    def _fetch_ahead(self, window):
        after = window.end
        span = self._advised_span(window.start)
        if span is not None and after >= span[1]:
            # The span's last piece: the reader goes on with the next one.
            self._advised.remove(span)
            self._start_advised()
            return
        if span is not None:
            self._prefetch(after, self._advised_piece(after, span))
        elif after < self.size:
            self._prefetch(after, self._unheld(after, min(self.size - after, self._ahead)))

    def _advised_span(self, position):
        for span in self._advised:
            if span[0] <= position < span[1]:
                return span
        return None

    def _advised_piece(self, position, span):
        """The size of the fetch at position in an advised span: the
        largest, or the rest of the span and ADVISED_BEYOND bytes after
        it where that is not much more."""
        size = min(self.size, span[1] + ADVISED_BEYOND) - position
        return self._unheld(position, self._ahead if size > self._ahead + ADVISED_BEYOND else size)

    def _start_advised(self):
        """Starts the run of the first span advised that is not all held."""
        while self._advised:
            start, end = self._advised[0]
            position = self._first_unheld(start, end)
            if position is not None:
                self._prefetch(position, self._advised_piece(position, self._advised[0]))
                return
            del self._advised[0]

    def _places(self):
        """(start, end) of the bytes held, on their way or on disk."""
        places = [(w.start, w.end) for w in self._windows]
        places += [(start, start + n) for start, (n, _) in self._pending.items()]
        if self._spill:
            places += self._spill.places
        return places

    def _first_unheld(self, start, end):
        """The first byte from start on, before end, that is neither held
        nor on its way nor on disk; None when there is none."""
        for place_start, place_end in sorted(self._places()):
            if place_start <= start < place_end:
                start = place_end
        return start if start < end else None

    def _unheld(self, position, size):
        """size, cut short where bytes held or on their way begin (0 when
        position is among them): no byte is fetched twice while it is held
        (data groups read side by side run into each other's places)."""
        limit = position + size
        for start, end in self._places():
            if start <= position < end:
                return 0
            if position < start < limit:
                limit = start
        return limit - position

    def _evict(self):
        """Drops the least recently used places beyond the bounds, which
        count the fetches on their way too; the place used last stays."""
        held = sum(len(w.data) for w in self._windows) + sum(size for size, _ in self._pending.values())
        while len(self._windows) > 1 and (len(self._windows) > WINDOWS or held > HELD_BYTES):
            window = self._windows.pop(0)
            held -= len(window.data)
            if self._reading_data and self._spill is not False:
                self._keep(window)

    def _keep(self, window):
        """Writes a place let go of to the temporary file. Without one (a
        full disk, no temporary directory) its bytes are fetched again
        when read again."""
        try:
            if self._spill is None:
                self._spill = _Spill()
            self._spill.put(window.start, window.data)
        except OSError as exc:
            self._give_up_spill(exc)

    def _give_up_spill(self, exc):
        _log.warning("%s: fetched bytes are not kept on disk (%s): a second pass fetches them again",
                     self.name, exc)
        if self._spill:
            self._spill.close()
        self._spill = False

    def _result(self, future, start, size):
        try:
            return future.result()
        except Exception as exc:  # noqa: BLE001 (every failure of the storage names the URL)
            raise self._failure(exc, "reading bytes %d to %d" % (start, start + size)) from None

    def _get(self, start, size):
        try:
            return _fetch(self._fs, self._path, start, size)
        except Exception as exc:  # noqa: BLE001
            raise self._failure(exc, "reading bytes %d to %d" % (start, start + size)) from None

    def _prefetch(self, start, size, waited=False):
        # A failure waits in the future until the bytes are wanted. More
        # runs than PREFETCHES wait for their turn (unless the reader waits
        # for this one): a fetch dropped while it runs would have cost its
        # bytes for nothing.
        if start in self._pending or size <= 0 or (len(self._pending) >= PREFETCHES and not waited):
            return
        if self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(PREFETCHES, thread_name_prefix="busrover-fetch")
        if self._streams is None:
            future = self._pool.submit(_fetch, self._fs, self._path, start, size)
        else:
            stream = self._stream_at(start)
            stream.position += size
            future = stream.future = self._pool.submit(stream.read, size)
        self._pending[start] = (size, future)
        self._evict()

    def _stream_at(self, start):
        """The stream whose next piece begins at start, or a new one from
        there (closing the one used least recently among those without a
        read on its way)."""
        for stream in self._streams:
            if stream.position == start:
                self._streams.remove(stream)
                self._streams.append(stream)
                return stream
        if len(self._streams) >= PREFETCHES:
            idle = [s for s in self._streams if s.future is None or s.future.done()]
            self._streams.remove(idle[0])
            idle[0].close()
        # Up to the bytes held or on their way after start, or the end of
        # the span advised: a GET asks for what will be read, and no more
        # goes into the connection's buffers than that when the reader stops
        # short of it.
        span = self._advised_span(start)
        end = self.size if span is None else min(self.size, span[1] + ADVISED_BEYOND)
        stream = _Stream(self._fs, self._path, start, start + self._unheld(start, end - start))
        self._streams.append(stream)
        return stream


def opened(source, mdf):
    """mdf, the MdfFile just opened over source: a RemoteFile reads data
    sections from now on."""
    if isinstance(source, RemoteFile):
        source.opened()
    return mdf


def open_file(urlpath, *, storage_options=None, passwords=None, limits=None):
    """busrover.open: an MdfFile of a local path or of the object an fsspec
    URL names."""
    from . import MdfFile

    opening = source(urlpath, storage_options)
    return opened(opening, MdfFile(opening, passwords=passwords, limits=limits))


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
