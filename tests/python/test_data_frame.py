"""The data-frame methods: one row per message of a kind, a UTC time index,
exact dtypes and column order, stable time order, and what happens without
numpy, pandas or datetime."""
import dataclasses
import gc
import io
import struct
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from busrover import MdfFile, MessageTypes
from busrover._kinds import TABLES
from fixtures.mdf_builder import (
    DEFAULT_START_NS,
    Kind,
    can_error,
    can_frame,
    can_remote,
    lin_frame,
    make_messages,
    sorted_bus_log,
    unsorted_bus_log,
)

CAN_COLUMNS = [("BusChannel", "uint8"), ("ID", "uint32"), ("IDE", "bool"), ("DLC", "uint8"),
               ("DataLength", "uint8"), ("Dir", "bool"), ("EDL", "bool"), ("ESI", "bool"), ("BRS", "bool"),
               ("DataBytes", "object")]
ERROR_COLUMNS = [("BusChannel", "uint8"), ("ErrorType", "uint8")]
LIN_COLUMNS = [("BusChannel", "uint8"), ("ID", "uint32"), ("ReceivedDataBytesCount", "uint8"),
               ("DataLength", "uint8"), ("Dir", "bool"), ("DataBytes", "object")]

# method -> (kind of its rows, its columns)
METHODS = {
    "get_data_frame": (Kind.CAN_DATA_FRAME, CAN_COLUMNS),
    "get_data_frame_can": (Kind.CAN_DATA_FRAME, CAN_COLUMNS),
    "get_data_frame_can_error": (Kind.CAN_ERROR_FRAME, ERROR_COLUMNS),
    "get_data_frame_lin": (Kind.LIN_FRAME, LIN_COLUMNS),
}
MESSAGE_TYPE = {Kind.CAN_DATA_FRAME: MessageTypes.CAN_DataFrame, Kind.CAN_ERROR_FRAME: MessageTypes.CAN_ErrorFrame,
                Kind.LIN_FRAME: MessageTypes.LIN_Frame}


def exact_us(start_ns, timestamp):
    """Microseconds since the epoch of start + timestamp: the double's exact
    value to the nearest nanosecond, then the whole microsecond it falls in."""
    return (start_ns + round(Fraction(timestamp) * 1_000_000_000)) // 1000


def expected_rows(messages, kind, start_ns=DEFAULT_START_NS):
    """The rows a table shows for builder messages: stably sorted by time
    stamp, so ties keep data-group order, then data order."""
    chosen = [m for m in messages if m.kind == kind]
    chosen.sort(key=lambda m: (m.timestamp, m.dg))
    rows = []
    for m in chosen:
        us = exact_us(start_ns, m.timestamp)
        if kind == Kind.CAN_DATA_FRAME:
            rows.append((us, m.channel, m.id, bool(m.ide), m.dlc, m.data_length & 0xFF, bool(m.dir), bool(m.edl),
                         bool(m.esi), bool(m.brs), list(m.data[:min(m.data_length, 64)])))
        elif kind == Kind.CAN_ERROR_FRAME:
            rows.append((us, m.channel, m.error_type))
        else:
            rows.append((us, m.channel, m.id, m.received_data_byte_count, m.data_length & 0xFF, bool(m.dir),
                         list(m.data[:min(m.data_length, 8)])))
    return rows


def frame_rows(frame):
    us = frame.index.as_unit("us").asi8 if len(frame) else []
    columns = [frame[c].tolist() for c in frame.columns]
    return [(int(t),) + tuple(values) for t, values in zip(us, zip(*columns))]


MIX = make_messages(80, seed=21, fd_ratio=0.3, remote_ratio=0.1, error_ratio=0.1, lin_ratio=0.2,
                    can_buses=(1, 2), lin_buses=(1, 3))

FILES = {
    "sorted": lambda m: sorted_bus_log(m),
    "sorted-per-bus": lambda m: sorted_bus_log(m, split_buses=True),
    "sorted-three-buses": lambda m: sorted_bus_log(
        [dataclasses.replace(x, channel=i % 3 + 1) for i, x in enumerate(m)], split_buses=True),
    "sorted-fd-in-signal-data": lambda m: sorted_bus_log(m, fd_storage="sd"),
    "sorted-raw-microsecond-ticks": lambda m: sorted_bus_log(m, timestamp="u64", time_factor=1e-6),
    "unsorted-vlsd": lambda m: unsorted_bus_log(m),
    "unsorted-per-bus": lambda m: unsorted_bus_log(m, split_buses=True, record_id_size=2),
    "unsorted-fd-fixed": lambda m: unsorted_bus_log(m, fd_storage="fixed"),
    "unsorted-input-order": lambda m: unsorted_bus_log(m, interleave="input"),
}


@pytest.mark.parametrize("layout", FILES)
@pytest.mark.parametrize("method", METHODS)
def test_rows_match_what_was_written(write_file, layout, method):
    messages = list(MIX)
    if layout == "unsorted-input-order":
        # Records out of time order inside one data group.
        messages = messages[40:] + messages[:40]
    log = FILES[layout](messages)
    kind, columns = METHODS[method]
    frame = getattr(MdfFile(write_file(log)), method)()
    assert [(c, str(frame[c].dtype)) for c in frame.columns] == columns
    assert frame_rows(frame) == expected_rows(log.messages, kind)
    assert expected_rows(log.messages, kind), "the file must hold rows of the kind"


@pytest.mark.parametrize("method", METHODS)
def test_index_and_empty_tables(write_file, method):
    """Every table has a UTC index named TimeStamp; a file without the kind
    gives the table with its columns and no rows."""
    kind, columns = METHODS[method]
    others = [m for m in MIX if m.kind != kind]
    for messages, rows in ((MIX, True), (others, False), ([], False)):
        frame = getattr(MdfFile(write_file(sorted_bus_log(messages))), method)()
        assert isinstance(frame, pd.DataFrame)
        assert isinstance(frame.index, pd.DatetimeIndex)
        assert frame.index.name == "TimeStamp"
        assert str(frame.index.tz) == "UTC"
        assert frame.index.dtype == pd.DatetimeTZDtype("us", "UTC")
        assert [(c, str(frame[c].dtype)) for c in frame.columns] == columns
        assert (len(frame) > 0) == rows


@pytest.mark.parametrize("kind", list(TABLES))
def test_tables_have_the_package_definition(write_file, kind):
    """The package's definition of a table (busrover._kinds), which stands for
    the extension's tables without a file, is what the extension builds:
    with rows, without, and as the empty table it makes itself."""
    table = TABLES[kind]
    method_kind, _ = METHODS[table.method]
    assert MESSAGE_TYPE[method_kind] == kind
    others = [m for m in MIX if m.kind != method_kind]
    for messages in (MIX, others):
        frame = getattr(MdfFile(write_file(sorted_bus_log(messages))), table.method)()
        assert [(c, str(frame[c].dtype)) for c in frame.columns] == list(table.columns)
        assert frame.index.name == "TimeStamp" and frame.index.dtype == pd.DatetimeTZDtype("us", "UTC")
        if messages is not MIX:
            pd.testing.assert_frame_equal(table.empty(), frame)


def test_every_table_method_has_a_definition():
    methods = {name for name in dir(MdfFile) if name.startswith("get_data_frame_")}
    assert methods == {table.method for table in TABLES.values()}


def test_documented_example(write_file):
    """CAN frames at 0.5 and 0.25 s after a start of 1 600 000 000 s."""
    log = sorted_bus_log([can_frame(0.5, 0x1F0, b"\x01\x02"), can_frame(0.25, 0x1F1, b"\x03")],
                         start_time_ns=1_600_000_000 * 10**9)
    mdf = MdfFile(write_file(log))
    frame = mdf.get_data_frame()
    assert list(frame.index) == [pd.Timestamp("2020-09-13 12:26:40.250000", tz="UTC"),
                                 pd.Timestamp("2020-09-13 12:26:40.500000", tz="UTC")]
    assert frame["ID"].tolist() == [0x1F1, 0x1F0]
    assert frame["DataBytes"].tolist() == [[3], [1, 2]]
    pd.testing.assert_frame_equal(mdf.get_data_frame_can(), frame)


CASES = {
    # name: (messages, method, column, expected values)
    "remote frames are not data-frame rows": (
        [can_frame(0.1, 1, b"\x01"), can_remote(0.2, 2, 4), can_frame(0.3, 3)],
        "get_data_frame", "ID", [1, 3]),
    "CAN FD data length 64 gives 64 ints": (
        [can_frame(0.1, 5, bytes(range(64)))], "get_data_frame", "DataBytes", [list(range(64))]),
    "CAN FD length": ([can_frame(0.1, 5, bytes(range(64)))], "get_data_frame", "DataLength", [64]),
    "CAN data length above 64 gives 64 ints": (
        [can_frame(0.1, 5, bytes(range(64)), data_length=100)], "get_data_frame", "DataBytes", [list(range(64))]),
    "CAN data length above 64 is kept": (
        [can_frame(0.1, 5, bytes(range(64)), data_length=100)], "get_data_frame", "DataLength", [100]),
    "CAN data length 0": ([can_frame(0.1, 5, b"")], "get_data_frame", "DataBytes", [[]]),
    "LIN data length 2 gives two ints": (
        [lin_frame(0.1, 7, b"\x0a\x0b")], "get_data_frame_lin", "DataBytes", [[10, 11]]),
    "LIN data length above 8 gives 8 ints": (
        [dataclasses.replace(lin_frame(0.1, 7, bytes(range(1, 9))), data_length=12)],
        "get_data_frame_lin", "DataBytes", [list(range(1, 9))]),
    "error type 4": ([can_error(0.1, 4, channel=3)], "get_data_frame_can_error", "ErrorType", [4]),
    "error frame bus channel": ([can_error(0.1, 4, channel=3)], "get_data_frame_can_error", "BusChannel", [3]),
    "extended id with IDE": ([can_frame(0.1, 0x18FF00AA, b"", ide=1)], "get_data_frame", "ID", [0x18FF00AA]),
    "flags": ([can_frame(0.1, 1, bytes(12), fd=True, brs=1, esi=1, dir=1)], "get_data_frame",
              ["IDE", "Dir", "EDL", "ESI", "BRS"], [[False, True, True, True, True]]),
}


@pytest.mark.parametrize("case", CASES)
def test_values(write_file, case):
    messages, method, column, expected = CASES[case]
    frame = getattr(MdfFile(write_file(sorted_bus_log(messages))), method)()
    if isinstance(column, list):
        assert frame[column].values.tolist() == expected
    else:
        assert frame[column].tolist() == expected


def test_equal_time_stamps_keep_data_group_then_data_order(write_file):
    """Ties: earlier data group first, then data order, as get_iterator gives them."""
    messages = [can_frame(0.25, 0x13, b"\x04", channel=2), can_frame(0.5, 0x10, b"\x01", channel=2),
                can_frame(0.5, 0x11, b"\x02", channel=1), can_frame(0.5, 0x12, b"\x03", channel=2),
                can_frame(0.5, 0x14, b"\x05", channel=1)]
    mdf = MdfFile(write_file(sorted_bus_log(messages, split_buses=True)))
    frame = mdf.get_data_frame()
    # Bus 1 is the first data group.
    assert frame["ID"].tolist() == [0x13, 0x11, 0x14, 0x10, 0x12]
    assert frame["ID"].tolist() == [m.id for m in mdf.get_iterator(MessageTypes.CAN_DataFrame)]


@pytest.mark.parametrize("layout", ["sorted-per-bus", "unsorted-per-bus"])
def test_same_order_as_get_iterator(write_file, layout):
    log = FILES[layout](MIX)
    mdf = MdfFile(write_file(log))
    for method, (kind, _) in METHODS.items():
        frame = getattr(mdf, method)()
        messages = list(mdf.get_iterator(MESSAGE_TYPE[kind]))
        assert [exact_us(DEFAULT_START_NS, m.timestamp) for m in messages] == frame.index.as_unit("us").asi8.tolist()
        if kind != Kind.CAN_ERROR_FRAME:
            assert [(m.id, list(m.data)) for m in messages] == list(zip(frame["ID"], frame["DataBytes"]))


def test_microseconds_are_exact_at_todays_epoch(write_file):
    """Raw microsecond ticks after a start with a nanosecond fraction: each
    row is the exact sum, floored to the microsecond; adding the start as
    float seconds would miss by one microsecond now and then."""
    ticks = [can_frame(i * 1e-6 * 7919, 1, b"") for i in range(2000)]
    start = 1_700_000_000_123_456_789
    log = sorted_bus_log(ticks, timestamp="u64", time_factor=1e-6, start_time_ns=start)
    frame = MdfFile(write_file(log)).get_data_frame()
    expected = [exact_us(start, m.timestamp) for m in log.messages]
    assert frame.index.as_unit("us").asi8.tolist() == expected
    naive = [int((start * 1e-9 + m.timestamp) * 1e6) for m in log.messages]
    assert naive != expected, "the case must be one where float seconds lose"


def test_unrepresentable_times_are_NaT_and_last(write_file):
    messages = [can_frame(float("nan"), 1, b""), can_frame(1e300, 2, b""), can_frame(-1e300, 3, b""),
                can_frame(0.5, 4, b""), can_frame(0.25, 5, b"")]
    frame = MdfFile(write_file(sorted_bus_log(messages))).get_data_frame()
    # NaN sorts after every number; +-1e300 cannot be held as microseconds.
    assert frame["ID"].tolist() == [3, 5, 4, 2, 1]
    assert [pd.isna(t) for t in frame.index] == [True, False, False, True, True]


def test_frame_outlives_the_file(tmp_path):
    path = tmp_path / "log.mf4"
    log = sorted_bus_log(MIX)
    path.write_bytes(log.data)
    stream = io.BytesIO(log.data)
    frames = [MdfFile(path).get_data_frame(), MdfFile(stream).get_data_frame_lin()]
    gc.collect()
    path.unlink()
    stream.close()
    assert frame_rows(frames[0]) == expected_rows(log.messages, Kind.CAN_DATA_FRAME)
    assert frame_rows(frames[1]) == expected_rows(log.messages, Kind.LIN_FRAME)


def test_each_call_reads_again_and_leaves_the_collector_as_it_was(write_file):
    import gc as collector
    import weakref

    mdf = MdfFile(write_file(sorted_bus_log(MIX)))
    first = mdf.get_data_frame()
    row = first["DataBytes"].iloc[0]
    row.append(999)  # a row's list is its own
    second = mdf.get_data_frame()
    assert second["DataBytes"].iloc[0] == row[:-1]
    assert collector.isenabled() and collector.get_freeze_count() == 0

    # The lists stay tracked: a cycle through one is collected.
    class Node:
        pass

    node = Node()
    node.row = row
    row.append(node)
    alive = weakref.ref(node)
    assert collector.is_tracked(row)
    del node, row, first
    collector.collect()
    assert alive() is None

    # Objects the program froze stay frozen; a disabled collector stays off.
    collector.freeze()
    try:
        frozen = collector.get_freeze_count()
        mdf.get_data_frame()
        assert collector.get_freeze_count() == frozen and collector.isenabled()
    finally:
        collector.unfreeze()
    collector.disable()
    try:
        mdf.get_data_frame()
        assert not collector.isenabled()
    finally:
        collector.enable()


def test_methods_take_no_arguments_and_are_documented(write_file):
    mdf = MdfFile(write_file(sorted_bus_log(MIX)))
    docs = {"get_data_frame": "Get data frame over CAN records",
            "get_data_frame_can": "Get data frame over CAN records",
            "get_data_frame_can_error": "Get data frame over CAN error records",
            "get_data_frame_lin": "Get data frame over LIN records"}
    for name, doc in docs.items():
        assert getattr(MdfFile, name).__doc__ == doc
        with pytest.raises(TypeError):
            getattr(mdf, name)(1)
    with pytest.raises(RuntimeError):
        MdfFile.__new__(MdfFile).get_data_frame()


# numpy.empty replaced by one that returns an array the raw filling must
# refuse: (dtype asked for -> array returned, message)
BAD_ARRAYS = {
    "big-endian": (lambda n, dtype: np.zeros(n, dtype=">i8") if dtype == np.dtype("int64") else None,
                   "numpy array does not use native endian format"),
    "signed": (lambda n, dtype: np.zeros(n, dtype="<i4") if dtype == np.dtype("uint32") else None,
               "numpy array does not match the expected type (unsigned)"),
    "unsigned": (lambda n, dtype: np.zeros(n, dtype="<u8") if dtype == np.dtype("int64") else None,
                 "numpy array does not match the expected type (signed)"),
    "narrower": (lambda n, dtype: np.zeros(n, dtype="<i4") if dtype == np.dtype("int64") else None,
                 "numpy array does not use the expected number of bytes"),
    "type string too short": (lambda n, dtype: np.zeros(n, dtype=object) if dtype == np.dtype("uint8") else None,
                              "Could not get numpy pointer type information, type string must be at least 3 "
                              "characters long"),
    "not boolean": (lambda n, dtype: np.zeros(n, dtype="u1") if dtype == np.dtype("bool") else None,
                    "numpy array does not match the expected type (boolean)"),
    "not objects": (lambda n, dtype: np.zeros(n, dtype="u8") if dtype == np.dtype("object") else None,
                    "numpy array does not match the expected type (object)"),
    "not contiguous": (lambda n, dtype: np.zeros(2 * n, dtype="u4")[::2] if dtype == np.dtype("uint32") else None,
                       "numpy array is not contiguous"),
}


@pytest.mark.parametrize("case", BAD_ARRAYS)
def test_array_checks_refuse_unexpected_layouts(write_file, monkeypatch, case):
    replace, message = BAD_ARRAYS[case]
    real_empty = np.empty

    def empty(n, dtype):
        array = replace(n, dtype)
        return real_empty(n, dtype) if array is None else array

    mdf = MdfFile(write_file(sorted_bus_log(MIX)))
    monkeypatch.setattr(np, "empty", empty)
    with pytest.raises(RuntimeError) as error:
        mdf.get_data_frame()
    assert str(error.value) == message


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


@pytest.mark.parametrize("missing", ["numpy", "pandas", "datetime"])
def test_replacement_method_when_an_import_fails(missing, tmp_path):
    path = tmp_path / "log.mf4"
    path.write_bytes(sorted_bus_log(MIX).data)
    result = run_python(
        f"""
        import sys
        sys.modules[{missing!r}] = None  # makes "import {missing}" fail
        import busrover
        mdf = busrover.MdfFile({str(path)!r})
        print(repr(mdf.get_data_frame()))
        print([hasattr(busrover.MdfFile, n) for n in
               ("get_data_frame_can", "get_data_frame_can_error", "get_data_frame_lin")])
        print(len(mdf.get_metadata()), sum(1 for _ in mdf.get_iterator()) > 0, mdf.get_first_measurement() > 0)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Export to dataframe is not available. Ensure that numpy and pandas are installed.",
        "None",
        "[False, False, False]",
        "0 True True",
    ]


@pytest.mark.parametrize("cycle_count", [0, 3, 2**62, 2**64 - 1])
def test_cycle_counts_are_only_a_hint(write_file, cycle_count):
    """Stale (0), short or absurd cycle counts change nothing: every record is
    a row, and a huge count is capped by the file size instead of failing."""
    log = sorted_bus_log(MIX)
    w = log.writer()
    cg = log.blocks["dg0.CAN_DataFrame.cg"]
    offset = 24 + 6 * 8 + 8  # after the header, six links and the record id
    rows = expected_rows(log.messages, Kind.CAN_DATA_FRAME)
    assert struct.unpack_from("<Q", log.data, cg + offset)[0] == len(rows)
    w.patch_field(cg, offset, "Q", cycle_count)
    frame = MdfFile(write_file(w.getvalue())).get_data_frame()
    assert frame_rows(frame) == rows
