#!/usr/bin/env python3
"""Open + sort + save of an unsorted bus log, against asammdf.

    python3 bench/bench_save.py [--frames 1000000] [--repeat 3] [--no-peer]

The log is bench_iterate's `unsorted` one (two CAN buses, 20 % CAN FD frames
as records of a variable-length channel group, 1-byte record ids, "UnFinMF "),
generated once into bench/data/. Each measurement runs in a fresh interpreter:

- busrover: `MdfFile(path).save(out)`; asammdf: `MDF(path).save(out)`, the
  same file in the same run;
- best wall time of `repeat` runs (alternating between the two), MB/s of
  output written, and the best CPU time (user + system, all threads), which a
  busy machine disturbs less;
- peak memory: the RSS high-water mark during the open and save, minus the RSS
  before, as a multiple of the input file size.

Both outputs must hold as many bus records as the input has messages
(counted by asammdf, which also reads the data lists it writes itself). Speed goal: busrover >= 5x asammdf.
"""
import argparse
import gc
import json
import pathlib
import resource
import subprocess
import sys
import time

from bench_iterate import DATA, LOGS, log_file, max_rss_bytes, reset_max_rss, rss_bytes

MB = 1e6


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(save, path, out, repeat):
    """Best wall and CPU seconds of repeat runs of save(path, out) and the peak
    RSS growth of the first one."""
    best = None
    best_cpu = None
    peak = None
    for i in range(repeat):
        if out.exists():
            out.unlink()
        gc.collect()
        before = rss_bytes()
        exact = reset_max_rss()
        c0 = cpu_seconds()
        t0 = time.perf_counter()
        save(path, out)
        elapsed = time.perf_counter() - t0
        cpu = cpu_seconds() - c0
        if i == 0:
            peak = (max_rss_bytes() - before) if exact else None
        best = elapsed if best is None else min(best, elapsed)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
    return {"seconds": best, "cpu": best_cpu, "peak": peak, "output": out.stat().st_size}


def busrover_save(path, out):
    import busrover
    busrover.MdfFile(path).save(out)


def asammdf_save(path, out):
    import asammdf
    mdf = asammdf.MDF(path)
    mdf.save(out, overwrite=True)
    mdf.close()


def count_messages(path):
    """Records of the bus channel groups: busrover's messages, counted with
    asammdf (which reads data lists, as asammdf writes them)."""
    import asammdf
    mdf = asammdf.MDF(path)
    try:
        return sum(g.channel_group.cycles_nr for g in mdf.groups)
    finally:
        mdf.close()


def count_busrover(path):
    import busrover
    return sum(1 for _ in busrover.MdfFile(path).get_iterator())


WORKERS = {"busrover": busrover_save, "asammdf": asammdf_save}


def worker_main(argv):
    name, path, out, repeat = argv
    if name in ("count", "count_busrover"):
        print(json.dumps((count_messages if name == "count" else count_busrover)(path)))
        return
    # Imports (numpy, pandas) are not part of the measurement.
    __import__(name)
    print(json.dumps(measure(WORKERS[name], pathlib.Path(path), pathlib.Path(out), int(repeat))))


def run_worker(*args):
    done = subprocess.run([sys.executable, __file__, "--worker"] + [str(a) for a in args],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (args[0], done.stdout, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-peer", action="store_true", help="leave asammdf out")
    args = parser.parse_args()

    DATA.mkdir(parents=True, exist_ok=True)
    name, gen_args, _ = next(log for log in LOGS if log[0] == "unsorted")
    path = log_file(name, gen_args, args.frames)
    size = path.stat().st_size
    print("input: %s, %d frames, %.1f MB (unsorted, shared machine: figures vary)"
          % (path.name, args.frames, size / MB))
    expected = run_worker("count_busrover", path, "-", 1)

    # Runs alternate between the two, so that a busy machine slows both alike.
    peers = ["busrover"] + ([] if args.no_peer else ["asammdf"])
    rows = {}
    for _ in range(args.repeat):
        for who in peers:
            out = DATA / ("saved_%s_%d.mf4" % (who, args.frames))
            r = run_worker(who, path, out, 1)
            if who not in rows:
                r["messages"] = run_worker("count", out, "-", 1)
                rows[who] = r
            rows[who]["seconds"] = min(rows[who]["seconds"], r["seconds"])
            rows[who]["cpu"] = min(rows[who]["cpu"], r["cpu"])
            out.unlink()
    for who, r in rows.items():
        peak = "%.2f x file" % (r["peak"] / size) if r["peak"] is not None else "n/a"
        print("%-9s %7.3f s (CPU %.3f s)  %7.1f MB/s of output  output %6.1f MB  peak memory %s  messages %s"
              % (who, r["seconds"], r["cpu"], r["output"] / MB / r["seconds"], r["output"] / MB, peak,
                 "same" if r["messages"] == expected else "%d of %d" % (r["messages"], expected)))
    if "asammdf" in rows:
        speed = (rows["busrover"]["output"] / rows["busrover"]["seconds"]) / (
            rows["asammdf"]["output"] / rows["asammdf"]["seconds"])
        print("busrover / asammdf: %.1f x the MB/s (goal >= 5); %.1f x less CPU time" % (
            speed, rows["asammdf"]["cpu"] / rows["busrover"]["cpu"]))
    print("Sorting holds every record of a data group in memory (plus the open file's own"
          " cache); a file larger than memory would need a counting pass that places each"
          " new data block first, then a second pass that streams every record to its place.")
    if any(r["messages"] != expected for r in rows.values()):
        sys.exit("a written file does not hold the input's messages")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2:])
    else:
        main()
