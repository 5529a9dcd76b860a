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
import re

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


def test_sorted_data_groups_going_back_are_sorted_too():
    # A data group of one channel group whose clock steps back is delivered
    # in time order, as the tables have it, before the merge with the other
    # data group.
    log = sorted_bus_log([can_frame(1.0, 1), can_frame(3.0, 2), can_frame(2.0, 3), lin_frame(2.5, 4)])
    assert [m.id for m in MdfFile(io.BytesIO(log.data)).get_iterator()] == [1, 3, 4, 2]


# Files sorted by their writer (a data group per kind) whose data groups do
# not keep time order: the same order on every surface.
SORTED_OUT_OF_ORDER = {
    "clock-steps-back": [can_frame(1.0, 1), can_frame(3.0, 2), can_frame(2.0, 3), lin_frame(2.5, 4)],
    "nan-beside-lin": [can_frame(1.0, 1), can_frame(math.nan, 2), can_frame(2.0, 3), lin_frame(1.5, 4),
                       lin_frame(2.5, 5)],
    "first-record-late": [can_frame(9.0, 1), can_frame(0.5, 2), can_frame(0.5, 3), can_error(0.25),
                          can_frame(4.0, 4), can_remote(0.75, 5), lin_frame(0.6, 6)],
    "nan-first-and-ties": [can_frame(math.nan, 1), can_frame(2.0, 2), can_frame(2.0, 3), can_frame(1.0, 4),
                           can_frame(math.nan, 5), lin_frame(2.0, 6), can_error(math.nan)],
    "large-stepping-back": [can_frame(i * 0.001 - (0.05 if i % 5000 == 4999 else 0), i) for i in range(40000)]
    + [lin_frame(i * 0.0131, i & 0x3F) for i in range(3000)],
}


@pytest.mark.parametrize("name", sorted(SORTED_OUT_OF_ORDER))
def test_every_surface_sorts_a_data_group_out_of_order(name, tmp_path, capsys):
    import busrover.can
    from busrover import cli

    log = sorted_bus_log(SORTED_OUT_OF_ORDER[name], start_time_ns=1_600_000_000 * 10**9)
    path = tmp_path / "log.mf4"
    path.write_bytes(log.data)
    want = expected(log)
    assert seen(MdfFile(str(path)).get_iterator()) == want
    can_ids = [i for i, _, kind in want if kind & (MessageTypes.CAN_DataFrame | MessageTypes.CAN_RemoteFrame)]
    with busrover.can.MdfReader(str(path)) as reader:
        assert [m.arbitration_id for m in reader if not m.is_error_frame] == can_ids
    data_ids = [i for i, _, kind in want if kind == MessageTypes.CAN_DataFrame]
    assert list(MdfFile(str(path)).get_data_frame()["ID"]) == data_ids
    assert cli.main(["dump", str(path)]) == 0
    dumped = re.findall(r" (?:can|remote|lin) +\d+ +([0-9A-F]+) ", capsys.readouterr().out)
    assert [int(i, 16) for i in dumped] == [i for i, _, kind in want if kind != MessageTypes.CAN_ErrorFrame]


@pytest.mark.parametrize("messages, first", [
    # A sorted data group stands for itself by its first message...
    ([can_frame(2.0, 1), can_frame(0.5, 2), can_frame(3.0, 3), lin_frame(4.0, 4)], 2.0),
    # ...unless its last record is earlier: then it is read through.
    ([can_frame(9.0, 1), can_frame(0.5, 2), can_frame(4.0, 3), lin_frame(7.0, 4)], 0.5),
    ([can_frame(math.nan, 1), can_frame(6.0, 2), can_error(5.5)], 5.5),
], ids=["sorted-by-its-first", "sorted-last-before-first", "nan-passed"])
def test_first_measurement_of_sorted_groups(messages, first):
    log = sorted_bus_log(messages, start_time_ns=10**18)
    assert MdfFile(io.BytesIO(log.data)).get_first_measurement() == (first + 10**18 * 1e-9) * 1e9


def test_first_measurement_of_an_unsorted_group_is_its_earliest_message():
    log = unsorted([can_frame(9.0, 1), lin_frame(3.0, 2), can_frame(0.5, 3), can_error(1.0)], start_time_ns=10**18)
    assert MdfFile(io.BytesIO(log.data)).get_first_measurement() == (0.5 + 10**18 * 1e-9) * 1e9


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
