"""MdfFile.to_arrow as a stream: each record batch is read from the file
when the consumer asks for it, so memory holds one batch and what the
consumer keeps. Every stream of a table reads the file afresh; a stream
keeps its file readable after the program dropped the file and the table;
a file cut short meanwhile gives what is there with a warning, and a source
that cannot be read any more ends the stream with an error that says why."""
import ctypes
import gc
import io
import os

import pyarrow as pa
import pytest

from busrover import MdfFile
from fixtures.mdf_builder import make_messages, sorted_bus_log
from fixtures.streams import FaultyStream
from test_data_frame import MIX
from test_threads import run_threads
from test_truncated_data import MESSAGES, log_of, short_data_warnings

BATCH = 10_000


def batches_of(table):
    return list(pa.RecordBatchReader.from_stream(table))


def test_each_batch_is_read_when_the_consumer_asks_for_it(tmp_path, core_log):
    """The file is cut after the first batch was taken: the later batches
    hold what is left, and the cut is reported as for any reader."""
    log = log_of()
    path = tmp_path / "cut.mf4"
    path.write_bytes(log.data)
    mdf = MdfFile(path)
    whole = pa.table(mdf.to_arrow())
    table = mdf.to_arrow(max_batch_rows=BATCH)
    reader = pa.RecordBatchReader.from_stream(table)
    first = reader.read_next_batch()
    missing = (len(log.data) - log.blocks["dg0.dt"]) // 2
    os.truncate(path, len(log.data) - missing)
    rest = list(reader)
    got = pa.Table.from_batches([first] + rest)
    # What the reader had read ahead of the first batch before the cut (a
    # window of the file) is still read; the rest of the cut part is not.
    kept = got.num_rows
    assert BATCH < kept < len(MESSAGES) - BATCH
    assert [b.num_rows for b in [first] + rest] == [BATCH] * (kept // BATCH) + [kept % BATCH] * (kept % BATCH > 0)
    assert got.equals(whole.slice(0, kept))
    warnings = short_data_warnings(core_log)
    assert len(warnings) == 1 and warnings[0].startswith("Data group at offset %d is missing " % log.blocks["dg0"])
    # A later stream reads the file as it is now.
    again = pa.table(table)
    assert 0 < again.num_rows <= kept and again.equals(whole.slice(0, again.num_rows))
    assert (table.num_rows(), table.num_batches()) == (again.num_rows, (again.num_rows + BATCH - 1) // BATCH)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def malloc_in_use():
    """Bytes the C allocator has handed out and not had back (glibc's
    mallinfo2): where the table's buffers live."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        pytest.skip("needs glibc's mallinfo2")
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


ROWS = 300_000


@pytest.fixture(scope="module")
def large_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("arrow_stream") / "large.mf4"
    path.write_bytes(sorted_bus_log(make_messages(ROWS, seed=8, can_buses=(1,))).data)
    return path


def test_memory_holds_a_batch_not_the_table(large_log):
    """While a consumer holds one batch at a time, the memory in use is about
    a batch; the whole table, held, is thirty batches."""
    mdf = MdfFile(large_log)
    before = malloc_in_use()
    sizes, in_use = [], []
    for batch in pa.RecordBatchReader.from_stream(mdf.to_arrow(max_batch_rows=BATCH)):
        sizes.append(batch.num_rows)
        in_use.append(malloc_in_use() - before)
        del batch
    whole = pa.table(mdf.to_arrow())
    held = malloc_in_use() - before
    assert sizes == [BATCH] * (ROWS // BATCH)
    assert held > ROWS * 20, "the whole table holds at least 20 bytes a row"
    assert max(in_use) < held / 5, "%d bytes in use while streaming, %d for the table" % (max(in_use), held)
    assert whole.num_rows == ROWS


def test_every_stream_reads_the_file_afresh(write_file):
    mdf = MdfFile(write_file(sorted_bus_log(MIX)))
    whole = pa.table(mdf.to_arrow())
    table = mdf.to_arrow(max_batch_rows=7)
    readers = [pa.RecordBatchReader.from_stream(table) for _ in range(2)]
    taken = [[], []]
    for turn in range(whole.num_rows):
        for reader, batches in zip(readers, taken):
            if len(batches) * 7 < whole.num_rows:
                batches.append(reader.read_next_batch())
        if turn == 1:
            mdf.get_data_frame()  # the file's other readers between two batches
    for batches in taken:
        assert pa.Table.from_batches(batches).equals(whole)
    assert pa.table(table).equals(whole)


@pytest.mark.parametrize("source", ["path", "stream"])
def test_streams_of_one_file_on_several_threads(write_file, source):
    log = sorted_bus_log(make_messages(20_000, seed=3, fd_ratio=0.3, lin_ratio=0.2))
    mdf = MdfFile(write_file(log)) if source == "path" else MdfFile(io.BytesIO(log.data))
    want = {kind: pa.table(mdf.to_arrow(kind)) for kind in ("CAN_DataFrame", "LIN_Frame")}
    got = []

    def work(i):
        kind = ("CAN_DataFrame", "LIN_Frame")[i % 2]
        for _ in range(2):
            got.append((kind, pa.table(mdf.to_arrow(kind, max_batch_rows=1000))))

    run_threads(4, work)
    assert len(got) == 8
    for kind, table in got:
        assert table.equals(want[kind]), kind


def test_a_stream_reads_on_after_its_table_and_file_are_gone(tmp_path):
    path = tmp_path / "log.mf4"
    path.write_bytes(sorted_bus_log(MIX).data)
    mdf = MdfFile(path)
    whole = pa.table(mdf.to_arrow())
    reader = pa.RecordBatchReader.from_stream(mdf.to_arrow(max_batch_rows=5))
    del mdf
    gc.collect()
    path.unlink()  # the open file stays readable
    assert reader.read_all().equals(whole)


def test_a_source_that_cannot_be_read_any_more_ends_the_stream_saying_why():
    log = log_of()
    source = io.BytesIO(log.data)
    reader = pa.RecordBatchReader.from_stream(MdfFile(source).to_arrow(max_batch_rows=BATCH))
    assert reader.read_next_batch().num_rows == BATCH
    source.close()
    for _ in range(2):  # and it stays ended
        with pytest.raises(OSError, match="Reading the MDF file for the Arrow stream failed: "
                                          "ValueError: I/O operation on closed file"):
            reader.read_next_batch()


def test_ctrl_c_in_a_consumers_read_is_raised_again():
    """A Python stream's read that gets Ctrl-C fails the consumer's read; the
    KeyboardInterrupt comes again as soon as Python runs."""
    log = log_of()

    def interrupt_once(stream):
        if stream.armed:
            stream.armed = False
            raise KeyboardInterrupt

    stream = FaultyStream(log.data, before_read=interrupt_once)
    stream.armed = False
    reader = pa.RecordBatchReader.from_stream(MdfFile(stream).to_arrow(max_batch_rows=BATCH))
    first = reader.read_next_batch()
    stream.armed = True
    with pytest.raises(KeyboardInterrupt) as caught:
        try:
            reader.read_next_batch()
        except OSError:
            for _ in range(1000):  # Python runs: the interrupt comes
                pass
    assert isinstance(caught.value.__context__, OSError)
    assert str(caught.value.__context__) == "Reading the MDF file for the Arrow stream failed: KeyboardInterrupt"
    assert first.num_rows == BATCH
