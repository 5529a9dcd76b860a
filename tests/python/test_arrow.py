"""MdfFile.to_arrow: the tables as Arrow columns through the PyCapsule
interface. pyarrow, Polars and pandas read the rows, values and types of
get_data_frame; the buffers belong to the consumer's release callbacks, so a
table outlives its file and nothing stays behind however much of it a
consumer takes."""
import gc
import math
import os
import pathlib
from fractions import Fraction

import pandas as pd
import pyarrow as pa
import pytest

import busrover
from busrover import MdfFile, MessageTypes
from fixtures.mdf_builder import make_messages, sorted_bus_log
from test_data_frame import FILES, METHODS, MIX, frame_rows

pl = pytest.importorskip("polars")

# kind -> the get_data_frame method with its rows
KINDS = {"CAN_DataFrame": "get_data_frame", "CAN_ErrorFrame": "get_data_frame_can_error",
         "LIN_Frame": "get_data_frame_lin"}

ARROW_TYPES = {"uint8": pa.uint8(), "uint32": pa.uint32(), "bool": pa.bool_(), "object": pa.binary()}
TIME = pa.timestamp("us", tz="UTC")


def expected_schema(kind):
    _, columns = METHODS[KINDS[kind]]
    return pa.schema([("TimeStamp", TIME)] + [(name, ARROW_TYPES[dtype]) for name, dtype in columns])


def arrow_rows(table):
    """Rows as frame_rows gives them: µs since the epoch, then the columns,
    payloads as lists of ints."""
    columns = []
    for name in table.column_names:
        column = table.column(name)
        if name == "TimeStamp":
            values = column.cast(pa.int64()).to_pylist()
        elif column.type == pa.binary():
            values = [list(v) for v in column.to_pylist()]
        else:
            values = column.to_pylist()
        columns.append(values)
    return list(zip(*columns))


def polars_rows(frame):
    columns = []
    for name in frame.columns:
        series = frame[name]
        if name == "TimeStamp":
            values = series.dt.epoch("us").to_list()
        elif series.dtype == pl.Binary:
            values = [list(v) for v in series.to_list()]
        else:
            values = series.to_list()
        columns.append(values)
    return list(zip(*columns))


def read_with(consumer, table):
    """The rows of an ArrowTable as read by pyarrow, Polars or pandas."""
    if consumer == "pyarrow":
        return arrow_rows(pa.table(table))
    if consumer == "polars":
        return polars_rows(pl.DataFrame(table))
    frame = pd.DataFrame.from_arrow(table)
    return arrow_rows(pa.Table.from_pandas(frame, preserve_index=False))


@pytest.mark.parametrize("layout", FILES)
@pytest.mark.parametrize("kind", KINDS)
def test_pyarrow_polars_and_pandas_read_the_rows_of_get_data_frame(write_file, layout, kind):
    messages = list(MIX)
    if layout == "unsorted-input-order":
        messages = messages[40:] + messages[:40]
    mdf = MdfFile(write_file(FILES[layout](messages)))
    expected = frame_rows(getattr(mdf, KINDS[kind])())
    assert expected, "the file must hold rows of the kind"
    table = mdf.to_arrow(kind)
    assert pa.table(table).schema == expected_schema(kind)
    for consumer in ("pyarrow", "polars", "pandas"):
        assert read_with(consumer, table) == expected, consumer


def test_types_as_each_consumer_sees_them(write_file):
    table = MdfFile(write_file(sorted_bus_log(MIX))).to_arrow()
    frame = pl.DataFrame(table)
    assert frame.schema == pl.Schema({
        "TimeStamp": pl.Datetime("us", "UTC"), "BusChannel": pl.UInt8, "ID": pl.UInt32, "IDE": pl.Boolean,
        "DLC": pl.UInt8, "DataLength": pl.UInt8, "Dir": pl.Boolean, "EDL": pl.Boolean, "ESI": pl.Boolean,
        "BRS": pl.Boolean, "DataBytes": pl.Binary})
    pandas_frame = pd.DataFrame.from_arrow(table)
    assert str(pandas_frame["TimeStamp"].dtype) == "datetime64[us, UTC]"
    assert str(pandas_frame["ID"].dtype) == "uint32" and str(pandas_frame["IDE"].dtype) == "bool"


@pytest.mark.parametrize("kind", KINDS)
def test_empty_tables_keep_their_schema(write_file, kind):
    method = KINDS[kind]
    others = [m for m in MIX if m.kind != METHODS[method][0]]
    for messages in (others, []):
        table = MdfFile(write_file(sorted_bus_log(messages))).to_arrow(kind)
        assert table.num_rows() == 0 and table.num_batches() == 0
        assert pa.table(table).schema == expected_schema(kind) and pa.table(table).num_rows == 0
        assert pl.DataFrame(table).columns == expected_schema(kind).names
        assert pl.DataFrame(table).height == 0
        assert list(pd.DataFrame.from_arrow(table).columns) == expected_schema(kind).names


def test_kind_by_member_and_bad_kinds(write_file):
    mdf = MdfFile(write_file(sorted_bus_log(MIX)))
    assert pa.table(mdf.to_arrow(MessageTypes.LIN_Frame)).equals(pa.table(mdf.to_arrow(kind="LIN_Frame")))
    assert pa.table(mdf.to_arrow()).equals(pa.table(mdf.to_arrow("CAN_DataFrame")))
    for bad, error in (("CAN_RemoteFrame", ValueError), (MessageTypes.CAN_RemoteFrame, ValueError),
                       ("can", ValueError), (3, TypeError)):
        with pytest.raises(error):
            mdf.to_arrow(bad)
    with pytest.raises(ValueError, match="max_batch_rows"):
        mdf.to_arrow(max_batch_rows=0)


def test_batches_are_bounded_and_read_back_in_order(write_file):
    mdf = MdfFile(write_file(sorted_bus_log(MIX)))
    whole = pa.table(mdf.to_arrow())
    table = mdf.to_arrow(max_batch_rows=7)
    batches = list(pa.RecordBatchReader.from_stream(table))
    assert [b.num_rows for b in batches[:-1]] == [7] * (len(batches) - 1)
    assert 1 <= batches[-1].num_rows <= 7 and len(batches) == table.num_batches() > 2
    assert isinstance(table, busrover.ArrowTable) and table.num_rows() == whole.num_rows
    assert pa.Table.from_batches(batches).equals(whole)
    assert pl.DataFrame(table).equals(pl.from_arrow(whole))


def test_the_table_outlives_its_file(tmp_path):
    path = tmp_path / "log.mf4"
    path.write_bytes(sorted_bus_log(MIX).data)
    mdf = MdfFile(path)
    expected = frame_rows(mdf.get_data_frame())
    table = mdf.to_arrow()
    del mdf
    gc.collect()
    path.unlink()
    first = pa.table(table)
    del table  # the pyarrow table alone holds the buffers now
    gc.collect()
    assert arrow_rows(first) == expected


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def take_all(table):
    pa.table(table)


def take_schema(table):
    assert pa.schema(table).names[0] == "TimeStamp"


def take_one_batch(table):
    reader = pa.RecordBatchReader.from_stream(table)
    reader.read_next_batch()


def take_nothing(table):
    table.__arrow_c_stream__()
    table.__arrow_c_schema__()


BIG_ROWS = 200_000


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("arrow") / "big.mf4"
    messages = make_messages(BIG_ROWS, seed=5, can_buses=(1,))
    path.write_bytes(sorted_bus_log(messages).data)
    return path


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
@pytest.mark.parametrize("consume", [take_all, take_schema, take_one_batch, take_nothing])
def test_consumers_leave_nothing_behind(big_log, consume):
    """Many tables of about 6 MB each, taken whole, by their schema only,
    dropped after one batch, or exported and never imported: the resident
    size stays within one table of where it settled."""
    mdf = MdfFile(big_log)
    for round_ in range(25):
        table = mdf.to_arrow(max_batch_rows=50_000)
        consume(table)
        del table
        gc.collect()
        if round_ == 4:
            settled = resident_bytes()
    grown = resident_bytes() - settled
    one_table = BIG_ROWS * 30
    assert grown < one_table, "resident size grew by %d bytes over 20 tables" % grown


def plain_values(frame):
    """frame_rows with binary payloads as lists of ints, as the numpy tables hold them."""
    return [tuple(list(v) if isinstance(v, bytes) else v for v in row) for row in frame_rows(frame)]


@pytest.mark.parametrize("layout", ["sorted", "unsorted-vlsd", "sorted-fd-in-signal-data"])
@pytest.mark.parametrize("method", METHODS)
def test_pandas_arrow_backend_holds_the_same_table(write_file, layout, method):
    mdf = MdfFile(write_file(FILES[layout](MIX)))
    numpy_frame = getattr(mdf, method)()
    frame = getattr(mdf, method)(dtype_backend="pyarrow")
    _, columns = METHODS[method]
    assert [(c, frame[c].dtype) for c in frame.columns] == [
        (name, pd.ArrowDtype(ARROW_TYPES[dtype])) for name, dtype in columns]
    assert frame.index.dtype == numpy_frame.index.dtype and frame.index.name == "TimeStamp"
    assert plain_values(frame) == frame_rows(numpy_frame)
    assert getattr(mdf, method)(dtype_backend=None).equals(numpy_frame)


def test_pandas_arrow_backend_of_empty_tables_and_bad_backends(write_file):
    from busrover._kinds import TABLES

    mdf = MdfFile(write_file(sorted_bus_log([])))
    for table in TABLES.values():
        frame = getattr(mdf, table.method)(dtype_backend="pyarrow")
        pd.testing.assert_frame_equal(frame, table.empty("pyarrow"))
    for bad in ("numpy_nullable", "arrow", 1):
        with pytest.raises(ValueError, match="dtype_backend"):
            mdf.get_data_frame(dtype_backend=bad)
        with pytest.raises(ValueError, match="dtype_backend"):
            busrover.read_frames([], dtype_backend=bad)


def test_read_frames_with_the_arrow_backend(tmp_path):
    paths = []
    for i, start in enumerate((0.0, 10.0, 5.0)):
        messages = make_messages(40, seed=i, fd_ratio=0.3, lin_ratio=0.2, start=start)
        path = tmp_path / ("part%d.mf4" % i)
        path.write_bytes(sorted_bus_log(messages).data)
        paths.append(path)
    for kind in ("CAN_DataFrame", "LIN_Frame"):
        numpy_frame = busrover.read_frames(paths, kind)
        frame = busrover.read_frames(paths, kind, dtype_backend="pyarrow")
        assert frame["DataBytes"].dtype == pd.ArrowDtype(pa.binary())
        assert frame["File"].tolist() == numpy_frame["File"].tolist()
        assert frame.index.equals(numpy_frame.index)
        assert plain_values(frame.drop(columns="File")) == frame_rows(numpy_frame.drop(columns="File"))


SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.mf4"


def test_one_clock_everywhere_on_the_shipped_sample():
    """The sample starts on a whole microsecond and stores float seconds, of
    which some lie just below a whole microsecond: the pandas index, the
    Arrow column, read_frames, the command line's clock and busrover.can
    all take them to the nearest nanosecond, then whole microseconds."""
    import busrover.can
    from busrover._timeline import us_of

    mdf = MdfFile(SAMPLE)
    start_ns = mdf._layout(False)["start_ns"]
    assert start_ns % 1000 == 0
    stamps = sorted(m.timestamp for m in mdf.get_iterator(MessageTypes.CAN_DataFrame))
    expected = [(start_ns + round(Fraction(t) * 10**9)) // 1000 for t in stamps]
    floored = [math.floor(Fraction(start_ns, 1000) + Fraction(t) * 10**6) for t in stamps]
    assert floored != expected, "the sample must hold stamps that flooring puts one microsecond early"

    assert mdf.get_data_frame().index.as_unit("us").asi8.tolist() == expected
    assert pa.table(mdf.to_arrow()).column("TimeStamp").cast(pa.int64()).to_pylist() == expected
    assert busrover.read_frames([SAMPLE]).index.as_unit("us").asi8.tolist() == expected
    assert mdf.get_data_frame(dtype_backend="pyarrow").index.as_unit("us").asi8.tolist() == expected
    assert [us_of(start_ns, t) for t in stamps] == expected
    with busrover.can.MdfReader(SAMPLE) as reader:
        can_us = sorted(round(m.timestamp * 1e6) for m in reader if not m.is_remote_frame and not m.is_error_frame)
    assert can_us == expected
