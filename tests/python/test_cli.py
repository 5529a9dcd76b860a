"""The busrover command, run as the installed console script in a subprocess,
on the shipped sample and on fixtures."""
import importlib.util
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from busrover import MdfFile, MessageTypes
from fixtures.containers import encrypted_container
from fixtures.mdf_builder import Kind, can_error, can_frame, lin_frame, sorted_bus_log

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "data"
SAMPLE = DATA / "sample.mf4"
COMPRESSED = DATA / "sample_compressed.mf4"
ENCRYPTED = DATA / "sample_encrypted.mf4"
SAMPLE_PASSWORD = "busrover-sample"


def console_script():
    """Where pip put the busrover script for this interpreter."""
    candidates = [pathlib.Path(sysconfig.get_path("scripts")) / "busrover",
                  pathlib.Path(sys.executable).with_name("busrover")]
    found = shutil.which("busrover")
    if found:
        candidates.append(pathlib.Path(found))
    return next((c for c in candidates if c.is_file()), candidates[0])


SCRIPT = console_script()
START_US = 1_710_408_413_250_000  # the sample's start, 2024-03-14T09:26:53.25Z


def load_make_sample():
    loader_info = importlib.util.spec_from_file_location("make_sample", ROOT / "scripts" / "make_sample.py")
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def sample():
    """The sample's BusLog: what the builder wrote into data/sample.mf4."""
    return load_make_sample().sample_log()


def run(*args, env=None, module=False, stdin=subprocess.DEVNULL):
    """(exit status, stdout, stderr) of the console script (or python -m busrover)."""
    command = [sys.executable, "-m", "busrover"] if module else [str(SCRIPT)]
    full_env = {k: v for k, v in os.environ.items() if k != "BUSROVER_PASSWORDS"}
    full_env.update(env or {})
    done = subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, env=full_env,
                          stdin=stdin, timeout=120)
    return done.returncode, done.stdout, done.stderr


def written(log, kinds=None):
    """The builder's messages in time order (data groups first on ties)."""
    msgs = [m for m in log.messages if kinds is None or m.kind in kinds]
    return sorted(msgs, key=lambda m: (m.timestamp, m.dg))


def utc(us):
    from busrover._timeline import format_utc
    return format_utc(us)


# -- the sample -----------------------------------------------------------------

def test_sample_files_are_what_the_builder_makes():
    for name, data in load_make_sample().build().items():
        assert (DATA / name).read_bytes() == data, name


def test_console_script_and_module_agree():
    assert SCRIPT.is_file(), "pip install . installs the busrover console script"
    first = run("info", SAMPLE, "--json")
    second = run("info", SAMPLE, "--json", module=True)
    assert first[0] == 0, first[2]
    assert first == second


# -- info -------------------------------------------------------------------------

def test_info_json(sample):
    status, out, err = run("info", SAMPLE, "--json")
    assert status == 0 and err == ""
    info = json.loads(out)
    msgs = written(sample)
    assert info["format"] == "4.10" and info["finalized"] is False
    assert "container" not in info
    assert info["messages"] == len(msgs)
    names = {Kind.CAN_DATA_FRAME: "can", Kind.CAN_REMOTE_FRAME: "remote", Kind.CAN_ERROR_FRAME: "error",
             Kind.LIN_FRAME: "lin"}
    expected_kinds = {}
    expected_buses = {}
    for m in msgs:
        expected_kinds[names[m.kind]] = expected_kinds.get(names[m.kind], 0) + 1
        bus = ("lin" if m.kind == Kind.LIN_FRAME else "can", m.channel)
        expected_buses[bus] = expected_buses.get(bus, 0) + 1
    assert info["per_kind"] == expected_kinds
    assert {(b["bus"], b["channel"]): b["messages"] for b in info["per_bus"]} == expected_buses
    assert info["start"] == "2024-03-14T09:26:53.250000Z"
    assert info["first"] == utc(START_US + round(msgs[0].timestamp * 1e6))
    assert info["last"] == utc(START_US + round(msgs[-1].timestamp * 1e6))
    if hasattr(MdfFile, "get_metadata"):
        assert "vehicle" in json.dumps(info["metadata"])


def test_info_text_names_format_start_and_counts():
    status, out, err = run("info", SAMPLE)
    assert status == 0, err
    assert "MDF 4.10, not finalized" in out
    assert "2024-03-14T09:26:53.250000Z" in out
    assert "CAN 2" in out and "LIN 1" in out


@pytest.mark.parametrize("path, layer, env", [
    (COMPRESSED, "compressed (LZSS)", {}),
    (ENCRYPTED, "encrypted (AES-256-GCM)", {"BUSROVER_PASSWORDS": f"default={SAMPLE_PASSWORD}"}),
    (ENCRYPTED, "encrypted (AES-256-GCM)", {"BUSROVER_PASSWORDS": f"# the sample\n00000001={SAMPLE_PASSWORD}\n"}),
])
def test_info_on_container_copies(path, layer, env):
    plain = json.loads(run("info", SAMPLE, "--json")[1])
    status, out, err = run("info", path, "--json", env=env)
    assert status == 0, err
    info = json.loads(out)
    assert info["container"]["kind"] == layer
    for key in ("messages", "per_kind", "per_bus", "start", "first", "last"):
        assert info[key] == plain[key], key


@pytest.mark.parametrize("path, kind, key_id, env", [
    (COMPRESSED, "compressed (LZSS)", None, {}),
    (ENCRYPTED, "encrypted (AES-256-GCM)", "00000001", {"BUSROVER_PASSWORDS": f"default={SAMPLE_PASSWORD}"}),
])
def test_info_shows_the_peeled_layer_and_the_file_inside(path, kind, key_id, env):
    plain = json.loads(run("info", SAMPLE, "--json")[1])
    status, out, err = run("info", path, "--json", env=env)
    assert status == 0, err
    info = json.loads(out)
    layer = {"kind": kind, "size": SAMPLE.stat().st_size}
    if key_id:
        layer["key_id"] = key_id
    assert info["layers"] == [layer] and info["container"] == layer
    assert info["size"] == path.stat().st_size
    for key in ("format", "version_number", "finalized", "unfinalized_flags", "records_from", "data_groups"):
        assert info[key] == plain[key], key
    assert plain["layers"] == [] and plain["data_groups"]

    status, text, err = run("info", path, env=env)
    assert status == 0, err
    lines = text.splitlines()
    extra = f", key id {key_id}" if key_id else ""
    assert lines[1] == f"container   {kind}{extra}, {SAMPLE.stat().st_size:,} bytes decoded"
    assert lines[2] == "format      MDF 4.10, not finalized (to update: cycle counters)"
    plain_lines = run("info", SAMPLE)[1].splitlines()
    # Everything after the file and layer lines is the plain file's.
    assert lines[2:] == plain_lines[1:]


def test_info_of_nested_layers_lists_them_outermost_first(tmp_path):
    inner = SAMPLE.read_bytes()
    compressed = COMPRESSED.read_bytes()
    path = tmp_path / "nested.mf4"
    path.write_bytes(encrypted_container(compressed, "nested", key_id=0xC0FFEE))
    status, out, err = run("info", path, "--json", env={"BUSROVER_PASSWORDS": "00C0FFEE=nested"})
    assert status == 0, err
    assert json.loads(out)["layers"] == [
        {"kind": "encrypted (AES-256-GCM)", "key_id": "00C0FFEE", "size": len(compressed)},
        {"kind": "compressed (LZSS)", "size": len(inner)}]


# -- dump -------------------------------------------------------------------------

def dump_lines(*args):
    status, out, err = run("dump", SAMPLE, *args)
    assert status == 0, err
    return out.splitlines()


def test_dump_lines_in_time_order(sample):
    lines = dump_lines("--limit", "40")
    msgs = written(sample)[:40]
    assert len(lines) == 40
    for line, m in zip(lines, msgs):
        fields = line.split()
        assert fields[0] == utc(START_US + round(m.timestamp * 1e6))
        assert int(fields[2]) == m.channel
        if m.kind == Kind.CAN_ERROR_FRAME:
            assert fields[1] == "error"
            continue
        ident = fields[3]
        assert int(ident, 16) == m.id
        assert len(ident) == (8 if m.ide else 3)
        assert ("Tx" if m.dir else "Rx") in fields
        assert ("BRS" in fields) == bool(m.brs) and ("ESI" in fields) == bool(m.esi)
        data = bytes.fromhex("".join(line.split("]", 1)[1].split()))
        assert data == (b"" if m.kind == Kind.CAN_REMOTE_FRAME else m.data)
        if m.kind == Kind.CAN_DATA_FRAME:
            assert fields[1] == ("canfd" if m.edl else "can")


def test_dump_relative_time(sample):
    lines = dump_lines("--relative", "--limit", "3")
    assert [float(line.split()[0]) for line in lines] == [m.timestamp for m in written(sample)[:3]]


@pytest.mark.parametrize("options, keep", [
    (["--kind", "lin"], lambda m: m.kind == Kind.LIN_FRAME),
    (["--kind", "error", "--kind", "remote"], lambda m: m.kind in (Kind.CAN_ERROR_FRAME, Kind.CAN_REMOTE_FRAME)),
    (["--kind", "can", "--channel", "2"], lambda m: m.kind == Kind.CAN_DATA_FRAME and m.channel == 2),
    (["--id", "0x300-0x301,0x7DF"],
     lambda m: m.kind != Kind.CAN_ERROR_FRAME and (0x300 <= m.id <= 0x301 or m.id == 0x7DF)),
    (["--id", "0x18FEF100"], lambda m: m.kind != Kind.CAN_ERROR_FRAME and m.id == 0x18FEF100),
    (["--start", "4.0", "--end", "4.6", "--channel", "1"], lambda m: 4.0 <= m.timestamp <= 4.6 and m.channel == 1),
    (["--start", "2024-03-14T09:26:59.45Z", "--end", "2024-03-14T09:26:59.46Z"],
     lambda m: 6.2 <= m.timestamp <= 6.21),
])
def test_dump_filters(sample, options, keep):
    lines = dump_lines("--relative", *options)
    expected = [m for m in written(sample) if keep(m)]
    assert expected, "the filter selects something in the sample"
    assert [float(line.split()[0]) for line in lines] == [m.timestamp for m in expected]


def test_dump_limit_and_empty_selection():
    assert len(dump_lines("--kind", "error", "--limit", "5")) == 5
    assert dump_lines("--id", "0x555") == []
    assert dump_lines("--limit", "0") == []


def test_candump_read_back_by_python_can(tmp_path):
    can = pytest.importorskip("can")
    status, out, err = run("dump", SAMPLE, "--format", "candump")
    assert status == 0, err
    assert out.startswith("(1710408413.250500) can1 0C0#")
    log = tmp_path / "sample.log"
    log.write_text(out)
    back = list(can.io.CanutilsLogReader(str(log)))
    ours = [m for m in MdfFile(str(SAMPLE)).get_iterator() if m.kind != MessageTypes.LIN_Frame]
    assert len(back) == len(ours)
    start = START_US / 1e6
    for b, m in zip(back, ours):
        assert b.timestamp == pytest.approx(start + m.timestamp, abs=1e-6)
        assert b.is_error_frame == m.is_error_frame
        if m.is_error_frame:
            continue
        assert b.channel == f"can{m.channel}"
        assert (b.arbitration_id, b.is_extended_id, b.is_remote_frame) == (m.id, m.is_extended_id, m.is_remote_frame)
        assert (b.is_fd, b.bitrate_switch, b.error_state_indicator) == (m.is_fd, m.bitrate_switch,
                                                                        m.error_state_indicator)
        if m.is_remote_frame:
            assert b.dlc == len(m.data)
        else:
            assert bytes(b.data) == m.data


def test_candump_error_frames_carry_socketcan_classes(tmp_path):
    log = sorted_bus_log([can_error(1.0, t, channel=1) for t in (1, 2, 3, 4, 5, 0)],
                         start_time_ns=1_600_000_000 * 10**9)
    path = tmp_path / "errors.mf4"
    path.write_bytes(log.data)
    status, out, err = run("dump", path, "--format", "candump")
    assert status == 0, err
    assert out.splitlines() == [
        "(1600000001.000000) can1 20000088#0000010000000000",
        "(1600000001.000000) can1 20000088#0000020000000000",
        "(1600000001.000000) can1 20000088#0000040000000000",
        "(1600000001.000000) can1 20000088#0000000800000000",
        "(1600000001.000000) can1 200000A0#0000000000000000",
        "(1600000001.000000) can1 20000080#0000000000000000",
    ]


# -- export -----------------------------------------------------------------------

@pytest.mark.parametrize("suffix", [".log", ".asc", ".blf", ".trc"])
def test_export_python_can_formats_read_back(tmp_path, suffix):
    can = pytest.importorskip("can")
    out = tmp_path / f"sample{suffix}"
    status, _, err = run("export", SAMPLE, "-o", out, "--kind", "can,remote,error", "--id", "0x0-0x7FF")
    assert status == 0, err
    back = list(can.LogReader(str(out)))
    ours = [m for m in MdfFile(str(SAMPLE)).get_iterator() if m.kind != MessageTypes.LIN_Frame and m.id <= 0x7FF]
    if suffix == ".trc":
        # python-can's TRC writer writes no remote, error or CAN FD frames: one note says so.
        kept = [m for m in ours if m.kind == MessageTypes.CAN_DataFrame and not m.is_fd]
        assert err.splitlines()[0] == (f"{len(ours) - len(kept)} remote, error or CAN FD frames left out: "
                                       "python-can's TRC writer does not write them")
        ours = kept
    assert err.splitlines()[-1] == f"wrote {out}"
    assert len(back) == len(ours)
    channel = (lambda m: f"can{m.channel}") if suffix == ".log" else (lambda m: m.channel)
    # python-can's ASC reader counts from the first message unless told otherwise.
    origin = (START_US / 1e6 + ours[0].timestamp - back[0].timestamp) if suffix == ".asc" else 0.0
    assert [(b.timestamp + origin, b.is_error_frame) for b in back] == [
        (pytest.approx(START_US / 1e6 + m.timestamp, abs=1e-3), m.is_error_frame) for m in ours]
    ours = [m for m in ours if not m.is_error_frame]
    back = [b for b in back if not b.is_error_frame]
    assert [(b.arbitration_id, b.is_remote_frame, b.is_fd, b.channel) for b in back] == [
        (m.id, m.is_remote_frame, m.is_fd, channel(m)) for m in ours]
    assert [bytes(b.data) for b in back if not b.is_remote_frame] == [m.data for m in ours if not m.is_remote_frame]


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_export_tables(tmp_path, suffix):
    out = tmp_path / f"sample{suffix}"
    status, _, err = run("export", SAMPLE, "-o", out)
    if not hasattr(MdfFile, "get_data_frame_can"):
        assert status == 1 and "table methods" in err and len(err.splitlines()) == 1
        return
    assert status == 0, err
    import pandas
    frame = (pandas.read_csv if suffix == ".csv" else pandas.read_parquet)(tmp_path / f"sample_can{suffix}")
    assert len(frame) == sum(1 for m in MdfFile(str(SAMPLE)).get_iterator(MessageTypes.CAN_DataFrame))
    if suffix == ".parquet":
        # Written from the Arrow columns: the same table as to_arrow, payloads as binary.
        import pyarrow
        import pyarrow.parquet

        written = pyarrow.parquet.read_table(tmp_path / f"sample_can{suffix}")
        expected = pyarrow.table(MdfFile(str(SAMPLE)).to_arrow())
        assert written.select(expected.column_names).cast(expected.schema).equals(expected)
        assert written.schema.field("DataBytes").type == pyarrow.binary()


def test_export_unknown_suffix_is_refused(tmp_path):
    status, out, err = run("export", SAMPLE, "-o", tmp_path / "sample.xyz")
    assert status == 1 and out == ""
    assert err.startswith(f"busrover: {SAMPLE}: ") and ".xyz" in err and len(err.splitlines()) == 1


def test_missing_optional_package_is_named(tmp_path):
    """With python-can made unimportable, the export names the package."""
    code = ("import sys; sys.modules['can'] = None; from busrover.cli import main; "
            f"sys.exit(main(['export', {str(SAMPLE)!r}, '-o', {str(tmp_path / 'x.blf')!r}]))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 1
    assert "python-can" in done.stderr and "Traceback" not in done.stderr


# -- plot -------------------------------------------------------------------------

def test_plot_writes_a_picture(tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "load.png"
    status, _, err = run("plot", SAMPLE, "-o", out, "-q")
    assert status == 0, err
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_counts_show_the_gap(sample):
    from busrover.cli import build_parser
    from busrover.cli.filters import Selection
    from busrover.cli.plot import messages_per_second
    args = build_parser().parse_args(["plot", str(SAMPLE), "-o", "x.png"])
    counts = messages_per_second(Selection(MdfFile(str(SAMPLE)), args))
    expected = {}
    for m in sample.messages:
        label = {Kind.CAN_DATA_FRAME: "can", Kind.CAN_REMOTE_FRAME: "remote", Kind.CAN_ERROR_FRAME: "error",
                 Kind.LIN_FRAME: "lin"}[m.kind]
        key = ("LIN" if label == "lin" else "CAN", m.channel, label)
        second = (START_US + round(m.timestamp * 1e6)) // 1_000_000
        expected.setdefault(key, {}).setdefault(second, 0)
        expected[key][second] += 1
    assert counts == expected
    can1 = counts[("CAN", 1, "can")]
    # Bus 1 is silent from 4.0 to 4.6 s after the start (53.25 s past the minute).
    assert can1[1710408417] < can1[1710408419]


# -- passwords and failures -----------------------------------------------------------

def assert_one_line_error(status, out, err, path, text):
    assert status == 1
    assert out == ""
    assert err == f"busrover: {path}: {text}\n"


def test_password_file_and_wrong_or_missing_password(tmp_path):
    good = tmp_path / "good.txt"
    good.write_text(f"00000001={SAMPLE_PASSWORD}\n")
    status, out, err = run("dump", ENCRYPTED, "--limit", "2", "--password-file", good)
    assert status == 0 and len(out.splitlines()) == 2, err

    wrong = tmp_path / "wrong.txt"
    wrong.write_text("default=not-the-password\n")
    result = run("info", ENCRYPTED, "--password-file", wrong)
    assert_one_line_error(*result, ENCRYPTED, "Could not decrypt stream (wrong password?)")
    assert "not-the-password" not in result[1] + result[2]

    result = run("info", ENCRYPTED)  # standard input is not a terminal: no prompt
    assert_one_line_error(*result, ENCRYPTED,
                          "Could not find key to decrypt stream (give --password-file or $BUSROVER_PASSWORDS)")

    result = run("info", ENCRYPTED, "--password-file", tmp_path / "missing.txt")
    assert result[0] == 1 and "missing.txt" in result[2] and len(result[2].splitlines()) == 1


def test_no_password_in_any_output(tmp_path):
    secret = "s3cret-Ünïcode-pass"
    data = encrypted_container(sorted_bus_log([can_frame(1.0, 0x100, b"\x01")]).data, secret, key_id=0xAB)
    path = tmp_path / "secret.mf4"
    path.write_bytes(data)
    bad_line = tmp_path / "bad.txt"
    bad_line.write_text(secret + "\n")  # a password without a key: refused without echoing it
    runs = [
        run("info", path, env={"BUSROVER_PASSWORDS": f"000000ab={secret}"}),
        run("info", path, "--json", env={"BUSROVER_PASSWORDS": f"default={secret}"}),
        run("dump", path, "--debug", env={"BUSROVER_PASSWORDS": f"default={secret}"}),
        run("info", path, env={"BUSROVER_PASSWORDS": f"default={secret}x"}),
        run("info", path, "--debug", env={"BUSROVER_PASSWORDS": f"default={secret}x"}),
        run("info", path, "--password-file", bad_line),
    ]
    assert [r[0] for r in runs] == [0, 0, 0, 1, 1, 1]
    for _, out, err in runs:
        assert secret not in out + err
    assert "line 1" in runs[-1][2]


def test_prompt_on_a_terminal(monkeypatch):
    """An encrypted file and no password given: a terminal is asked once."""
    from busrover import cli
    from busrover.cli import passwords
    asked = []
    monkeypatch.setattr(sys, "stdin", type("Tty", (io.StringIO,), {"isatty": lambda self: True})())
    monkeypatch.setattr(passwords.getpass, "getpass", lambda prompt: asked.append(prompt) or SAMPLE_PASSWORD)
    monkeypatch.delenv("BUSROVER_PASSWORDS", raising=False)
    args = cli.build_parser().parse_args(["info", str(ENCRYPTED)])
    mdf = passwords.open_file(args)
    assert asked == [f"Password for {ENCRYPTED}: "]
    assert len(list(mdf.get_iterator())) == len(list(MdfFile(str(SAMPLE)).get_iterator()))


DAMAGED = [
    ("garbage.mf4", b"not an MDF file at all" * 10, "Could not open stream as MDF"),
    ("empty.mf4", b"", "Could not open stream as MDF"),
    ("truncated.mf4", None, "Could not open stream as MDF"),
    ("bad_container.mf4", b"Generic File" + bytes([0, 0, 0x33, 1]) + bytes(4) + bytes(40), "Could not load stream"),
]


@pytest.mark.parametrize("name, data, text", DAMAGED)
@pytest.mark.parametrize("command", ["info", "dump"])
def test_damaged_file_one_line_exit_1(tmp_path, name, data, text, command):
    path = tmp_path / name
    path.write_bytes(SAMPLE.read_bytes()[:100] if data is None else data)
    status, out, err = run(command, path)
    assert status == 1 and out == ""
    # One line: the cause, with the reader's first logged error in brackets where it has one.
    assert len(err.splitlines()) == 1 and err.startswith(f"busrover: {path}: {text}")
    status, out, err = run(command, path, "--debug")
    assert status == 1 and "Traceback" in err and text in err


def test_missing_file(tmp_path):
    path = tmp_path / "nothing.mf4"
    for command in ("info", "dump"):
        assert_one_line_error(*run(command, path), path, "could not open file")


@pytest.mark.parametrize("text", [
    "a\x0bb", "a\x0cb", "a\x1cb", "a\x1db", "a\x1eb", "a\x85b", "a\u2028b", "a\u2029b", "tab\tand space ",
])
@pytest.mark.parametrize("form", ["plain", "crlf", "bom"])
def test_password_file_lines_end_at_newline_only(tmp_path, text, form):
    """Characters that str.splitlines() takes for line ends belong to the
    password; a "\r" before the "\n" and a UTF-8 byte order mark do not."""
    from busrover.cli.passwords import read_password_file
    end = "\r\n" if form == "crlf" else "\n"
    data = ("\ufeff" if form == "bom" else "") + f"# fleet{end}default={text}{end}0000ab12={text}!{end}"
    path = tmp_path / "pw.txt"
    path.write_bytes(data.encode("utf-8"))
    assert read_password_file(str(path)) == {"default": text, "0000AB12": text + "!"}


def test_password_with_a_line_separator_opens_the_file(tmp_path):
    secret = "first\u2028second\x0bthird"
    path = tmp_path / "secret.mf4"
    path.write_bytes(encrypted_container(sorted_bus_log([can_frame(1.0, 0x100, b"\x01")]).data, secret))
    pw = tmp_path / "pw.txt"
    pw.write_bytes(("\ufeffdefault=" + secret + "\r\n").encode("utf-8"))
    status, out, err = run("dump", path, "--password-file", pw)
    assert status == 0 and len(out.splitlines()) == 1, err


def test_password_file_not_utf8_shows_none_of_its_bytes(tmp_path):
    pw = tmp_path / "pw.txt"
    pw.write_bytes(b"default=s3cr\xe9t-\xff\n")
    status, out, err = run("info", ENCRYPTED, "--password-file", pw)
    assert status == 1 and out == "" and len(err.splitlines()) == 1
    assert err.startswith(f"busrover: {pw}: ")
    for shown in ("s3cr", "xe9", "xff", "0xe9", "0xff", "\xe9"):
        assert shown not in err.lower()


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("args, named", [
    (["info", "{fifo}"], "{fifo}"),
    (["dump", "{fifo}", "--limit", "1"], "{fifo}"),
    (["info", SAMPLE, "--password-file", "{fifo}"], "{fifo}"),
    (["info", SAMPLE, "--password-file", "{dir}"], "{dir}"),
    (["dump", "{dir}"], "{dir}"),
])
def test_paths_that_are_not_regular_files_are_refused(tmp_path, fifo, args, named):
    """A FIFO would wait for a writer that never comes."""
    fill = {"fifo": fifo, "dir": tmp_path}
    args = [str(a).format(**fill) for a in args]
    assert_one_line_error(*run(*args), named.format(**fill), "not a regular file")


def test_mdf_file_refuses_a_fifo(fifo):
    code = ("import sys, busrover\n"
            "try:\n    busrover.MdfFile(sys.argv[1])\n"
            "except busrover.UnsupportedFileError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code, str(fifo)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "not a regular file\n"), done.stderr


@pytest.mark.parametrize("command, output", [
    (["save"], "missing/plain.mf4"),
    (["save"], "."),
    (["export"], "missing/out.blf"),
    (["export", "--kind", "can"], "missing/out.csv"),
    (["plot"], "missing/load.png"),
])
def test_output_failures_name_the_output(tmp_path, command, output):
    status, out, err = run(command[0], SAMPLE, "-o", tmp_path / output, *command[1:])
    assert status == 1 and len(err.splitlines()) == 1, err
    named = err.split(": ")[1]
    assert named != str(SAMPLE) and pathlib.Path(named).parent == (tmp_path / output).parent, err


@pytest.mark.parametrize("args", [
    [],
    ["info"],
    ["dump", SAMPLE, "--kind", "flexray"],
    ["dump", SAMPLE, "--id", "0x200-0x100"],
    ["dump", SAMPLE, "--start", "yesterday"],
    ["dump", SAMPLE, "--start", "nan"],
    ["dump", SAMPLE, "--end", "NaN"],
    ["dump", SAMPLE, "--limit", "-1"],
    ["export", SAMPLE],
    ["info", SAMPLE, "--no-such-option"],
])
def test_usage_errors_exit_2(args):
    status, out, err = run(*args)
    assert status == 2 and out == "" and "usage:" in err


def test_help_shows_examples():
    status, out, _ = run("--help")
    assert status == 0 and "busrover dump data/sample.mf4" in out
    for command in ("info", "dump", "export", "plot", "show"):
        status, out, _ = run(command, "--help")
        assert status == 0 and "example:" in out


def test_dump_into_a_closed_pipe():
    """busrover dump ... | head: the reader leaving early is not a failure."""
    dump = subprocess.Popen([str(SCRIPT), "dump", str(SAMPLE)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dump.stdout.readline()
    dump.stdout.close()
    assert dump.wait(timeout=60) == 0
    assert dump.stderr.read() == b""


def test_show_is_the_first_look(sample):
    status, out, err = run("show", SAMPLE, "--limit", "4")
    assert status == 0, err
    assert "MDF 4.10, not finalized" in out and "first 4 messages" in out
    lines = out.splitlines()
    listed = lines[lines.index("first 4 messages") + 1:][:4]
    assert listed == dump_lines("--limit", "4")
    if hasattr(MdfFile, "get_data_frame_can"):
        table = lines[lines.index("get_data_frame_can(), first rows") + 1:]
        assert "BusChannel" in table[0] and len(table) == 2 + 5  # header, index name, five rows


def test_progress_only_on_a_terminal_after_a_delay(monkeypatch):
    from busrover.cli.progress import Progress

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for terminal, quiet, delay, shown in [(True, False, 0.0, True), (True, True, 0.0, False),
                                          (False, False, 0.0, False), (True, False, 60.0, False)]:
        stderr = Terminal() if terminal else io.StringIO()
        monkeypatch.setattr(sys, "stderr", stderr)
        monkeypatch.setattr(Progress, "DELAY_S", delay)
        assert list(Progress("reading", quiet).wrap(range(5000))) == list(range(5000))
        text = stderr.getvalue()
        assert ("reading: 1,024 messages" in text) == shown, (terminal, quiet, delay)
        if shown:
            assert text.endswith("\r\033[K")  # the line is cleared at the end


def test_info_lists_data_and_channel_groups(sample):
    info = json.loads(run("info", SAMPLE, "--json")[1])
    kinds = [[cg["kind"] for cg in dg["channel_groups"]] for dg in info["data_groups"]]
    assert kinds == [["CAN_DataFrame", "variable-length data", "CAN_RemoteFrame", "LIN_Frame"],
                     ["CAN_DataFrame", "variable-length data", "CAN_ErrorFrame"]]
    assert [dg["record_id_size"] for dg in info["data_groups"]] == [1, 1]
    assert [cg["record_id"] for cg in info["data_groups"][0]["channel_groups"]] == [1, 2, 3, 4]


def test_layout_of_a_finalized_sorted_file(tmp_path):
    msgs = [can_frame(1.0, 1, b"1"), can_frame(2.0, 2, b"2"), lin_frame(1.5, 3, b"3"), can_error(1.7)]
    path = tmp_path / "layout.mf4"
    path.write_bytes(sorted_bus_log(msgs).data)
    layout = MdfFile(str(path))._layout()
    assert layout["finalized"] is True and layout["version"] == "4.10"
    assert [[(cg["kind"], cg["records"]) for cg in dg["channel_groups"]] for dg in layout["data_groups"]] == [
        [("CAN_DataFrame", 2)], [("CAN_ErrorFrame", 1)], [("LIN_Frame", 1)]]
    info = json.loads(run("info", path, "--json")[1])
    assert info["data_groups"] == layout["data_groups"] and info["finalized"] is True


@pytest.mark.parametrize("damage", ["dg_cycle", "cg_cycle", "cn_cycle", "link_past_end", "huge_link_count",
                                    "wrong_tag"])
def test_info_of_damaged_block_graphs(tmp_path, damage):
    """The layout is the model's: a block graph the model refuses is one
    line naming the file, exit status 1, never a hang or a traceback."""
    log = sorted_bus_log([can_frame(1.0, 1, b"1"), lin_frame(1.5, 3, b"3")])
    w, b = log.writer(), log.blocks
    if damage == "dg_cycle":
        w.patch_link(b["dg1"], 0, b["dg0"])
    elif damage == "cg_cycle":
        w.patch_link(b["dg0.CAN_DataFrame.cg"], 0, b["dg0.CAN_DataFrame.cg"])
    elif damage == "cn_cycle":
        w.patch_link(b["dg0.CAN_DataFrame.cn.Timestamp"], 0, b["dg0.CAN_DataFrame.cn.Timestamp"])
    elif damage == "link_past_end":
        w.patch_link(b["dg0"], 1, len(w.buf) + 4096)
    elif damage == "huge_link_count":
        w.patch_link_count(b["dg0"], 2**60)
    else:
        w.patch_bytes(b["dg1"], b"##XX")
    path = tmp_path / "damaged.mf4"
    path.write_bytes(w.getvalue())
    with pytest.raises(RuntimeError, match="Could not open stream as MDF"):
        MdfFile(str(path))
    status, out, err = run("info", path)
    assert status == 1 and out == ""
    assert len(err.splitlines()) == 1 and err.startswith(f"busrover: {path}: Could not open stream as MDF")



def test_save_exists_exactly_when_the_file_can_be_saved(tmp_path):
    status, out, err = run("save", ENCRYPTED, "-o", tmp_path / "plain.mf4",
                           env={"BUSROVER_PASSWORDS": f"default={SAMPLE_PASSWORD}"})
    if not hasattr(MdfFile, "save"):
        assert status == 2 and "invalid choice: 'save'" in err
        return
    assert status == 0, err
    saved = MdfFile(str(tmp_path / "plain.mf4"))
    fields = lambda mdf: [(m.timestamp, m.kind, m.channel, m.id, m.data) for m in mdf.get_iterator()]  # noqa: E731
    assert fields(saved) == fields(MdfFile(str(SAMPLE)))
    result = run("save", SAMPLE, "-o", SAMPLE)  # onto the open file: refused, the sample untouched
    assert result[0] == 1 and len(result[2].splitlines()) == 1
    assert SAMPLE.read_bytes() == load_make_sample().build()["sample.mf4"]


def test_table_filters():
    """The filters on a table of the documented shape (TimeStamp index in UTC,
    BusChannel and ID columns): the rows kept are those dump keeps."""
    import pandas

    from busrover import cli
    from busrover.cli.filters import Selection

    micros = [START_US + k * 500_000 for k in range(6)]
    frame = pandas.DataFrame(
        {"BusChannel": pandas.array([1, 2, 1, 2, 1, 2], dtype="uint8"),
         "ID": pandas.array([0x100, 0x200, 0x300, 0x100, 0x7DF, 0x1FFFFFFF], dtype="uint32"),
         "DataBytes": [[k] for k in range(6)]},
        index=pandas.DatetimeIndex(pandas.to_datetime(micros, unit="us"), tz="UTC", name="TimeStamp"))

    def kept(*options, start_us=START_US):
        args = cli.build_parser().parse_args(["export", str(SAMPLE), "-o", "x.csv", *options])
        table = Selection(None, args).table(frame, start_us)
        return [row[0] for row in table["DataBytes"]]

    assert kept() == [0, 1, 2, 3, 4, 5]
    assert kept("--channel", "2") == [1, 3, 5]
    assert kept("--id", "0x100-0x2FF,0x7DF") == [0, 1, 3, 4]
    assert kept("--start", "0.5", "--end", "1.5") == [1, 2, 3]
    assert kept("--start", "2024-03-14T09:26:54.75Z") == [3, 4, 5]
    assert kept("--channel", "1", "--limit", "2") == [0, 2]
    error_table = frame.drop(columns=["ID"])
    args = cli.build_parser().parse_args(["export", str(SAMPLE), "-o", "x.csv", "--id", "0x100"])
    assert len(Selection(None, args).table(error_table, START_US)) == 0  # id 0, as in dump


def test_time_stamps_that_are_not_finite(tmp_path):
    """NaN, infinite and far-off time stamps: listed by dump, left out with a
    note where a time is needed, never a traceback."""
    nan, inf = float("nan"), float("inf")
    log = sorted_bus_log([can_frame(nan, 1, b"1"), can_frame(1.0, 2, b"2"), can_frame(1e300, 3, b"3"),
                          can_frame(inf, 4, b"4"), lin_frame(2.0, 5, b"5"), lin_frame(-inf, 6, b"6")])
    path = tmp_path / "times.mf4"
    path.write_bytes(log.data)
    status, out, err = run("dump", path, "--relative")
    assert status == 0 and err == ""
    assert sorted(line.split()[0] for line in out.splitlines()) == sorted(
        ["nan", "inf", "-inf", "1.000000", "2.000000", "%.6f" % 1e300])
    status, out, err = run("dump", path, "--format", "candump")
    assert status == 0 and len(out.splitlines()) == 2  # LIN frames are not CAN; two CAN times are not finite
    assert err == f"busrover: {path}: note: 3 messages without a finite time stamp left out\n"
    status, out, err = run("dump", path, "--start", "0", "--kind", "lin")
    assert status == 0 and len(out.splitlines()) == 1
    assert json.loads(run("info", path, "--json")[1])["messages"] == 6
    for args in (["plot", path, "-o", tmp_path / "t.png"], ["export", path, "-o", tmp_path / "t.blf"]):
        status, out, err = run(*args)
        assert status in (0, 1) and "Traceback" not in err
        assert status == 0 or len(err.splitlines()) == 1


@pytest.mark.parametrize("command", [["info", "--json"], ["dump", "--format", "candump"]])
def test_damaged_copies_of_the_sample_never_escape(tmp_path, capsys, command):
    """Truncated and overwritten copies of the sample, run in-process: every
    run ends with status 0 or 1 and at most one line of failure."""
    from busrover import cli
    data = SAMPLE.read_bytes()
    cuts = [64, 100, 200, 400, 800, 1600, 3200, len(data) // 2, len(data) - 1]
    copies = [data[:n] for n in cuts]
    for start in range(64, 2048, 96):  # the header and the block graph
        copies.append(data[:start] + bytes([0xFF]) * 8 + data[start + 8:])
    path = tmp_path / "damaged.mf4"
    for copy in copies:
        path.write_bytes(copy)
        status = cli.main([command[0], str(path), *command[1:]])
        out, err = capsys.readouterr()
        assert status in (0, 1)
        if status == 1:
            assert len(err.splitlines()) == 1 and err.startswith(f"busrover: {path}: ")


def non_bus_group_log():
    """CAN frames from 5 s on, and a data group of other signals (not bus
    frames), which get_first_measurement passes."""
    from fixtures.mdf_builder import BUS_NONE, Field, GroupLayout
    other = GroupLayout("Analog", Kind.LIN_FRAME, BUS_NONE,
                        [Field("Analog.Channel", "channel", 8), Field("Analog.Value", "id", 9)], 19)
    return sorted_bus_log([can_frame(5.0, 1, b"\x01"), can_frame(6.0, 2, b"\x02"), lin_frame(5.5, 3, b"\x03")],
                          layouts={Kind.LIN_FRAME: other}, start_time_ns=1_600_000_000 * 10**9)


def test_start_from_the_header_with_a_group_of_other_signals(tmp_path):
    path = tmp_path / "other.mf4"
    path.write_bytes(non_bus_group_log().data)
    assert MdfFile(str(path)).get_first_measurement() == 1.600000005e18  # the other group holds no bus message
    info = json.loads(run("info", path, "--json")[1])
    assert (info["start"], info["first"], info["last"]) == (
        "2020-09-13T12:26:40.000000Z", "2020-09-13T12:26:45.000000Z", "2020-09-13T12:26:46.000000Z")
    status, out, err = run("dump", path, "--format", "candump")
    assert out.splitlines() == ["(1600000005.000000) can1 001#01", "(1600000006.000000) can1 002#02"]
