"""Logs in object storage: busrover.open, read_frames and busrover.dask over
s3:// URLs served by a real S3 protocol server (moto) on 127.0.0.1, what
reading costs in requests and bytes, and the failures of the storage."""
import errno
import io
import json
import logging
import os
import pathlib
import pickle
import re
import sys
import threading

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("s3fs")
pytest.importorskip("moto.server")

import busrover  # noqa: E402
from fixtures import mdf_builder as mb  # noqa: E402
from fixtures.s3_server import ACCESS_KEY, SECRET_KEY, S3Server  # noqa: E402
from test_fleet import KINDS, PASSWORDS, write_fleet  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parents[2] / "data"
SAMPLE_PASSWORDS = {"default": "busrover-sample"}
BUCKET = "fleet"


@pytest.fixture(scope="session")
def s3():
    with S3Server() as server:
        yield server


@pytest.fixture(scope="module")
def fleet(s3, tmp_path_factory):
    """The local fleet of test_fleet (plain, compressed and encrypted; sorted
    and unsorted) and the shared samples, each also uploaded to
    s3://fleet/...; returns {url: local path}."""
    directory = tmp_path_factory.mktemp("remote_fleet")
    local = [pathlib.Path(path) for path, _ in write_fleet(directory, count=6)]
    fs = s3.filesystem()
    fs.makedirs(BUCKET, exist_ok=True)
    urls = {}
    for path in local:
        url = "s3://%s/logs/%s" % (BUCKET, path.name)
        fs.put_file(str(path), url)
        urls[url] = str(path)
    for name in ("sample.mf4", "sample_compressed.mf4", "sample_encrypted.mf4"):
        url = "s3://%s/samples/%s" % (BUCKET, name)
        fs.put_file(str(DATA / name), url)
        urls[url] = str(DATA / name)
    return urls


@pytest.fixture(scope="module")
def big_log(s3, tmp_path_factory):
    """A sorted log of some megabytes (its data far beyond what an open
    should read) at s3://fleet/big.mf4; returns (url, local path, size)."""
    msgs = mb.make_messages(120_000, seed=7, fd_ratio=0.2, can_buses=(1, 2), rate_hz=2000.0)
    data = mb.sorted_bus_log(msgs).data
    path = tmp_path_factory.mktemp("big") / "big.mf4"
    path.write_bytes(data)
    fs = s3.filesystem()
    fs.makedirs(BUCKET, exist_ok=True)
    url = "s3://%s/big.mf4" % BUCKET
    fs.put_file(str(path), url)
    return url, str(path), len(data)


def renamed(frame, urls):
    """frame with its File column naming local paths instead of URLs."""
    out = frame.copy()
    out["File"] = out["File"].cat.rename_categories([urls[url] for url in out["File"].cat.categories])
    return out


def messages(mdf):
    return [(m.timestamp, m.kind, m.channel, m.id, m.data) for m in mdf.get_iterator()]


@pytest.mark.parametrize("name", ["logs/log_00.mf4", "logs/log_01.mf4", "logs/log_02.mf4",
                                  "samples/sample.mf4", "samples/sample_compressed.mf4",
                                  "samples/sample_encrypted.mf4"])
def test_open_reads_an_object_as_its_file(s3, fleet, name):
    url = "s3://%s/%s" % (BUCKET, name)
    passwords = SAMPLE_PASSWORDS if "sample" in name else PASSWORDS
    remote = busrover.open(url, storage_options=s3.storage_options, passwords=passwords)
    local = busrover.MdfFile(fleet[url], passwords=passwords)
    assert isinstance(remote, busrover.MdfFile)
    assert messages(remote) == messages(local)
    assert remote.get_first_measurement() == local.get_first_measurement()
    assert remote.get_metadata() == local.get_metadata()
    pd.testing.assert_frame_equal(remote.get_data_frame_lin(), local.get_data_frame_lin())


@pytest.mark.parametrize("kind", KINDS)
def test_read_frames_over_a_glob_equals_the_local_result(s3, fleet, kind):
    urls = sorted(url for url in fleet if "/logs/" in url)
    table = busrover.read_frames("s3://%s/logs/log_*.mf4" % BUCKET, kind, PASSWORDS,
                                 storage_options=s3.storage_options)
    assert list(table["File"].cat.categories) == urls
    local = busrover.read_frames([fleet[u] for u in urls], kind, PASSWORDS)
    pd.testing.assert_frame_equal(renamed(table, fleet), local)


@pytest.mark.parametrize("kind", KINDS)
def test_arrow_backed_tables_over_a_glob_equal_the_local_ones(s3, fleet, kind):
    pytest.importorskip("pyarrow")
    urls = sorted(url for url in fleet if "/logs/" in url)
    table = busrover.read_frames("s3://%s/logs/log_*.mf4" % BUCKET, kind, PASSWORDS, dtype_backend="pyarrow",
                                 storage_options=s3.storage_options)
    local = busrover.read_frames([fleet[u] for u in urls], kind, PASSWORDS, dtype_backend="pyarrow")
    assert len(table) and all(isinstance(dtype, pd.ArrowDtype) for dtype in table.drop(columns="File").dtypes)
    pd.testing.assert_frame_equal(renamed(table, fleet), local)


@pytest.mark.parametrize("layout", ["wide", "long"])
def test_read_signals_over_a_glob_equals_the_local_result(s3, tmp_path, write_file, layout):
    pytest.importorskip("cantools")
    from test_signals import fleet as signal_fleet

    database, files = signal_fleet(tmp_path, write_file)
    fs = s3.filesystem()
    fs.makedirs(BUCKET, exist_ok=True)
    urls = {}
    for path in files:
        url = "s3://%s/signals/%s" % (BUCKET, pathlib.Path(path).name)
        fs.put_file(path, url)
        urls[url] = path
    remote = busrover.read_signals("s3://%s/signals/f*.mf4" % BUCKET, database, layout=layout,
                                   storage_options=s3.storage_options)
    local = busrover.read_signals(files, database, layout=layout)
    if layout == "long":
        remote, local = {None: remote}, {None: local}
    assert sorted(remote, key=str) == sorted(local, key=str) and len(local) >= 1
    for message, table in remote.items():
        assert list(table["File"].cat.categories) == sorted(urls)
        pd.testing.assert_frame_equal(renamed(table, urls), local[message])
        assert table.attrs == local[message].attrs


def test_local_and_remote_sources_mix(s3, fleet):
    url = "s3://%s/samples/sample_encrypted.mf4" % BUCKET
    sources = [str(DATA / "sample.mf4"), url]
    table = busrover.read_frames(sources, passwords=SAMPLE_PASSWORDS, storage_options=s3.storage_options)
    assert list(table["File"].cat.categories) == sources
    expected = busrover.read_frames([str(DATA / "sample.mf4"), fleet[url]], passwords=SAMPLE_PASSWORDS)
    pd.testing.assert_frame_equal(renamed(table, {sources[0]: sources[0], url: fleet[url]}), expected)


def test_file_urls_and_local_globs_name_local_files(tmp_path, fleet):
    local = sorted(path for url, path in fleet.items() if "/logs/" in url)
    directory = pathlib.Path(local[0]).parent
    by_glob = busrover.read_frames(str(directory / "log_*.mf4"), passwords=PASSWORDS)
    assert list(by_glob["File"].cat.categories) == local
    pd.testing.assert_frame_equal(by_glob, busrover.read_frames(local, passwords=PASSWORDS))
    mdf = busrover.open("file://" + local[0], passwords=PASSWORDS)
    assert messages(mdf) == messages(busrover.MdfFile(local[0], PASSWORDS))


# ---- what reading costs ----------------------------------------------------------------

def test_open_fetches_the_block_graph_only(s3, big_log):
    url, _, size = big_log
    s3.traffic.reset()
    mdf = busrover.open(url, storage_options=s3.storage_options)
    opened = s3.traffic.snapshot()
    assert opened["requests"] <= 4, opened
    assert opened["body_bytes"] <= 256 * 1024 < size // 10, opened
    s3.traffic.reset()
    assert sum(1 for _ in mdf.get_iterator()) == 120_000
    read = s3.traffic.snapshot()
    # The data in growing ranges: a few requests, not one per read of the
    # cache above. Each byte at most twice: the iterator first reads the
    # records' time stamps through to learn whether each data group keeps
    # time order, then reads the messages.
    assert read["requests"] <= 12, read
    assert read["body_bytes"] <= 2 * size, read


def classic_group(rng, n, bus):
    """n classic CAN data frames of one bus, 1 ms apart, as builder columns."""
    u64 = lambda value: np.full(n, value, np.uint64)  # noqa: E731
    return mb.GroupData(mb.can_data_layout(8), {
        "timestamp": np.arange(1, n + 1) * 1e-3, "channel": u64(bus),
        "id": rng.integers(0x100, 0x7FF, n).astype(np.uint64), "ide": u64(0), "dlc": u64(8), "dir": u64(0),
        "edl": u64(0), "brs": u64(0), "esi": u64(0), "data_length": u64(8),
        "data": rng.integers(0, 256, (n, 8), dtype=np.uint8), "data_size": np.full(n, 8, np.int64)}, bus)


def test_data_groups_read_side_by_side_are_fetched_once(s3):
    """Four data groups of megabytes each, merged in time order: each one's
    run of fetches grows into the next one's data, which must not be
    fetched again."""
    rng = np.random.default_rng(11)
    groups = [[classic_group(rng, 200_000, bus)] for bus in (1, 2, 3, 4)]
    data, _, _ = mb.build_bus_file(groups, unsorted=False, fd_storage="fixed")
    fs = s3.filesystem()
    fs.makedirs("groups", exist_ok=True)
    fs.pipe("groups/four.mf4", data)
    mdf = busrover.open("s3://groups/four.mf4", storage_options=s3.storage_options)
    s3.traffic.reset()
    assert sum(1 for _ in mdf.get_iterator()) == 800_000
    read = s3.traffic.snapshot()
    assert len(data) > 16_000_000
    # Fetches run ahead a little past a data group's end, not through the others.
    assert read["body_bytes"] <= 1.1 * len(data), read
    assert read["requests"] <= 16, read
    # Each data group advised before any is read: one stream each, no
    # small range after each jump.
    assert read["requests"] == 4, read


@pytest.fixture
def streamed(s3, monkeypatch, request):
    """A log whose one data group holds 4.6 MB of records at an object of
    the S3 server named after the test; returns (url, data)."""
    data, _, _ = mb.build_bus_file([[classic_group(np.random.default_rng(5), 200_000, 1)]], unsorted=False,
                                   fd_storage="fixed")
    fs = s3.filesystem()
    fs.makedirs("streams", exist_ok=True)
    url = "s3://streams/%s.mf4" % re.sub(r"\W", "_", request.node.name)
    fs.pipe(url, data)
    yield url, data
    s3.traffic.cut_bodies(0)
    fs.rm(url)


def test_a_data_section_is_read_through_one_request(s3, monkeypatch, streamed):
    """Over S3, a data section read through is one GET whose body arrives
    piece by piece, not a request per range: with pieces and ranges of
    1 MiB, 4.6 MB of records cost one request after the first small ones,
    and each byte is sent once."""
    url, data = streamed
    monkeypatch.setattr(busrover._remote, "LARGEST_FETCH", 1 << 20)
    monkeypatch.setattr(busrover._remote, "STREAM_PIECE", 1 << 20)
    mdf = busrover.open(url, storage_options=s3.storage_options)
    s3.traffic.reset()
    assert messages(mdf) == messages(busrover.MdfFile(io.BytesIO(data)))
    read = s3.traffic.snapshot()
    assert read["requests"] <= 3, read
    assert read["body_bytes"] <= len(data), read


@pytest.mark.parametrize("read, requests", [
    (messages, 1), (lambda mdf: mdf.get_data_frame(), 1),
    # Only the first records: no advice, a small range after the jump and one more.
    (lambda mdf: mdf.get_first_measurement(), 2),
], ids=["iterator", "table", "first measurement"])
def test_an_advised_data_section_is_fetched_at_once(s3, streamed, read, requests):
    """An iteration or a table tells the file which data section it reads
    through before reading it: one streamed GET from its first byte not
    held, without the small range after the jump; the result as from
    memory."""
    from busrover._remote import FIRST_FETCH, GROWTH

    url, data = streamed
    mdf = busrover.open(url, storage_options=s3.storage_options)
    s3.traffic.reset()
    got, expected = read(mdf), read(busrover.MdfFile(io.BytesIO(data)))
    if isinstance(got, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    else:
        assert got == expected
    seen = s3.traffic.snapshot()
    assert seen["requests"] == requests, seen
    assert seen["body_bytes"] <= (len(data) if requests == 1 else FIRST_FETCH * (1 + GROWTH)), seen


@pytest.mark.parametrize("read", [messages, lambda mdf: mdf.get_data_frame()], ids=["iterator", "table"])
def test_a_stream_cut_mid_way_raises_naming_the_url(s3, streamed, read):
    """The server ends every body after 1 MiB, as a dropped connection
    does: the stream of the data section is opened again once where it
    stopped, and when that ends early too the read fails naming the URL
    instead of returning what arrived."""
    url, data = streamed
    mdf = busrover.open(url, storage_options=dict(s3.storage_options, config_kwargs={"retries": {"max_attempts": 1}}))
    s3.traffic.reset()
    s3.traffic.cut_bodies(1 << 20)
    with pytest.raises(ConnectionError) as raised:
        read(mdf)
    assert raised.value.filename == url
    assert "storage failed while reading bytes" in str(raised.value)
    seen = s3.traffic.snapshot()
    assert 2 << 20 <= seen["body_bytes"] < len(data), seen


class Recorder:
    """Wraps a file system's cat_file: every range of one object fetched, as
    (start, size, fetched in the background), and a hook run before each."""

    def __init__(self, monkeypatch, fs, path, before=None):
        self.ranges = []
        self._fs = fs
        self._path = fs._strip_protocol(path)
        self._cat_file = fs.cat_file
        self._before = before
        monkeypatch.setattr(fs, "cat_file", self)

    def __call__(self, path, start, end):
        if self._fs._strip_protocol(path) == self._path:
            background = threading.current_thread().name.startswith("busrover-fetch")
            self.ranges.append((start, end - start, background))
            if self._before:
                self._before(start, background)
        return self._cat_file(path, start=start, end=end)

    def take(self):
        ranges, self.ranges = self.ranges, []
        return ranges


def fetch_threads():
    return [t for t in threading.enumerate() if t.name.startswith("busrover-fetch")]


@pytest.fixture
def one_group(monkeypatch, request):
    """A log whose one data group holds 4.6 MB of records, in fsspec's
    in-memory file system under the test's name, with the largest fetch
    1 MiB; returns (url, file system, data). The file system is shared by
    the process: each test reads an object of its own."""
    fsspec = pytest.importorskip("fsspec")
    data, _, _ = mb.build_bus_file([[classic_group(np.random.default_rng(5), 200_000, 1)]], unsorted=False,
                                   fd_storage="fixed")
    fs = fsspec.filesystem("memory")
    path = "/%s.mf4" % re.sub(r"\W", "_", request.node.name)  # no glob characters of a parameter's brackets
    fs.pipe(path, data)
    monkeypatch.setattr(busrover._remote, "LARGEST_FETCH", 1 << 20)
    yield "memory:/" + path, fs, data
    fs.rm(path)


def test_read_ahead_is_chosen_per_phase(monkeypatch, one_group):
    from busrover._remote import FIRST_FETCH, GROWTH

    url, fs, data = one_group
    fetched = Recorder(monkeypatch, fs, url)
    mdf = busrover.open(url)
    # The block graph: small ranges where the reader jumps, nothing ahead.
    opened = fetched.take()
    assert opened and all(size <= FIRST_FETCH and not background for _, size, background in opened), opened
    first = mdf.get_first_measurement()
    assert first == busrover.MdfFile(io.BytesIO(data)).get_first_measurement()
    # The first record reads on a little: no data section is fetched for it.
    assert all(size <= FIRST_FETCH * GROWTH and not background for _, size, background in fetched.take())

    mdf = busrover.open(url)
    fetched.take()
    assert sum(1 for _ in mdf.get_iterator()) == 200_000
    read = sorted(fetched.take())
    # Each byte once; after one range that goes straight on, the largest
    # ranges, fetched ahead of the reader (the last one ends at the object's end).
    assert sum(size for _, size, _ in read) <= len(data)
    assert all(a + n <= b for (a, n, _), (b, _, _) in zip(read, read[1:])), read
    ahead = [(start, size) for start, size, background in read if background]
    assert len(ahead) >= len(read) - 3, read
    assert all(size == 1 << 20 for _, size in ahead[:-1]) and ahead[-1][0] + ahead[-1][1] == len(data), ahead


def test_the_next_span_advised_is_on_its_way_before_the_reader_comes(monkeypatch, one_group):
    """Two spans advised: the first one's run starts at once, and as the
    reader takes its last piece the second one's first fetch starts, with
    the reader still short of it. A run's last piece takes a few bytes
    after its span (what a cache reading up to the span's end asks for
    beyond it). Each byte is fetched once, in the background, and read as
    it is."""
    url, fs, data = one_group
    beyond = 4096
    monkeypatch.setattr(busrover._remote, "ADVISED_BEYOND", beyond)
    remote = busrover._remote.source(url)
    remote.opened()
    first, second = (1 << 20, 3 << 20), (3_500_000, 4_500_000)
    started = threading.Event()
    reader_at = []  # where the reader stood when the second span's fetch began

    def note(start, background):
        if start == second[0]:
            reader_at.append(remote.tell())
            started.set()

    fetched = Recorder(monkeypatch, fs, url, note)
    remote.advise(first[0], first[1] - first[0])
    remote.advise(second[0], second[1] - second[0])
    remote.seek(first[0])
    got = b"".join(remote.read(65536) for _ in range((first[1] - first[0]) // 65536))
    assert got == data[first[0]:first[1]]
    # Nothing of the second span read yet, and its fetch has begun.
    assert started.wait(30)
    assert reader_at[0] <= first[1], reader_at
    remote.seek(second[0])
    assert remote.read(second[1] - second[0]) == data[second[0]:second[1]]
    ranges = sorted(fetched.take())
    assert all(background for _, _, background in ranges), ranges
    assert [(start, size) for start, size, _ in ranges] == [
        (1 << 20, 1 << 20), (2 << 20, (1 << 20) + beyond), (second[0], second[1] - second[0] + beyond)], ranges
    remote.close()


@pytest.mark.parametrize("advice", [
    [(0, 0)], [(-3, 10)], [("size", 5)], [(5, 1 << 64)], [(100, 50), (120, 10 ** 9)], [(4_000_000, 200), (10, 1)],
], ids=["empty", "before the start", "past the end", "beyond any size", "overlapping", "out of order"])
def test_advice_never_changes_what_is_read(one_group, advice):
    url, fs, data = one_group
    remote = busrover._remote.source(url)
    remote.opened()
    for offset, length in advice:
        remote.advise(len(data) if offset == "size" else offset, length)
    for start, size in [(4_000_100, 50), (0, 4096), (150, 20), (len(data) - 10, 100), (3_000_000, 1_500_000)]:
        remote.seek(start)
        assert remote.read(size) == data[start:start + size], (start, size)
    remote.close()


def test_a_failed_fetch_ahead_raises_naming_the_url(monkeypatch, one_group):
    url, fs, data = one_group

    def fail_far_ahead(start, background):
        if background and start >= len(data) // 2:
            raise ConnectionResetError("connection reset by peer")

    fetched = Recorder(monkeypatch, fs, url, fail_far_ahead)
    readers = [lambda: busrover.open(url).get_data_frame(),
               lambda: busrover.open(url).get_data_frame(dtype_backend="pyarrow"),
               lambda: busrover.read_frames(url),
               lambda: sum(1 for _ in busrover.open(url).get_iterator())]
    for read in readers:
        with pytest.raises(ConnectionError) as raised:
            read()
        assert raised.value.filename == url
        assert "storage failed while reading bytes" in str(raised.value)
        assert "ConnectionResetError: connection reset by peer" in str(raised.value)
        assert any(background and start >= len(data) // 2 for start, _, background in fetched.take())


def test_no_fetch_thread_outlives_its_file(monkeypatch, one_group):
    """A remote file dropped while a fetch ahead is on its way is closed at
    once; its close waits for the fetch, and no thread of it stays."""
    url, fs, data = one_group
    started, release = threading.Event(), threading.Event()

    def hold_back(start, background):
        if background:
            started.set()
            release.wait(30)

    Recorder(monkeypatch, fs, url, hold_back)
    before = fetch_threads()
    # The data sections read straight on, as an iteration reads them (making
    # an iterator reads a group's time stamps first, which can leave the
    # whole of a small log held before the first message).
    remote = busrover._remote.source(url)
    remote.opened()
    while not started.is_set() and remote.read(64 << 10):
        pass
    assert started.is_set() and [thread for thread in fetch_threads() if thread not in before]
    threading.Timer(0.2, release.set).start()
    del remote
    assert release.is_set()
    assert not [thread for thread in fetch_threads() if thread not in before]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts open files through /proc")
@pytest.mark.parametrize("direct", [True, False], ids=["page-cache bypassed", "buffered"])
@pytest.mark.parametrize("read", [messages, lambda mdf: mdf.get_data_frame()], ids=["iterator", "table"])
def test_a_second_pass_reads_from_disk_what_memory_let_go(monkeypatch, one_group, read, direct):
    """Reading a data group takes two passes (every time stamp first, then
    the messages); with the group beyond the bytes held in memory, the
    second pass reads the first one's bytes from a temporary file, and
    each byte is fetched once. The file goes when the remote file does."""
    url, fs, data = one_group
    if not direct:
        monkeypatch.setattr(busrover._remote, "_bypass_cache", lambda file: False)
    monkeypatch.setattr(busrover._remote, "HELD_BYTES", 2 << 20)
    fetched = Recorder(monkeypatch, fs, url)
    fds = open_fds()
    remote = busrover._remote.source(url)
    mdf = busrover._remote.opened(remote, busrover.MdfFile(remote))
    got, expected = read(mdf), read(busrover.MdfFile(io.BytesIO(data)))
    if isinstance(got, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    else:
        assert got == expected
    read_ranges = sorted(fetched.take())
    assert sum(size for _, size, _ in read_ranges) <= len(data), read_ranges
    assert len(data) > 2 * (2 << 20)  # twice what memory holds
    assert all(a + n <= b for (a, n, _), (b, _, _) in zip(read_ranges, read_ranges[1:])), read_ranges
    assert open_fds() > fds
    del mdf
    remote.close()
    assert open_fds() == fds


@pytest.mark.parametrize("direct", [True, False], ids=["page-cache bypassed", "buffered"])
def test_the_temporary_file_gives_back_every_place_put(monkeypatch, direct):
    """Places of odd starts and sizes, put out of order, some longer than
    the buffer they pass through: every piece read back (across chunks,
    from a place's start to its end, a byte alone) is the bytes put."""
    from busrover._remote import _Spill

    if not direct:
        monkeypatch.setattr(busrover._remote, "_bypass_cache", lambda file: False)
    monkeypatch.setattr(_Spill, "CHUNK", 2 * _Spill.BLOCK)
    source = np.random.default_rng(3).integers(0, 256, 200_000, dtype=np.uint8).tobytes()
    places = [(100_003, 40_000), (5, 10_000), (10_005, 3 * 4096 + 1), (150_000, 50_000)]
    spill = _Spill()
    try:
        assert spill._align == (_Spill.BLOCK if direct and busrover._remote._bypass_cache(spill.file) else 1)
        for start, size in places:
            spill.put(start, source[start:start + size])
        assert spill.places == [(5, 10_005 + 3 * 4096 + 1), (100_003, 140_003), (150_000, 200_000)]
        for start, size in places:
            end = start + size
            assert spill.end_of(start) == spill.end_of(end - 1) == end
            for a, b in [(start, end), (start, start + 1), (end - 1, end), (start + 4095, end - 9000),
                         (start + 8191, start + 8193)]:
                assert spill.read(a, b) == source[a:b], (a, b)
        assert spill.end_of(4) is None and spill.end_of(140_003) is None
    finally:
        spill.close()


def test_without_a_temporary_file_a_second_pass_fetches_again(monkeypatch, one_group, core_log):
    url, fs, data = one_group
    monkeypatch.setattr(busrover._remote, "HELD_BYTES", 2 << 20)

    def disk_full(*args):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(busrover._remote._Spill, "put", disk_full)
    fetched = Recorder(monkeypatch, fs, url)
    assert messages(busrover.open(url)) == messages(busrover.MdfFile(io.BytesIO(data)))
    assert sum(size for _, size, _ in fetched.take()) > len(data)
    assert [text for level, text in core_log if level == "WARNING"] == [
        "%s: fetched bytes are not kept on disk ([Errno 28] No space left on device): "
        "a second pass fetches them again" % url]


def test_a_container_is_fetched_in_large_ranges(s3, tmp_path):
    from fixtures import containers as fc

    msgs = mb.make_messages(60_000, seed=3, can_buses=(1,), rate_hz=1000.0)
    log = mb.sorted_bus_log(msgs)
    data = fc.encrypted_container(log.data, "pw-1", iterations=10)
    fs = s3.filesystem()
    fs.makedirs("containers", exist_ok=True)
    fs.pipe("containers/enc.mf4", data)
    s3.traffic.reset()
    mdf = busrover.open("s3://containers/enc.mf4", storage_options=s3.storage_options,
                        passwords={"default": "pw-1"})
    assert sum(1 for _ in mdf.get_iterator()) == 60_000
    seen = s3.traffic.snapshot()
    assert len(data) > 1_000_000
    # The payload once in a few requests at the open; reading the content
    # held after it fetches nothing again.
    assert seen["requests"] <= 8, seen
    assert seen["body_bytes"] <= 1.1 * len(data), seen


# ---- failures ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def denied(s3, fleet):
    fs = s3.filesystem()
    fs.mkdir("closed")
    fs.put_file(fleet["s3://%s/samples/sample.mf4" % BUCKET], "closed/sample.mf4")
    s3.deny_all("closed")
    return "s3://closed/sample.mf4"


@pytest.mark.parametrize("url, error, cause", [
    ("s3://fleet/logs/absent.mf4", FileNotFoundError, "no such object"),
    ("s3://no-such-bucket/log.mf4", FileNotFoundError, "no such object"),
    ("s3://closed/sample.mf4", PermissionError, "access denied"),
])
def test_storage_failures_name_the_url(s3, fleet, denied, url, error, cause):
    with pytest.raises(error) as raised:
        busrover.open(url, storage_options=s3.storage_options)
    assert raised.value.filename == url
    assert raised.value.strerror.startswith(cause)
    with pytest.raises(error) as raised:
        busrover.read_frames(["s3://fleet/samples/sample.mf4", url], storage_options=s3.storage_options)
    assert str(raised.value).count(url) == 1


def test_glob_without_match_and_skipped_objects(s3, fleet, core_log):
    with pytest.raises(FileNotFoundError, match="no object matches: 's3://fleet/logs/none_\\*.mf4'"):
        busrover.read_frames("s3://fleet/logs/none_*.mf4", storage_options=s3.storage_options)
    sample = "s3://fleet/samples/sample.mf4"
    table = busrover.read_frames([sample, "s3://fleet/logs/absent.mf4"], errors="skip",
                                 storage_options=s3.storage_options)
    assert len(table) == len(busrover.MdfFile(fleet[sample]).get_data_frame())
    assert [level for level, text in core_log if "s3://fleet/logs/absent.mf4" in text] == ["WARNING"]


def test_network_failure_mid_read_raises_instead_of_a_short_table(big_log):
    url, _, _ = big_log
    with S3Server() as server:
        fs = server.filesystem()
        if not fs.exists(url):  # moto's servers of one process share their buckets
            fs.makedirs(BUCKET, exist_ok=True)
            fs.put_file(big_log[1], url)
        options = dict(server.storage_options, config_kwargs={"retries": {"max_attempts": 1}})
        mdf = busrover.open(url, storage_options=options)
    # The server is gone: the data of the log was never fetched.
    with pytest.raises(ConnectionError) as raised:
        mdf.get_data_frame()
    assert raised.value.filename == url
    assert "storage failed while reading bytes" in str(raised.value)
    with pytest.raises(ConnectionError):
        busrover.read_frames(url, storage_options=options)


def test_credentials_never_appear(s3, fleet, denied, caplog):
    import busrover.dask

    urls = [url for url in fleet if "/logs/" in url][:2]
    shown = []
    with caplog.at_level(logging.DEBUG, logger="busrover"):
        for url in ["s3://fleet/logs/absent.mf4", denied]:
            for call in (lambda: busrover.open(url, storage_options=s3.storage_options),
                         lambda: busrover.read_frames(url, storage_options=s3.storage_options)):
                with pytest.raises(OSError) as raised:
                    call()
                shown += [str(raised.value), repr(raised.value), repr(raised.value.args)]
        busrover.read_frames([urls[0], denied], errors="skip", storage_options=s3.storage_options)
        mdf = busrover.open(urls[0], storage_options=s3.storage_options, passwords=PASSWORDS)
        shown.append(repr(mdf))
        frames = busrover.dask.read_frames(urls, passwords=PASSWORDS, storage_options=s3.storage_options)
        graph = dict(frames.__dask_graph__())
        shown += [repr(frames), frames._name, str(frames.__dask_keys__()), repr(graph)]
        shown += [str(key) for key in graph]
    shown += [record.getMessage() for record in caplog.records]
    assert any("Skipped s3://closed/sample.mf4" in text for text in shown)
    for secret in (SECRET_KEY, ACCESS_KEY):
        assert not [text for text in shown if secret in text]
    # The task that opens a file carries them, and other options give
    # other task names.
    assert any(SECRET_KEY.encode() in pickle.dumps(task) for task in graph.values())
    other = busrover.dask.read_frames(urls, passwords=PASSWORDS, storage_options=dict(s3.storage_options, key="x"))
    assert other._name != frames._name


@pytest.mark.parametrize("call, error, text", [
    (lambda: busrover.open("s3://fleet/logs/*.mf4"), ValueError, "names several objects"),
    (lambda: busrover.open(str(DATA / "sample.mf4"), storage_options={}), ValueError, "storage_options are for URLs"),
    (lambda: busrover.open(b"s3://fleet/a.mf4"), TypeError, "urlpath must be a path or a URL"),
    (lambda: busrover.read_frames("s3://fleet/a.mf4", storage_options="key"), TypeError,
     "storage_options must be a dict"),
    # A text given to MdfFile is a local path, whatever it looks like.
    (lambda: busrover.MdfFile("s3://fleet/samples/sample.mf4"), FileNotFoundError, "could not open file"),
])
def test_arguments_refused(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize("missing, text", [
    ("fsspec", r'reading URLs needs fsspec: pip install "busrover\[remote\]"'),
    ("s3fs", r'reading s3:// URLs: .*s3fs.*pip install "busrover\[remote\]"'),
])
def test_missing_packages_say_what_to_install(monkeypatch, missing, text):
    monkeypatch.setitem(sys.modules, missing, None)
    if missing == "s3fs":
        # fsspec keeps the classes it has imported.
        monkeypatch.delitem(sys.modules["fsspec.registry"]._registry, "s3", raising=False)
    with pytest.raises(ImportError, match=text):
        busrover.open("s3://fleet/samples/sample.mf4", storage_options={"anon": True})


# ---- Dask --------------------------------------------------------------------------------

def test_two_workers_read_the_objects(s3, fleet):
    distributed = pytest.importorskip("distributed")
    import busrover.dask

    pattern = "s3://%s/logs/*.mf4" % BUCKET
    expected = busrover.read_frames(pattern, passwords=PASSWORDS, storage_options=s3.storage_options)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster):
        frames = busrover.dask.read_frames(pattern, passwords=PASSWORDS, storage_options=s3.storage_options)
        assert frames.npartitions == 6
        pd.testing.assert_frame_equal(frames.compute().sort_index(kind="stable"), expected)
        ranged = busrover.dask.read_frames(pattern, "LIN_Frame", PASSWORDS, known_divisions=True,
                                           storage_options=s3.storage_options)
        assert ranged.known_divisions
        pd.testing.assert_frame_equal(
            ranged.compute(),
            busrover.read_frames(pattern, "LIN_Frame", PASSWORDS, storage_options=s3.storage_options))


# ---- the command line --------------------------------------------------------------------

@pytest.fixture
def aws_env(s3, monkeypatch):
    """Credentials and endpoint as a user of the command gives them: the environment."""
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", s3.endpoint)
    monkeypatch.setenv("BUSROVER_PASSWORDS", "default=busrover-sample")


def run_cli(capsys, *argv):
    from busrover import cli

    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_cli_info_over_a_url_reads_the_block_graph_only(s3, big_log, aws_env, capsys):
    url, path, size = big_log
    s3.traffic.reset()
    status, out, _ = run_cli(capsys, "info", url, "--json")
    seen = s3.traffic.snapshot()
    assert status == 0
    assert seen["body_bytes"] < size // 10 and seen["requests"] <= 5, seen
    info = json.loads(out)
    status, out, _ = run_cli(capsys, "info", path, "--json")
    local = json.loads(out)
    # The record counts of a finalized file give the messages per kind.
    assert info["messages"] == local["messages"] == 120_000
    assert info["per_kind"] == local["per_kind"]
    assert info["size"] == local["size"] == size
    assert "per bus" not in out and info["per_bus"] == [] and "first" not in info


@pytest.mark.parametrize("name", ["sample.mf4", "sample_encrypted.mf4"])
@pytest.mark.parametrize("command", [["info", "--scan"], ["dump", "--limit", "50"]])
def test_cli_commands_over_a_url_equal_the_local_file(s3, fleet, aws_env, capsys, name, command):
    url = "s3://%s/samples/%s" % (BUCKET, name)
    status, remote, _ = run_cli(capsys, command[0], url, *command[1:])
    assert status == 0
    status, local, _ = run_cli(capsys, command[0], fleet[url], *command[1:])
    assert remote.splitlines()[1:] == local.splitlines()[1:]
    assert remote.replace(url, fleet[url]) == local


@pytest.mark.parametrize("url, cause", [
    ("s3://fleet/logs/absent.mf4", "no such object"),
    ("s3://closed/sample.mf4", "access denied"),
])
def test_cli_storage_failure_is_one_line(s3, denied, aws_env, capsys, url, cause):
    status, out, err = run_cli(capsys, "info", url)
    assert status == 1
    assert out == ""
    assert err.startswith("busrover: %s: %s" % (url, cause))
    assert err.count("\n") == 1
    assert SECRET_KEY not in err and ACCESS_KEY not in err
