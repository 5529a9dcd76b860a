"""busrover decode and plot --db: tables per message and signal plots."""
import pandas as pd
import pytest

import busrover
from busrover import cli
from fixtures.mdf_builder import can_frame, sorted_bus_log

cantools = pytest.importorskip("cantools")
from cantools.database import Database, Message, Signal  # noqa: E402
from cantools.database.conversion import BaseConversion  # noqa: E402


def signal(name, start, length, scale=1, unit=None):
    return Signal(name, start, length, unit=unit, conversion=BaseConversion.factory(scale=scale))


@pytest.fixture
def log_and_dbs(tmp_path, write_file):
    one = tmp_path / "vehicle.dbc"
    one.write_text(Database(messages=[
        Message(0x100, "Engine", 2, [signal("EngineSpeed", 0, 16, 0.25, "rpm")]),
        Message(0x101, "Wheels", 1, [signal("VehicleSpeed", 0, 8, 1, "km/h")])]).as_dbc_string())
    two = tmp_path / "chassis.dbc"
    two.write_text(Database(messages=[Message(0x200, "Chassis", 1, [signal("Level", 0, 8)])]).as_dbc_string())
    frames = [can_frame(i * 0.5, [0x100, 0x101, 0x200][i % 3], bytes([i, 1]), channel=1 + (i % 3 == 2))
              for i in range(12)]
    return write_file(sorted_bus_log(frames)), one, two


def test_decode_writes_a_table_per_message(tmp_path, log_and_dbs, capsys):
    pytest.importorskip("pyarrow")
    log, one, two = log_and_dbs
    out = tmp_path / "signals.parquet"
    assert cli.main(["decode", str(log), "--db", str(one), "--db", f"2={two}", "-o", str(out), "-q"]) == 0
    expected = busrover.MdfFile(str(log)).get_signals({1: one, 2: two})
    for name in ("Engine", "Wheels", "Chassis"):
        written = pd.read_parquet(tmp_path / f"signals_{name}.parquet")
        pd.testing.assert_frame_equal(written, expected[name], check_freq=False)
    assert cli.main(["decode", str(log), "--db", str(one), "--id", "0x101", "--start", "1", "-o",
                     str(tmp_path / "out"), "-q"]) == 0
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["Wheels.parquet"]
    wheels = pd.read_parquet(tmp_path / "out" / "Wheels.parquet")
    assert wheels["VehicleSpeed"].tolist() == [4, 7, 10]


@pytest.mark.parametrize("arguments, message", [
    (["--db", "missing.dbc"], "missing.dbc: no such database file"),
    (["--db", "{bad}"], "bad.dbc: could not read the database"),
    (["--db", "{one}", "-o", "{tmp}/x.txt"], "x.txt: the output must end in .parquet or .csv"),
])
def test_decode_failures_are_one_line(tmp_path, log_and_dbs, capsys, arguments, message):
    log, one, _ = log_and_dbs
    bad = tmp_path / "bad.dbc"
    bad.write_text('BO_ 1 M: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] "" X\n garbage here')
    arguments = [a.format(one=one, bad=bad, tmp=tmp_path) for a in arguments]
    if "-o" not in arguments:
        arguments += ["-o", str(tmp_path / "x.csv")]
    assert cli.main(["decode", str(log), *arguments]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and message in err[0], err


def test_plot_signals_one_axis_per_unit(tmp_path, log_and_dbs, monkeypatch):
    pytest.importorskip("matplotlib")
    import matplotlib.figure

    log, one, _ = log_and_dbs
    axes = []
    original = matplotlib.figure.Figure.savefig

    def savefig(figure, *args, **kwargs):
        axes.extend((ax.get_ylabel(), [line.get_label() for line in ax.get_lines()]) for ax in figure.axes)
        return original(figure, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    out = tmp_path / "speed.png"
    assert cli.main(["plot", str(log), "--db", str(one), "--signal", "EngineSpeed,VehicleSpeed", "-o", str(out),
                     "-q"]) == 0
    assert out.stat().st_size > 0
    assert axes == [("rpm", ["EngineSpeed"]), ("km/h", ["VehicleSpeed"])]
    assert cli.main(["plot", str(log), "--db", str(one), "--signal", "Nope", "-o", str(out), "-q"]) == 1
