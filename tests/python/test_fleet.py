"""Many files as one table: busrover.read_frames, and the time range of a
file (MdfFile._time_bounds) that busrover.dask builds divisions from.

`write_fleet` writes the files the Dask tests use too: a logger's recording
cut into pieces, plain, compressed and encrypted, sorted and unsorted."""
import logging
import pathlib
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import busrover
from fixtures import containers as fc
from fixtures import mdf_builder as mb

PASSWORD = "fleet-pw-4711"
PASSWORDS = {"default": PASSWORD}
KINDS = {
    "CAN_DataFrame": ("get_data_frame_can", mb.Kind.CAN_DATA_FRAME),
    "CAN_ErrorFrame": ("get_data_frame_can_error", mb.Kind.CAN_ERROR_FRAME),
    "LIN_Frame": ("get_data_frame_lin", mb.Kind.LIN_FRAME),
}
START_NS = 1_600_000_000 * 10**9
FILE_SPACING_S = 30


def write_fleet(directory, count=20, frames=300):
    """count files of `frames` messages at about 20 per second, file i
    starting FILE_SPACING_S seconds after file i-1 (so their time ranges do
    not overlap and together span minutes). Every third file is plain, every
    third compressed, every third encrypted (holding a compressed file) under
    PASSWORD; even files are sorted, odd ones unsorted. Returns
    [(path, messages as written)]."""
    fleet = []
    for i in range(count):
        msgs = mb.make_messages(frames, seed=100 + i, fd_ratio=0.2, remote_ratio=0.02, error_ratio=0.03,
                                lin_ratio=0.15, can_buses=(1, 2), rate_hz=20.0)
        build = mb.sorted_bus_log if i % 2 == 0 else mb.unsorted_bus_log
        log = build(msgs, start_time_ns=START_NS + i * FILE_SPACING_S * 10**9)
        data = log.data
        if i % 3 == 1:
            data = fc.compressed_container(data)
        elif i % 3 == 2:
            data = fc.encrypted_container(fc.compressed_container(data), PASSWORD, key_id=0x1000 + i, iterations=50)
        path = directory / ("log_%02d.mf4" % i)
        path.write_bytes(data)
        fleet.append((str(path), log.messages))
    return fleet


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    return write_fleet(tmp_path_factory.mktemp("fleet"))


def paths_of(fleet):
    return [path for path, _ in fleet]


def one_by_one(paths, kind, passwords=PASSWORDS):
    """What read_frames should give, from the tables of each file."""
    method = KINDS[kind][0]
    dtype = pd.CategoricalDtype(paths)
    frames = []
    for path in paths:
        frame = getattr(busrover.MdfFile(path, passwords), method)()
        frame["File"] = pd.Categorical([path] * len(frame), dtype=dtype)
        frames.append(frame)
    return pd.concat(frames).sort_index(kind="stable")


@pytest.mark.parametrize("kind", KINDS)
def test_fleet_as_one_table(fleet, kind):
    paths = paths_of(fleet)
    table = busrover.read_frames(paths, kind=kind, passwords=PASSWORDS)
    pd.testing.assert_frame_equal(table, one_by_one(paths, kind))
    assert table.index.is_monotonic_increasing
    assert list(table["File"].cat.categories) == paths
    # Every message of the kind is there, once, under its file.
    wanted = KINDS[kind][1]
    for path, messages in fleet:
        ids = table.loc[table["File"] == path, "ID"] if "ID" in table else None
        written = sorted((m for m in messages if m.kind == wanted), key=lambda m: m.timestamp)
        assert (table["File"] == path).sum() == len(written) > 0
        if ids is not None:
            assert ids.tolist() == [m.id for m in written]


def test_kind_as_message_type(fleet):
    paths = paths_of(fleet)[:3]
    pd.testing.assert_frame_equal(busrover.read_frames(paths, busrover.MessageTypes.LIN_Frame, PASSWORDS),
                                  busrover.read_frames(paths, "LIN_Frame", PASSWORDS))


def test_sources_in_any_order_give_rows_in_time_order(fleet):
    paths = paths_of(fleet)[:6]
    table = busrover.read_frames(paths[::-1], passwords=PASSWORDS)
    assert table.index.is_monotonic_increasing
    assert list(table["File"].cat.categories) == paths[::-1]
    assert table["File"].astype(str).tolist() == one_by_one(paths, "CAN_DataFrame")["File"].astype(str).tolist()


def test_equal_time_stamps_keep_the_order_of_their_files(tmp_path):
    log = mb.sorted_bus_log([mb.can_frame(t, 0x100 + k, b"\x01") for k, t in enumerate((0.5, 0.25, 0.75))])
    a, b = log.write(tmp_path / "a.mf4"), log.write(tmp_path / "b.mf4")
    table = busrover.read_frames([b, a])
    assert table["File"].astype(str).tolist() == [str(b), str(a)] * 3
    assert table["ID"].tolist() == [0x101, 0x101, 0x100, 0x100, 0x102, 0x102]


@pytest.mark.parametrize("kind", KINDS)
def test_no_rows_has_the_columns_and_dtypes_of_a_table(fleet, kind):
    one = busrover.read_frames(paths_of(fleet)[:1], kind, PASSWORDS)
    assert len(one) > 0
    for empty in (busrover.read_frames([], kind), busrover.read_frames([fleet[0][0] + ".missing"], kind,
                                                                       errors="skip")):
        assert len(empty) == 0
        assert list(empty.columns) == list(one.columns)
        assert empty.index.name == "TimeStamp"
        assert empty.index.dtype == one.index.dtype
        assert (empty.dtypes.drop("File") == one.dtypes.drop("File")).all()
        assert isinstance(empty["File"].dtype, pd.CategoricalDtype)


def test_a_single_path_is_one_source(fleet):
    path = fleet[0][0]
    for source in (path, pathlib.Path(path)):
        table = busrover.read_frames(source)
        assert list(table["File"].cat.categories) == [path]
        assert len(table) == len(busrover.MdfFile(path).get_data_frame_can())


@pytest.fixture
def damaged(tmp_path, fleet):
    garbage = tmp_path / "garbage.mf4"
    garbage.write_bytes(b"not a log" * 20)
    return {"missing": str(tmp_path / "missing.mf4"), "garbage": str(garbage),
            "locked": fleet[2][0]}  # encrypted: needs the password


@pytest.mark.parametrize("which,error", [("missing", FileNotFoundError), ("garbage", busrover.DamagedFileError),
                                         ("locked", busrover.PasswordError)])
def test_unreadable_file_raises_with_its_name(fleet, damaged, which, error):
    paths = [fleet[0][0], damaged[which]]
    with pytest.raises(error) as info:
        busrover.read_frames(paths, passwords=None if which == "locked" else PASSWORDS)
    assert str(info.value).startswith(damaged[which] + ": ")
    assert info.value.__cause__ is not None


def test_unreadable_files_skipped_and_logged(fleet, damaged, core_log):
    good = paths_of(fleet)[:2]
    paths = [good[0], damaged["missing"], damaged["garbage"], good[1]]
    table = busrover.read_frames(paths, passwords=PASSWORDS, errors="skip")
    expected = one_by_one(good, "CAN_DataFrame")
    assert table["File"].astype(str).tolist() == expected["File"].astype(str).tolist()
    assert table["ID"].tolist() == expected["ID"].tolist()
    assert list(table["File"].cat.categories) == paths
    warnings = [text for level, text in core_log if level == "WARNING"]
    assert len(warnings) == 2
    assert warnings[0].startswith("Skipped %s: FileNotFoundError" % damaged["missing"])
    assert warnings[1].startswith("Skipped %s: DamagedFileError" % damaged["garbage"])


@pytest.mark.parametrize("args,kwargs,error,text", [
    ((["a.mf4"],), {"kind": "CAN_RemoteFrame"}, ValueError, "kind must be one of"),
    ((["a.mf4"],), {"kind": busrover.MessageTypes.CAN_RemoteFrame}, ValueError, "kind must be one of"),
    ((["a.mf4"],), {"errors": "ignore"}, ValueError, "errors must be 'raise' or 'skip'"),
    (([1],), {}, TypeError, "sources must be paths"),
    (([b"a.mf4"],), {}, TypeError, "sources must be paths"),
    ((["a.mf4", "b.mf4", "a.mf4"],), {}, ValueError, "a.mf4 is listed twice"),
    ((["a.mf4"],), {"passwords": "pw", "errors": "skip"}, TypeError, "passwords must be a dict"),
])
def test_argument_errors_before_any_file_is_read(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        busrover.read_frames(*args, **kwargs)


def test_without_pandas_the_message_says_what_to_install():
    code = textwrap.dedent("""
        import sys
        sys.modules["pandas"] = None  # makes "import pandas" fail
        import busrover
        try:
            busrover.read_frames(["a.mf4"])
        except ImportError as e:
            print(e)
        """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.stdout == "read_frames needs numpy and pandas: pip install numpy pandas\n", run.stderr


def test_skip_report_leaves_the_password_out(fleet, caplog):
    caplog.set_level(logging.DEBUG, logger="busrover")
    wrong = "wrong-pw-0815"
    busrover.read_frames(paths_of(fleet)[:3], passwords={"default": wrong}, errors="skip")
    assert "Skipped %s" % fleet[2][0] in caplog.text
    assert wrong not in caplog.text


def traceback_locals(error):
    """Every local of every busrover frame in the tracebacks of error and its
    causes, as an error reporter that captures locals would see them."""
    seen = []
    while error is not None:
        tb = error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_globals.get("__name__", "").startswith("busrover"):
                seen.extend(tb.tb_frame.f_locals.items())
            tb = tb.tb_next
        error = error.__cause__ or error.__context__
    return seen


def read_with_dask(paths, **kwargs):
    dask = pytest.importorskip("busrover.dask")
    return dask.read_frames(paths, known_divisions=True, **kwargs)


@pytest.mark.parametrize("read, errors", [(busrover.read_frames, "raise"), (busrover.read_frames, "ignore"),
                                          (read_with_dask, "raise")])
def test_passwords_stay_out_of_traceback_locals(damaged, read, errors):
    secret = "trace-pw-2718"
    with pytest.raises(Exception) as info:
        read([damaged["garbage"]], passwords={"default": secret}, errors=errors)
    names = [name for name, _ in traceback_locals(info.value)]
    assert "passwords" in names
    for name, value in traceback_locals(info.value):
        assert secret not in repr(value), name


# ---- MdfFile._time_bounds ---------------------------------------------------------------

def table_bounds(path, kind, passwords=PASSWORDS):
    stamps = getattr(busrover.MdfFile(path, passwords), KINDS[kind][0])().index.as_unit("us").asi8
    return (int(stamps.min()), int(stamps.max())) if len(stamps) else None


def assert_encloses(bounds, table, slack=2):
    assert bounds[0] <= table[0] <= bounds[0] + slack
    assert bounds[1] - slack <= table[1] <= bounds[1]


@pytest.mark.parametrize("kind", KINDS)
def test_time_bounds_enclose_those_of_the_table(fleet, kind):
    for path, _ in fleet[:6]:  # sorted and unsorted, every container
        mdf = busrover.MdfFile(path, PASSWORDS)
        assert_encloses(mdf._time_bounds(KINDS[kind][1]), table_bounds(path, kind))


@pytest.mark.parametrize("start_ns", [START_NS, START_NS + 999, 1_700_000_000_123_456_789])
def test_time_bounds_enclose_the_table_whatever_the_start(write_file, start_ns):
    # Time stamps a hair either side of whole microseconds, with a start that
    # carries nanoseconds: the table's truncation must stay inside the bounds.
    times = [1e-6 * k + d for k in (1, 7, 1000, 123457) for d in (-1e-12, 0.0, 1e-12, 4.9e-7, 5.1e-7)]
    path = write_file(mb.unsorted_bus_log([mb.can_frame(t, 0x10, b"\x00") for t in sorted(times)],
                                          start_time_ns=start_ns))
    assert_encloses(busrover.MdfFile(path)._time_bounds(1), table_bounds(path, "CAN_DataFrame"))


@pytest.mark.parametrize("build", [mb.sorted_bus_log, mb.unsorted_bus_log])
def test_time_bounds_of_records_out_of_time_order(build, write_file):
    # Unsorted data is read through; in sorted data the first and last
    # records stand for their group.
    times = [0.5, 0.125, 2.0, 1.5, 0.25]
    path = write_file(build([mb.can_frame(t, 0x10, b"\x00") for t in times] + [mb.lin_frame(3.0, 1, b"\x01")],
                            start_time_ns=START_NS))
    first, last = busrover.MdfFile(path)._time_bounds(1)
    start_us = START_NS // 1000
    if build is mb.unsorted_bus_log:
        assert (first, last) == (start_us + 125_000, start_us + 2_000_001)
    else:
        assert (first, last) == (start_us + 250_000, start_us + 500_001)
    assert busrover.MdfFile(path)._time_bounds(4) == (start_us + 3_000_000, start_us + 3_000_001)


def test_time_bounds_without_rows_and_bad_kinds(write_file):
    path = write_file(mb.unsorted_bus_log([mb.can_frame(0.5, 0x10, b"\x00")]))
    mdf = busrover.MdfFile(path)
    assert mdf._time_bounds(3) is None
    assert mdf._time_bounds(4) is None
    for bad in (0, 5, -1):
        with pytest.raises(ValueError, match="Unknown message kind"):
            mdf._time_bounds(bad)
    with pytest.raises(TypeError):
        mdf._time_bounds("CAN_DataFrame")
    for args in ((), (1, 2)):
        with pytest.raises(TypeError, match=r"_time_bounds\(\) takes exactly one argument"):
            mdf._time_bounds(*args)
    empty = write_file(mb.sorted_bus_log([], empty_kinds=[mb.Kind.CAN_DATA_FRAME]), "empty.mf4")
    assert busrover.MdfFile(empty)._time_bounds(1) is None



def test_limits_apply_to_every_file(fleet):
    # The encrypted files of the fleet ask for 50 PBKDF2 iterations.
    paths = paths_of(fleet)[:6]
    encrypted = [p for i, p in enumerate(paths) if i % 3 == 2]
    with pytest.raises(RuntimeError, match=r"log_02\.mf4: .*limits\.max_pbkdf2_iterations \(49\)"):
        busrover.read_frames(paths, passwords=PASSWORDS, limits=busrover.Limits(max_pbkdf2_iterations=49))
    skipped = busrover.read_frames(paths, passwords=PASSWORDS, errors="skip",
                                   limits=busrover.Limits(max_pbkdf2_iterations=49))
    assert set(skipped["File"]) == set(paths) - set(encrypted)
    pd.testing.assert_frame_equal(
        busrover.read_frames(paths, passwords=PASSWORDS, limits=busrover.Limits(max_pbkdf2_iterations=50)),
        busrover.read_frames(paths, passwords=PASSWORDS))
