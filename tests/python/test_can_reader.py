"""busrover.can.MdfReader against python-can's own MF4Reader: the same
can.Message objects, every field, from the same files."""
import io
import math
import pathlib

import pytest

can = pytest.importorskip("can")
pytest.importorskip("asammdf")  # MF4Reader reads through asammdf

import busrover  # noqa: E402
import busrover.can as bcan  # noqa: E402
from fixtures.containers import compressed_container, encrypted_container  # noqa: E402
from fixtures.mdf_builder import (  # noqa: E402
    can_error,
    can_frame,
    can_remote,
    lin_frame,
    make_messages,
    sorted_bus_log,
    unsorted_bus_log,
)

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.mf4"
START_NS = 1_600_000_000_500_000_000

FIELDS = ("arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "channel", "dlc", "data",
          "is_fd", "bitrate_switch", "error_state_indicator", "is_rx")


def fields(msg):
    return tuple(bytes(msg.data) if name == "data" else getattr(msg, name) for name in FIELDS)


def assert_same_messages(ours, theirs):
    # MF4Reader walks group after group; busrover merges them in time order.
    theirs = sorted(theirs, key=lambda m: m.timestamp)
    assert len(ours) == len(theirs)
    # busrover gives the whole microsecond a time falls in, python-can its float:
    # a microsecond apart at most, plus a float's step near 1.8e9 s.
    assert [m.timestamp for m in ours] == pytest.approx([m.timestamp for m in theirs], abs=2e-6)
    assert all(type(m.data) is bytearray for m in ours)
    assert [fields(m) for m in ours] == [fields(m) for m in theirs]


MIXED = [
    can_frame(0.001, 0x123, b"\x01\x02", channel=1),
    can_frame(0.002, 0x1234567, bytes(8), channel=2, dir=1),
    can_frame(0.003, 0x200, bytes(range(64)), channel=1, fd=True, brs=1, esi=1),
    can_remote(0.004, 0x7DF, 4, channel=1),
    can_error(0.005, 2, channel=2),
    can_frame(0.006, 0x300, bytes(12), channel=1, fd=True),
    lin_frame(0.007, 0x21, b"\x01\x02"),
    can_frame(0.008, 0x7FF, b"", channel=3, dir=1),
    can_remote(0.009, 0x1FFFFFFF, 0, channel=2, dir=1),
]


@pytest.mark.parametrize("build", [
    lambda msgs: sorted_bus_log(msgs, start_time_ns=START_NS),
    lambda msgs: unsorted_bus_log(msgs, start_time_ns=START_NS, unfinalized_flags=0),
], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("msgs", [MIXED, make_messages(3000, seed=7, fd_ratio=0.3, remote_ratio=0.05,
                                                       error_ratio=0.02, lin_ratio=0.1, can_buses=(1, 2))],
                         ids=["each-kind", "mix"])
def test_same_as_mf4reader(tmp_path, build, msgs):
    path = tmp_path / "log.mf4"
    path.write_bytes(build(msgs).data)
    ours = list(bcan.MdfReader(path))
    assert_same_messages(ours, list(can.io.MF4Reader(str(path))))
    # The LIN frames are not CAN messages; everything else is there.
    assert len(ours) == sum(1 for m in msgs if m.kind != 4)


def test_sample_same_as_mf4reader():
    assert_same_messages(list(bcan.MdfReader(str(SAMPLE))), list(can.io.MF4Reader(str(SAMPLE))))


@pytest.mark.parametrize("maker", ["_message_direct", "_message_checked"])
def test_fields_of_each_kind(tmp_path, monkeypatch, maker):
    """Both ways of making a can.Message (fields set directly, or through its
    checking constructor when python-can has fields we do not know) agree."""
    assert bcan._DIRECT, "this python-can's Message has exactly the fields MdfReader sets"
    monkeypatch.setattr(bcan, "_make", getattr(bcan, maker))
    path = tmp_path / "log.mf4"
    path.write_bytes(sorted_bus_log(MIXED, start_time_ns=START_NS).data)
    ours = list(bcan.MdfReader(path))
    start = START_NS / 1e9
    assert [m.timestamp for m in ours] == pytest.approx([start + m.timestamp for m in MIXED if m.kind != 4],
                                                        abs=1e-6)
    assert [fields(m) for m in ours] == [
        (0x123, False, False, False, 1, 2, b"\x01\x02", False, False, False, True),
        (0x1234567, True, False, False, 2, 8, bytes(8), False, False, False, False),
        (0x200, False, False, False, 1, 64, bytes(range(64)), True, True, True, True),
        (0x7DF, False, True, False, 1, 4, b"", False, False, False, True),
        # An error frame carries no id; is_extended_id keeps can.Message's default, as with MF4Reader.
        (0, True, False, True, 2, 0, b"", False, False, False, True),
        (0x300, False, False, False, 1, 12, bytes(12), True, False, False, True),
        (0x7FF, False, False, False, 3, 0, b"", False, False, False, False),
        (0x1FFFFFFF, True, True, False, 2, 0, b"", False, False, False, False),
    ]


def test_sources_passwords_and_reader_protocol(tmp_path):
    plain = sorted_bus_log(MIXED, start_time_ns=START_NS).data
    expected = [fields(m) for m in bcan.MdfReader(io.BytesIO(plain))]
    (tmp_path / "c.mf4").write_bytes(compressed_container(plain))
    (tmp_path / "e.mf4").write_bytes(encrypted_container(plain, "pw", key_id=7))
    assert isinstance(bcan.MdfReader(io.BytesIO(plain)), can.io.generic.MessageReader)
    assert [fields(m) for m in bcan.MdfReader(tmp_path / "c.mf4")] == expected
    assert [fields(m) for m in bcan.MdfReader(str(tmp_path / "e.mf4"), passwords={"00000007": "pw"})] == expected
    with pytest.raises(RuntimeError, match="^Could not find key to decrypt stream$"):
        bcan.MdfReader(tmp_path / "e.mf4")
    with bcan.MdfReader(tmp_path / "c.mf4") as reader:
        assert len(list(reader)) == len(expected)
        assert len(list(reader)) == len(expected)  # a reader may be read again until stopped
    with pytest.raises(ValueError, match="stopped"):
        list(reader)


def test_limits_are_applied_and_unknown_keywords_refused(tmp_path):
    path = tmp_path / "e.mf4"
    path.write_bytes(encrypted_container(sorted_bus_log(MIXED, start_time_ns=START_NS).data, "pw", iterations=1000))
    passwords = {"default": "pw"}
    assert len(list(bcan.MdfReader(path, passwords, limits=busrover.Limits(max_pbkdf2_iterations=1000)))) > 0
    with pytest.raises(RuntimeError, match=r"limits\.max_pbkdf2_iterations \(999\)"):
        bcan.MdfReader(path, passwords, limits=busrover.Limits(max_pbkdf2_iterations=999))
    for keyword in ("limit", "password", "cache_size"):
        with pytest.raises(TypeError, match=keyword):
            bcan.MdfReader(path, passwords, **{keyword: None})


def test_empty_file_gives_no_messages(tmp_path):
    path = tmp_path / "lin_only.mf4"
    path.write_bytes(sorted_bus_log([lin_frame(1.0, 0x10, b"\x01")]).data)
    assert list(bcan.MdfReader(path)) == []


@pytest.mark.parametrize("level", [0, 1, 2])
def test_files_python_can_writes(tmp_path, level):
    """MF4Writer's files (python-can's default is compression level 2)."""
    path = tmp_path / f"written{level}.mf4"
    writer = can.io.MF4Writer(str(path), compression_level=level)
    t0 = writer._start_time + 1.0  # MF4Writer stores time after its own start
    written = [
        can.Message(timestamp=t0 + 0.001, arbitration_id=0x123, data=b"\x01\x02", channel=1),
        can.Message(timestamp=t0 + 0.002, arbitration_id=0x1234567, is_extended_id=True, data=bytes(8), channel=2,
                    is_rx=False),
        can.Message(timestamp=t0 + 0.003, arbitration_id=0x200, is_fd=True, bitrate_switch=True,
                    error_state_indicator=True, data=bytes(range(64)), channel=1),
        can.Message(timestamp=t0 + 0.004, arbitration_id=0x7DF, is_remote_frame=True, dlc=4, channel=1),
        can.Message(timestamp=t0 + 0.005, is_error_frame=True, channel=2),
    ]
    for msg in written:
        writer.on_message_received(msg)
    writer.stop()
    ours = list(bcan.MdfReader(path))
    assert len(ours) == len(written)
    assert_same_messages(ours, list(can.io.MF4Reader(str(path))))


def test_time_stamps_that_are_not_finite(tmp_path):
    path = tmp_path / "times.mf4"
    path.write_bytes(sorted_bus_log([can_frame(1.0, 1, b"1"), can_frame(float("nan"), 2, b"2"),
                                     can_frame(float("inf"), 3, b"3")], start_time_ns=START_NS).data)
    times = {m.arbitration_id: m.timestamp for m in bcan.MdfReader(path)}
    assert times[1] == pytest.approx(START_NS / 1e9 + 1.0, abs=1e-6)
    assert math.isnan(times[2]) and times[3] == float("inf")


def test_start_from_the_header_of_a_path_or_a_stream(tmp_path):
    from test_cli import non_bus_group_log
    data = non_bus_group_log().data
    path = tmp_path / "other.mf4"
    path.write_bytes(data)
    stream = io.BytesIO(data)
    stream.seek(100)
    for source in (path, str(path), stream):
        assert [m.timestamp for m in bcan.MdfReader(source)] == [1_600_000_005.0, 1_600_000_006.0]

    stream.seek(100)
    assert busrover.MdfFile(stream)._layout(False)["start_ns"] == 1_600_000_000 * 10**9
    # Inside a container the header is the inner file's: the data group of
    # other signals does not move the start there either.
    wrapped = io.BytesIO(encrypted_container(compressed_container(data), "pw"))
    assert busrover.MdfFile(wrapped, {"default": "pw"})._layout(False)["start_ns"] == 1_600_000_000 * 10**9
    wrapped.seek(0)
    assert [m.timestamp for m in bcan.MdfReader(wrapped, {"default": "pw"})] == [1_600_000_005.0, 1_600_000_006.0]
    with pytest.raises(RuntimeError):
        busrover.MdfFile(io.BytesIO(data[:120]))
