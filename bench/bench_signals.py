#!/usr/bin/env python3
"""Physical signals: busrover's get_signals against asammdf and python-can + cantools.

Run from the repository root, with busrover installed
(pip install --no-build-isolation .), cantools, asammdf and python-can:

    python3 bench/bench_signals.py [--frames 1000000] [--repeat 2] [--peer-frames 200000]

A database of 60 messages and 480 signals is generated (cantools writes the
DBC): eight signals per message, lengths 1 to 8 bits (up to 32 in CAN FD
messages), a third of them Motorola, a scale and offset on most, every sixth
message multiplexed (a multiplexer and signals for two of its values). Two
logs of one CAN bus carry those messages at random (bench/data/):
  classic  every frame a classic 8-byte frame
  fd       20 % of the frames CAN FD frames of the 12 FD messages (64 bytes)

For every log, each measurement in a fresh interpreter:
  * busrover: MdfFile(path).get_signals(dbc), open and reading the database
    included (importing the libraries is not, for any reader), best of
    --repeat, each repeat reading the database file afresh; busrover*: the
    same with the database compiled before (as read_signals does once for
    many files, and get_signals for a database file it has read before);
    arrow: signals_to_arrow(dbc), each table taken by pyarrow.table;
  * asammdf: MDF(path).extract_bus_logging({"CAN": [(dbc, 0)]}), open
    included, best of --repeat;
  * python-can + cantools: can.io.MF4Reader over the file, each message
    decoded with Database.decode_message; the first --peer-frames frames
    (its rate, not its total, is compared);
  * peak memory: RSS high-water mark minus the RSS before (imports done);
  * agreement: every signal column of busrover against asammdf's samples of
    the signal, and the first frames against cantools.
Printed: frames/s (by wall and by CPU time: on a shared machine the wall
time counts the waits for a core), values/s (signal values of the decoded
rows), peak MB, and the ratios against the goal (>= 20x asammdf's frames/s). Decoding alone
(the columns after grouping) is bench_signals.cpp's figure.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
from bench_build import ROOT
from bench_iterate import max_rss_bytes, reset_max_rss, rss_bytes

sys.path.insert(0, str(ROOT / "tests"))

DATA = ROOT / "bench" / "data"
START_US = 1_700_000_000_000_000


# ---- database and logs -----------------------------------------------------------

def make_database(seed=11):
    from cantools.database import Database, Message, Signal
    from cantools.database.conversion import BaseConversion

    rng = np.random.default_rng(seed)
    messages = []
    for i in range(60):
        fd = i >= 48
        length = 64 if fd else 8
        mux = i % 6 == 0
        signals, bit = [], 0
        if mux:
            signals.append(Signal("M%d_Mux" % i, 0, 4, is_multiplexer=True))
            bit = 8
        while len(signals) < 8:
            width = int(rng.integers(1, 33 if fd else 9))
            shift = int(rng.integers(0, 8)) if fd else 0
            motorola = rng.random() < 0.33
            scale, offset = (1, 0) if rng.random() < 0.3 else (float(rng.choice([0.1, 0.25, 0.5])), -10)
            kw = {}
            if mux and len(signals) > 1:
                kw = dict(multiplexer_ids=[len(signals) % 2], multiplexer_signal="M%d_Mux" % i)
            # Each signal begins in a byte of its own, `shift` bits in: in
            # either byte order it then covers the same bytes.
            start = bit + 7 - shift if motorola else bit + shift
            signals.append(Signal("M%d_S%d" % (i, len(signals)), start, width,
                                  byte_order="big_endian" if motorola else "little_endian",
                                  is_signed=bool(rng.random() < 0.3),
                                  conversion=BaseConversion.factory(scale=scale, offset=offset), **kw))
            bit += ((shift + width - 1) // 8 + 1) * 8
        messages.append(Message(0x100 + i, "Msg%d" % i, length, signals, is_fd=fd))
    return Database(messages=messages)


def write_database(path):
    if not path.exists():
        DATA.mkdir(parents=True, exist_ok=True)
        path.write_text(make_database().as_dbc_string())
    return path


def write_log(path, frames, fd_ratio, seed=7):
    if path.exists():
        return path
    from fixtures import mdf_builder as mb

    rng = np.random.default_rng(seed)
    fd = rng.random(frames) < fd_ratio
    message = np.where(fd, rng.integers(48, 60, frames), rng.integers(0, 48, frames))
    length = np.where(fd, 64, 8)
    width = 64 if fd_ratio else 8
    data = rng.integers(0, 256, (frames, width), dtype=np.uint8)
    data[:, 0] &= 0x01  # multiplexers (the low four bits) select one of their two values
    ticks = START_US % 10**9 + np.cumsum(rng.integers(50, 450, frames))
    cols = {
        "timestamp": ticks.astype(np.float64) * 1e-6,
        "channel": np.ones(frames, np.uint64), "id": (0x100 + message).astype(np.uint64),
        "ide": np.zeros(frames, np.uint64), "dlc": np.where(fd, 15, 8).astype(np.uint64),
        "dir": np.zeros(frames, np.uint64), "edl": fd.astype(np.uint64), "brs": fd.astype(np.uint64),
        "esi": np.zeros(frames, np.uint64), "data_length": length.astype(np.uint64),
        "data": data, "data_size": length,
    }
    group = mb.GroupData(mb.can_data_layout(width), cols, 1)
    content, _, _ = mb.build_bus_file([[group]], unsorted=False)
    DATA.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_bytes(content)
    tmp.rename(path)
    return path


# ---- the three ways to the values ---------------------------------------------------

def busrover_run(path, dbc, limit):
    import busrover

    tables = busrover.MdfFile(path).get_signals(dbc)
    return None, None, tables


def count_values(tables):
    """Rows and signal values (present ones) of get_signals' tables, counted
    after the timing: the peers' figures leave counting out too."""
    frames = sum(len(t) for t in tables.values())
    return frames, sum(int(t.iloc[:, 1:].notna().to_numpy().sum()) for t in tables.values())


def compiled_run(path, database, limit):
    return busrover_run(path, database, limit)


def arrow_run(path, dbc, limit):
    import pyarrow as pa

    import busrover

    tables = {name: pa.table(t) for name, t in busrover.MdfFile(path).signals_to_arrow(dbc).items()}
    return None, None, tables


def count_arrow_values(tables):
    """Rows and present signal values of signals_to_arrow's tables (as pyarrow Tables)."""
    frames = sum(t.num_rows for t in tables.values())
    skipped = {"TimeStamp", "BusChannel", "SourceAddress", "DestinationAddress"}
    values = sum(len(t.column(name)) - t.column(name).null_count for t in tables.values()
                 for name in t.column_names if name not in skipped)
    return frames, values


def asammdf_run(path, dbc, limit):
    from asammdf import MDF

    out = MDF(path).extract_bus_logging({"CAN": [(dbc, 0)]})
    values = 0
    for group in out.groups:
        values += group.channel_group.cycles_nr * (len(group.channels) - 1)
    # A multiplexed message is one group per multiplexer value: the frames
    # are the log's.
    return None, values, out


def pythoncan_run(path, dbc, limit):
    import can
    import cantools

    db = cantools.database.load_file(dbc)
    frames = values = 0
    decoded = []
    with can.io.MF4Reader(path) as reader:
        for msg in reader:
            if frames >= limit:
                break
            try:
                result = db.decode_message(msg.arbitration_id, msg.data, decode_choices=False)
            except Exception:
                result = {}
            frames += 1
            values += len(result)
            if len(decoded) < 2000:
                decoded.append((msg.arbitration_id, result))
    return frames, values, decoded


RUNS = {"busrover": busrover_run, "busrover*": compiled_run, "arrow": arrow_run, "asammdf": asammdf_run,
        "python-can": pythoncan_run}


def prepared(name, dbc):
    """What a run is given: the database's path, or for busrover* the
    database compiled beforehand (as read_signals does once for many files)."""
    if name != "busrover*":
        return dbc
    import busrover

    return busrover._signals.compile_database(dbc)


# ---- workers: each measurement in a fresh interpreter -------------------------------

# What each run imports, done before the timing: the figures are of reading
# and decoding, not of loading the libraries (cantools alone takes seconds).
IMPORTS = {"busrover": ("busrover", "cantools"), "busrover*": ("busrover", "cantools"),
           "arrow": ("busrover", "cantools", "pyarrow"), "asammdf": ("asammdf",),
           "python-can": ("can", "cantools")}


def speed(name, path, dbc, repeat, limit):
    import gc
    import importlib

    for module in IMPORTS[name]:
        importlib.import_module(module)
    best = None
    database = prepared(name, dbc)
    for _ in range(repeat):
        gc.collect()
        if name in ("busrover", "arrow"):
            # Each repeat reads the database file as a first call does (a
            # later call with the unchanged file reuses it, as busrover* does).
            import busrover

            busrover._signals._compiled_files.clear()
        t, cpu = time.perf_counter(), time.process_time()
        frames, values, result = RUNS[name](path, database, limit)
        elapsed, cpu = time.perf_counter() - t, time.process_time() - cpu
        if name.startswith("busrover"):
            frames, values = count_values(result)
        elif name == "arrow":
            frames, values = count_arrow_values(result)
        del result
        if best is None or elapsed < best["seconds"]:
            best = {"seconds": elapsed, "cpu": cpu, "frames": frames, "values": values}
    return best


def memory(name, path, dbc, repeat, limit):
    import gc

    import pandas  # noqa: F401  (imports are not the decoding's memory)
    if name == "asammdf":
        import asammdf  # noqa: F401
    elif name.startswith("busrover") or name == "arrow":
        import cantools  # noqa: F401
        import pyarrow  # noqa: F401

        import busrover  # noqa: F401
    database = prepared(name, dbc)
    gc.collect()
    before = rss_bytes()
    reset_max_rss()
    result = RUNS[name](path, database, limit)
    peak = max_rss_bytes()
    del result
    return {"peak": peak - before}


def agreement(name, path, dbc, repeat, limit):
    """Signals compared and the largest difference against the peers."""
    import cantools
    from asammdf import MDF

    _, _, tables = busrover_run(path, dbc, limit)
    out = MDF(path).extract_bus_logging({"CAN": [(dbc, 0)]})
    compared, worst, mismatched = 0, 0.0, []
    for table in tables.values():
        for column in table.columns[1:]:
            entries = out.channels_db.get(column, ())
            if not entries:
                continue
            samples = out.get(column, group=entries[0][0], index=entries[0][1]).samples
            ours = table[column].to_numpy(dtype=float, na_value=np.nan)
            present = ~np.isnan(ours)
            if len(samples) != present.sum():  # asammdf gives the rows that have a value
                mismatched.append(column)
                continue
            diff = np.abs(ours[present] - samples.astype(float))
            worst = max(worst, float(diff.max()) if len(diff) else 0.0)
            compared += 1
    db = cantools.database.load_file(dbc)
    checked = 0
    position = {name: 0 for name in tables}
    _, _, decoded = pythoncan_run(path, dbc, 2000)
    for arbitration_id, result in decoded:
        message = db.get_message_by_frame_id(arbitration_id).name
        row = position[message]
        position[message] += 1
        for signal, value in result.items():
            got = tables[message][signal].iloc[row]
            if not np.isclose(float(got), float(value)):
                mismatched.append("%s row %d" % (signal, row))
            checked += 1
    return {"asammdf_columns": compared, "asammdf_worst": worst, "cantools_values": checked,
            "mismatched": mismatched[:10]}


WORKERS = {f.__name__: f for f in (speed, memory, agreement)}


def run_worker(worker, name, path, dbc, repeat, limit):
    out = subprocess.run([sys.executable, __file__, "--worker", worker, name, str(path), str(dbc), str(repeat),
                          str(limit)], capture_output=True, text=True)
    if out.returncode:
        raise SystemExit("%s %s failed:\n%s" % (worker, name, out.stderr[-3000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=2)
    p.add_argument("--peer-frames", type=int, default=200_000)
    p.add_argument("--worker", nargs=6, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        worker, name, path, dbc, repeat, limit = args.worker
        print(json.dumps(WORKERS[worker](name, path, dbc, int(repeat), int(limit))))
        return
    dbc = write_database(DATA / "signals_60x480.dbc")
    print("load: %s" % os.getloadavg()[0])
    print("%-8s %-11s %9s %12s %13s %14s %9s" % ("log", "reader", "frames", "frames/s", "values/s",
                                                 "CPU frames/s", "peak MB"))
    for log, ratio in (("classic", 0.0), ("fd", 0.2)):
        path = write_log(DATA / ("signals_%s_%d.mf4" % (log, args.frames)), args.frames, ratio)
        figures = {}
        for name in RUNS:
            s = run_worker("speed", name, path, dbc, args.repeat if name != "python-can" else 1, args.peer_frames)
            m = run_worker("memory", name, path, dbc, 1, args.peer_frames)
            s["frames"] = s["frames"] or args.frames
            figures[name] = s
            print("%-8s %-11s %9d %12.0f %13.0f %14.0f %9.0f" % (
                log, name, s["frames"], s["frames"] / s["seconds"], s["values"] / s["seconds"],
                s["frames"] / s["cpu"], m["peak"] / 1e6))
        for us in ("busrover", "busrover*", "arrow"):
            for peer in ("asammdf", "python-can"):
                ratios = [figures[us]["frames"] / figures[us][clock] / (figures[peer]["frames"] / figures[peer][clock])
                          for clock in ("seconds", "cpu")]
                print("%-8s %s / %-10s frames/s: %.1fx wall, %.1fx CPU%s" % (
                    log, us, peer, ratios[0], ratios[1], " (goal >= 20x)" if peer == "asammdf" else ""))
        a = run_worker("agreement", "busrover", path, dbc, 1, args.peer_frames)
        print("%-8s agreement: %d columns against asammdf (largest difference %.3g), %d values against "
              "cantools, mismatched: %s" % (log, a["asammdf_columns"], a["asammdf_worst"], a["cantools_values"],
                                            a["mismatched"] or "none"))


if __name__ == "__main__":
    main()
