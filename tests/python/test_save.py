"""MdfFile.save: a plain, sorted, finalized MDF4 file from whatever the reader
opens. Every written file is read back by busrover (same messages with every
field, same first measurement, same metadata and tables), by asammdf and by
python-can (same CAN frame ids and data bytes)."""
import io
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import busrover
from fixtures import containers as fc
from fixtures import mdf_builder as mb
from fixtures.streams import FaultyStream

MESSAGES = mb.make_messages(400, seed=11, fd_ratio=0.3, remote_ratio=0.05, error_ratio=0.05, lin_ratio=0.2)
COMMENT = mb.hd_comment_xml("saved", {"vehicle": "test bench", "driver": "nobody"})
STALE = mb.UNFIN_UPDATE_CG_COUNTER | mb.UNFIN_UPDATE_LAST_DT_LENGTH


def _plain(**options):
    return lambda: mb.sorted_bus_log(MESSAGES, comment=COMMENT, **options).data


def _unsorted(**options):
    return lambda: mb.unsorted_bus_log(MESSAGES, comment=COMMENT, **options).data


INPUTS = {
    "sorted": _plain(),
    "sorted, signal data": _plain(fd_storage="sd"),
    "sorted, stale last block": _plain(unfinalized_flags=STALE, last_dt_length="stale"),
    "unsorted, 1-byte ids": _unsorted(record_id_size=1),
    "unsorted, 2-byte ids": _unsorted(record_id_size=2),
    "unsorted, 8-byte ids": _unsorted(record_id_size=8),
    "unsorted, values before frames": _unsorted(vlsd_record="before"),
    "unsorted, value group before its user": _unsorted(vlsd_cg_position="before"),
    "unsorted, value group and values first": _unsorted(vlsd_cg_position="before", vlsd_record="before"),
    "unsorted, signal data": _unsorted(fd_storage="sd"),
    "unsorted, finalized": _unsorted(unfinalized_flags=0),
    "unsorted, stale last block": _unsorted(unfinalized_flags=STALE, last_dt_length="stale"),
    "unsorted, two buses": _unsorted(split_buses=True, interleave="input"),
    "compressed": lambda: fc.compressed_container(_unsorted()()),
    "encrypted": lambda: fc.encrypted_container(_unsorted(record_id_size=2)(), "secret"),
    "encrypted, compressed": lambda: fc.encrypted_container(fc.compressed_container(_plain()()), "secret"),
}
PASSWORDS = {"default": "secret"}


def every_field(messages):
    """Each message as a dict of all its public attributes."""
    out = []
    for m in messages:
        names = [n for n in dir(m) if not n.startswith("_") and not callable(getattr(m, n))]
        out.append({n: getattr(m, n) for n in names})
    return out


def content(mdf):
    """What a reader sees of a file."""
    seen = {"messages": every_field(mdf.get_iterator()), "first": mdf.get_first_measurement()}
    if hasattr(mdf, "get_metadata"):
        seen["metadata"] = mdf.get_metadata()
    for table in ("get_data_frame", "get_data_frame_can_error", "get_data_frame_lin"):
        frame = getattr(mdf, table)() if hasattr(mdf, "get_data_frame_lin") else None
        if frame is not None:
            seen[table] = frame.reset_index().to_dict("list")
    return seen


@pytest.fixture(params=list(INPUTS), scope="module")
def saved(request, tmp_path_factory):
    """(name, original content, bytes written, path of the written file)."""
    directory = tmp_path_factory.mktemp("save")
    source = directory / "source.mf4"
    source.write_bytes(INPUTS[request.param]())
    mdf = busrover.MdfFile(source, PASSWORDS)
    before = content(mdf)
    target = directory / "saved.mf4"
    mdf.save(target)
    assert content(mdf) == before  # the open file reads as before
    return request.param, before, target.read_bytes(), target


def test_round_trip_reads_the_same(saved):
    _, before, data, target = saved
    assert len(before["messages"]) == len(MESSAGES)
    assert content(busrover.MdfFile(target)) == before
    assert content(busrover.MdfFile(io.BytesIO(data))) == before


def test_written_file_is_plain_and_finalized(saved):
    _, _, data, _ = saved
    assert data[:8] == b"MDF     "
    assert data[60:64] == bytes(4)  # no unfinalized flags left
    # Saving what was written gives the same bytes again: lists keep their order.
    again = io.BytesIO()
    busrover.MdfFile(io.BytesIO(data)).save(again)
    assert again.getvalue() == data


def test_asammdf_reads_the_same_frames(saved):
    asammdf = pytest.importorskip("asammdf")
    _, _, _, target = saved
    ours = list(busrover.MdfFile(target).get_iterator(busrover.MessageTypes.CAN_DataFrame))
    mdf = asammdf.MDF(target)
    try:
        assert all(g.data_group.record_id_len == 0 for g in mdf.groups)  # sorted
        ids, data = [], []
        for group, index in mdf.whereis("CAN_DataFrame.ID"):
            ids.extend(int(v) for v in mdf.get("CAN_DataFrame.ID", group, index).samples)
            values = mdf.get("CAN_DataFrame.DataBytes", group).samples
            lengths = mdf.get("CAN_DataFrame.DataLength", group).samples
            data.extend(bytes(v)[:int(n)] for v, n in zip(values, lengths))
    finally:
        mdf.close()
    assert sorted(zip(ids, data)) == sorted((m.id, m.data) for m in ours)
    assert len(ids) == len(ours) > 0


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "source.mf4"
    path.write_bytes(_unsorted()())
    return path


@pytest.mark.parametrize("kind", ["str", "path"])
def test_path_targets_replace_an_existing_file(source, tmp_path, kind):
    target = tmp_path / "out.mf4"
    target.write_bytes(b"old content")
    busrover.MdfFile(source).save(str(target) if kind == "str" else target)
    assert target.read_bytes()[:8] == b"MDF     "
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.mf4", "source.mf4"]  # no temporary left


class OneWay(io.RawIOBase):
    """A writable stream that cannot seek, like a pipe."""

    def __init__(self):
        self.received = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.received += b
        return len(b)


def test_stream_targets(source, tmp_path):
    mdf = busrover.MdfFile(source)
    expected = tmp_path / "expected.mf4"
    mdf.save(expected)
    written = expected.read_bytes()

    at_offset = io.BytesIO()
    at_offset.write(b"head")
    mdf.save(at_offset)
    assert at_offset.getvalue() == b"head" + written
    assert at_offset.tell() == 4 + len(written)

    one_way = OneWay()
    mdf.save(one_way)
    assert bytes(one_way.received) == written


def test_saving_onto_the_open_file_is_refused(source, tmp_path):
    link = tmp_path / "link.mf4"
    link.symlink_to(source)
    original = source.read_bytes()
    with open(source, "rb") as stream:
        for opened in (busrover.MdfFile(source), busrover.MdfFile(stream)):
            for target in (source, str(source), link):
                with pytest.raises(ValueError, match="Cannot save over the file that is open"):
                    opened.save(target)
    assert source.read_bytes() == original
    memory = io.BytesIO(original)
    with pytest.raises(ValueError, match="Cannot save over the file that is open"):
        busrover.MdfFile(memory).save(memory)
    assert memory.getvalue() == original


@pytest.mark.parametrize("target,error,text", [
    (42, TypeError, "target must be a path or a writable binary stream"),
    (b"out.mf4", TypeError, "target must be a path"),
    (io.BufferedReader(io.BytesIO(b"")), ValueError, "target stream is not writable"),
    ("with\0nul.mf4", ValueError, "NUL"),
])
def test_bad_targets(source, target, error, text):
    with pytest.raises(error, match=text):
        busrover.MdfFile(source).save(target)


def test_missing_directory(source, tmp_path):
    with pytest.raises(FileNotFoundError):
        busrover.MdfFile(source).save(tmp_path / "no such dir" / "out.mf4")


def test_exceptions_of_a_stream_pass_through(source):
    with pytest.raises(OSError, match="disk on fire"):
        busrover.MdfFile(source).save(FaultyStream(write_error=OSError("disk on fire")))


def test_failed_save_leaves_the_target_alone(source, tmp_path):
    """With the file size limited below the output, the save fails: the
    existing target keeps its content and no temporary file stays."""
    pytest.importorskip("resource")
    target = tmp_path / "out.mf4"
    target.write_bytes(b"keep me")
    script = textwrap.dedent(f"""
        import resource, signal, sys
        import busrover
        mdf = busrover.MdfFile({str(source)!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            mdf.save({str(target)!r})
        except RuntimeError as e:
            print("refused:", e)
        else:
            print("saved")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "refused: Could not write the MDF file"
    assert target.read_bytes() == b"keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.mf4", "source.mf4"]


def test_iteration_goes_on_across_a_save(source, tmp_path):
    mdf = busrover.MdfFile(source)
    whole = every_field(mdf.get_iterator())
    it = mdf.get_iterator()
    first = every_field([next(it)])
    mdf.save(tmp_path / "out.mf4")
    assert first + every_field(it) == whole


def test_python_can_reads_the_same_frames(saved):
    can = pytest.importorskip("can")
    _, _, _, target = saved
    ours = list(busrover.MdfFile(target).get_iterator(busrover.MessageTypes.CAN_DataFrame))
    with can.io.MF4Reader(str(target)) as reader:
        theirs = [m for m in reader if not (m.is_error_frame or m.is_remote_frame)]
    assert sorted((m.arbitration_id, bytes(m.data)) for m in theirs) == sorted((m.id, m.data) for m in ours)


def test_save_while_another_thread_reads(source, tmp_path):
    """The save reads the open file's stream: it takes the file's turn like
    any reader, so a thread iterating meanwhile reads what it would alone."""
    import threading

    mdf = busrover.MdfFile(source)
    whole = every_field(mdf.get_iterator())
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(every_field(mdf.get_iterator())))
    reader.start()
    for i in range(3):
        mdf.save(tmp_path / ("out%d.mf4" % i))
    reader.join()
    assert seen == whole
    assert content(busrover.MdfFile(tmp_path / "out2.mf4"))["messages"] == whole


# ---- targets that are not plain files ---------------------------------------------------

def _saved_bytes(mdf):
    out = io.BytesIO()
    mdf.save(out)
    return out.getvalue()


def test_a_pipe_is_written_in_place(source, tmp_path):
    import threading

    mdf = busrover.MdfFile(source)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    mdf.save(fifo)
    reader.join()
    assert received == [_saved_bytes(mdf)]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_device_is_written_in_place(source, tmp_path):
    null = tmp_path / "null"
    try:
        os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs privileges")
    busrover.MdfFile(source).save(null)
    assert stat.S_ISCHR(os.lstat(null).st_mode)
    assert os.lstat(null).st_rdev == os.makedev(1, 3)


def test_a_symbolic_link_stays_and_its_file_is_replaced(source, tmp_path):
    real = tmp_path / "real.mf4"
    real.write_bytes(b"old")
    link = tmp_path / "link.mf4"
    link.symlink_to(real.name)
    mdf = busrover.MdfFile(source)
    mdf.save(link)
    assert os.readlink(link) == real.name
    assert real.read_bytes() == _saved_bytes(mdf)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.mf4", "real.mf4", "source.mf4"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_an_existing_target_keeps_its_permissions(source, tmp_path, mode):
    target = tmp_path / "out.mf4"
    target.write_bytes(b"old")
    target.chmod(mode)
    busrover.MdfFile(source).save(target)
    assert stat.S_IMODE(os.stat(target).st_mode) == mode
    assert target.read_bytes()[:8] == b"MDF     "


def test_a_new_target_gets_the_permissions_of_a_new_file(source, tmp_path):
    umask = os.umask(0o027)
    try:
        busrover.MdfFile(source).save(tmp_path / "out.mf4")
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "out.mf4").st_mode) == 0o640


# ---- a saved file never contradicts itself ----------------------------------------------

SELF_MESSAGES = [mb.can_frame(0.01 * k, 0x100 + k % 50, bytes([k % 256, 1, 2])) for k in range(100)]


def _stated_count_too_high():
    log = mb.sorted_bus_log(SELF_MESSAGES)
    w = log.writer()
    w.patch_field(log.blocks["dg0.CAN_DataFrame.cg"], 80, "Q", len(SELF_MESSAGES) + 1)  # the cycle count
    return w.getvalue(), len(SELF_MESSAGES), None


def _list_with_a_cycle():
    log = mb.sorted_bus_log(SELF_MESSAGES)
    w = log.writer()
    body = log.data[log.blocks["dg0.dt"] + 24:]
    record = len(body) // len(SELF_MESSAGES)
    half = 50 * record
    listed = w.dl([w.dt(body[:half]), w.dt(body[half:])], [half, len(body) - half])
    w.patch_link(listed, 0, listed)  # the list names itself as the next one
    w.patch_link(log.blocks["dg0"], 2, listed)
    return w.getvalue(), len(SELF_MESSAGES), "Unreadable data list"


def _data_running_into_the_next_block():
    log = mb.sorted_bus_log(SELF_MESSAGES)
    w = log.writer()
    dt = log.blocks["dg0.dt"]
    w.patch_link(log.blocks["dg0"], 3, w.tx("a comment after the data"))
    w.patch_length(dt, len(w.getvalue()) - dt)  # the length takes in every block after it
    return w.getvalue(), len(SELF_MESSAGES), "is missing"


def _compressed_records_said_to_be_signal_data():
    log = mb.sorted_bus_log(SELF_MESSAGES)
    w = log.writer()
    body = log.data[log.blocks["dg0.dt"] + 24:]
    w.patch_link(log.blocks["dg0"], 2, w.dz(body, original=b"SD"))
    return w.getvalue(), len(SELF_MESSAGES), None


CONTRADICTIONS = {
    "stated count too high": _stated_count_too_high,
    "list with a cycle": _list_with_a_cycle,
    "data running into the next block": _data_running_into_the_next_block,
    "compressed records said to be signal data": _compressed_records_said_to_be_signal_data,
}


@pytest.mark.parametrize("make", CONTRADICTIONS.values(), ids=CONTRADICTIONS.keys())
def test_saved_counts_and_types_are_those_of_the_records_written(make, write_file, tmp_path, core_log, fields):
    data, records, logged = make()
    mdf = busrover.MdfFile(write_file(data))
    messages = fields.of(mdf.get_iterator())
    assert messages == fields.expected(mb.sorted_bus_log(SELF_MESSAGES).messages)
    if logged:
        assert any(logged in text for _, text in core_log), core_log
    target = tmp_path / "saved.mf4"
    mdf.save(target)
    saved = busrover.MdfFile(target)
    assert fields.of(saved.get_iterator()) == messages
    layout = saved._layout()
    assert layout["records_from"] == "cycle counters"
    assert [[cg["records"] for cg in dg["channel_groups"]] for dg in layout["data_groups"]] == [[records]]
    written = target.read_bytes()
    assert b"##DZ" not in written and b"##SD" not in written


def test_the_command_line_saves_to_standard_output(source):
    """The name of the command's own output (a pipe here; what /dev/stdout
    links to) is written in place, not replaced by a file. The link itself is
    not used here: a save that replaced it would replace the machine's."""
    done = subprocess.run([sys.executable, "-m", "busrover", "save", str(source), "-o", "/proc/self/fd/1", "-q"],
                          capture_output=True, check=True)
    assert done.stdout == _saved_bytes(busrover.MdfFile(source))
