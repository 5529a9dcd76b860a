"""The message objects that get_iterator yields: attributes, text form,
comparison by time stamp, and instances that hold no message."""
import io
import math
import operator
import re

import pytest

import busrover
from busrover import MdfFile
from fixtures.mdf_builder import can_error, can_frame, can_remote, lin_frame, sorted_bus_log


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
        msgs[0].dlc
    with pytest.raises(AttributeError):
        msgs[0].timestamp = 1.0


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
    nan, two = MdfFile(io.BytesIO(log.data)).get_iterator()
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
        for read in (lambda e: e.timestamp, lambda e: e.id, lambda e: e.data, str):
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
