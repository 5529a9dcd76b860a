"""MdfFile.get_signals against cantools' own decoding, frame by frame.

Databases are built at test time (cantools writes the DBC text), logs with
the fixtures' builder; every value the decoder gives is compared with
cantools' Message.decode of the same frame, a signal that cantools leaves
out (a short frame, another multiplexer value) with a missing value.
"""

import copy
import math
import random
import sys

import numpy as np
import pandas as pd
import pytest

import busrover

cantools = pytest.importorskip("cantools")
from cantools.database import Database, Message, Signal  # noqa: E402
from cantools.database.conversion import BaseConversion  # noqa: E402

from fixtures.mdf_builder import can_frame, lin_frame, sorted_bus_log  # noqa: E402


def signal(name, start, length, order="little_endian", signed=False, scale=1, offset=0, is_float=False,
           choices=None, unit=None, **kw):
    return Signal(name, start, length, byte_order=order, is_signed=signed, unit=unit,
                  conversion=BaseConversion.factory(scale=scale, offset=offset, is_float=is_float, choices=choices),
                  **kw)


def write_dbc(tmp_path, messages, name="test.dbc"):
    path = tmp_path / name
    path.write_text(Database(messages=messages).as_dbc_string())
    return path


def open_log(write_file, frames, **kw):
    return busrover.MdfFile(str(write_file(sorted_bus_log(frames, **kw))))


def same(got, expected):
    if expected is None:
        return got is None or (isinstance(got, float) and math.isnan(got)) or got is pd.NA
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(got, float) and math.isnan(got)
    if isinstance(expected, cantools.database.namedsignalvalue.NamedSignalValue):
        expected = expected.name
    if isinstance(expected, (int, float)) and not isinstance(expected, bool):
        return got == expected or math.isclose(got, expected, rel_tol=1e-12, abs_tol=1e-12)
    return got == expected


def cantools_decode(message, data, decode_choices=True):
    """cantools' values of a frame. Where it refuses a multiplexer value it
    has no signals for, the multiplexed signals have no value and the others
    theirs, decoded by a message of those signals alone."""
    try:
        return message.decode(data, decode_choices=decode_choices, allow_truncated=True)
    except cantools.database.DecodeError:
        plain = []
        for s in message.signals:
            if s.multiplexer_ids:
                continue
            s = copy.deepcopy(s)
            s.is_multiplexer = False
            plain.append(s)
        return Message(message.frame_id, message.name, message.length, plain).decode(
            data, decode_choices=decode_choices, allow_truncated=True)


def check_against_cantools(tables, db, frames, decode_choices=True):
    """Every row of every table against cantools' decoding of its frame."""
    by_message = {}
    for f in frames:
        try:
            m = db.get_message_by_frame_id(f.id)
        except KeyError:
            continue
        by_message.setdefault(m.name, []).append(f)
    assert set(tables) == set(by_message)
    compared = 0
    for name, message_frames in by_message.items():
        table = tables[name]
        message = db.get_message_by_name(name)
        assert len(table) == len(message_frames)
        for row, f in enumerate(message_frames):
            expected = cantools_decode(message, f.data, decode_choices)
            for s in message.signals:
                got = table[s.name].iloc[row]
                got = None if got is pd.NA or (isinstance(got, float) and math.isnan(got)) else got
                assert same(got, expected.get(s.name)), (name, s.name, row, got, expected.get(s.name))
                compared += 1
    return compared


def payloads(rng, count, length):
    return [bytes(rng.getrandbits(8) for _ in range(length)) for _ in range(count)]


def frames_of(messages, rng, per_message, fd=False):
    out = []
    t = 0.0
    for _ in range(per_message):
        for m in messages:
            t += 0.001
            out.append(can_frame(t, m.frame_id, payloads(rng, 1, m.length)[0], ide=int(m.is_extended_frame),
                                 fd=fd or m.length > 8))
    return out


# byte order × start bit × length × signedness × scale/offset
LAYOUT_CASES = [
    ("little_endian", start, length, signed, scale, offset)
    for start, length in [(0, 1), (3, 5), (7, 2), (0, 8), (4, 12), (9, 16), (13, 31), (0, 32), (5, 40), (0, 64),
                          (1, 63)]
    for signed in (False, True)
    for scale, offset in [(1, 0), (0.125, -40)]
] + [
    ("big_endian", start, length, signed, scale, offset)
    for start, length in [(7, 1), (4, 5), (0, 2), (7, 8), (3, 12), (14, 16), (18, 31), (7, 32), (2, 40), (7, 64),
                          (6, 63)]
    for signed in (False, True)
    for scale, offset in [(1, 0), (0.125, -40)]
]


@pytest.mark.parametrize("order", ["little_endian", "big_endian"])
def test_layouts_agree_with_cantools(tmp_path, write_file, order):
    cases = [c for c in LAYOUT_CASES if c[0] == order]
    messages = [Message(0x100 + i, "M%d" % i, 8, [signal("S", start, length, order, signed, scale, offset)])
                for i, (_, start, length, signed, scale, offset) in enumerate(cases)]
    path = write_dbc(tmp_path, messages)
    db = cantools.database.load_file(str(path))
    rng = random.Random(3)
    frames = frames_of(db.messages, rng, 6)
    tables = open_log(write_file, frames).get_signals(path)
    assert check_against_cantools(tables, db, frames) == len(frames)
    # integers where the scale is 1 and the offset 0, as cantools gives them
    for (_, _, length, signed, scale, _), m in zip(cases, messages):
        dtype = tables[m.name]["S"].dtype
        if scale == 1:
            assert dtype == ("UInt64" if length == 64 and not signed else "Int64")
        else:
            assert dtype == "float64"


def test_floats_and_fd_frames(tmp_path, write_file):
    messages = [
        Message(0x10, "Floats", 16, [signal("F32", 0, 32, is_float=True), signal("F64", 64, 64, is_float=True),
                                     signal("F32Big", 39, 32, "big_endian", is_float=True)], is_fd=True),
        Message(0x11, "Wide", 64, [signal("A", 0, 64), signal("B", 384, 64, signed=True),
                                   signal("C", 503, 13, "big_endian", scale=0.5),
                                   signal("D", 250, 7, signed=True, scale=3, offset=1)], is_fd=True),
    ]
    path = write_dbc(tmp_path, messages)
    db = cantools.database.load_file(str(path))
    rng = random.Random(5)
    frames = []
    for i in range(20):
        values = [rng.uniform(-1e6, 1e6) for _ in range(3)]
        data = db.get_message_by_name("Floats").encode({"F32": values[0], "F64": values[1], "F32Big": values[2]})
        frames.append(can_frame(i * 0.01, 0x10, data + bytes(4 * (i % 2)), fd=True))
        frames.append(can_frame(i * 0.01 + 0.005, 0x11, payloads(rng, 1, 64)[0], fd=True))
    tables = open_log(write_file, frames).get_signals(db)
    assert check_against_cantools(tables, db, frames) == 20 * 3 + 20 * 4
    assert tables["Floats"]["F64"].dtype == "float64"


MUX_DBC = """VERSION ""
BS_:
BU_:
BO_ 256 Simple: 8 Vector__XXX
 SG_ Mux M : 0|8@1+ (1,0) [0|0] "" Vector__XXX
 SG_ A m0 : 8|16@1+ (0.5,0) [0|0] "rpm" Vector__XXX
 SG_ B m1 : 8|16@1- (1,0) [0|0] "" Vector__XXX
 SG_ C m1 : 24|8@1+ (1,0) [0|0] "" Vector__XXX
 SG_ Always : 56|8@1+ (1,0) [0|0] "" Vector__XXX

BO_ 257 Extended: 8 Vector__XXX
 SG_ Mux M : 0|4@1+ (1,0) [0|0] "" Vector__XXX
 SG_ Sub m2M : 8|8@1+ (1,0) [0|0] "" Vector__XXX
 SG_ X m3 : 8|16@1+ (1,0) [0|0] "" Vector__XXX
 SG_ Y m17 : 16|16@1+ (1,0) [0|0] "" Vector__XXX
 SG_ Z m18 : 16|8@1+ (2,0) [0|0] "" Vector__XXX

SG_MUL_VAL_ 257 Sub Mux 2-2;
SG_MUL_VAL_ 257 Y Sub 17-17;
SG_MUL_VAL_ 257 Z Sub 18-18;
SG_MUL_VAL_ 257 X Mux 3-3;
"""


def test_simple_and_extended_multiplexing(tmp_path, write_file):
    path = tmp_path / "mux.dbc"
    path.write_text(MUX_DBC)
    db = cantools.database.load_file(str(path))
    rng = random.Random(11)
    frames = []
    for i in range(200):
        data = bytearray(payloads(rng, 1, 8)[0])
        data[0] = rng.choice([0, 1, 2, 3, 5])  # 5: a value no signal is shown for
        if data[0] == 2:
            data[1] = rng.choice([17, 18])
        frames.append(can_frame(i * 0.001, 0x100 + i % 2, bytes(data)))
    tables = open_log(write_file, frames).get_signals(str(path))
    assert check_against_cantools(tables, db, frames) > 0
    simple = tables["Simple"]
    assert simple["A"].isna().sum() == (simple["Mux"] != 0).sum()
    assert tables["Extended"]["Y"].notna().sum() > 0
    assert simple.attrs["units"]["A"] == "rpm"


J1939_DBC = """VERSION ""
BS_:
BU_:
BO_ 2364540158 EEC1: 8 Vector__XXX
 SG_ EngineSpeed : 24|16@1+ (0.125,0) [0|8031.875] "rpm" Vector__XXX
 SG_ TorqueMode : 0|4@1+ (1,0) [0|15] "" Vector__XXX
BO_ 2348875774 TSC1: 8 Vector__XXX
 SG_ RequestedSpeed : 8|16@1+ (0.125,0) [0|8031.875] "rpm" Vector__XXX
 SG_ Priority : 36|2@1+ (1,0) [0|3] "" Vector__XXX

BA_DEF_ BO_ "VFrameFormat" ENUM "StandardCAN","ExtendedCAN","reserved","J1939PG";
BA_DEF_DEF_ "VFrameFormat" "StandardCAN";
BA_ "VFrameFormat" BO_ 2364540158 3;
BA_ "VFrameFormat" BO_ 2348875774 3;
"""


def test_j1939_groups_from_several_sources(tmp_path, write_file):
    path = tmp_path / "j1939.dbc"
    path.write_text(J1939_DBC)
    db = cantools.database.load_file(str(path))
    assert {m.protocol for m in db.messages} == {"j1939"}
    rng = random.Random(2)
    frames, expected = [], []
    for i in range(120):
        data = bytearray(payloads(rng, 1, 8)[0])
        if i % 7 == 0:
            data[3:5] = b"\xff\xff"  # not available
        if i % 11 == 0:
            data[3:5] = b"\x00\xfe"  # error
        priority = rng.choice([3, 6])
        source = rng.choice([0x00, 0x17, 0x3D])
        if i % 2:
            frame_id = (priority << 26) | (0xF004 << 8) | source  # PDU2 group 0xF004
            expected.append(("EEC1", source, None, bytes(data)))
        else:
            destination = rng.choice([0x00, 0x2A])
            frame_id = (priority << 26) | (0x00 << 16) | (destination << 8) | source  # PDU1 group 0
            expected.append(("TSC1", source, destination, bytes(data)))
        frames.append(can_frame(i * 0.001, frame_id, bytes(data), ide=1))
    tables = open_log(write_file, frames).get_signals(path)
    eec1, tsc1 = tables["EEC1"], tables["TSC1"]
    assert list(eec1.columns[:2]) == ["BusChannel", "SourceAddress"]
    assert list(tsc1.columns[:3]) == ["BusChannel", "SourceAddress", "DestinationAddress"]
    for name, table in tables.items():
        rows = [e for e in expected if e[0] == name]
        assert len(table) == len(rows)
        message = db.get_message_by_name(name)
        for row, (_, source, destination, data) in enumerate(rows):
            assert table["SourceAddress"].iloc[row] == source
            if destination is not None:
                assert table["DestinationAddress"].iloc[row] == destination
            decoded = message.decode(data, decode_choices=False, scaling=False)
            for s in message.signals:
                raw = decoded[s.name]
                limit = (0xFE << (s.length - 8)) if s.length >= 8 else (1 << s.length) - 2
                got = table[s.name].iloc[row]
                if raw >= limit:
                    assert pd.isna(got), (name, s.name, row)
                else:
                    assert got == raw * s.scale + s.offset, (name, s.name, row)
    assert eec1["EngineSpeed"].isna().any()
    kept = open_log(write_file, frames).get_signals(path, j1939_raw=True)
    assert kept["EEC1"]["EngineSpeed"].notna().all()


def test_short_frames_are_missing_and_logged(tmp_path, write_file, core_log):
    messages = [Message(0x20, "Engine", 8, [signal("Low", 0, 8), signal("High", 48, 16, scale=0.5)])]
    path = write_dbc(tmp_path, messages)
    db = cantools.database.load_file(str(path))
    frames = [can_frame(0.0, 0x20, bytes(range(1, 9))), can_frame(0.1, 0x20, b"\x05\x06"),
              can_frame(0.2, 0x20, b""), can_frame(0.3, 0x20, bytes(range(8, 0, -1)))]
    tables = open_log(write_file, frames).get_signals(path)
    assert check_against_cantools(tables, db, frames) == 8
    assert tables["Engine"]["High"].isna().tolist() == [False, True, True, False]
    warnings = [text for level, text in core_log if "too short" in text]
    assert warnings == ["Message Engine: 2 of 4 frames were too short for some of its signals; "
                        "those signals are missing there"]


def test_choices_raw_and_filters(tmp_path, write_file):
    choices = {0: "Off", 1: "On", 3: "Error"}
    messages = [Message(0x30, "State", 8, [signal("Gear", 0, 4, choices=choices), signal("Speed", 8, 16, scale=0.1)]),
                Message(0x31, "Other", 8, [signal("V", 0, 8)])]
    path = write_dbc(tmp_path, messages)
    db = cantools.database.load_file(str(path))
    frames = [can_frame(i * 0.01, 0x30 + i % 2, bytes([i % 5, i, 1, 0, 0, 0, 0, 0]), channel=1 + i % 3)
              for i in range(30)]
    mdf = open_log(write_file, frames)
    tables = mdf.get_signals(path)
    gear = tables["State"]["Gear"]
    assert isinstance(gear.dtype, pd.CategoricalDtype)
    assert list(gear.cat.categories) == ["Off", "On", "Error"]
    rows = [f for f in frames if f.id == 0x30]
    for row, f in enumerate(rows):
        named = db.get_message_by_name("State").decode(f.data)["Gear"]
        expected = named.name if hasattr(named, "name") else None  # 2 and 4 are not in the table
        assert (gear.iloc[row] if not pd.isna(gear.iloc[row]) else None) == expected
    numbers = mdf.get_signals(path, choices=False)["State"]["Gear"]
    assert numbers.tolist() == [f.data[0] for f in rows]
    raw = mdf.get_signals(path, raw=True)["State"]["Speed"]
    assert raw.dtype == "Int64" and raw.tolist() == [f.data[1] + 256 for f in rows]
    only = mdf.get_signals(path, channels=[2], messages=["Other"])
    assert list(only) == ["Other"]
    assert only["Other"]["BusChannel"].tolist() == [f.channel for f in frames if f.id == 0x31 and f.channel == 2]
    with pytest.raises(ValueError, match="the database has no message Nope"):
        mdf.get_signals(path, messages=["Nope"])


def test_long_layout(tmp_path, write_file):
    messages = [Message(0x40, "A", 2, [signal("X", 0, 8), signal("Y", 8, 8, scale=2)]),
                Message(0x41, "B", 1, [signal("Z", 0, 8, signed=True)])]
    path = write_dbc(tmp_path, messages)
    frames = [can_frame(0.0, 0x40, b"\x01\x02"), can_frame(0.5, 0x41, b"\xff"), can_frame(1.0, 0x40, b"\x03")]
    long = open_log(write_file, frames).get_signals(path, layout="long")
    assert list(long.columns) == ["BusChannel", "Message", "Signal", "Value"]
    assert long.index.name == "TimeStamp"
    assert [(m, s, v) for m, s, v in zip(long["Message"], long["Signal"], long["Value"])] == [
        ("A", "X", 1.0), ("A", "Y", 4.0), ("B", "Z", -1.0), ("A", "X", 3.0)]
    assert long["Value"].dtype == "float64"
    assert (long.index.to_series().diff().dropna() >= pd.Timedelta(0)).all()


def test_a_database_per_bus(tmp_path, write_file):
    one = write_dbc(tmp_path, [Message(0x50, "Body", 1, [signal("V", 0, 8)])], "one.dbc")
    two = write_dbc(tmp_path, [Message(0x50, "Chassis", 1, [signal("W", 0, 8, signed=True)])], "two.dbc")
    frames = [can_frame(i * 0.1, 0x50, bytes([200 + i]), channel=1 + i % 2) for i in range(6)]
    mdf = open_log(write_file, frames)
    tables = mdf.get_signals({1: one, 2: two})
    assert tables["Body"]["V"].tolist() == [200, 202, 204]
    assert tables["Chassis"]["W"].tolist() == [201 - 256, 203 - 256, 205 - 256]
    # One database on two buses: one table of both, in time order.
    both = mdf.get_signals({1: one, 2: one})
    assert both["Body"]["V"].tolist() == [200 + i for i in range(6)]
    assert both["Body"]["BusChannel"].tolist() == [1, 2, 1, 2, 1, 2]
    long = mdf.get_signals({1: one, 2: one}, layout="long")
    assert list(long["Message"].cat.categories) == ["Body"]
    assert long["Value"].tolist() == [200.0 + i for i in range(6)]


LDF = """LIN_description_file;
LIN_protocol_version = "2.1";
LIN_language_version = "2.1";
LIN_speed = 19.2 kbps;
Nodes {
  Master: Gateway, 5 ms, 0.1 ms;
  Slaves: Seat;
}
Signals {
  SeatPosition: 10, 0, Seat, Gateway;
  SeatHeater: 2, 0, Seat, Gateway;
  Counter: 4, 0, Seat, Gateway;
}
Frames {
  SeatStatus: 0x21, Seat, 3 {
    SeatPosition, 0;
    SeatHeater, 10;
    Counter, 16;
  }
}
Node_attributes {
  Seat {
    LIN_protocol = "2.1";
    configured_NAD = 0x01;
    product_id = 0x0001, 0x0001, 0;
    response_error = Counter;
    P2_min = 50 ms;
    ST_min = 0 ms;
    configurable_frames {
      SeatStatus;
    }
  }
}
Signal_encoding_types {
  PositionEncoding {
    physical_value, 0, 1000, 0.5, -10, "mm";
  }
  HeaterEncoding {
    logical_value, 0, "off";
    logical_value, 1, "low";
    logical_value, 2, "high";
  }
}
Signal_representation {
  PositionEncoding: SeatPosition;
  HeaterEncoding: SeatHeater;
}
"""


def test_lin_frames_with_an_ldf(tmp_path, write_file):
    ldfparser = pytest.importorskip("ldfparser")
    path = tmp_path / "seat.ldf"
    path.write_text(LDF)
    ldf = ldfparser.parse_ldf(str(path))
    rng = random.Random(9)
    frames = []
    for i in range(40):
        position = rng.randrange(0, 1001)
        heater = rng.randrange(0, 3)
        data = bytes([position & 0xFF, (position >> 8) | (heater << 2), rng.randrange(16)])
        frames.append(lin_frame(i * 0.01, 0x21, data))
    table = open_log(write_file, frames).get_signals(path)["SeatStatus"]
    frame = ldf.get_frame("SeatStatus")
    for row, f in enumerate(frames):
        expected = frame.decode(f.data)
        assert table["SeatPosition"].iloc[row] == expected["SeatPosition"]
        assert table["SeatHeater"].iloc[row] == expected["SeatHeater"]
        assert table["Counter"].iloc[row] == expected["Counter"]
    assert table.attrs["units"]["SeatPosition"] == "mm"


@pytest.mark.parametrize("text, message", [
    ("BO_ 1 M: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n garbage here", "could not read the database"),
    ("VERSION \"\"\nBO_ 1 M: 1 X\n SG_ S : 4|8@1+ (1,0) [0|0] \"\" X\n", "could not read the database"),
])
def test_a_database_that_does_not_parse_names_the_file(tmp_path, write_file, text, message):
    path = tmp_path / "bad.dbc"
    path.write_text(text)
    mdf = open_log(write_file, [can_frame(0.0, 1, b"\x01")])
    with pytest.raises(ValueError, match=message) as info:
        mdf.get_signals(path)
    assert str(path) in str(info.value)


def test_a_missing_library_names_the_package(tmp_path, write_file, monkeypatch):
    path = tmp_path / "seat.ldf"
    path.write_text(LDF)
    monkeypatch.setitem(sys.modules, "ldfparser", None)  # import ldfparser now fails
    mdf = open_log(write_file, [lin_frame(0.0, 0x21, b"\x01\x02\x03")])
    with pytest.raises(ImportError, match=r"needs ldfparser: pip install ldfparser"):
        mdf.get_signals(path)


@pytest.mark.parametrize("database, error", [
    (42, TypeError),
    ({"one": "x.dbc"}, ValueError),
    ({300: "x.dbc"}, ValueError),
])
def test_bad_database_arguments(write_file, database, error):
    mdf = open_log(write_file, [can_frame(0.0, 1, b"\x01")])
    with pytest.raises(error):
        mdf.get_signals(database)


def test_a_database_file_is_read_once_while_it_stays_the_same(tmp_path, write_file, monkeypatch):
    reads = []
    load_file = cantools.database.load_file
    monkeypatch.setattr(cantools.database, "load_file", lambda path: reads.append(path) or load_file(path))
    path = write_dbc(tmp_path, [Message(0x100, "A", 1, [signal("V", 0, 8)])])
    mdf = open_log(write_file, [can_frame(0.0, 0x100, b"\x05"), can_frame(0.1, 0x101, b"\x07")])
    for database in (path, str(path), {1: path}, {2: path}):
        assert list(mdf.get_signals(database)) == (["A"] if database != {2: path} else [])
    assert mdf.get_signals(path)["A"]["V"].tolist() == [5]
    assert len(reads) == 1
    # Rewritten in place, and replaced by another file: read afresh.
    write_dbc(tmp_path, [Message(0x101, "B", 1, [signal("W", 0, 8, scale=2)])])
    assert mdf.get_signals(path)["B"]["W"].tolist() == [14]
    write_dbc(tmp_path, [Message(0x101, "C", 1, [signal("W", 0, 8, scale=3)])], name="other.dbc")
    (tmp_path / "other.dbc").replace(path)
    assert mdf.get_signals(path)["C"]["W"].tolist() == [21]
    assert len(reads) == 3


def test_two_messages_with_one_identifier_on_one_bus(tmp_path, write_file):
    one = Database(messages=[Message(0x60, "A", 1, [signal("V", 0, 8)])])
    two = Database(messages=[Message(0x60, "B", 1, [signal("W", 0, 8)])])
    mdf = open_log(write_file, [can_frame(0.0, 0x60, b"\x01")])
    merged = {1: one}
    assert list(mdf.get_signals(merged)) == ["A"]
    db = Database(messages=one.messages + two.messages, strict=False)
    with pytest.raises(ValueError, match="messages A and B have one identifier on one bus"):
        mdf.get_signals(db)


def test_remote_frames_and_unknown_ids_are_not_decoded(tmp_path, write_file, core_log):
    from fixtures.mdf_builder import can_remote

    path = write_dbc(tmp_path, [Message(0x70, "M", 1, [signal("V", 0, 8)])])
    frames = [can_frame(0.0, 0x70, b"\x07"), can_remote(0.1, 0x70, 1), can_frame(0.2, 0x71, b"\x08")]
    tables = open_log(write_file, frames).get_signals(path)
    assert tables["M"]["V"].tolist() == [7]
    assert any("1 CAN frames matched no message" in text for _, text in core_log)


def test_agrees_with_asammdf(tmp_path):
    asammdf = pytest.importorskip("asammdf")
    can = pytest.importorskip("can")
    messages = [Message(0x123, "Engine", 8, [signal("Speed", 0, 16, scale=0.25), signal("Temp", 16, 8, offset=-40),
                                            signal("Torque", 31, 12, "big_endian", signed=True)]),
                Message(0x18FF0017, "Ext", 8, [signal("Level", 8, 10, scale=0.1)], is_extended_frame=True)]
    dbc = write_dbc(tmp_path, messages)
    log = tmp_path / "peer.mf4"
    rng = random.Random(4)
    writer = can.io.MF4Writer(str(log))
    start = writer._start_time
    for i in range(300):
        m = messages[i % 2]
        writer.on_message_received(can.Message(timestamp=start + 0.001 * (i + 1), arbitration_id=m.frame_id,
                                               is_extended_id=m.is_extended_frame, data=payloads(rng, 1, 8)[0],
                                               channel=0))
    writer.stop()
    ours = busrover.MdfFile(str(log)).get_signals(dbc)
    theirs = asammdf.MDF(str(log)).extract_bus_logging({"CAN": [(str(dbc), 0)]})
    compared = 0
    for m in messages:
        for s in m.signals:
            found = [g for g in theirs.channels_db.get(s.name, ())]
            if not found:
                continue
            values = theirs.get(s.name, group=found[0][0], index=found[0][1]).samples.astype(float)
            np.testing.assert_allclose(ours[m.name][s.name].to_numpy(dtype=float), values)
            compared += 1
    assert compared >= 3


def fleet(tmp_path, write_file):
    path = write_dbc(tmp_path, [Message(0x80, "Speed", 2, [signal("V", 0, 16, scale=0.5)]),
                                Message(0x81, "Gear", 1, [signal("G", 0, 4, choices={1: "One", 2: "Two"}),
                                                          signal("N", 4, 4)]),
                                Message(0x82, "Never", 1, [signal("X", 0, 8)])])
    files = []
    for k in range(3):
        frames = [can_frame(k * 10 + i * 0.1, 0x80 + i % 2, bytes([i + k, k, 0, 0, 0, 0, 0, 0])[:2 - i % 2])
                  for i in range(8)]
        files.append(str(write_file(sorted_bus_log(frames), "f%d.mf4" % k)))
    return path, files


def test_read_signals_of_many_files(tmp_path, write_file):
    path, files = fleet(tmp_path, write_file)
    tables = busrover.read_signals(files, path)
    assert sorted(tables) == ["Gear", "Speed"]
    singles = [busrover.MdfFile(f).get_signals(path) for f in files]
    for name, table in tables.items():
        expected = pd.concat(s[name] for s in singles)
        pd.testing.assert_frame_equal(table.drop(columns="File"), expected)
        assert table["File"].tolist() == [f for f, s in zip(files, singles) for _ in range(len(s[name]))]
        assert table.attrs["units"] == singles[0][name].attrs["units"]
    long = busrover.read_signals(files, path, layout="long")
    assert len(long) == sum(len(t) * (len(t.columns) - 2) for t in tables.values())
    with pytest.raises(ValueError, match="no message Nope"):
        busrover.read_signals(files, path, messages=["Nope"])
    broken = str(write_file(b"not an mdf file", "broken.mf4"))
    assert sorted(busrover.read_signals(files + [broken], path, errors="skip")) == ["Gear", "Speed"]
    with pytest.raises(Exception, match="broken.mf4"):
        busrover.read_signals(files + [broken], path)


def test_dask_read_signals_meta_is_exact_without_a_file(tmp_path, write_file):
    pytest.importorskip("dask.dataframe")
    import busrover.dask

    path, files = fleet(tmp_path, write_file)
    missing = str(tmp_path / "not-yet-written.mf4")
    graphs = busrover.dask.read_signals([missing], path)  # building the graph opens no file
    assert sorted(graphs) == ["Gear", "Never", "Speed"]
    graphs = busrover.dask.read_signals(files, path)
    eager = busrover.read_signals(files, path)
    for name, graph in graphs.items():
        assert graph.npartitions == len(files)
        computed = graph.compute(scheduler="sync")
        assert dict(computed.dtypes) == dict(graph._meta.dtypes)
        if name in eager:
            pd.testing.assert_frame_equal(computed, eager[name], check_categorical=False)
        else:
            assert len(computed) == 0
    long = busrover.dask.read_signals(files, path, layout="long").compute(scheduler="sync")
    assert len(long) == len(busrover.read_signals(files, path, layout="long"))


def test_many_rows_decode_as_cantools_does(tmp_path, write_file):
    """A log large enough that the columns fill on two threads (where the
    machine has two cores): every value is still cantools', in both the
    pandas and the Arrow tables."""
    pa = pytest.importorskip("pyarrow")
    from fixtures import mdf_builder as mb

    plain = [signal("A", 4, 12, scale=0.25, offset=-10), signal("B", 23, 8, "big_endian", signed=True),
             signal("C", 32, 1), signal("D", 40, 16)]
    muxed = [signal("M", 0, 2, is_multiplexer=True),
             signal("X", 8, 10, scale=0.5, multiplexer_ids=[0], multiplexer_signal="M"),
             signal("Y", 8, 16, multiplexer_ids=[1, 2], multiplexer_signal="M")]
    messages = [Message(0x100, "Plain", 8, plain), Message(0x101, "Muxed", 8, muxed),
                Message(0x102, "Wide", 8, [signal("W", 0, 64, scale=0.125, offset=1)])]
    path = write_dbc(tmp_path, messages)
    db = cantools.database.load_file(str(path))
    count = 90_000
    rng = np.random.default_rng(5)
    ids = 0x100 + rng.integers(0, 3, count)
    data = rng.integers(0, 256, (count, 8), dtype=np.uint8)
    columns = {
        "timestamp": np.arange(count) * 1e-4, "channel": np.ones(count, np.uint64), "id": ids.astype(np.uint64),
        "ide": np.zeros(count, np.uint64), "dlc": np.full(count, 8, np.uint64), "dir": np.zeros(count, np.uint64),
        "edl": np.zeros(count, np.uint64), "brs": np.zeros(count, np.uint64), "esi": np.zeros(count, np.uint64),
        "data_length": np.full(count, 8, np.uint64), "data": data, "data_size": np.full(count, 8),
    }
    content, _, _ = mb.build_bus_file([[mb.GroupData(mb.can_data_layout(8), columns, 1)]], unsorted=False)
    mdf = busrover.MdfFile(str(write_file(content)))
    tables = mdf.get_signals(path)
    arrow = {name: pa.table(t) for name, t in mdf.signals_to_arrow(path).items()}
    assert sum(len(t) * len(t.columns) for t in tables.values()) > 2**18  # what a second thread takes
    for m in db.messages:
        rows = np.flatnonzero(ids == m.frame_id)
        decoded = [cantools_decode(m, data[r].tobytes(), decode_choices=False) for r in rows]
        for s in m.signals:
            expected = np.array([d.get(s.name, np.nan) for d in decoded], dtype=np.float64)
            got = tables[m.name][s.name].to_numpy(dtype=np.float64, na_value=np.nan)
            np.testing.assert_allclose(got, expected, rtol=1e-12, equal_nan=True, err_msg=s.name)
            from_arrow = arrow[m.name].column(s.name).to_numpy(zero_copy_only=False).astype(np.float64)
            np.testing.assert_allclose(from_arrow, expected, rtol=1e-12, equal_nan=True, err_msg=s.name)


def test_the_index_is_the_frame_tables_stamps(tmp_path, write_file):
    """Times that microseconds cannot hold are NaT, in the frame tables'
    order (a NaN after every number), and the index is the frame table's."""
    path = write_dbc(tmp_path, [Message(0x10, "M", 1, [signal("S", 0, 8)])])
    frames = [can_frame(t, 0x10, bytes([i])) for i, t in enumerate([float("nan"), 1e300, -1e300, 0.5, 0.25])]
    mdf = open_log(write_file, frames)
    table = mdf.get_signals(path)["M"]
    assert table["S"].tolist() == [2, 4, 3, 1, 0]
    assert [pd.isna(t) for t in table.index] == [True, False, False, True, True]
    assert str(table.index.dtype) == "datetime64[us, UTC]" and table.index.name == "TimeStamp"
    assert table.index.equals(mdf.get_data_frame().index)
