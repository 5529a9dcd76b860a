"""CAN payloads stored as records of a variable-length channel group in
unsorted data: each frame holds the offset of its payload in that group's
value stream, and loggers write the payload record right after the frame or
right before it. Either way every frame must read its own payload."""
import io

import pytest

from busrover import MdfFile
from fixtures.mdf_builder import (
    can_error,
    can_frame,
    can_remote,
    lin_frame,
    make_messages,
    unsorted_bus_log,
)

# Payload lengths that change from frame to frame, the empty one and the
# longest CAN FD one among them, with other kinds of records in between.
HAND_WRITTEN = [
    can_frame(0.5, 0x1F0, b"\x01\x02\xab"),
    can_frame(1.5, 0x10, bytes(range(12))),
    can_frame(2.0, 0x11, b""),
    can_remote(2.5, 0x123, 4),
    can_frame(3.0, 0x1ABCDEF0, bytes(range(0xC0, 0x100)), brs=1),
    can_error(3.5, 2),
    can_frame(4.0, 0x12, b"\xff"),
    lin_frame(4.5, 0x3F, b"\xde\xad"),
    can_frame(5.0, 0x13, bytes(range(100, 148))),
    can_frame(5.5, 0x14, b"\x00" * 8),
]

MIXED = make_messages(400, seed=5, fd_ratio=0.5, remote_ratio=0.05, error_ratio=0.05, lin_ratio=0.1,
                      can_buses=(1, 2), lin_buses=(1,))


def read(log):
    return [(m.timestamp, m.id, m.data) for m in MdfFile(io.BytesIO(log.data)).get_iterator()]


def test_value_written_before_its_frame():
    frames = [can_frame(0.5, 0x1F0, b"\x01\x02\xab"), can_frame(1.5, 0x10, bytes(range(12)))]
    log = unsorted_bus_log(frames, vlsd_record="before")
    got = read(log)
    assert [data.hex().upper() for _, _, data in got] == ["0102AB", bytes(range(12)).hex().upper()]
    assert [str(m) for m in MdfFile(io.BytesIO(log.data)).get_iterator()] == [
        "0.500000 - 000001F0 - 0102AB",
        "1.500000 - 00000010 - " + bytes(range(12)).hex().upper(),
    ]


@pytest.mark.parametrize("vlsd_record", ["before", "after"])
@pytest.mark.parametrize("record_id_size", [1, 2, 8])
@pytest.mark.parametrize("vlsd_cg_position", ["before", "after"])
@pytest.mark.parametrize("messages", [HAND_WRITTEN, MIXED], ids=["hand-written", "mixed"])
def test_every_frame_reads_its_own_payload(messages, vlsd_record, record_id_size, vlsd_cg_position, fields):
    log = unsorted_bus_log(messages, vlsd_record=vlsd_record, record_id_size=record_id_size,
                           vlsd_cg_position=vlsd_cg_position)
    got = read(log)
    want = fields.expected(log.messages)
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        assert g == w, "message %d" % i


@pytest.mark.parametrize("vlsd_record", ["before", "after"])
def test_data_groups_per_bus_keep_their_own_value_streams(vlsd_record, fields):
    log = unsorted_bus_log(MIXED, vlsd_record=vlsd_record, split_buses=True)
    assert len({m.dg for m in log.messages}) > 1
    assert read(log) == fields.expected(log.messages)


def test_reading_twice_gives_the_same_payloads(fields):
    log = unsorted_bus_log(HAND_WRITTEN, vlsd_record="before")
    mdf = MdfFile(io.BytesIO(log.data))
    first = [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]
    second = [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]
    assert first == second == fields.expected(log.messages)
