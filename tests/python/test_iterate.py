"""Reading whole files: real-shaped logs (sorted and unsorted, finalized or
not, CAN FD payloads in signal data or variable-length records), selection by
message kind, the time-ordered merge, and get_first_measurement."""
import io
import re

import pytest

import busrover
from busrover import MdfFile, MessageTypes
from fixtures.mdf_builder import (
    DEFAULT_START_NS,
    SOURCE_ECU,
    UNFIN_UPDATE_CG_COUNTER,
    UNFIN_UPDATE_LAST_DT_LENGTH,
    UNFIN_UPDATE_VLSD_BYTES,
    Kind,
    MdfWriter,
    can_error,
    can_frame,
    can_remote,
    hd_comment_xml,
    lin_frame,
    make_messages,
    sorted_bus_log,
    unsorted_bus_log,
)


def exactly(text):
    return "^" + re.escape(text) + "$"


MIX = make_messages(60, seed=11, fd_ratio=0.3, remote_ratio=0.1, error_ratio=0.1, lin_ratio=0.2,
                    can_buses=(1, 2), lin_buses=(1, 2))
CLASSIC = make_messages(20, seed=12)
STALE = dict(unfinalized_flags=UNFIN_UPDATE_CG_COUNTER | UNFIN_UPDATE_LAST_DT_LENGTH, last_dt_length="stale")


def shared_texts(log):
    """Every channel's unit, and every time channel's name, point to one text
    block each: a block linked from many places."""
    w = log.writer()
    unit, name = w.tx("s"), w.tx("Timestamp")
    for key, pos in log.blocks.items():
        if ".cn." in key:
            w.patch_link(pos, 6, unit)
            if key.endswith(".cn.Timestamp"):
                w.patch_link(pos, 2, name)
    return w.getvalue()


FILES = {
    "sorted": lambda: sorted_bus_log(MIX),
    "sorted-fd-in-signal-data": lambda: sorted_bus_log(MIX, fd_storage="sd"),
    "sorted-raw-time-with-conversion": lambda: sorted_bus_log(MIX, timestamp="u64", time_factor=1e-6),
    "sorted-flat-channels": lambda: sorted_bus_log(MIX, composed=False),
    "sorted-per-bus": lambda: sorted_bus_log(MIX, split_buses=True),
    "sorted-stale-last-data-block": lambda: sorted_bus_log(MIX, **STALE),
    "sorted-UnFinMF-without-flags": lambda: sorted_bus_log(MIX, identifier=b"UnFinMF "),
    "sorted-version-4.20": lambda: sorted_bus_log(MIX, version=b"4.20    ", version_number=420),
    "sorted-version-4.00": lambda: sorted_bus_log(MIX, version=b"4.00    ", version_number=400),
    "sorted-md-comment": lambda: sorted_bus_log(
        MIX, comment=hd_comment_xml("trip", {"driver": "x", "car": {"vin": 1}})),
    "sorted-tx-comment-no-history": lambda: sorted_bus_log(MIX, comment="plain", comment_block="tx",
                                                           file_history=False),
    "unsorted-id-size-1": lambda: unsorted_bus_log(MIX, record_id_size=1),
    "unsorted-id-size-2": lambda: unsorted_bus_log(MIX, record_id_size=2),
    "unsorted-id-size-4": lambda: unsorted_bus_log(MIX, record_id_size=4),
    "unsorted-id-size-8": lambda: unsorted_bus_log(MIX, record_id_size=8,
                                                   record_ids={"CAN_DataFrame": (1 << 63) + 5}),
    "unsorted-vlsd-group-before": lambda: unsorted_bus_log(MIX, vlsd_cg_position="before"),
    "unsorted-vlsd-group-after": lambda: unsorted_bus_log(MIX, vlsd_cg_position="after"),
    "unsorted-fd-in-signal-data": lambda: unsorted_bus_log(MIX, fd_storage="sd"),
    "unsorted-fd-fixed-field": lambda: unsorted_bus_log(MIX, fd_storage="fixed"),
    "unsorted-raw-time": lambda: unsorted_bus_log(MIX, timestamp="u64", time_factor=1e-5),
    "unsorted-per-bus": lambda: unsorted_bus_log(MIX, split_buses=True),
    "unsorted-stale-last-data-block": lambda: unsorted_bus_log(MIX, **STALE),
    "unsorted-stale-vlsd-counts": lambda: unsorted_bus_log(
        MIX, unfinalized_flags=UNFIN_UPDATE_CG_COUNTER | UNFIN_UPDATE_VLSD_BYTES, stale_cycle_counts=True),
    "unsorted-finalized": lambda: unsorted_bus_log(MIX, unfinalized_flags=0),
    "unsorted-flat-channels": lambda: unsorted_bus_log(MIX, composed=False),
    "unsorted-single-channel-group": lambda: unsorted_bus_log(CLASSIC, fd_storage="fixed"),
}


@pytest.mark.parametrize("name", sorted(FILES))
def test_real_shaped_file(name, fields):
    log = FILES[name]()
    mdf = MdfFile(io.BytesIO(log.data))
    assert fields.of(mdf.get_iterator()) == fields.expected(log.messages)
    first = min(m.timestamp for m in log.messages)
    assert mdf.get_first_measurement() == (first + DEFAULT_START_NS * 1e-9) * 1e9


@pytest.mark.parametrize("build", [sorted_bus_log, unsorted_bus_log])
def test_shared_text_blocks(build, fields):
    log = build(MIX)
    mdf = MdfFile(io.BytesIO(shared_texts(log)))
    assert fields.of(mdf.get_iterator()) == fields.expected(log.messages)


@pytest.mark.parametrize("declared", [0, 8, 24])
@pytest.mark.parametrize("flagged", [True, False])
@pytest.mark.parametrize("build", [sorted_bus_log, unsorted_bus_log])
def test_last_data_block_length_is_repaired_only_when_flagged(declared, flagged, build, fields):
    # A logger that stopped early leaves the last data block's length at 0 or
    # at its header size. With the unfinalized bit the block runs to the end
    # of the file; without it the declared length is believed: no records.
    log = build(MIX, unfinalized_flags=UNFIN_UPDATE_CG_COUNTER | (UNFIN_UPDATE_LAST_DT_LENGTH if flagged else 0))
    last_dg = max(m.dg for m in log.messages)
    w = log.writer()
    w.patch_length(log.blocks["dg%d.dt" % last_dg], declared)
    kept = log.messages if flagged else [m for m in log.messages if m.dg != last_dg]
    assert fields.of(MdfFile(io.BytesIO(w.getvalue())).get_iterator()) == fields.expected(kept)


@pytest.mark.parametrize("declared", [0, 8, 23])
def test_data_block_shorter_than_its_header_holds_no_records(declared, fields):
    log = sorted_bus_log(MIX)
    w = log.writer()
    w.patch_length(log.blocks["dg0.dt"], declared)
    kept = [m for m in log.messages if m.dg != 0]
    assert fields.of(MdfFile(io.BytesIO(w.getvalue())).get_iterator()) == fields.expected(kept)


# ---------------------------------------------------------------------------
# Selection

ALL = {Kind.CAN_DATA_FRAME, Kind.CAN_REMOTE_FRAME, Kind.CAN_ERROR_FRAME, Kind.LIN_FRAME}
MT = MessageTypes


@pytest.mark.parametrize(
    "selector, kinds",
    [
        (MT.CAN_DataFrame, {Kind.CAN_DATA_FRAME}),
        (MT.CAN_RemoteFrame, {Kind.CAN_REMOTE_FRAME}),
        (MT.CAN_ErrorFrame, {Kind.CAN_ERROR_FRAME}),
        (MT.LIN_Frame, {Kind.LIN_FRAME}),
        (MT.CAN_DataFrame | MT.CAN_RemoteFrame, {Kind.CAN_DATA_FRAME, Kind.CAN_REMOTE_FRAME}),
        (MT.CAN_DataFrame | MT.LIN_Frame, {Kind.CAN_DATA_FRAME, Kind.LIN_FRAME}),
        (MT.CAN_RemoteFrame | MT.CAN_ErrorFrame | MT.LIN_Frame, ALL - {Kind.CAN_DATA_FRAME}),
        (MT.CAN_DataFrame | MT.CAN_RemoteFrame | MT.CAN_ErrorFrame | MT.LIN_Frame, ALL),
        (int(MT.CAN_ErrorFrame), {Kind.CAN_ERROR_FRAME}),
        (int(MT.CAN_DataFrame | MT.LIN_Frame), {Kind.CAN_DATA_FRAME, Kind.LIN_FRAME}),
        (0, set()),
        (MT(0), set()),
        (16, set()),
    ],
)
@pytest.mark.parametrize("build", [sorted_bus_log, unsorted_bus_log])
def test_selection(selector, kinds, build, fields):
    log = build(MIX)
    mdf = MdfFile(io.BytesIO(log.data))
    assert fields.of(mdf.get_iterator(selector)) == fields.expected(log.messages, kinds)


def test_selection_without_matching_messages_is_empty():
    mdf = MdfFile(io.BytesIO(sorted_bus_log(CLASSIC).data))
    assert list(mdf.get_iterator(MT.CAN_ErrorFrame)) == []
    assert list(mdf.get_iterator(MT.LIN_Frame | MT.CAN_RemoteFrame)) == []


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((1, 2), TypeError, exactly("get_iterator() takes at most one argument: a MessageTypes selector")),
        ((MT.CAN_DataFrame, MT.LIN_Frame, MT.CAN_ErrorFrame), TypeError,
         exactly("get_iterator() takes at most one argument: a MessageTypes selector")),
        (("CAN_DataFrame",), TypeError, exactly("Unexpected type as input")),
        ((None,), TypeError, exactly("Unexpected type as input")),
        ((b"\x01",), TypeError, exactly("Unexpected type as input")),
        (([MT.CAN_DataFrame],), TypeError, exactly("Unexpected type as input")),
        # These pass the type check and fail at the & with the interpreter's own error.
        ((MessageTypes,), TypeError, "unsupported operand type"),
        ((1.0,), TypeError, "unsupported operand type"),
    ],
)
def test_selector_errors(args, error, text):
    mdf = MdfFile(io.BytesIO(sorted_bus_log(CLASSIC).data))
    with pytest.raises(error, match=text):
        mdf.get_iterator(*args)


def test_selector_by_keyword_is_refused():
    mdf = MdfFile(io.BytesIO(sorted_bus_log(CLASSIC).data))
    with pytest.raises(TypeError):
        mdf.get_iterator(message_types=MT.CAN_DataFrame)


# ---------------------------------------------------------------------------
# Order

@pytest.mark.parametrize("lin_first", [False, True])
def test_merge_across_data_groups_keeps_data_group_order_on_ties(lin_first):
    log = sorted_bus_log([can_frame(1.0, 0x10), can_frame(3.0, 0x11), lin_frame(2.0, 0x20), lin_frame(3.0, 0x21)])
    data = log.data
    if lin_first:  # the LIN data group first in the header's chain
        w = log.writer()
        can_dg, lin_dg = log.blocks["dg0"], log.blocks["dg1"]
        w.patch_link(log.blocks["hd"], 0, lin_dg)
        w.patch_link(lin_dg, 0, can_dg)
        w.patch_link(can_dg, 0, 0)
        data = w.getvalue()
    ids = [m.id for m in MdfFile(io.BytesIO(data)).get_iterator()]
    assert ids == ([0x10, 0x20, 0x21, 0x11] if lin_first else [0x10, 0x20, 0x11, 0x21])


def test_interleaved_data_group_is_sorted_stably():
    # Records written out of time order by several channel groups of one data group.
    msgs = [
        can_frame(3.0, 0x1),
        can_remote(1.0, 0x2),
        can_frame(2.0, 0x3),
        can_remote(2.0, 0x4),
        can_error(2.0),
        can_frame(0.5, 0x5),
        can_frame(2.0, 0x6),
    ]
    log = unsorted_bus_log(msgs, interleave="input", fd_storage="fixed")
    got = [(m.timestamp, m.id) for m in MdfFile(io.BytesIO(log.data)).get_iterator()]
    assert got == [(0.5, 0x5), (1.0, 0x2), (2.0, 0x3), (2.0, 0x4), (2.0, 0), (2.0, 0x6), (3.0, 0x1)]


def test_single_channel_group_is_put_in_time_order():
    # A clock that steps back: the records come in time order, as in the tables.
    log = sorted_bus_log([can_frame(2.0, 0x1), can_frame(1.0, 0x2), can_frame(3.0, 0x3)])
    assert [m.id for m in MdfFile(io.BytesIO(log.data)).get_iterator()] == [0x2, 0x1, 0x3]


# ---------------------------------------------------------------------------
# First measurement and files without messages

def test_first_measurement_is_the_earliest_first_record():
    log = sorted_bus_log([can_frame(3.5, 0x1), can_frame(4.0, 0x2), lin_frame(1.25, 0x3), lin_frame(9.0, 0x4)],
                         start_time_ns=1_600_000_000 * 10**9)
    assert MdfFile(io.BytesIO(log.data)).get_first_measurement() == 1.60000000125e18


def test_first_measurement_passes_a_non_bus_data_group(fields):
    # The LIN group's source is an ECU, not a bus: the group is not decoded
    # and holds no bus message, so the CAN frame is the first.
    log = sorted_bus_log([can_frame(3.5, 0x1), lin_frame(1.25, 0x3)], start_time_ns=1_600_000_000 * 10**9)
    w = log.writer()
    w.patch_field(log.blocks["dg1.LIN_Frame.si"], 48, "B", SOURCE_ECU)
    mdf = MdfFile(io.BytesIO(w.getvalue()))
    assert mdf.get_first_measurement() == 1.6000000035e18
    assert fields.of(mdf.get_iterator()) == fields.expected(log.messages[:1])


def without_messages(name):
    if name == "short-can-data-block":
        # A CAN group whose data block is shorter than one record (23 bytes).
        log = sorted_bus_log([can_frame(1.0, 0x1)])
        w = log.writer()
        w.patch_length(log.blocks["dg0.dt"], 24 + 10)
        return w.getvalue()
    w = MdfWriter()
    w.id_block()
    hd = w.hd()
    if name == "data-groups-without-records":
        dgs = [w.dg(), w.dg(data=w.dt(b""))]
        w.chain(dgs)
        w.patch_link(hd, 0, dgs[0])
    return w.getvalue()


@pytest.mark.parametrize("name", ["no-data-groups", "data-groups-without-records", "short-can-data-block"])
def test_file_without_messages(name):
    mdf = MdfFile(io.BytesIO(without_messages(name)))
    assert list(mdf.get_iterator()) == []
    with pytest.raises(busrover.Error, match=exactly("No valid records in file")) as info:
        mdf.get_first_measurement()
    assert type(info.value) is busrover.Error  # no cause of the file's: it has no record


# ---------------------------------------------------------------------------
# Hostile sizes inside a file that opens

HOSTILE = [
    can_frame(0.5, 0x1F0, b"\x01\x02\xab"),
    can_frame(1.0, 0x10, bytes(range(12))),
    lin_frame(1.5, 0x11, b"\x05"),
]


@pytest.mark.parametrize("data_bytes, inval_bytes", [(0xFFFFFFFF, 0), (0x80000000, 0), (0x7FFFFFFF, 1),
                                                     (0xFFFFFFFF, 0xFFFFFFFF)])
@pytest.mark.parametrize("build", [sorted_bus_log, unsorted_bus_log])
def test_record_size_beyond_the_data(data_bytes, inval_bytes, build, fields):
    # The CAN records can never be read in full: the CAN group yields nothing
    # (and, interleaved, ends its data group there); nothing is allocated for it.
    log = build(HOSTILE)
    w = log.writer()
    w.patch_field(log.blocks["dg0.CAN_DataFrame.cg"], 96, "II", data_bytes, inval_bytes)
    got = fields.of(MdfFile(io.BytesIO(w.getvalue())).get_iterator())
    lin = [m for m in log.messages if m.kind == Kind.LIN_FRAME]
    assert got == (fields.expected(lin) if build is sorted_bus_log else [])


def test_data_bytes_field_wider_than_64_bytes_is_not_decoded(fields):
    # A byte-array field of 2**29 bytes in a 23-byte record: no CAN record decodes.
    log = sorted_bus_log(HOSTILE)
    w = log.writer()
    w.patch_field(log.blocks["dg0.CAN_DataFrame.cn.CAN_DataFrame.DataBytes"], 96, "I", 0xFFFFFFF8)
    got = fields.of(MdfFile(io.BytesIO(w.getvalue())).get_iterator())
    assert got == fields.expected(log.messages[2:])


@pytest.mark.parametrize("size", [9, 16, 255])
def test_record_id_size_above_8_is_refused(size):
    log = unsorted_bus_log(HOSTILE, fd_storage="fixed")
    w = log.writer()
    w.patch_field(log.blocks["dg0"], 56, "B", size)
    try:
        mdf = MdfFile(io.BytesIO(w.getvalue()))
    except RuntimeError as e:
        assert str(e) == "Could not open stream as MDF"
    else:
        assert list(mdf.get_iterator()) == []


def test_variable_length_value_longer_than_its_data(fields):
    # The last CAN FD payload claims 4 GiB in its variable-length record:
    # the messages before it are intact and nothing huge is allocated.
    log = unsorted_bus_log(HOSTILE)
    w = log.writer()
    dt = log.blocks["dg0.dt"]
    size = int.from_bytes(w.buf[dt + 8:dt + 16], "little")
    records = bytes(w.buf[dt + 24:dt + size])
    vlsd_id = log.record_ids["dg0.CAN_DataFrame.vlsd"]
    # The second CAN record (1 + 23 bytes) follows the first with its value (1 + 4 + 3 bytes).
    second_value = 24 + 8 + 24
    assert records[second_value] == vlsd_id
    w.patch(dt + 24 + second_value + 1, "I", 0xFFFFFFFF)
    got = fields.of(MdfFile(io.BytesIO(w.getvalue())).get_iterator())
    assert got[:1] == fields.expected(log.messages[:1])
    assert all(len(data) <= 64 for _, _, data in got)
