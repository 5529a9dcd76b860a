#!/usr/bin/env python3
"""CAN data-frame tables: busrover's get_data_frame against asammdf.

Run from the repository root, with busrover installed
(pip install --no-build-isolation .) and asammdf for the peer:

    python3 bench/bench_tables.py [--frames 1000000] [--repeat 3]

Logs (written once by bench/gen_logs.py and cached in bench/data/), one CAN
bus each, so that all CAN_DataFrame channels are in one channel group and
asammdf's table has one row per frame:
  fd       20 % CAN FD frames, payloads in a signal data block
  classic  classic CAN only, 8-byte payload field

For every log, each measurement in a fresh interpreter:
  * busrover: MdfFile(path).get_data_frame(), open included, then a young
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
Last, the ratios busrover / asammdf against the goals: >= 3x the rows/s and
no more memory per row.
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


def asammdf_table(path):
    from asammdf import MDF
    mdf = MDF(path)
    channels = [ch.name for group in mdf.groups for ch in group.channels if ch.name.startswith("CAN_DataFrame.")]
    return mdf.to_dataframe(channels=channels, time_as_date=True, raw=True)


TABLES = {"busrover": busrover_table, "asammdf": asammdf_table}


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
    return {"rows": len(table), "peak": (peak - before if exact else after - before) / rows,
            "held": (after - before) / rows, "exact_peak": exact}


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
    return "%s, %.0f B/row held" % (peak, m["held"])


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
            s = run_worker("speed", name, path, args.repeat)
            m = run_worker("memory", name, path)
            rate = s["rows"] / s["seconds"]
            print("  %-8s %d rows in %.3f s (CPU %.3f s): %.2f M rows/s; %s" % (
                name, s["rows"], s["seconds"], s["cpu"], rate / 1e6, memory_text(m)))
            row[name] = {"rate": rate, "cpu_rate": s["rows"] / s["cpu"], "memory": m}
        print("  " + check_content(path))
        summary.append(row)
        print()

    print("== summary (goals: busrover >= 3x asammdf's rows/s, no more memory per row)")
    print("%-8s %14s %13s %9s %9s %11s %11s" % ("log", "busrover M/s", "asammdf M/s", "speed x", "CPU x",
                                                  "peak ratio", "held ratio"))
    for row in summary:
        ours, theirs = row["busrover"], row["asammdf"]
        print("%-8s %14.2f %13.2f %9.1f %9.1f %11.2f %11.2f" % (
            row["log"], ours["rate"] / 1e6, theirs["rate"] / 1e6, ours["rate"] / theirs["rate"],
            ours["cpu_rate"] / theirs["cpu_rate"],
            ours["memory"]["peak"] / theirs["memory"]["peak"], ours["memory"]["held"] / theirs["memory"]["held"]))
    print("speed x: busrover rows/s / asammdf rows/s, wall time (goal >= 3); CPU x: the same in CPU time, steadier"
          " on a busy machine; peak/held ratio: busrover bytes per row / asammdf's (goal <= 1)")
    print("total run %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
