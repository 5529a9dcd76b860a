#!/usr/bin/env python3
"""CAN data-frame tables: busrover's get_data_frame and Arrow tables against asammdf.

Run from the repository root, with busrover installed
(pip install --no-build-isolation .) and asammdf for the peer:

    python3 bench/bench_tables.py [--frames 1000000] [--repeat 3]

Logs (written once by bench/gen_logs.py and cached in bench/data/), one CAN
bus each, so that all CAN_DataFrame channels are in one channel group and
asammdf's table has one row per frame:
  fd       20 % CAN FD frames, payloads in a signal data block
  classic  classic CAN only, 8-byte payload field

For every log, each measurement in a fresh interpreter, for each way to a
table:
  * busrover: MdfFile(path).get_data_frame() (numpy columns, DataBytes one
    list per row);
  * arrow: pyarrow.table(MdfFile(path).to_arrow());
  * pd-arrow: MdfFile(path).get_data_frame(dtype_backend="pyarrow");
  * polars: polars.DataFrame(MdfFile(path).to_arrow());
  * asammdf: as below;
  each open included, then a young
    garbage collection (gc.collect(0)) so that no deferred collector work
    escapes the measurement, best of --repeat; wall and CPU time;
  * asammdf: MDF(path).to_dataframe(channels=[the CAN_DataFrame.* channels],
    time_as_date=True, raw=True), its fastest path to the same table, open
    and young collection included, best of --repeat;
  * memory per row: RSS high-water mark (VmHWM, lowered to the current RSS
    through /proc/self/clear_refs just before) minus the RSS before the
    build, and the RSS while the table is held minus the RSS before, both
    divided by the rows;
  * a content check: both tables hold the same rows in the same order
    (identifier and the DataLength first data bytes of every row; time
    stamps within a microsecond, since asammdf rounds the start time to whole
    microseconds first).
Then the ratios of each against asammdf (goals: get_data_frame >= 3x the
rows/s and no more memory per row; Arrow >= 30 M rows/s and >= 20x on the
classic log at <= 40 B/row plus the payload bytes; the pandas Arrow backend
>= 10x). Last, two threads each building the Arrow table of their own copy
of the classic log against one thread building both (goal <= 0.6).
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

# The script's folder is on sys.path.
from bench_build import ROOT, generated_log
from bench_iterate import max_rss_bytes, reset_max_rss, rss_bytes

LOGS = [
    ("fd", ["--layout", "sorted", "--groups", "1", "--fd-ratio", "0.2"]),
    ("classic", ["--layout", "sorted", "--groups", "1", "--fd-ratio", "0", "--fd-storage", "fixed"]),
]


# ---- the two ways to the table ---------------------------------------------------

def busrover_table(path):
    import busrover
    return busrover.MdfFile(path).get_data_frame()


def arrow_table(path):
    import pyarrow

    import busrover
    return pyarrow.table(busrover.MdfFile(path).to_arrow())


def pandas_arrow_table(path):
    import busrover
    return busrover.MdfFile(path).get_data_frame(dtype_backend="pyarrow")


def polars_table(path):
    import polars

    import busrover
    return polars.DataFrame(busrover.MdfFile(path).to_arrow())


def asammdf_table(path):
    from asammdf import MDF
    mdf = MDF(path)
    channels = [ch.name for group in mdf.groups for ch in group.channels if ch.name.startswith("CAN_DataFrame.")]
    return mdf.to_dataframe(channels=channels, time_as_date=True, raw=True)


TABLES = {"busrover": busrover_table, "arrow": arrow_table, "pd-arrow": pandas_arrow_table,
          "polars": polars_table, "asammdf": asammdf_table}
OPTIONAL = {"arrow": "pyarrow", "pd-arrow": "pyarrow", "polars": "polars"}


# ---- workers: each measurement runs in a fresh interpreter ----------------------

def speed(name, path, repeat):
    import gc
    best = None
    rows = 0
    for _ in range(repeat):
        gc.collect()
        t, cpu = time.perf_counter(), time.process_time()
        table = TABLES[name](path)
        # A young collection walks whatever the build left young; it would
        # otherwise fall into whatever the program does next.
        gc.collect(0)
        elapsed, cpu = time.perf_counter() - t, time.process_time() - cpu
        rows = len(table)
        del table
        if best is None or elapsed < best["seconds"]:
            best = {"seconds": elapsed, "cpu": cpu}
    return dict(best, rows=rows)


def memory(name, path, repeat):
    import gc

    import numpy  # noqa: F401  (imports are not the table's memory)
    import pandas  # noqa: F401
    if name == "asammdf":
        import asammdf  # noqa: F401
    else:
        import busrover  # noqa: F401
    if name in OPTIONAL:
        __import__(OPTIONAL[name])
    gc.collect()
    before = rss_bytes()
    reset = reset_max_rss()
    max_before = max_rss_bytes()
    table = TABLES[name](path)
    gc.collect()
    after = rss_bytes()
    peak = max_rss_bytes()
    rows = max(len(table), 1)
    exact = reset or peak > max_before
    payload = 0
    if name in ("arrow", "pd-arrow"):
        import pyarrow
        column = table.column("DataBytes") if name == "arrow" else pyarrow.array(table["DataBytes"].array)
        payload = sum(chunk.buffers()[2].size for chunk in getattr(column, "chunks", [column]))
    return {"rows": len(table), "peak": (peak - before if exact else after - before) / rows,
            "held": (after - before) / rows, "exact_peak": exact, "payload": payload / rows}


def content(name, path, repeat):
    """A digest of (identifier, data bytes) of every row in order, and the
    time stamps in microseconds since the epoch."""
    table = TABLES[name](path)
    if name == "asammdf":
        ids = table["CAN_DataFrame.ID"].to_numpy()
        lengths = table["CAN_DataFrame.DataLength"].to_numpy()
        data = [bytes(row[:n]) for row, n in zip(table["CAN_DataFrame.DataBytes"], lengths)]
    else:
        ids = table["ID"].to_numpy()
        data = [bytes(row) for row in table["DataBytes"]]
    digest = hashlib.sha256()
    for i, d in zip(ids.tolist(), data):
        digest.update(i.to_bytes(4, "little") + len(d).to_bytes(1, "little") + d)
    us = table.index.as_unit("us").asi8 if name == "busrover" else table.index.asi8 // 1000
    return {"rows": len(table), "digest": digest.hexdigest(), "us": us.tolist()}


WORKERS = {f.__name__: f for f in (speed, memory, content)}


def run_worker(worker, name, path, repeat=1):
    out = subprocess.run([sys.executable, __file__, "--worker", worker, name, str(path), str(repeat)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("%s of %s on %s failed:\n%s%s" % (worker, name, path, out.stdout, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- driver ---------------------------------------------------------------------

def check_content(path):
    ours, theirs = run_worker("content", "busrover", path), run_worker("content", "asammdf", path)
    if ours["rows"] != theirs["rows"] or ours["digest"] != theirs["digest"]:
        sys.exit("content check failed on %s: %d rows against %d, identifiers or data bytes differ"
                 % (path, ours["rows"], theirs["rows"]))
    worst = max((abs(a - b) for a, b in zip(ours["us"], theirs["us"])), default=0)
    if worst > 1:
        sys.exit("content check failed on %s: time stamps differ by up to %d us" % (path, worst))
    return "content check: %d rows with equal identifiers and data bytes, time stamps within %d us" % (
        ours["rows"], worst)


def memory_text(m):
    peak = "%.0f B/row peak" % m["peak"] if m["exact_peak"] else "peak not measurable"
    payload = " (payload %.1f B/row)" % m["payload"] if m.get("payload") else ""
    return "%s, %.0f B/row held%s" % (peak, m["held"], payload)


def two_threads(path, repeat):
    """Two threads each building the Arrow table of their own copy of path
    against one thread building both, best of repeat each."""
    import shutil

    import pyarrow
    from bench_containers import compare_threads

    import busrover

    copy = path.with_name(path.stem + "_copy.mf4")
    if not copy.exists():
        shutil.copyfile(path, copy)

    def work(p):
        pyarrow.table(busrover.MdfFile(p).to_arrow())

    print("two threads, each the Arrow table of its own file (load average %.2f): %s"
          % (os.getloadavg()[0], compare_threads(work, path, copy, repeat)))


def importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker, name, path, repeat = sys.argv[2:]
        print(json.dumps(WORKERS[worker](name, path, int(repeat))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    try:
        import asammdf  # noqa: F401

        import busrover  # noqa: F401
    except ImportError as e:
        sys.exit("%s: install busrover (pip install --no-build-isolation .) and asammdf first" % e)

    started = time.perf_counter()
    print("load average before the run: %.2f (the figures assume an otherwise idle core)" % os.getloadavg()[0])
    summary = []
    for log, gen_args in LOGS:
        path = generated_log("tables", log, gen_args, args.frames)
        print("== %s log: %s" % (log, path.relative_to(ROOT)))
        row = {"log": log}
        for name in TABLES:
            if name in OPTIONAL and not importable(OPTIONAL[name]):
                print("  %-8s skipped: %s is not installed" % (name, OPTIONAL[name]))
                continue
            s = run_worker("speed", name, path, args.repeat)
            m = run_worker("memory", name, path)
            rate = s["rows"] / s["seconds"]
            print("  %-8s %d rows in %.3f s (CPU %.3f s): %.2f M rows/s; %s" % (
                name, s["rows"], s["seconds"], s["cpu"], rate / 1e6, memory_text(m)))
            row[name] = {"rate": rate, "cpu_rate": s["rows"] / s["cpu"], "memory": m}
        print("  " + check_content(path))
        summary.append(row)
        print()

    print("== summary: each way to the table against asammdf's to_dataframe")
    print("%-8s %-9s %9s %9s %9s %11s %11s" % ("log", "table", "M rows/s", "speed x", "CPU x", "peak ratio",
                                              "held ratio"))
    for row in summary:
        theirs = row["asammdf"]
        for name in TABLES:
            if name == "asammdf" or name not in row:
                continue
            ours = row[name]
            print("%-8s %-9s %9.2f %9.1f %9.1f %11.2f %11.2f" % (
                row["log"], name, ours["rate"] / 1e6, ours["rate"] / theirs["rate"],
                ours["cpu_rate"] / theirs["cpu_rate"],
                ours["memory"]["peak"] / theirs["memory"]["peak"], ours["memory"]["held"] / theirs["memory"]["held"]))
    print("speed x: rows/s / asammdf's rows/s, wall time; CPU x: the same in CPU time, steadier on a busy machine;"
          " peak/held ratio: bytes per row / asammdf's. Goals: busrover >= 3x and ratio <= 1; arrow >= 20x and"
          " >= 30 M rows/s on classic at <= 40 B/row + payload; pd-arrow >= 10x")
    if importable("pyarrow"):
        two_threads(generated_log("tables", "classic", dict(LOGS)["classic"], args.frames), args.repeat)
    print("total run %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
