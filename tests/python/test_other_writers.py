"""Bus logs written by other tools: python-can's MF4Writer (each compression
level, a log large enough for data lists, an attached database) and asammdf
(each compression, format versions 4.10, 4.20 and 4.30 with Zstandard and
LZ4). The files are written at test time; busrover's messages (kind through
the selection, time, id, data) are compared with what was written and with
what python-can's MF4Reader reads back."""

import io
import pathlib
import re
import struct
import warnings

import numpy as np
import pytest

can = pytest.importorskip("can")
asammdf = pytest.importorskip("asammdf")

import busrover  # noqa: E402
import busrover.can  # noqa: E402
from busrover import MessageTypes  # noqa: E402

KINDS = {
    "data": MessageTypes.CAN_DataFrame,
    "remote": MessageTypes.CAN_RemoteFrame,
    "error": MessageTypes.CAN_ErrorFrame,
}


def written_messages(count):
    """Classic and FD data frames on two buses, some remote and error frames,
    10 ms apart: (seconds from the start, can.Message without a time)."""
    out = []
    for i in range(count):
        t = i * 0.01
        if i % 50 == 7:
            out.append((t, can.Message(arbitration_id=0x700 + i % 16, is_remote_frame=True, dlc=4,
                                       channel=1 + i % 2)))
        elif i % 50 == 9:
            out.append((t, can.Message(arbitration_id=0x80 + i % 8, is_error_frame=True, channel=1 + i % 2)))
        elif i % 10 == 3:
            size = (12, 16, 20, 24, 32, 48, 64)[i % 7]
            out.append((t, can.Message(arbitration_id=0x18DA0000 + i, is_extended_id=True, is_fd=True,
                                       bitrate_switch=True, data=bytes((i + k) % 256 for k in range(size)),
                                       channel=1 + i % 2)))
        else:
            out.append((t, can.Message(arbitration_id=(0x100 + i) % 0x800, is_extended_id=i % 4 == 0,
                                       data=bytes((i * 7 + k) % 256 for k in range(i % 9)),
                                       channel=1 + i % 2)))
    return out


def write_python_can(path, messages, **options):
    writer = can.io.MF4Writer(str(path), **options)
    # The writer counts time from its own start.
    start = writer._start_time
    for t, m in messages:
        m.timestamp = start + t
        writer.on_message_received(m)
    writer.stop()
    return path


def expected(messages, kind):
    """(time in us, id, data) that busrover gives for what was written:
    an error frame keeps its identifier and has no data; a remote frame
    carries DataLength zero bytes."""
    out = []
    for t, m in messages:
        if (kind == "error") != m.is_error_frame or (kind == "remote") != m.is_remote_frame:
            continue
        data = b"" if m.is_error_frame or m.is_remote_frame else bytes(m.data)
        out.append((round(t * 1e6), m.arbitration_id, data))
    return out


def busrover_fields(path, kind):
    f = busrover.MdfFile(str(path))
    return [(round(m.timestamp * 1e6), m.id, m.data) for m in f.get_iterator(KINDS[kind])]


def python_can_fields(path, kind):
    """What MF4Reader reads, on busrover's terms: time from the measurement
    start in us, id without the extended flag, data as python-can gives it."""
    with can.io.MF4Reader(str(path)) as reader:
        start = reader._start_timestamp  # the header's start time
        out = []
        for m in reader:
            if (kind == "error") != m.is_error_frame or (kind == "remote") != m.is_remote_frame:
                continue
            out.append((round((m.timestamp - start) * 1e6), m.arbitration_id, bytes(m.data)))
    return out


def same_as_python_can(ours, theirs):
    """ours == theirs but for the time, which may be a microsecond apart:
    python-can's absolute float time (about 1.8e9 s, a step of 0.24 us) minus
    its start can land across a half microsecond from the stored one."""
    return (len(ours) == len(theirs)
            and all(o[1:] == t[1:] and abs(o[0] - t[0]) <= 1 for o, t in zip(ours, theirs)))


@pytest.mark.parametrize("options", [{}, {"compression_level": 0}, {"compression_level": 1},
                                     {"compression_level": 2}],
                         ids=["default", "level-0", "level-1", "level-2"])
def test_python_can_log(options, tmp_path, core_log):
    messages = written_messages(600)
    path = write_python_can(tmp_path / "log.mf4", messages, **options)
    for kind in KINDS:
        ours = busrover_fields(path, kind)
        assert ours == expected(messages, kind), kind
        assert same_as_python_can(ours, python_can_fields(path, kind)), kind
    assert len(list(busrover.MdfFile(str(path)).get_iterator())) == len(messages)
    assert core_log == []


def test_python_can_log_large_enough_for_lists(tmp_path):
    messages = written_messages(120_000)
    path = write_python_can(tmp_path / "large.mf4", messages)
    data = path.read_bytes()
    # The data is cut into compressed pieces under a list.
    assert b"##HL" in data and b"##DL" in data and data.count(b"##DZ") > 2
    for kind in KINDS:
        ours = busrover_fields(path, kind)
        assert ours == expected(messages, kind), kind
    assert same_as_python_can(busrover_fields(path, "data"), python_can_fields(path, "data"))
    # Read from a Python stream as well.
    assert len(list(busrover.MdfFile(io.BytesIO(data)).get_iterator())) == len(messages)


def test_damaged_piece_keeps_what_came_before(tmp_path, core_log):
    # A log of data frames only, in three compressed pieces of records: the
    # second piece's compressed bytes damaged, the first piece's frames stay.
    messages = [(t, m) for t, m in written_messages(120_000)
                if not (m.is_error_frame or m.is_remote_frame)]
    path = write_python_can(tmp_path / "large.mf4", messages)
    data = bytearray(path.read_bytes())
    first = data.find(b"##DZ")
    second = data.find(b"##DZ", first + 4)
    rows, = struct.unpack_from("<Q", data, first + 32)  # original length
    rows //= struct.unpack_from("<I", data, first + 28)[0]  # zip parameter: the record size
    data[second + 48 + 100: second + 48 + 200] = bytes(100)
    f = busrover.MdfFile(io.BytesIO(bytes(data)))
    got = [(round(m.timestamp * 1e6), m.id, m.data) for m in f.get_iterator()]
    assert got == expected(messages, "data")[:rows]
    assert core_log == [("ERROR", "Damaged compressed data block at offset %d: its data ends here" % second)]


def test_cut_and_flipped_logs_never_crash():
    # Cuts and byte flips of a compressed log: each opens and reads to its
    # end, or fails with the open's error; nothing else (no crash, no hang,
    # no other exception).
    import random
    from tempfile import TemporaryDirectory
    with TemporaryDirectory() as tmp:
        path = write_python_can(pathlib.Path(tmp) / "log.mf4", written_messages(300))
        good = path.read_bytes()
    rng = random.Random(5)
    variants = [good[:cut] for cut in range(0, len(good), max(1, len(good) // 97))]
    for _ in range(300):
        bad = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        variants.append(bytes(bad))
    for data in variants:
        try:
            f = busrover.MdfFile(io.BytesIO(data))
        except RuntimeError as e:
            # A flipped byte in a compressed block's length may make it claim too much.
            assert str(e) in ("Could not open stream as MDF", "Could not open stream as MDF: compressed data expands "
                              "beyond limits.max_expansion (256 bytes per byte of the file); pass "
                              "limits=busrover.Limits(max_expansion=...) to accept it")
            continue
        for m in f.get_iterator():
            assert isinstance(m.data, bytes)


def test_python_can_log_with_database(tmp_path, core_log):
    dbc = tmp_path / "bus.dbc"
    dbc.write_text('VERSION ""\n\nBU_:\n\nBO_ 256 M: 8 Vector__XXX\n SG_ S : 0|8@1+ (1,0) [0|0] "" Vector__XXX\n')
    messages = written_messages(200)
    path = write_python_can(tmp_path / "db.mf4", messages, database=str(dbc))
    data = path.read_bytes()
    assert b"##AT" in data  # the database is attached to the file and its channels
    for kind in KINDS:
        assert busrover_fields(path, kind) == expected(messages, kind), kind
    assert core_log == []


# ---- asammdf ---------------------------------------------------------------------------

def asammdf_log(path, version, compression, count=900):
    """Data, remote and error frames appended as python-can lays them out,
    saved by asammdf. Returns the (time, message) pairs written."""
    from asammdf import MDF, Signal
    from asammdf.blocks.v4_blocks import SourceInformation
    from asammdf.blocks.v4_constants import BUS_TYPE_CAN, SOURCE_BUS

    def frames(prefix, extra):
        fields = [(prefix + ".BusChannel", "<u1"), (prefix + ".ID", "<u4"), (prefix + ".IDE", "<u1"),
                  (prefix + ".DLC", "<u1"), (prefix + ".DataLength", "<u1")]
        return np.dtype(fields + [(prefix + "." + n, t) for n, t in extra] + [(prefix + ".Dir", "<u1")])

    groups = {
        "data": frames("CAN_DataFrame", [("DataBytes", "(8,)u1")]),
        "remote": frames("CAN_RemoteFrame", []),
        "error": frames("CAN_ErrorFrame", [("ErrorType", "<u1")]),
    }
    messages = {k: [] for k in groups}
    for i in range(count):
        t = i * 0.005
        if i % 30 == 5:
            messages["remote"].append((t, 0x600 + i % 32, 0, bytes(i % 9)))
        elif i % 30 == 6:
            messages["error"].append((t, 0x40 + i % 4, 0, b""))
        else:
            n = i % 9
            messages["data"].append((t, (0x1000 + i) if i % 3 == 0 else (0x123 + i) % 0x800, i % 3 == 0,
                                     bytes((i + k) % 256 for k in range(n))))
    mdf = MDF(version=version)
    source = SourceInformation(source_type=SOURCE_BUS, bus_type=BUS_TYPE_CAN)
    for kind, dtype in groups.items():
        rows = messages[kind]
        prefix = dtype.names[0].split(".")[0]
        samples = np.zeros(len(rows), dtype=dtype)
        for r, (_, ident, ide, data) in enumerate(rows):
            samples[prefix + ".ID"][r] = ident
            samples[prefix + ".IDE"][r] = int(ide)
            samples[prefix + ".DLC"][r] = len(data)
            samples[prefix + ".DataLength"][r] = len(data)
            samples[prefix + ".BusChannel"][r] = 1
            if kind == "data":
                samples[prefix + ".DataBytes"][r, :len(data)] = list(data)
            if kind == "error":
                samples[prefix + ".ErrorType"][r] = 2
        mdf.append(Signal(name=prefix, samples=samples, timestamps=np.array([t for t, *_ in rows], dtype="<f8"),
                          source=source))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mdf.save(str(path), compression=compression, overwrite=True)
    mdf.close()
    return messages


@pytest.mark.parametrize("version, compression", [
    ("4.10", 0), ("4.10", 1), ("4.10", 2), ("4.20", 0), ("4.20", 2),
    # From version 4.30 on asammdf also writes Zstandard (3, 4 transposed)
    # and LZ4 (5, 6 transposed).
    ("4.30", 3), ("4.30", 4), ("4.30", 5), ("4.30", 6),
])
def test_asammdf_log(version, compression, tmp_path, core_log):
    path = tmp_path / "asammdf.mf4"
    written = asammdf_log(path, version, compression)
    if compression:
        data = path.read_bytes()
        at = data.find(b"##DZ")
        assert at >= 0
        # the zip type asammdf wrote: 0/1 deflate, 2/3 Zstandard, 4/5 LZ4
        assert data[at + 26] == {1: 0, 2: 1, 3: 2, 4: 3, 5: 4, 6: 5}[compression]
    for kind, rows in written.items():
        ours = busrover_fields(path, kind)
        want = []
        for t, ident, _, data in rows:
            if kind == "error":
                data = b""
            elif kind == "remote":
                # busrover gives a remote frame its DataLength in zero bytes,
                # as documented; python-can gives it empty data.
                data = bytes(len(data))
            want.append((round(t * 1e6), ident, data))
        assert ours == want, kind
        theirs = python_can_fields(path, kind)
        if kind == "remote":
            theirs = [(t, i, bytes(len(d))) for (t, i, _), (_, _, d) in zip(theirs, want)]
        assert same_as_python_can(ours, theirs), kind
    assert core_log == []


def test_bus_groups_without_time_master_warn_once(tmp_path, core_log):
    # python-can's log with its time channels made plain channels: nothing
    # can be decoded, and the log says so once per channel group.
    path = write_python_can(tmp_path / "log.mf4", written_messages(100), compression_level=0)
    data = bytearray(path.read_bytes())
    at = data.find(b"##CN")
    while at >= 0:
        link_count, = struct.unpack_from("<Q", data, at + 16)
        name, = struct.unpack_from("<Q", data, at + 24 + 2 * 8)
        if name and data[name + 24:name + 29] == b"time\0":
            data[at + 24 + 8 * link_count] = 0  # channel type: fixed length
        at = data.find(b"##CN", at + 4)
    path.write_bytes(bytes(data))
    f = busrover.MdfFile(str(path))
    for _ in range(2):
        assert list(f.get_iterator()) == []
    warnings_logged = [text for level, text in core_log if level == "WARNING"]
    assert len(warnings_logged) == 3, warnings_logged
    for event, text in zip(("CAN_DataFrame", "CAN_ErrorFrame", "CAN_RemoteFrame"), sorted(warnings_logged)):
        assert re.fullmatch('Channel group "%s" \\(acquisition name "CAN", record id 1, at offset [0-9]+\\) '
                            "is not decoded: it has no time master channel" % event, text), text
    assert core_log == [("WARNING", text) for text in warnings_logged]


def test_python_can_log_channels_and_flags(tmp_path):
    # The data-frame tables carry what get_iterator leaves out: bus channel
    # and flags, compared with what MF4Reader reads back.
    pytest.importorskip("pandas")
    messages = written_messages(600)
    path = write_python_can(tmp_path / "log.mf4", messages)
    f = busrover.MdfFile(str(path))
    with can.io.MF4Reader(str(path)) as reader:
        theirs = list(reader)
    data = [m for m in theirs if not (m.is_error_frame or m.is_remote_frame)]
    table = f.get_data_frame_can()
    ours = list(zip(table["BusChannel"], table["ID"], table["IDE"], table["DLC"], table["DataLength"],
                    table["Dir"], table["EDL"], table["BRS"], table["ESI"], map(bytes, table["DataBytes"])))
    assert ours == [(m.channel, m.arbitration_id, m.is_extended_id, m.dlc if not m.is_fd else can.util.len2dlc(m.dlc),
                     len(m.data), not m.is_rx, m.is_fd, m.bitrate_switch, m.error_state_indicator, bytes(m.data))
                    for m in data]
    errors = f.get_data_frame_can_error()
    assert list(errors["BusChannel"]) == [m.channel for m in theirs if m.is_error_frame]


# ---- saved back as plain data ------------------------------------------------------------

def python_can_messages(path):
    with can.io.MF4Reader(str(path)) as reader:
        return [(m.timestamp, m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_error_frame, m.is_fd,
                 m.bitrate_switch, m.channel, m.dlc, bytes(m.data)) for m in reader]


def asammdf_frames(path):
    """(group, ID samples, time stamps) of every CAN frame group asammdf finds."""
    out = []
    mdf = asammdf.MDF(str(path))
    try:
        for name in ("CAN_DataFrame.ID", "CAN_RemoteFrame.ID", "CAN_ErrorFrame.ID"):
            for group, index in mdf.whereis(name):
                signal = mdf.get(name, group, index)
                out.append((name, [int(v) for v in signal.samples], [float(t) for t in signal.timestamps]))
    finally:
        mdf.close()
    return sorted(out)


def check_saved_plainly(path, tmp_path):
    """Saves the file and checks that the copy holds its data in plain DT and
    SD blocks only and reads the same in busrover, python-can and asammdf."""
    saved = tmp_path / "saved.mf4"
    busrover.MdfFile(str(path)).save(saved)
    data = saved.read_bytes()
    assert data[:8] == b"MDF     " and data[60:64] == bytes(4)
    assert not any(tag in data for tag in (b"##DZ", b"##DL", b"##HL"))
    assert b"##DT" in data
    for kind in KINDS:
        assert busrover_fields(saved, kind) == busrover_fields(path, kind), kind
    everything = list(busrover.MdfFile(str(path)).get_iterator())
    assert len(list(busrover.MdfFile(str(saved)).get_iterator())) == len(everything) > 0
    assert python_can_messages(saved) == python_can_messages(path)
    frames = asammdf_frames(saved)
    assert frames == asammdf_frames(path) and frames
    return data


@pytest.mark.parametrize("options", [{}, {"compression_level": 1}, {"compression_level": 2}],
                         ids=["default", "level-1", "level-2"])
def test_python_can_log_saved_plainly(options, tmp_path, core_log):
    path = write_python_can(tmp_path / "log.mf4", written_messages(600), **options)
    assert b"##DZ" in path.read_bytes()
    check_saved_plainly(path, tmp_path)
    assert core_log == []


def test_python_can_large_log_saved_plainly(tmp_path):
    path = write_python_can(tmp_path / "large.mf4", written_messages(120_000))
    original = path.read_bytes()
    assert b"##HL" in original and b"##DL" in original
    check_saved_plainly(path, tmp_path)


@pytest.mark.parametrize("compression", [1, 2])
def test_asammdf_log_saved_plainly(compression, tmp_path, core_log):
    path = tmp_path / "asammdf.mf4"
    asammdf_log(path, "4.10", compression)
    assert b"##DZ" in path.read_bytes()
    check_saved_plainly(path, tmp_path)
    assert core_log == []


# ---- integer encodings, invalidation bits, error-frame fields ---------------------------

def can_message_fields(m):
    # Time stamps are compared apart (reader_times): the two readers may
    # round the last microsecond apart.
    return (0, m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_error_frame,
            m.is_fd, m.bitrate_switch, m.error_state_indicator, m.is_rx, m.channel, m.dlc, bytes(m.data))


def reader_times(reader_class, path):
    with reader_class(str(path)) as reader:
        return [m.timestamp for m in reader]


def reader_messages(reader_class, path):
    with reader_class(str(path)) as reader:
        return [can_message_fields(m) for m in reader]


def info_messages(path, capsys):
    from busrover import cli
    assert cli.main(["info", str(path), "--json", "-q"]) == 0
    import json
    return json.loads(capsys.readouterr().out)["messages"]


def asammdf_encoded_log(path, encodings, invalid_every):
    """CAN data and error frames saved by asammdf with the integer channels
    in the given numpy types (by field name; "<u4" for the others' ID, "<u1"
    for the rest) and, with
    invalid_every, every that many records of each group marked invalid.
    Returns {kind: [(time, id, ide, data, valid)]}."""
    from asammdf import MDF, Signal
    from asammdf.blocks.v4_blocks import SourceInformation
    from asammdf.blocks.v4_constants import BUS_TYPE_CAN, SOURCE_BUS

    def dtype(prefix, extra):
        names = ["BusChannel", "ID", "IDE", "DLC", "DataLength"]
        return np.dtype([(f"{prefix}.{n}", encodings.get(n, "<u4" if n == "ID" else "<u1")) for n in names] + extra
                        + [(f"{prefix}.Dir", encodings.get("Dir", "<u1"))])

    groups = {"data": ("CAN_DataFrame", dtype("CAN_DataFrame", [("CAN_DataFrame.DataBytes", "(8,)u1")])),
              "error": ("CAN_ErrorFrame", dtype("CAN_ErrorFrame", [("CAN_ErrorFrame.ErrorType", "<u1")]))}
    written = {"data": [], "error": []}
    for i in range(300):
        kind = "error" if i % 15 == 4 else "data"
        ide = i % 3 == 0
        ident = 0x1ABC0000 + i if ide else (0x589 + i) % 0x800
        n = i % 9
        valid = not (invalid_every and len(written[kind]) % invalid_every == 2)
        written[kind].append((i * 0.004, ident, ide, bytes((i + k) % 256 for k in range(n)), valid))
    mdf = MDF(version="4.10")
    source = SourceInformation(source_type=SOURCE_BUS, bus_type=BUS_TYPE_CAN)
    for kind, (prefix, dt) in groups.items():
        rows = written[kind]
        samples = np.zeros(len(rows), dtype=dt)
        for r, (_, ident, ide, data, _) in enumerate(rows):
            samples[prefix + ".ID"][r] = ident
            samples[prefix + ".IDE"][r] = ide
            samples[prefix + ".DLC"][r] = len(data)
            samples[prefix + ".DataLength"][r] = len(data)
            samples[prefix + ".BusChannel"][r] = 2
            samples[prefix + ".Dir"][r] = r % 2
            if kind == "data":
                samples[prefix + ".DataBytes"][r, :len(data)] = list(data)
            else:
                samples[prefix + ".ErrorType"][r] = 3
        invalid = np.array([not valid for *_, valid in rows]) if invalid_every else None
        mdf.append(Signal(name=prefix, samples=samples, timestamps=np.array([r[0] for r in rows], "<f8"),
                          source=source, invalidation_bits=invalid))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mdf.save(str(path), overwrite=True)
    mdf.close()
    return written


@pytest.mark.parametrize("encodings, invalid_every", [
    ({"ID": "<i4"}, 0),                      # a signed array, as numpy gives it
    ({"ID": "<i8"}, 0),                      # numpy's default integer
    ({"ID": ">u4"}, 0),
    ({"ID": ">i8", "DLC": ">u2", "DataLength": "<i2", "BusChannel": ">i2", "Dir": "<i8"}, 0),
    ({}, 7),
    ({"ID": ">i4", "DataLength": ">u2"}, 5),
], ids=["id-i4", "id-i8", "id-be-u4", "all-be-and-signed", "invalid", "be-signed-invalid"])
def test_asammdf_integer_encodings_and_invalidation(encodings, invalid_every, tmp_path, core_log, capsys):
    path = tmp_path / "encoded.mf4"
    written = asammdf_encoded_log(path, encodings, invalid_every)
    f = busrover.MdfFile(str(path))
    for kind, rows in written.items():
        want = [(round(t * 1e6), ident, data if kind == "data" else b"") for t, ident, ide, data, valid in rows
                if valid]
        # (The error groups hold a data length but no data bytes: no data.)
        assert busrover_fields(path, kind) == want
        if kind == "data":
            assert [m.is_extended_id for m in f.get_iterator(KINDS[kind])] == [ide for _, _, ide, _, valid in rows
                                                                               if valid]
        assert same_as_python_can(busrover_fields(path, kind), python_can_fields(path, kind)), kind
    assert reader_messages(busrover.can.MdfReader, path) == reader_messages(can.io.MF4Reader, path)
    assert reader_times(busrover.can.MdfReader, path) == pytest.approx(reader_times(can.io.MF4Reader, path), abs=2e-6)
    valid = sum(valid for rows in written.values() for *_, valid in rows)
    assert valid < 300 if invalid_every else valid == 300
    assert info_messages(path, capsys) == valid
    if hasattr(f, "get_data_frame"):
        assert len(f.get_data_frame()) == sum(valid for *_, valid in written["data"])
        assert len(f.get_data_frame_can_error()) == sum(valid for *_, valid in written["error"])
    assert core_log == []


def error_frames_written(count):
    """Error frames as python-can hands them to its writer: received and
    sent, standard and extended ids, with and without data, classic and CAN
    FD, among data frames."""
    out = []
    for i in range(count):
        t = i * 0.01
        if i % 4 == 1:
            fd = i % 8 == 5
            data = bytes((i + k) % 256 for k in range((12, 20, 64)[i % 3] if fd else i % 9))
            out.append((t, can.Message(arbitration_id=0x1F000000 + i if i % 3 else 0x700 + i % 0x100,
                                       is_extended_id=bool(i % 3), is_error_frame=True, is_rx=i % 5 != 1,
                                       is_fd=fd, bitrate_switch=fd and i % 16 == 5, error_state_indicator=fd,
                                       data=data, channel=1 + i % 2)))
        else:
            out.append((t, can.Message(arbitration_id=0x100 + i % 0x700, is_extended_id=False,
                                       data=bytes(i % 9), is_rx=i % 7 != 0, channel=1 + i % 2)))
    return out


@pytest.mark.parametrize("compression_level", [0, 2])
def test_python_can_error_frame_fields(compression_level, tmp_path, core_log):
    messages = error_frames_written(400)
    path = write_python_can(tmp_path / "errors.mf4", messages, compression_level=compression_level)
    ours = reader_messages(busrover.can.MdfReader, path)
    assert ours == reader_messages(can.io.MF4Reader, path)
    assert reader_times(busrover.can.MdfReader, path) == pytest.approx(reader_times(can.io.MF4Reader, path), abs=2e-6)
    errors = [m for m in ours if m[4]]
    assert len(errors) == 100
    # Against what was written: direction, IDE, the flags and the data.
    sent = [m for _, m in messages if m.is_error_frame]
    assert [(m[1], m[2], m[5], m[6], m[7], m[8], m[9], m[11]) for m in errors] == [
        (m.arbitration_id, m.is_extended_id, m.is_fd, m.bitrate_switch, m.error_state_indicator, m.is_rx,
         m.channel, bytes(m.data)) for m in sent]
    assert {m[8] for m in errors} == {True, False} and {m[2] for m in errors} == {True, False}
    # The iterator's attributes say the same.
    got = [(m.id, m.is_extended_id, m.is_fd, m.bitrate_switch, m.error_state_indicator, m.is_rx, m.channel,
            m.data, m.dlc, m.error_type)
           for m in busrover.MdfFile(str(path)).get_iterator(MessageTypes.CAN_ErrorFrame)]
    assert got == [(m.arbitration_id, m.is_extended_id, m.is_fd, m.bitrate_switch, m.error_state_indicator,
                    m.is_rx, m.channel, bytes(m.data),
                    can.util.len2dlc(len(m.data)) if m.is_fd else len(m.data), 0) for m in sent]
    assert core_log == []


@pytest.mark.parametrize("suffix, keeps", [(".asc", ""), (".blf", "id and data"), (".log", "")])
def test_error_frame_fields_exported(suffix, keeps, tmp_path):
    # The export of busrover's messages reads back as python-can's own
    # writer makes it of MF4Reader's messages of the same file.
    from busrover import cli
    path = write_python_can(tmp_path / "errors.mf4", error_frames_written(200))
    ours = tmp_path / ("ours" + suffix)
    assert cli.main(["export", str(path), "-o", str(ours), "-q"]) == 0
    theirs = tmp_path / ("theirs" + suffix)
    with can.io.MF4Reader(str(path)) as reader:
        source = list(reader)
    logger = can.Logger(str(theirs))
    for m in source:
        logger.on_message_received(m)
    logger.stop()

    def read_back(p):
        with can.LogReader(str(p)) as reader:
            return [can_message_fields(m)[1:] for m in reader]

    back = read_back(ours)
    assert back == read_back(theirs)
    errors = [m for m in back if m[3]]
    assert len(errors) == 50
    # What python-can's writer keeps of an error frame is there (none of
    # them keeps the direction).
    assert any(m[10] for m in errors) == ("data" in keeps)
    assert any(m[0] for m in errors) == ("id" in keeps)
