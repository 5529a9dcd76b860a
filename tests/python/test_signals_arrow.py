"""MdfFile.signals_to_arrow and get_signals(dtype_backend="pyarrow") against
get_signals' own tables: pyarrow and Polars read the same rows, times and
values from the Arrow tables, missing values as nulls, value tables as
dictionaries of their names, units in the fields' metadata."""

import math
import random

import numpy as np
import pandas as pd
import pytest

import busrover

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
cantools = pytest.importorskip("cantools")
from cantools.database import Message  # noqa: E402

from fixtures.mdf_builder import can_frame, lin_frame, sorted_bus_log  # noqa: E402
from test_signals import J1939_DBC, LDF, MUX_DBC, open_log, payloads, signal, write_dbc  # noqa: E402

# ---- the logs: (database, frames) of each case -------------------------------------

def layouts(tmp_path):
    messages = [
        Message(0x10, "Intel", 8, [signal("U", 3, 13, scale=0.25, offset=-5, unit="V"),
                                   signal("S", 16, 12, signed=True), signal("Wide", 28, 36, unit="m")]),
        Message(0x11, "Motorola", 8, [signal("U", 7, 12, "big_endian", scale=0.5),
                                      signal("All", 23, 48, "big_endian", signed=True)]),
        Message(0x12, "Unsigned64", 8, [signal("U64", 0, 64)]),
    ]
    rng = random.Random(3)
    frames = [can_frame(i * 0.001, 0x10 + i % 3, payloads(rng, 1, 8)[0]) for i in range(90)]
    return write_dbc(tmp_path, messages), frames


def floats_and_fd(tmp_path):
    messages = [Message(0x20, "Floats", 16, [signal("F32", 0, 32, is_float=True), signal("F64", 64, 64, is_float=True)],
                        is_fd=True)]
    rng = random.Random(4)
    frames = [can_frame(i * 0.01, 0x20, np.array([rng.uniform(-1e3, 1e3)], "<f4").tobytes() + bytes(4)
                        + np.array([rng.uniform(-1e9, 1e9)], "<f8").tobytes(), fd=True) for i in range(20)]
    return write_dbc(tmp_path, messages), frames


def multiplexed(tmp_path):
    path = tmp_path / "mux.dbc"
    path.write_text(MUX_DBC)
    rng = random.Random(11)
    frames = []
    for i in range(100):
        data = bytearray(payloads(rng, 1, 8)[0])
        data[0] = rng.choice([0, 1, 2, 3, 5])
        if data[0] == 2:
            data[1] = rng.choice([17, 18])
        frames.append(can_frame(i * 0.001, 0x100 + i % 2, bytes(data)))
    return path, frames


def j1939(tmp_path):
    path = tmp_path / "j1939.dbc"
    path.write_text(J1939_DBC)
    rng = random.Random(2)
    frames = []
    for i in range(60):
        data = bytearray(payloads(rng, 1, 8)[0])
        if i % 7 == 0:
            data[3:5] = b"\xff\xff"  # not available
        source = rng.choice([0x00, 0x17, 0x3D])
        pgn = 0xF004 if i % 2 else rng.choice([0x00, 0x2A])  # PDU2, or PDU1 group 0 to a destination
        frames.append(can_frame(i * 0.001, (6 << 26) | (pgn << 8) | source, bytes(data), ide=1))
    return path, frames


def choices_and_short_frames(tmp_path):
    messages = [Message(0x30, "State", 8, [signal("Gear", 0, 4, choices={0: "Off", 1: "On", 3: "Error", 4: "On"}),
                                           signal("Level", 8, 8, signed=True, choices={-1: "Low", 5: "High"}),
                                           signal("Speed", 16, 16, scale=0.1, unit="km/h")])]
    frames = [can_frame(i * 0.01, 0x30, bytes([i % 6, (255, 5, 7)[i % 3], i, 1, 0, 0, 0, 0][:2 + i % 7]))
              for i in range(40)]
    return write_dbc(tmp_path, messages), frames


def lin(tmp_path):
    pytest.importorskip("ldfparser")
    path = tmp_path / "seat.ldf"
    path.write_text(LDF)
    frames = [lin_frame(i * 0.01, 0x21, bytes([i * 7 % 256, i % 4 << 2, i % 16])) for i in range(12)]
    return path, frames


CASES = {"layouts": layouts, "floats and FD": floats_and_fd, "multiplexed": multiplexed, "J1939": j1939,
         "value tables and short frames": choices_and_short_frames, "LIN": lin}
OPTIONS = [{}, {"choices": False}, {"raw": True}, {"j1939_raw": True}]


# ---- what a table should read as -------------------------------------------------

def python_values(series):
    """A get_signals column as Python values, None where missing."""
    if isinstance(series.dtype, pd.CategoricalDtype):
        return [None if pd.isna(v) else str(v) for v in series]
    return [None if (v is pd.NA or (isinstance(v, float) and math.isnan(v))) else v for v in series.tolist()]


def same_values(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if e is None or g is None:
            assert g is None and e is None, (got, expected)
        else:
            assert g == e or math.isclose(g, e, rel_tol=1e-15), (got, expected)


def check_table(arrow, frame):
    """A pyarrow Table against get_signals' DataFrame of the same message."""
    assert arrow.column_names == ["TimeStamp"] + list(frame.columns)
    assert arrow.schema.field("TimeStamp").type == pa.timestamp("us", tz="UTC")
    stamps = arrow.column("TimeStamp").cast(pa.int64()).to_pylist()
    assert stamps == frame.index.as_unit("us").asi8.tolist()
    for name in frame.columns:
        field = arrow.schema.field(name)
        column = frame[name]
        if isinstance(column.dtype, pd.CategoricalDtype):
            assert pa.types.is_dictionary(field.type) and field.type.index_type == pa.int32()
            assert field.type.value_type == pa.string()
            assert arrow.column(name).chunk(0).dictionary.to_pylist() == list(column.cat.categories)
        elif name in ("BusChannel", "SourceAddress", "DestinationAddress"):
            assert field.type == pa.uint8()
        elif column.dtype == "float64":
            assert field.type == pa.float64()
        else:
            assert field.type == {"Int64": pa.int64(), "UInt64": pa.uint64()}[str(column.dtype)]
        same_values(arrow.column(name).to_pylist(), python_values(column))
        unit = frame.attrs["units"].get(name)
        if unit:
            assert field.metadata == {b"unit": unit.encode()}
        elif name in frame.attrs["units"]:
            assert not field.metadata


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o) or "default")
@pytest.mark.parametrize("case", list(CASES))
def test_pyarrow_and_polars_read_what_get_signals_gives(tmp_path, write_file, case, options):
    path, frames = CASES[case](tmp_path)
    mdf = open_log(write_file, frames)
    expected = mdf.get_signals(path, **options)
    tables = mdf.signals_to_arrow(path, **options)
    assert set(tables) == set(expected) and expected
    for name, table in tables.items():
        assert isinstance(table, busrover.ArrowTable)
        check_table(pa.table(table), expected[name])
        polars = pl.DataFrame(table)
        assert polars.columns == ["TimeStamp"] + list(expected[name].columns)
        assert polars["TimeStamp"].dtype == pl.Datetime("us", "UTC")
        for column in expected[name].columns:
            same_values(polars[column].to_list(), python_values(expected[name][column]))

        backed = mdf.get_signals(path, dtype_backend="pyarrow", **options)[name]
        assert backed.index.equals(expected[name].index)
        assert list(backed.columns) == list(expected[name].columns)
        assert backed.attrs["units"] == expected[name].attrs["units"]
        for column in backed.columns:
            assert isinstance(backed[column].dtype, pd.ArrowDtype)
            same_values([None if v is pd.NA else v for v in backed[column].tolist()],
                        python_values(expected[name][column]))


def test_value_tables_as_dictionaries(tmp_path, write_file, core_log):
    path, frames = choices_and_short_frames(tmp_path)
    table = pa.table(open_log(write_file, frames).signals_to_arrow(path)["State"])
    gear = table.column("Gear").combine_chunks()
    # One name for two values, each name once; 2 and 5 are not in the table.
    assert gear.dictionary.to_pylist() == ["Off", "On", "Error"]
    gears = {0: "Off", 1: "On", 3: "Error", 4: "On"}
    assert gear.to_pylist() == [gears.get(i % 6) for i in range(40)]
    assert gear.indices.to_pylist()[:6] == [0, 1, None, 2, 1, None]
    levels = {0: "Low", 1: "High"}  # raw -1 and 5; 7 is not in the table
    assert table.column("Level").to_pylist() == [levels.get(i % 3) for i in range(40)]
    speed = table.column("Speed").to_pylist()
    assert speed == [None if 2 + i % 7 < 4 else pytest.approx(0.1 * (i + 256)) for i in range(40)]
    unknown_gears = sum(i % 6 not in gears for i in range(40))
    unknown_levels = sum(i % 3 == 2 for i in range(40))
    assert [text for _, text in core_log if "not in its value table" in text] == [
        "Signal %s: %d values are not in its value table and are missing among its names "
        "(choices=False gives the numbers)" % (name, count)
        for name, count in (("Gear", unknown_gears), ("Level", unknown_levels))]


def test_a_table_outlives_its_file(tmp_path, write_file):
    path, frames = layouts(tmp_path)
    mdf = open_log(write_file, frames)
    expected = mdf.get_signals(path)["Intel"]
    table = mdf.signals_to_arrow(path)["Intel"]
    del mdf
    import gc

    gc.collect()
    check_table(pa.table(table), expected)
    assert table.num_rows() == 30


def test_one_database_on_two_buses_is_one_table_in_time_order(tmp_path, write_file):
    one = write_dbc(tmp_path, [Message(0x50, "Body", 1, [signal("V", 0, 8)])], "one.dbc")
    frames = [can_frame(i * 0.1, 0x50, bytes([200 + i]), channel=1 + i % 2) for i in range(6)]
    mdf = open_log(write_file, frames)
    table = pa.table(mdf.signals_to_arrow({1: one, 2: one})["Body"])
    assert table.column("V").to_pylist() == [200 + i for i in range(6)]
    assert table.column("BusChannel").to_pylist() == [1, 2, 1, 2, 1, 2]
    backed = mdf.get_signals({1: one, 2: one}, dtype_backend="pyarrow")["Body"]
    assert backed["V"].tolist() == [200 + i for i in range(6)]


def test_long_layout_with_arrow_columns(tmp_path, write_file):
    path, frames = layouts(tmp_path)
    mdf = open_log(write_file, frames)
    expected = mdf.get_signals(path, layout="long")
    backed = mdf.get_signals(path, layout="long", dtype_backend="pyarrow")
    assert backed.index.equals(expected.index)
    assert all(isinstance(t, pd.ArrowDtype) for t in backed.dtypes)
    assert backed["Signal"].astype(str).tolist() == expected["Signal"].astype(str).tolist()
    assert backed["Value"].tolist() == expected["Value"].tolist()


def test_read_signals_with_arrow_columns(tmp_path, write_file):
    path, frames = layouts(tmp_path)
    files = [str(write_file(sorted_bus_log(frames[i::2]), "f%d.mf4" % i)) for i in range(2)]
    expected = busrover.read_signals(files, path)
    backed = busrover.read_signals(files, path, dtype_backend="pyarrow")
    assert set(backed) == set(expected) == {"Intel", "Motorola", "Unsigned64"}
    for name, frame in backed.items():
        assert frame.index.equals(expected[name].index)
        assert list(frame.columns) == list(expected[name].columns)
        assert frame["File"].tolist() == expected[name]["File"].tolist()
        for column in frame.columns.drop("File"):
            assert isinstance(frame[column].dtype, pd.ArrowDtype)
            same_values([None if v is pd.NA else v for v in frame[column].tolist()],
                        python_values(expected[name][column]))


@pytest.mark.parametrize("kwargs, error", [
    ({"dtype_backend": "numpy"}, "dtype_backend must be None or 'pyarrow'"),
    ({"layout": "long"}, "unexpected keyword"),
    ({"messages": ["Nope"]}, "the database has no message Nope"),
])
def test_bad_arguments(tmp_path, write_file, kwargs, error):
    path, frames = layouts(tmp_path)
    mdf = open_log(write_file, frames)
    call = mdf.get_signals if "dtype_backend" in kwargs else mdf.signals_to_arrow
    with pytest.raises((ValueError, TypeError), match=error):
        call(path, **kwargs)
