#!/usr/bin/env python3
"""Many files as one table: busrover.read_frames on one process against
busrover.dask.read_frames on a local Dask cluster of worker processes.

Run from the repository root, with busrover, dask[dataframe] and distributed
installed:

    python3 bench/bench_fleet.py [--files 40] [--frames 250000] [--workers 2] [--repeat 1]

The fleet (written once by bench/gen_logs.py's generator and kept in
bench/data/fleet_<frames>/) is --files logs of --frames frames on two CAN
buses with 20 % CAN FD frames, sorted and unsorted files alternating: one
logger's recording cut into pieces, each file starting 200 s after the one
before, so that their time ranges do not overlap. Every
run is a fresh read of all files (page-cached after the first); the best of
--repeat counts.

Printed:
  * one process: busrover.read_frames(paths) -- rows/s, and how the time
    splits into reading the tables and joining them in time order;
  * the cluster (LocalCluster of --workers processes with one thread each,
    started before the clock runs): the same table persisted on the workers
    (the cluster's way to hold it), rows/s and the ratio to one process
    (goal: <= 0.6); then the same table gathered into the client process, to
    show what moving the rows costs;
  * a file's time range (MdfFile._time_bounds, what known_divisions=True
    costs per file) against reading its table, for a sorted and an unsorted
    file.
"""

import argparse
import gc
import os
import pathlib
import struct
import sys
import time

import gen_logs  # the script's folder is on sys.path

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data"


FILE_SPACING_NS = 200 * 10**9  # longer than a file of 250 000 frames lasts


def consecutive(data, i):
    """The file as piece i of one recording: its start time moved on by i
    file spacings (the header block's start time, after its six links)."""
    hd = 64
    assert data[hd:hd + 4] == b"##HD" and struct.unpack_from("<Q", data, hd + 16)[0] == 6
    data = bytearray(data)
    at = hd + 24 + 6 * 8
    start = struct.unpack_from("<Q", data, at)[0]
    struct.pack_into("<Q", data, at, start + i * FILE_SPACING_NS)
    return bytes(data)


def write_fleet(files, frames):
    folder = DATA / ("fleet_%d" % frames)
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(files):
        path = folder / ("log_%03d.mf4" % i)
        if not path.exists():
            layout = "sorted" if i % 2 == 0 else "unsorted"
            args = gen_logs.parse_args([str(path), "--frames", str(frames), "--layout", layout,
                                        "--groups", "2", "--fd-ratio", "0.2", "--seed", str(1000 + i)])
            data, _ = gen_logs.generate(args)
            data = consecutive(data, i)
            tmp = path.with_suffix(".tmp")
            tmp.write_bytes(data)
            tmp.rename(path)
            print("  wrote %s (%s, %.1f MB)" % (path.name, layout, len(data) / 1e6), flush=True)
        paths.append(str(path))
    return paths


def best_of(repeat, run):
    """(best seconds, result of that run)"""
    best = None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = run()
        took = time.perf_counter() - t0
        if best is None or took < best[0]:
            best = (took, result)
        result = None
    return best


def _cpu_seconds():
    return time.process_time()


def one_process(paths, repeat):
    import busrover
    from busrover._fleet import gc_paused

    def run():
        cpu = time.process_time()
        rows = len(busrover.read_frames(paths))
        return rows, time.process_time() - cpu

    seconds, (rows, cpu) = best_of(repeat, run)
    gc.collect()
    # Where the time goes: the tables themselves (as read_frames reads them),
    # then joining them.
    with gc_paused():
        t0 = time.perf_counter()
        tables = [busrover.MdfFile(p).get_data_frame_can() for p in paths]
        read = time.perf_counter() - t0
        del tables
    gc.collect()
    return rows, seconds, cpu, read


def _import_busrover():
    import busrover.dask  # noqa: F401


def cluster(paths, workers, repeat):
    import distributed

    import busrover.dask

    t0 = time.perf_counter()
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as lc, distributed.Client(lc) as client:
        client.run(_import_busrover)  # imports are not part of the read
        startup = time.perf_counter() - t0

        def persisted():
            before = client.run(_cpu_seconds)
            frames = busrover.dask.read_frames(paths).persist()
            distributed.wait(frames)
            after = client.run(_cpu_seconds)
            cpu = sorted(after[w] - before[w] for w in before)
            rows = int(frames.map_partitions(len).sum().compute())
            holders = client.who_has(frames)
            per_worker = {}
            for workers in holders.values():
                for w in workers:
                    per_worker[w] = per_worker.get(w, 0) + 1
            del frames
            return rows, per_worker, cpu

        held, (rows, per_worker, worker_cpu) = best_of(repeat, persisted)
        graph, ranged = best_of(1, lambda: busrover.dask.read_frames(paths, known_divisions=True))
        assert ranged.known_divisions and ranged.npartitions == len(paths)
        time.sleep(0.5)  # let the workers release the persisted partitions
        gathered, table = best_of(1, lambda: busrover.dask.read_frames(paths).compute())
        assert len(table) == rows
        del table
    return rows, startup, held, gathered, per_worker, graph, worker_cpu


def bounds_cost(paths, repeat):
    import busrover

    out = []
    for path in paths[:2]:
        def bounds():
            return busrover.MdfFile(path)._time_bounds(1)

        def table():
            return len(busrover.MdfFile(path).get_data_frame_can())

        b, _ = best_of(max(repeat, 3), bounds)
        t, _ = best_of(max(repeat, 1), table)
        out.append((path, b, t))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--files", type=int, default=40)
    p.add_argument("--frames", type=int, default=250_000)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--repeat", type=int, default=1)
    args = p.parse_args()

    print("fleet: %d files x %d frames (bench/data/fleet_%d)" % (args.files, args.frames, args.frames), flush=True)
    paths = write_fleet(args.files, args.frames)
    size = sum(os.path.getsize(x) for x in paths) / 1e6
    print("  %.0f MB on disk; %d CPU cores visible (figures from a shared machine are noisy)"
          % (size, os.cpu_count()))

    rows, single, single_cpu, read = one_process(paths, args.repeat)
    print("\none process, busrover.read_frames:")
    print("  %d CAN data frame rows in %.2f s: %.2f M rows/s (CPU time %.2f s)"
          % (rows, single, rows / single / 1e6, single_cpu))
    print("  the tables alone (read again afterwards, into warm memory): %.2f s; the rest (joining them,"
          % read)
    print("  and the one pass of Python's cyclic collector over the rows' lists when the read ends): about %.2f s"
          % max(single - read, 0.0))

    crows, startup, held, gathered, per_worker, graph, worker_cpu = cluster(paths, args.workers, args.repeat)
    assert crows == rows, (crows, rows)
    print("\nDask, LocalCluster of %d worker processes x 1 thread (started in %.1f s, not counted):"
          % (args.workers, startup))
    print("  persisted on the workers: %.2f s, %.2f M rows/s; partitions per worker: %s; "
          "CPU time per worker: %s s"
          % (held, rows / held / 1e6, sorted(per_worker.values()), ", ".join("%.2f" % c for c in worker_cpu)))
    print("  gathered into the client: %.2f s, %.2f M rows/s" % (gathered, rows / gathered / 1e6))
    print("  building the graph with known_divisions=True (every file's time range, on the client): %.2f s"
          % graph)

    print("\na file's time range (known_divisions) against its table:")
    for path, b, t in bounds_cost(paths, args.repeat):
        kind = "sorted" if int(path[-7:-4]) % 2 == 0 else "unsorted"
        print("  %-8s %s: _time_bounds %.1f ms, get_data_frame_can %.0f ms (%.1f %%)"
              % (kind, os.path.basename(path), b * 1e3, t * 1e3, 100 * b / t))

    ratio = held / single
    cpu_ratio = worker_cpu[-1] / single_cpu
    print("\nsummary")
    print("  two-worker time / one-process time: %.2f (persisted; goal <= 0.60: %s)"
          % (ratio, "met" if ratio <= 0.6 else "NOT met"))
    print("  busiest worker's CPU time / one process's CPU time: %.2f (what the ratio comes to where each"
          % cpu_ratio)
    print("  worker has a core of its own; on a machine shared with other jobs the wall-clock ratio is not)")
    print("  gathered into the client / one process: %.2f" % (gathered / single))
    try:
        print("  load average during the run: %.1f on %d cores" % (os.getloadavg()[0], os.cpu_count()))
    except OSError:
        pass


if __name__ == "__main__":
    sys.exit(main())
