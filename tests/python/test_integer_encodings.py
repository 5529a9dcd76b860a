"""Bus logs whose integer channels are written in each integer data type
(unsigned and signed, Intel and Motorola order) at bit offsets that cross
byte boundaries, sorted with signal data and unsorted with variable-length
records: every field of every message reads as written, and asammdf reads
the same identifiers and lengths from the file."""
import io

import pytest

from busrover import MdfFile
from fixtures.mdf_builder import (
    BUS_CAN,
    BUS_LIN,
    CN_VLSD,
    DT_BYTES,
    DT_INT_BE,
    DT_INT_LE,
    DT_UINT_BE,
    DT_UINT_LE,
    Field,
    GroupLayout,
    Kind,
    can_error,
    can_frame,
    can_remote,
    lin_frame,
    sorted_bus_log,
    unsorted_bus_log,
)


def layouts(data_type):
    """Each multi-byte field in bytes of its own, so that both orders place
    it without touching its neighbours; single-bit flags share a byte."""
    def f(name, column, byte, bit, count):
        return Field(name, column, byte, bit, count, data_type)

    p, r, e, n = "CAN_DataFrame.", "CAN_RemoteFrame.", "CAN_ErrorFrame.", "LIN_Frame."
    data = GroupLayout("CAN_DataFrame", Kind.CAN_DATA_FRAME, BUS_CAN, [
        f(p + "BusChannel", "channel", 8, 2, 6),
        f(p + "ID", "id", 9, 3, 29),                 # bytes 9 to 12
        f(p + "IDE", "ide", 13, 2, 1),
        f(p + "DLC", "dlc", 14, 1, 4),
        f(p + "Dir", "dir", 15, 0, 1), f(p + "EDL", "edl", 15, 1, 1),
        f(p + "BRS", "brs", 15, 2, 1), f(p + "ESI", "esi", 15, 3, 1),
        f(p + "DataLength", "data_length", 16, 5, 8),  # bytes 16 and 17
        Field(p + "DataBytes", "data", 18, 0, 64, DT_BYTES, CN_VLSD),
    ], 26)
    remote = GroupLayout("CAN_RemoteFrame", Kind.CAN_REMOTE_FRAME, BUS_CAN, [
        f(r + "BusChannel", "channel", 8, 0, 8),
        f(r + "ID", "id", 9, 0, 32),
        f(r + "IDE", "ide", 13, 7, 1), f(r + "Dir", "dir", 13, 6, 1),
        f(r + "DLC", "dlc", 14, 4, 12),              # bytes 14 and 15
        f(r + "DataLength", "data_length", 16, 0, 64),  # a whole 8-byte field
    ], 24)
    error = GroupLayout("CAN_ErrorFrame", Kind.CAN_ERROR_FRAME, BUS_CAN, [
        f(e + "BusChannel", "channel", 8, 7, 9),     # bytes 8 and 9
        f(e + "ErrorType", "error_type", 10, 0, 16),
    ], 12)
    lin = GroupLayout("LIN_Frame", Kind.LIN_FRAME, BUS_LIN, [
        f(n + "BusChannel", "channel", 8, 0, 8),
        f(n + "ID", "id", 9, 6, 7),                  # bytes 9 and 10
        f(n + "Dir", "dir", 11, 0, 1),
        f(n + "DataLength", "data_length", 12, 0, 4),
        f(n + "ReceivedDataByteCount", "received_data_byte_count", 12, 4, 4),
        Field(n + "DataBytes", "data", 13, 0, 64, DT_BYTES),
    ], 21)
    return {Kind.CAN_DATA_FRAME: data, Kind.CAN_REMOTE_FRAME: remote, Kind.CAN_ERROR_FRAME: error,
            Kind.LIN_FRAME: lin}


def written():
    """Values that fit every field as a positive number of its signed type
    too (the top bit of each field clear): ids below 2**28, DLCs up to 7."""
    out = []
    for i in range(240):
        t = 0.001 * i + (i % 3) * 1e-4
        k = i % 8
        if k == 3:
            out.append(can_remote(t, 0x7FF - i, i % 8, channel=1 + i % 2, ide=0, dir=i % 2))
        elif k == 5:
            out.append(can_error(t, 1 + i % 5, channel=1 + i % 30))
        elif k == 6:
            out.append(lin_frame(t, i % 0x40, bytes(range(i % 8)), channel=2, dir=i % 2))
        else:
            out.append(can_frame(t, (0x0ABCDEF0 + i) if i % 2 else 0x123 + i, bytes((i + j) % 256 for j in range(k)),
                                 channel=1 + i % 2, ide=i % 2, dir=(i // 2) % 2))
    return out


NAMES = {Kind.CAN_DATA_FRAME: "CAN_DataFrame", Kind.CAN_REMOTE_FRAME: "CAN_RemoteFrame",
         Kind.CAN_ERROR_FRAME: "CAN_ErrorFrame", Kind.LIN_FRAME: "LIN_Frame"}


def attributes(m):
    return (m.kind.name, m.timestamp, m.id, m.data, m.channel, m.is_extended_id, m.is_rx, m.dlc, m.error_type,
            m.received_data_byte_count)


def expected_attributes(msgs):
    out = []
    for m in sorted(msgs, key=lambda m: (m.timestamp, m.dg)):
        data = bytes(m.data_length) if m.kind == Kind.CAN_REMOTE_FRAME else m.data
        error = m.kind == Kind.CAN_ERROR_FRAME
        out.append((NAMES[m.kind], m.timestamp, 0 if error else m.id, b"" if error else data, m.channel,
                    bool(m.ide), not m.dir, m.data_length if m.kind == Kind.LIN_FRAME else m.dlc,
                    m.error_type if error else None,
                    m.received_data_byte_count if m.kind == Kind.LIN_FRAME else None))
    return out


@pytest.mark.parametrize("data_type", [DT_UINT_LE, DT_UINT_BE, DT_INT_LE, DT_INT_BE],
                         ids=["unsigned-intel", "unsigned-motorola", "signed-intel", "signed-motorola"])
@pytest.mark.parametrize("sort", ["sorted", "unsorted"])
def test_every_integer_encoding(data_type, sort, core_log):
    msgs = written()
    if sort == "sorted":
        log = sorted_bus_log(msgs, layouts=layouts(data_type), fd_storage="sd")
    else:
        log = unsorted_bus_log(msgs, layouts=layouts(data_type), fd_storage="vlsd")
        assert b"##SD" not in log.data
    got = [attributes(m) for m in MdfFile(io.BytesIO(log.data)).get_iterator()]
    assert got == expected_attributes(log.messages)
    assert core_log == []


@pytest.mark.parametrize("data_type", [DT_UINT_BE, DT_INT_BE, DT_INT_LE])
def test_asammdf_reads_the_same_fields(data_type, tmp_path):
    # The layout of Motorola fields at bit offsets is the one other MDF
    # tools read.
    asammdf = pytest.importorskip("asammdf")
    log = sorted_bus_log(written(), layouts=layouts(data_type), fd_storage="sd")
    path = tmp_path / "encoded.mf4"
    path.write_bytes(log.data)
    ours = {}
    for m in MdfFile(str(path)).get_iterator():
        ours.setdefault(m.kind.name, []).append((m.id, m.channel, m.dlc))
    mdf = asammdf.MDF(str(path))
    try:
        for group, names in [("CAN_DataFrame", ("ID", "BusChannel", "DLC")),
                             ("CAN_RemoteFrame", ("ID", "BusChannel", "DLC")),
                             ("LIN_Frame", ("ID", "BusChannel", "DataLength"))]:
            columns = [[int(v) for v in mdf.get(f"{group}.{name}").samples] for name in names]
            assert list(zip(*columns)) == ours[group], group
        assert [int(v) for v in mdf.get("CAN_ErrorFrame.BusChannel").samples] == [
            channel for _, channel, _ in ours["CAN_ErrorFrame"]]
    finally:
        mdf.close()


@pytest.mark.parametrize("sort", ["sorted", "unsorted"])
def test_invalid_records_are_skipped_and_saved_as_they_are(sort, tmp_path, core_log):
    # Invalidation bits on the CAN frames' identifier, data and bus channel
    # and on the LIN identifier: a frame whose identifier or data is marked
    # invalid is left out; a marked bus channel changes nothing. The save
    # keeps the marks, so the saved file reads the same.
    chosen = layouts(DT_UINT_LE)
    marked = {"CAN_DataFrame.ID": 0, "CAN_DataFrame.DataBytes": 1, "CAN_DataFrame.BusChannel": 2,
              "CAN_RemoteFrame.ID": 0, "LIN_Frame.ID": 3}
    for layout in chosen.values():
        layout.invalidation_bytes = 1
        for f in layout.fields:
            f.invalidation_bit = marked.get(f.name)
    msgs = written()
    names = [(), ("id",), ("data",), ("channel",), ("id", "data")]
    for i, m in enumerate(msgs):
        m.extra["invalid"] = names[i % len(names)] if m.kind != Kind.CAN_ERROR_FRAME else ("id",)
    if sort == "sorted":
        log = sorted_bus_log(msgs, layouts=chosen, fd_storage="sd")
    else:
        log = unsorted_bus_log(msgs, layouts=chosen, fd_storage="vlsd")
    # The marked columns that leave a frame out, by kind.
    essential = {Kind.CAN_DATA_FRAME: {"id", "data"}, Kind.CAN_REMOTE_FRAME: {"id"}, Kind.LIN_FRAME: {"id"},
                 Kind.CAN_ERROR_FRAME: set()}
    kept = [m for m in log.messages if not essential[m.kind] & set(m.extra["invalid"])]
    assert 0 < len(kept) < len(msgs)
    f = MdfFile(io.BytesIO(log.data))
    assert [attributes(m) for m in f.get_iterator()] == expected_attributes(kept)
    saved = tmp_path / "saved.mf4"
    f.save(saved)
    assert saved.read_bytes().count(b"##DG") == 4
    assert [attributes(m) for m in MdfFile(str(saved)).get_iterator()] == expected_attributes(kept)
    assert core_log == []
