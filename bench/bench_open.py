#!/usr/bin/env python3
"""MdfFile open time against the data size and the number of blocks.

Run from the repository root, with busrover installed
(pip install --no-build-isolation .):

    python3 bench/bench_open.py [--groups 1 100 1000] [--data-mb 0 256 2048] [--repeat 7]

Opening a file reads the identification and header blocks and every block
reachable from them (block headers, links and fields), never a record. So for
one and the same block graph the open time must not depend on how many bytes of
records the data blocks hold, and it should grow about linearly with the number
of blocks.

For every --groups count G the benchmark writes one finalized CAN log with G
data groups (tests/fixtures/mdf_builder.py), each holding one CAN_DataFrame
channel group with its composed channels, a source block and 16 records. For
every --data-mb size it then grows the last data block, which is the last block
of the file, to that many MB of records: the block's length field (and its
channel group's cycle count) is patched and the file is extended with
truncate(), so the records are zeros that take no disk space. Files live under
bench/data/ and are rewritten on every run.

Printed: a table of the best open time (busrover.MdfFile(path), of --repeat)
per file, its size and block count, the bytes the open reads (counted through
a Python stream, which gets the same read cache as a path), the time per
block, and for each block graph the ratio open(largest data)/open(smallest
data), which should stay close to 1.
"""

import argparse
import gc
import io
import pathlib
import struct
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import mdf_builder as mb  # noqa: E402

DATA = ROOT / "bench" / "data"
RECORDS_PER_GROUP = 16


def import_busrover():
    try:
        import busrover
    except ImportError:
        sys.exit("busrover is not installed: run  pip install --no-build-isolation .  first")
    return busrover


def can_group(rng, n, bus):
    """n classic CAN data frames of one bus as mdf_builder columns."""
    data = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    cols = {
        "timestamp": np.arange(1, n + 1, dtype=np.float64) * 1e-3,
        "channel": np.full(n, bus, np.uint64),
        "id": rng.integers(0x100, 0x7FF, n).astype(np.uint64),
        "ide": np.zeros(n, np.uint64),
        "dlc": np.full(n, 8, np.uint64),
        "dir": np.zeros(n, np.uint64),
        "edl": np.zeros(n, np.uint64),
        "brs": np.zeros(n, np.uint64),
        "esi": np.zeros(n, np.uint64),
        "data_length": np.full(n, 8, np.uint64),
        "data": data,
        "data_size": np.full(n, 8, np.int64),
    }
    return mb.GroupData(mb.can_data_layout(8), cols, bus)


def build_graph(groups):
    """Bytes of a finalized file with `groups` data groups, and the offsets of
    the last data block and of its channel group."""
    rng = np.random.default_rng(groups)
    data_groups = [[can_group(rng, RECORDS_PER_GROUP, 1 + i % 4)] for i in range(groups)]
    data, names, _ = mb.build_bus_file(data_groups, unsorted=False, fd_storage="fixed")
    last = groups - 1
    return data, names["dg%d.dt" % last], names["dg%d.CAN_DataFrame.cg" % last]


def count_blocks(data):
    """Blocks in the file: the 64-byte identification block, then every block
    from offset 64 on (they are written back to back on 8-byte boundaries)."""
    count, pos = 1, 64
    while pos + 24 <= len(data):
        tag, length = struct.unpack_from("<4s4xQ", data, pos)
        if not tag.startswith(b"##") or length < 24:
            raise ValueError("no block at offset %d" % pos)
        count += 1
        pos += length + (-length % 8)
    return count


def write_with_data(path, data, dt, cg, data_bytes):
    """Writes the file with its last data block grown to hold data_bytes of
    records (rounded down to whole records); the growth is a sparse hole."""
    record_size = mb.can_data_layout(8).record_size
    records = max(RECORDS_PER_GROUP, data_bytes // record_size)
    w = mb.MdfWriter(data)
    length = 24 + records * record_size
    w.patch_length(dt, length)
    w.patch_field(cg, 24 + 6 * 8 + 8, "Q", records)  # cycle count, after the record id
    with open(path, "wb") as f:
        f.write(w.buf)
        f.truncate(dt + length)
    return dt + length


class CountingFile(io.FileIO):
    """A file that counts the bytes its reads return."""

    bytes_read = 0

    def read(self, size=-1):
        data = super().read(size)
        self.bytes_read += len(data)
        return data


def bytes_read_by_open(busrover, path):
    """Bytes the open reads, seen through a Python stream (the same read
    cache sits over it as over a path)."""
    with CountingFile(path, "rb") as f:
        busrover.MdfFile(f)
        return f.bytes_read


def check_file(busrover, path, groups, mbytes, smallest, first):
    """A file without grown data must give all its messages back; a grown one
    (too many records to read here) the first measurement of the smallest."""
    f = busrover.MdfFile(str(path))
    if mbytes == smallest:
        if mbytes == 0:
            n = sum(1 for _ in f.get_iterator())
            if n != groups * RECORDS_PER_GROUP:
                sys.exit("%s: %d messages, expected %d" % (path, n, groups * RECORDS_PER_GROUP))
    elif f.get_first_measurement() != first:
        sys.exit("%s: first measurement differs from the smaller file's" % path)


def time_open(busrover, path, repeat):
    best = float("inf")
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.perf_counter()
            f = busrover.MdfFile(path)
            elapsed = time.perf_counter() - start
            best = min(best, elapsed)
            del f
    finally:
        if gc_was:
            gc.enable()
    return best


def fmt_size(n):
    for unit, div in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= div:
            return "%.1f %s" % (n / div, unit)
    return "%d B" % n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--groups", type=int, nargs="+", default=[1, 100, 1000])
    parser.add_argument("--data-mb", type=float, nargs="+", default=[0, 256, 2048],
                        help="bytes of records in the last data block, in MB (0: its 16 records)")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--keep", action="store_true", help="keep the files in bench/data/")
    args = parser.parse_args()
    busrover = import_busrover()
    DATA.mkdir(parents=True, exist_ok=True)
    sizes = sorted(args.data_mb)

    print("%-12s %7s %10s %10s %10s %12s %12s" % ("data groups", "blocks", "data", "file",
                                                 "read", "open ms", "us / block"))
    ratios = []
    for groups in args.groups:
        data, dt, cg = build_graph(groups)
        blocks = count_blocks(data)
        times = []
        first = None
        for mbytes in sizes:
            path = DATA / ("open_g%d_d%g.mf4" % (groups, mbytes))
            file_size = write_with_data(path, data, dt, cg, int(mbytes * 1e6))
            check_file(busrover, path, groups, mbytes, sizes[0], first)
            first = busrover.MdfFile(str(path)).get_first_measurement()
            t = time_open(busrover, str(path), args.repeat)
            times.append(t)
            data_bytes = file_size - dt - 24
            read = bytes_read_by_open(busrover, str(path))
            print("%-12d %7d %10s %10s %10s %12.3f %12.2f" % (groups, blocks, fmt_size(data_bytes),
                                                               fmt_size(file_size), fmt_size(read), t * 1e3,
                                                               t * 1e6 / blocks))
            if not args.keep:
                path.unlink()
        ratios.append((groups, blocks, times))
    print()
    print("ratio open(%g MB data) / open(%g MB data), same block graph (goal: about 1):"
          % (sizes[-1], sizes[0]))
    for groups, blocks, times in ratios:
        print("  %5d data groups, %6d blocks: %.2f" % (groups, blocks, times[-1] / times[0]))
    if len(ratios) > 1:
        (_, b0, t0), (_, b1, t1) = ratios[0], ratios[-1]
        print("ratio open(%d blocks) / open(%d blocks), %g MB data: %.1f for %.1fx the blocks"
              % (b1, b0, sizes[0], t1[0] / t0[0], b1 / b0))


if __name__ == "__main__":
    main()
