"""Threads: one MdfFile used from several threads at once, and files opened
and read on several threads, give what one thread gives."""
import io
import threading

import pytest

from busrover import MdfFile, MessageTypes
from fixtures import containers
from fixtures.mdf_builder import make_messages, unsorted_bus_log
from fixtures.streams import FaultyStream
from test_iterate_order import CASES, expected, seen


def run_threads(count, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize("source", ["path", "stream"])
def test_one_file_from_several_threads(write_file, source):
    log = CASES["large-one-group-back-in-time"]()
    want = expected(log)
    path = write_file(log)
    mdf = MdfFile(path) if source == "path" else MdfFile(io.BytesIO(log.data))
    first = mdf.get_first_measurement()
    results = []

    def work(i):
        for _ in range(2):
            if i % 2:
                results.append(seen(mdf.get_iterator()))
            else:
                results.append(mdf.get_first_measurement())
                results.append(seen(mdf.get_iterator(MessageTypes.CAN_DataFrame)))

    run_threads(4, work)
    data_frames = expected(log, MessageTypes.CAN_DataFrame)
    assert len(results) == 12
    for r in results:
        assert r == first or r == want or r == data_frames
    assert results.count(first) == 4 and results.count(want) == 4 and results.count(data_frames) == 4


def test_iterators_of_one_file_advanced_by_turns_on_several_threads(write_file):
    # Each thread takes a message from a shared iterator at a time: together
    # they see every message once, in order.
    log = CASES["large-in-order"]()
    it = MdfFile(write_file(log)).get_iterator()
    taken = []
    lock = threading.Lock()

    def work(i):
        while True:
            with lock:
                m = next(it, None)
                if m is None:
                    return
                taken.append(m)

    run_threads(3, work)
    assert seen(taken) == expected(log)


def test_one_iterator_pulled_by_several_threads_at_once(write_file):
    # No lock around next(): a thread may ask for a message while another is
    # decoding the next batch without the interpreter lock. Every message
    # comes out once, and each thread sees its share in order.
    # CAN data frames carry their index as identifier, so each names one place.
    log = CASES["large-in-order"]()
    want = [x[0] for x in expected(log, MessageTypes.CAN_DataFrame)]
    place = {x: k for k, x in enumerate(want)}
    assert len(place) == len(want) > 30000
    for _ in range(3):
        it = MdfFile(write_file(log)).get_iterator(MessageTypes.CAN_DataFrame)
        shares = [[] for _ in range(4)]

        def work(i):
            for m in it:
                shares[i].append(m.id)

        run_threads(4, work)
        assert sorted(x for share in shares for x in share) == sorted(want)
        for share in shares:
            positions = [place[x] for x in share]
            assert positions == sorted(positions)


def test_containers_opened_on_several_threads(tmp_path):
    messages = make_messages(3000, seed=21, fd_ratio=0.2, error_ratio=0.01, can_buses=(1, 2))
    plain = unsorted_bus_log(messages).data
    paths = []
    for i, data in enumerate([containers.compressed_container(plain),
                              containers.encrypted_container(containers.compressed_container(plain), "pw",
                                                             key_id=7, iterations=20000)] * 2):
        paths.append(tmp_path / ("c%d.mf4" % i))
        paths[-1].write_bytes(data)
    want = seen(MdfFile(io.BytesIO(plain)).get_iterator())
    got = [None] * len(paths)

    def work(i):
        mdf = MdfFile(str(paths[i]), passwords={"default": "pw"})
        got[i] = seen(mdf.get_iterator())

    run_threads(len(paths), work)
    assert got == [want] * len(paths)


def test_wrong_password_on_several_threads(tmp_path, write_file):
    path = write_file(containers.encrypted_container(b"x" * 1000, "right", iterations=5000))

    def work(i):
        with pytest.raises(RuntimeError, match="^Could not decrypt stream$"):
            MdfFile(path, passwords={"default": "wrong%d" % i})

    run_threads(3, work)


def test_a_python_stream_calling_back_into_its_file_is_refused_without_waiting():
    # The stream's read runs while the file's lock is held; the same thread
    # asking for the file again is refused at once (neither waiting for
    # itself nor moving the reading state under the outer call).
    log = CASES["small-in-order"]()

    def call_back(stream):
        if stream.mdf is not None and len(stream.refusals) < 3:
            try:
                stream.mdf.get_first_measurement()
            except RuntimeError as e:
                stream.refusals.append(str(e))

    stream = FaultyStream(log.data, before_read=call_back)
    stream.mdf, stream.refusals = None, []
    mdf = MdfFile(stream)
    stream.mdf = mdf
    assert seen(mdf.get_iterator()) == expected(log)
    assert len(stream.refusals) == 3
    assert all(r.startswith("MdfFile is in use by this thread") for r in stream.refusals)


def test_a_python_stream_calling_back_into_its_iterator_is_refused_without_waiting():
    # The stream's read runs while the iterator fills its next batch; asking
    # that iterator for a message from the same thread is refused at once.
    log = CASES["large-in-order"]()

    def call_back(stream):
        if stream.it is not None and len(stream.refusals) < 3:
            try:
                next(stream.it)
            except RuntimeError as e:
                stream.refusals.append(str(e))

    stream = FaultyStream(log.data, before_read=call_back)
    stream.it, stream.refusals = None, []
    it = MdfFile(stream).get_iterator()
    stream.it = it
    assert seen(it) == expected(log)
    assert len(stream.refusals) == 3
    assert all(r.startswith("MdfFile is in use by this thread") for r in stream.refusals)


@pytest.mark.parametrize("source", ["path", "stream"])
def test_tables_and_metadata_of_one_file_from_several_threads(write_file, source):
    pd = pytest.importorskip("pandas")
    log = CASES["large-one-group-back-in-time"]()
    mdf = MdfFile(write_file(log)) if source == "path" else MdfFile(io.BytesIO(log.data))
    want = {"can": mdf.get_data_frame(), "lin": mdf.get_data_frame_lin(), "meta": mdf.get_metadata(),
            "messages": seen(mdf.get_iterator())}
    got = []

    def work(i):
        for _ in range(2):
            got.append(("can", mdf.get_data_frame()))
            got.append(("messages", seen(mdf.get_iterator())))
            got.append(("lin", mdf.get_data_frame_lin()))
            got.append(("meta", mdf.get_metadata()))

    run_threads(3, work)
    assert len(got) == 24
    for name, value in got:
        if isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(value, want[name])
        else:
            assert value == want[name]
