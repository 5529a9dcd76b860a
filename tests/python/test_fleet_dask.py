"""busrover.dask.read_frames: one partition per file, on the synchronous
scheduler and on a local cluster of two worker processes."""
import logging
import pickle

import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

import busrover  # noqa: E402
import busrover.dask  # noqa: E402
from fixtures import mdf_builder as mb  # noqa: E402
from test_fleet import KINDS, PASSWORD, PASSWORDS, START_NS, fleet, paths_of  # noqa: E402,F401


def in_time_order(frame):
    return frame.sort_index(kind="stable")


def test_graph_is_built_without_opening_a_file(tmp_path):
    paths = [str(tmp_path / ("absent_%d.mf4" % i)) for i in range(3)]
    frames = busrover.dask.read_frames(paths, passwords=PASSWORDS)
    assert frames.npartitions == 3
    assert not frames.known_divisions
    assert list(frames.columns) == list(busrover.read_frames([], "CAN_DataFrame").columns)
    with pytest.raises(FileNotFoundError, match=r"absent_\d.mf4: "):
        frames.compute(scheduler="sync")


@pytest.mark.parametrize("dtype_backend", [None, "pyarrow"])
@pytest.mark.parametrize("kind", KINDS)
def test_meta_is_exactly_the_table(fleet, kind, dtype_backend):
    paths = paths_of(fleet)[:4]
    frames = busrover.dask.read_frames(paths, kind, PASSWORDS, dtype_backend=dtype_backend)
    computed = frames.compute(scheduler="sync")
    expected = busrover.read_frames(paths, kind, PASSWORDS, dtype_backend=dtype_backend)
    meta = frames._meta
    assert len(meta) == 0
    assert meta.index.name == "TimeStamp"
    assert meta.index.dtype == expected.index.dtype
    assert meta.dtypes.to_dict() == expected.dtypes.to_dict()
    assert list(meta["File"].cat.categories) == paths
    pd.testing.assert_frame_equal(in_time_order(computed), expected)


def test_known_divisions_order_the_files_by_time(fleet):
    paths = paths_of(fleet)[:8]
    shuffled = paths[3:] + paths[:3]
    frames = busrover.dask.read_frames(shuffled, "LIN_Frame", PASSWORDS, known_divisions=True)
    expected = busrover.read_frames(shuffled, "LIN_Frame", PASSWORDS)
    assert frames.npartitions == len(paths)
    firsts = [expected.index[expected["File"] == p].min() for p in paths]
    slack = pd.Timedelta(microseconds=2)
    for division, first in zip(frames.divisions, firsts):
        assert first - slack <= division <= first
    assert expected.index.max() <= frames.divisions[-1] <= expected.index.max() + slack
    computed = frames.compute(scheduler="sync")
    pd.testing.assert_frame_equal(computed, expected)  # partitions already in time order
    start, end = firsts[2] + pd.Timedelta(seconds=5), firsts[5]
    pd.testing.assert_frame_equal(frames.loc[start:end].compute(scheduler="sync"), expected.loc[start:end])


def test_known_divisions_leave_out_files_without_rows(fleet, write_file, tmp_path):
    no_lin = str(write_file(mb.sorted_bus_log([mb.can_frame(0.5, 0x10, b"\x01")]), "no_lin.mf4"))
    paths = paths_of(fleet)[:2] + [no_lin]
    frames = busrover.dask.read_frames(paths, "LIN_Frame", PASSWORDS, known_divisions=True)
    assert frames.npartitions == 2
    assert len(frames.compute(scheduler="sync")) == len(busrover.read_frames(paths, "LIN_Frame", PASSWORDS))
    with pytest.raises(FileNotFoundError, match="gone.mf4: "):
        busrover.dask.read_frames(paths + [str(tmp_path / "gone.mf4")], known_divisions=True)
    skipped = busrover.dask.read_frames(paths + [str(tmp_path / "gone.mf4")], "LIN_Frame", PASSWORDS,
                                        errors="skip", known_divisions=True)
    assert skipped.npartitions == 2


def test_overlapping_files_have_no_divisions(tmp_path):
    log = mb.sorted_bus_log([mb.can_frame(t, 0x10, b"\x01") for t in (0.5, 1.5)])
    paths = [str(log.write(tmp_path / "a.mf4")), str(log.write(tmp_path / "b.mf4"))]
    with pytest.raises(ValueError, match="do not overlap: .*a.mf4 ends at .* after .*b.mf4 starts"):
        busrover.dask.read_frames(paths, known_divisions=True)
    assert len(busrover.dask.read_frames(paths).compute(scheduler="sync")) == 4


def test_rows_outside_the_found_range_fail_instead_of_misplacing(write_file):
    # In a sorted group the first and last record stand for the group: a
    # group out of time order is caught when its partition is read.
    times = [0.5, 0.125, 2.0, 0.25]
    path = str(write_file(mb.sorted_bus_log([mb.can_frame(t, 0x10, b"\x01") for t in times])))
    frames = busrover.dask.read_frames([path], known_divisions=True)
    with pytest.raises(busrover.Error, match="time stamps outside the range found when the graph was built"):
        frames.compute(scheduler="sync")


def test_skipped_file_is_an_empty_partition(fleet, tmp_path, core_log):
    paths = paths_of(fleet)[:2] + [str(tmp_path / "gone.mf4")]
    frames = busrover.dask.read_frames(paths, passwords=PASSWORDS, errors="skip")
    pd.testing.assert_frame_equal(in_time_order(frames.compute(scheduler="sync")),
                                  busrover.read_frames(paths, passwords=PASSWORDS, errors="skip"))
    assert any(text.startswith("Skipped %s: FileNotFoundError" % paths[2]) for _, text in core_log)


def test_passwords_stay_out_of_task_names_and_reprs(fleet):
    paths = paths_of(fleet)[:3]
    frames = busrover.dask.read_frames(paths, passwords=PASSWORDS)
    graph = dict(frames.__dask_graph__())
    shown = [repr(frames), frames._name, str(frames.__dask_keys__()), repr(graph)]
    shown += [str(key) for key in graph]
    assert graph
    assert not [text for text in shown if PASSWORD in text]
    # The task that opens a file carries them.
    assert any(PASSWORD.encode() in pickle.dumps(task) for task in graph.values())
    # Other passwords give other task names: no result is taken for another's.
    other = busrover.dask.read_frames(paths, passwords={"default": "other"})
    assert other._name != frames._name


def test_without_dask_the_message_says_what_to_install(monkeypatch):
    import sys

    monkeypatch.delitem(sys.modules, "busrover.dask")
    monkeypatch.setitem(sys.modules, "dask.dataframe", None)
    with pytest.raises(ImportError, match=r'busrover.dask needs Dask .*pip install "dask\[dataframe\]"'):
        import busrover.dask  # noqa: F401


# ---- a real cluster ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_fleet_on_two_worker_processes(fleet, client):
    import distributed

    paths = paths_of(fleet)
    assert len(paths) == 20
    expected = busrover.read_frames(paths, passwords=PASSWORDS)
    frames = busrover.dask.read_frames(paths, passwords=PASSWORDS)
    pd.testing.assert_frame_equal(in_time_order(frames.compute()), expected)

    # Messages per identifier per minute, computed across both workers.
    table = frames.reset_index()
    table["Minute"] = table["TimeStamp"].dt.floor("min")
    with distributed.get_task_stream(client) as stream:
        counts = table.groupby(["Minute", "ID"]).size().compute()
    assert len({task["worker"] for task in stream.data}) == 2

    flat = expected.reset_index()
    want = flat.groupby([flat["TimeStamp"].dt.floor("min").rename("Minute"), "ID"]).size()
    assert expected.index[-1] - expected.index[0] > pd.Timedelta(minutes=9)
    pd.testing.assert_series_equal(counts.sort_index(), want.sort_index(), check_names=False)


def test_known_divisions_on_the_cluster(fleet, client):
    paths = paths_of(fleet)
    frames = busrover.dask.read_frames(paths[::-1], "CAN_ErrorFrame", PASSWORDS, known_divisions=True)
    expected = busrover.read_frames(paths[::-1], "CAN_ErrorFrame", PASSWORDS)
    pd.testing.assert_frame_equal(frames.compute(), expected)
    start = pd.Timestamp(START_NS + 95 * 10**9, unit="ns", tz="UTC")
    end = start + pd.Timedelta(seconds=100)
    window = frames.loc[start:end]
    assert window.npartitions < frames.npartitions
    pd.testing.assert_frame_equal(window.compute(), expected.loc[start:end])


@pytest.mark.parametrize("known_divisions", [False, True])
def test_limits_reach_every_file(fleet, known_divisions):
    # The encrypted files of the fleet ask for 50 PBKDF2 iterations.
    paths = paths_of(fleet)[:6]
    low = busrover.Limits(max_pbkdf2_iterations=49)
    # Partitions are computed in no set order: either encrypted file may fail first.
    with pytest.raises(busrover.LimitError, match=r"log_0[25]\.mf4: .*limits\.max_pbkdf2_iterations \(49\)"):
        busrover.dask.read_frames(paths, passwords=PASSWORDS, known_divisions=known_divisions,
                                  limits=low).compute(scheduler="sync")
    frames = busrover.dask.read_frames(paths, passwords=PASSWORDS, known_divisions=known_divisions,
                                       limits=busrover.Limits(max_pbkdf2_iterations=50))
    pickle.loads(pickle.dumps(frames))  # the graph carries the limits to the workers
    pd.testing.assert_frame_equal(in_time_order(frames.compute(scheduler="sync")),
                                  busrover.read_frames(paths, passwords=PASSWORDS))


def test_a_compressed_data_bomb_is_skipped_on_the_cluster(fleet, client, write_file):
    from test_compressed_bounds import _header_list, compressed_file

    bomb = str(write_file(compressed_file(_header_list)[0], "bomb.mf4"))
    paths = paths_of(fleet)[:3] + [bomb]
    frames = busrover.dask.read_frames(paths, passwords=PASSWORDS, errors="skip")
    pd.testing.assert_frame_equal(in_time_order(frames.compute()),
                                  busrover.read_frames(paths[:3], passwords=PASSWORDS).astype(frames.dtypes))
