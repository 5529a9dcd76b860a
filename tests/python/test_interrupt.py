"""Ctrl-C stops native work: a batch being filled, a table being
collected, a save being sorted and written. The signal's handler runs
while the work is under way (the file is still busy then), not once it is
over, and a save that was stopped leaves its target as it was."""
import signal
import zlib

import pytest

import busrover
from fixtures import mdf_builder as mb

DECODED = 512 * 2**20  # zero records: far more work than the signal's delay


class Interrupted(Exception):
    pass


@pytest.fixture(scope="module")
def long_work(tmp_path_factory):
    """A file whose one data group inflates to DECODED bytes of records, in
    one transposed block: decoded whole at the first read."""
    log = mb.sorted_bus_log([mb.can_frame(0.01, 0x10, b"\x01")])
    record = len(log.data) - log.blocks["dg0.dt"] - 24
    packer = zlib.compressobj(9)
    chunk = bytes(2**20)
    packed = b"".join(packer.compress(chunk) for _ in range(DECODED // len(chunk))) + packer.flush()
    w = log.writer()
    w.patch_link(log.blocks["dg0"], 2, w.dz(b"", claimed=DECODED, packed=packed, transposed_rows=record))
    path = tmp_path_factory.mktemp("interrupt") / "long.mf4"
    path.write_bytes(w.getvalue())
    return path


def _iterate(mdf, tmp_path):
    for _ in mdf.get_iterator():
        pass


def _save_to_stream(mdf, tmp_path):
    with open(tmp_path / "stream.mf4", "wb") as stream:
        mdf.save(stream)


def _arrow_table(mdf, tmp_path):
    import pyarrow
    pyarrow.table(mdf.to_arrow())


OPERATIONS = {
    "iterate": _iterate,
    "arrow table": _arrow_table,
    "table": lambda mdf, tmp_path: mdf.get_data_frame(),
    "save": lambda mdf, tmp_path: mdf.save(tmp_path / "target.mf4"),
    "save to a stream": _save_to_stream,
    "time bounds": lambda mdf, tmp_path: mdf._time_bounds(1),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_a_signal_stops_the_work_while_it_runs(long_work, tmp_path, operation):
    mdf = busrover.MdfFile(long_work, limits=busrover.Limits(max_expansion=2**40))
    target = tmp_path / "target.mf4"
    target.write_bytes(b"keep me")
    during = []

    def handler(signum, frame):
        # The file refuses a call from its own thread while its work runs.
        try:
            mdf.get_metadata()
            during.append(False)
        except RuntimeError as e:
            during.append("in use by this thread" in str(e))
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            operation(mdf, tmp_path)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert during == [True]
    assert target.read_bytes() == b"keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) in (["target.mf4"], ["stream.mf4", "target.mf4"])
    # The file reads on after the stop.
    assert mdf.get_metadata() is not None
