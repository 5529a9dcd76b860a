"""The message objects that get_iterator yields: attributes, text form,
comparison by time stamp, and instances that hold no message."""
import io
import math
import operator
import re

import pytest

import busrover
from busrover import MdfFile
from fixtures.mdf_builder import (
    Kind,
    can_error,
    can_frame,
    can_remote,
    lin_frame,
    make_messages,
    sorted_bus_log,
    unsorted_bus_log,
)


def exactly(text):
    return "^" + re.escape(text) + "$"


WRITTEN = [
    can_frame(1.5, 0x1F0, b"\x01\x02\xab"),
    can_error(2.25, 3),
    can_frame(3.0, 0x1ABCDEF0, bytes(range(0xC0, 0x100)), fd=True, brs=1),
    can_remote(4.0, 0x123, 4),
    lin_frame(5.0, 0x3F, b"\xde\xad\xbe\xef"),
    can_frame(6.0, 0x7FF, b""),
    can_frame(12.5, 0x100, b"\x00\xff", ide=1),
]


@pytest.fixture(scope="module")
def msgs():
    log = sorted_bus_log(WRITTEN, start_time_ns=1_600_000_000 * 10**9)
    out = list(MdfFile(io.BytesIO(log.data)).get_iterator())
    assert len(out) == len(WRITTEN)
    return out


@pytest.mark.parametrize(
    "index, timestamp, ident, data, text",
    [
        (0, 1.5, 0x1F0, b"\x01\x02\xab", "1.500000 - 000001F0 - 0102AB"),
        (1, 2.25, 0, b"", "2.250000 - 00000000 - "),
        (2, 3.0, 0x1ABCDEF0, bytes(range(0xC0, 0x100)),
         "3.000000 - 1ABCDEF0 - " + bytes(range(0xC0, 0x100)).hex().upper()),
        (3, 4.0, 0x123, bytes(4), "4.000000 - 00000123 - 00000000"),
        (4, 5.0, 0x3F, b"\xde\xad\xbe\xef", "5.000000 - 0000003F - DEADBEEF"),
        (5, 6.0, 0x7FF, b"", "6.000000 - 000007FF - "),
        # The time stamp is relative to the measurement start; IDE is not part of the id.
        (6, 12.5, 0x100, b"\x00\xff", "12.500000 - 00000100 - 00FF"),
    ],
)
def test_attributes_and_text(msgs, index, timestamp, ident, data, text):
    m = msgs[index]
    assert type(m.timestamp) is float and m.timestamp == timestamp
    assert type(m.id) is int and m.id == ident
    assert type(m.data) is bytes and m.data == data
    assert str(m) == text


@pytest.mark.parametrize("timestamp", [1e300, -1e300, 1e100, math.inf])
def test_text_of_large_time_stamps_keeps_id_and_data(timestamp):
    log = sorted_bus_log([can_frame(timestamp, 0x1F0, b"\x01\xab")])
    (m,) = MdfFile(io.BytesIO(log.data)).get_iterator()
    assert str(m) == "%.6f - 000001F0 - 01AB" % timestamp


def test_type_of_messages(msgs):
    t = type(msgs[0])
    assert all(type(m) is t for m in msgs)
    assert t.__name__ == "BusMsgWrapper"
    assert t.__module__ == "busrover"
    assert t.__doc__ == "Wrapper for messages"
    assert not hasattr(busrover, "BusMsgWrapper")
    assert repr(msgs[0]).startswith("<busrover.BusMsgWrapper object at ")


def test_unknown_attribute(msgs):
    with pytest.raises(AttributeError):
        msgs[0].arbitration_id
    with pytest.raises(AttributeError):
        msgs[0].timestamp = 1.0


FIELDS = ["channel", "kind", "is_extended_id", "is_remote_frame", "is_error_frame", "is_fd", "bitrate_switch",
          "error_state_indicator", "is_rx", "dlc", "error_type", "received_data_byte_count"]
T = busrover.MessageTypes


def fields_of(m):
    return {name: getattr(m, name) for name in FIELDS}


@pytest.mark.parametrize(
    "written, expected",
    [
        (can_frame(1.0, 0x1F0, b"\x01\x02\xab", channel=2, dir=1),
         dict(channel=2, kind=T.CAN_DataFrame, is_extended_id=False, is_remote_frame=False, is_error_frame=False,
              is_fd=False, bitrate_switch=False, error_state_indicator=False, is_rx=False, dlc=3, error_type=None,
              received_data_byte_count=None)),
        # CAN FD with every flag set: a 48-byte payload has DLC 14.
        (can_frame(2.0, 0x1ABCDEF0, bytes(48), channel=255, fd=True, brs=1, esi=1),
         dict(channel=255, kind=T.CAN_DataFrame, is_extended_id=True, is_remote_frame=False, is_error_frame=False,
              is_fd=True, bitrate_switch=True, error_state_indicator=True, is_rx=True, dlc=14, error_type=None,
              received_data_byte_count=None)),
        # A DLC of 15 with a classic-length payload is kept as written.
        (can_frame(2.5, 0x10, bytes(8), dlc=15),
         dict(channel=1, kind=T.CAN_DataFrame, is_extended_id=False, is_remote_frame=False, is_error_frame=False,
              is_fd=False, bitrate_switch=False, error_state_indicator=False, is_rx=True, dlc=15, error_type=None,
              received_data_byte_count=None)),
        (can_remote(3.0, 0x123, 6, channel=3, ide=1, dir=1),
         dict(channel=3, kind=T.CAN_RemoteFrame, is_extended_id=True, is_remote_frame=True, is_error_frame=False,
              is_fd=False, bitrate_switch=False, error_state_indicator=False, is_rx=False, dlc=6, error_type=None,
              received_data_byte_count=None)),
        (can_error(4.0, 5, channel=7),
         dict(channel=7, kind=T.CAN_ErrorFrame, is_extended_id=False, is_remote_frame=False, is_error_frame=True,
              is_fd=False, bitrate_switch=False, error_state_indicator=False, is_rx=True, dlc=0, error_type=5,
              received_data_byte_count=None)),
        (can_error(4.5, 0, channel=1),
         dict(channel=1, kind=T.CAN_ErrorFrame, is_extended_id=False, is_remote_frame=False, is_error_frame=True,
              is_fd=False, bitrate_switch=False, error_state_indicator=False, is_rx=True, dlc=0, error_type=0,
              received_data_byte_count=None)),
        # LIN: the DLC is the data length; the received byte count may differ from it.
        (lin_frame(5.0, 0x3F, b"\xde\xad\xbe", channel=4, dir=1, received_data_byte_count=2),
         dict(channel=4, kind=T.LIN_Frame, is_extended_id=False, is_remote_frame=False, is_error_frame=False,
              is_fd=False, bitrate_switch=False, error_state_indicator=False, is_rx=False, dlc=3, error_type=None,
              received_data_byte_count=2)),
        (lin_frame(6.0, 0x01, bytes(8), channel=0),
         dict(channel=0, kind=T.LIN_Frame, is_extended_id=False, is_remote_frame=False, is_error_frame=False,
              is_fd=False, bitrate_switch=False, error_state_indicator=False, is_rx=True, dlc=8, error_type=None,
              received_data_byte_count=8)),
    ],
)
def test_decoded_fields(written, expected):
    (m,) = MdfFile(io.BytesIO(sorted_bus_log([written]).data)).get_iterator()
    got = fields_of(m)
    assert got == expected
    # Flags are bools, numbers ints, kind the package's own member.
    for name, value in got.items():
        assert type(value) is type(expected[name]), name
    assert m.kind is expected["kind"]
    # A remote frame's data is its data length in zero bytes.
    assert (m.timestamp, m.id, m.data) == (written.timestamp, written.id, written.data or bytes(written.data_length))


def test_fields_of_a_mixed_log_match_what_was_written():
    written = make_messages(400, seed=5, fd_ratio=0.3, remote_ratio=0.1, error_ratio=0.1, lin_ratio=0.2,
                            can_buses=(1, 2, 9), lin_buses=(3, 4))
    got = list(MdfFile(io.BytesIO(unsorted_bus_log(written).data)).get_iterator())
    kinds = {Kind.CAN_DATA_FRAME: T.CAN_DataFrame, Kind.CAN_REMOTE_FRAME: T.CAN_RemoteFrame,
             Kind.CAN_ERROR_FRAME: T.CAN_ErrorFrame, Kind.LIN_FRAME: T.LIN_Frame}

    def expected(w):
        can = w.kind in (Kind.CAN_DATA_FRAME, Kind.CAN_REMOTE_FRAME)
        return (w.timestamp, w.id, kinds[w.kind], w.channel, bool(w.ide), bool(w.edl), bool(w.brs), bool(w.esi),
                not w.dir, w.dlc if can else w.data_length if w.kind == Kind.LIN_FRAME else 0,
                w.error_type if w.kind == Kind.CAN_ERROR_FRAME else None,
                w.received_data_byte_count if w.kind == Kind.LIN_FRAME else None)

    assert [(m.timestamp, m.id, m.kind, m.channel, m.is_extended_id, m.is_fd, m.bitrate_switch,
             m.error_state_indicator, m.is_rx, m.dlc, m.error_type, m.received_data_byte_count) for m in got] == \
        [expected(w) for w in written]


def test_fields_are_read_only(msgs):
    for name in FIELDS:
        with pytest.raises(AttributeError):
            setattr(msgs[0], name, 1)


OPS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


@pytest.mark.parametrize(
    "a, b, results",
    [
        (0, 2, [True, True, False, True, False, False]),  # 1.5 vs 3.0
        (2, 0, [False, False, False, True, True, True]),
        (0, 0, [False, True, True, False, False, True]),
    ],
)
def test_comparison_by_time_stamp(msgs, a, b, results):
    assert [op(msgs[a], msgs[b]) for op in OPS] == results


def test_equal_time_stamps_compare_equal_whatever_the_content():
    log = sorted_bus_log([can_frame(1.0, 0x1, b"\x01"), can_frame(1.0, 0x2, b"\x02"), lin_frame(1.0, 0x3)])
    a, b, c = MdfFile(io.BytesIO(log.data)).get_iterator()
    assert (a.id, b.id, c.id) == (0x1, 0x2, 0x3)
    assert a == b and b == c and not a != c
    assert a <= c and a >= c and not a < c


def test_nan_time_stamp_compares_false_except_not_equal():
    log = sorted_bus_log([can_frame(math.nan, 0x1), can_frame(2.0, 0x2)])
    two, nan = MdfFile(io.BytesIO(log.data)).get_iterator()  # a NaN time stamp comes last
    assert math.isnan(nan.timestamp)
    for x, y in [(nan, two), (two, nan), (nan, nan)]:
        assert [op(x, y) for op in OPS] == [False, False, False, True, False, False]


@pytest.mark.parametrize("other", [None, 1.5, "1.500000", object()])
@pytest.mark.parametrize("op", [operator.eq, operator.ne, operator.lt, operator.ge])
def test_comparison_with_other_types(msgs, other, op):
    with pytest.raises(RuntimeError, match=exactly("Cannot compare different types")):
        op(msgs[0], other)


def test_sorting_and_searching_mixed_lists(msgs):
    assert [m.timestamp for m in sorted(reversed(msgs))] == sorted(m.timestamp for m in msgs)
    with pytest.raises(RuntimeError, match=exactly("Cannot compare different types")):
        sorted([msgs[0], None])
    with pytest.raises(RuntimeError, match=exactly("Cannot compare different types")):
        msgs[0] in [None]


def empty_instances(msgs):
    t = type(msgs[0])

    class Derived(t):
        pass

    return [t(), t.__new__(t), Derived()]


def test_instances_without_a_message_raise(msgs):
    for empty in empty_instances(msgs):
        for read in [operator.attrgetter(name) for name in ["timestamp", "id", "data"] + FIELDS] + [str]:
            with pytest.raises(RuntimeError):
                read(empty)
        for op in OPS:
            with pytest.raises(RuntimeError):
                op(empty, msgs[0])
            with pytest.raises(RuntimeError):
                op(msgs[0], empty)
        assert repr(empty).startswith("<")
        with pytest.raises(AttributeError):
            empty.other


def test_messages_are_copies():
    # Every message keeps its own bytes after the reader has moved on.
    written = [can_frame(0.001 * i, i, bytes([i]) * (i % 9)) for i in range(50)]
    log = sorted_bus_log(written)
    got = list(MdfFile(io.BytesIO(log.data)).get_iterator())
    assert [(m.id, m.data) for m in got] == [(w.id, w.data) for w in written]
