"""The order get_iterator delivers, read as the caller advances: each data group
in time order, stably (data order for equal time stamps), the data groups
merged with the earlier one first on equal time stamps, NaN time stamps after
every number. Checked against a plain stable sort on unsorted files whose
channel groups interleave, tie and go back in time, small enough to be
collected and large enough to be read as they go."""
import gc
import io
import math
import random

import pytest

from busrover import MdfFile, MessageTypes
from fixtures.mdf_builder import can_error, can_frame, can_remote, lin_frame, sorted_bus_log, unsorted_bus_log


def stable_order(log):
    """The expected sequence: a stable sort of the written messages by time
    stamp (NaN last), then data group; data order breaks the remaining ties."""
    def key(indexed):
        i, m = indexed
        nan = math.isnan(m.timestamp)
        return (nan, 0.0 if nan else m.timestamp, m.dg, i)
    return [m for _, m in sorted(enumerate(log.messages), key=key)]


def seen(messages):
    return [(m.id, m.channel, m.kind) for m in messages]


def expected(log, kinds=None):
    names = {1: MessageTypes.CAN_DataFrame, 2: MessageTypes.CAN_RemoteFrame, 3: MessageTypes.CAN_ErrorFrame,
             4: MessageTypes.LIN_Frame}
    out = [(m.id, m.channel, names[int(m.kind)]) for m in stable_order(log)]
    return [o for o in out if kinds is None or o[2] & kinds]


def interleaved(n, seed, *, back_in_time=(), nan_every=0, buses=(1, 2)):
    """n messages in data order. Time stamps come in steps of 1 ms so that
    many tie; each message carries its index as identifier. Channel groups
    named in back_in_time (kind, bus) jump back by up to 50 ms now and then."""
    rng = random.Random(seed)
    out = []
    t = 0.0
    for i in range(n):
        t += rng.choice([0.0, 0.0, 0.001, 0.002])
        bus = rng.choice(buses)
        r = rng.random()
        if r < 0.05:
            m = can_remote(t, i, 4, channel=bus)
        elif r < 0.08:
            m = can_error(t, 1, channel=bus)
        elif r < 0.15:
            m = lin_frame(t, i & 0x3F, b"\x01", channel=bus)
        else:
            m = can_frame(t, i, bytes([i & 0xFF]) * rng.choice([0, 3, 8, 12, 64]), channel=bus)
        if (m.kind, bus) in back_in_time and rng.random() < 0.01:
            m.timestamp = max(0.0, t - rng.choice([0.001, 0.01, 0.05]))
        if nan_every and i % nan_every == 7:
            m.timestamp = math.nan
        out.append(m)
    return out


def unsorted(messages, **kw):
    return unsorted_bus_log(messages, interleave="input", split_buses=True, **kw)


CAN = 1
CASES = {
    "small-in-order": lambda: unsorted(interleaved(3000, 1)),
    "small-back-in-time": lambda: unsorted(interleaved(3000, 2, back_in_time={(CAN, 1), (CAN, 2)})),
    "small-nan": lambda: unsorted(interleaved(3000, 3, nan_every=97)),
    # Large channel groups: read as the caller advances while in time order,
    # collected and sorted when they go back.
    "large-in-order": lambda: unsorted(interleaved(45000, 4)),
    "large-one-group-back-in-time": lambda: unsorted(interleaved(45000, 5, back_in_time={(CAN, 2)})),
    "large-nan": lambda: unsorted(interleaved(45000, 6, nan_every=1001)),
    "large-record-id-size-2-payloads-in-signal-data": lambda: unsorted(interleaved(40000, 7), record_id_size=2,
                                                                        fd_storage="sd"),
}


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request):
    return CASES[request.param]()


def test_order_is_a_stable_sort(case):
    got = seen(MdfFile(io.BytesIO(case.data)).get_iterator())
    assert got == expected(case)


@pytest.mark.parametrize("kinds", [MessageTypes.CAN_DataFrame, MessageTypes.CAN_ErrorFrame | MessageTypes.LIN_Frame])
def test_order_of_a_selection(case, kinds):
    got = seen(MdfFile(io.BytesIO(case.data)).get_iterator(kinds))
    assert got == expected(case, kinds)


def test_sorted_data_groups_are_taken_as_they_are():
    # A data group of one channel group is in time order by its nature: a
    # message that goes back in time stays where it is, and the merge with
    # the other data group goes by the heads as they come.
    log = sorted_bus_log([can_frame(1.0, 1), can_frame(3.0, 2), can_frame(2.0, 3), lin_frame(2.5, 4)])
    assert [m.id for m in MdfFile(io.BytesIO(log.data)).get_iterator()] == [1, 4, 2, 3]


def test_nan_time_stamps_come_last_in_data_group_order():
    log = unsorted([can_frame(math.nan, 1, channel=1), can_error(2.0, channel=1), can_frame(math.nan, 2, channel=2),
                    can_frame(1.0, 3, channel=2), can_remote(math.nan, 4, channel=1)])
    got = [(m.id, math.isnan(m.timestamp)) for m in MdfFile(io.BytesIO(log.data)).get_iterator()]
    assert got == [(3, False), (0, False), (1, True), (4, True), (2, True)]


def test_iterators_are_independent_and_keep_the_file(write_file):
    log = CASES["large-one-group-back-in-time"]()
    want = expected(log)
    mdf = MdfFile(write_file(log))
    a, b = mdf.get_iterator(), mdf.get_iterator()
    del mdf
    gc.collect()
    got_a, got_b = [], []
    for _ in range(len(want)):
        got_a.append(next(a))
        if len(got_a) % 3 == 0:
            got_b.append(next(b))
    got_b.extend(b)
    assert seen(got_a) == want and seen(got_b) == want
    with pytest.raises(StopIteration):
        next(a)


def test_an_iterator_made_by_calling_its_type_is_empty():
    it = MdfFile(io.BytesIO(sorted_bus_log([can_frame(1.0, 1)]).data)).get_iterator()
    assert iter(it) is it
    assert list(type(it)()) == []
