#!/usr/bin/env python3
"""Compressed and listed data: seeking in a list of signal data pieces, and
the memory a large compressed data block takes.

    python3 bench/bench_compressed.py [--values 20000] [--piece-kb 4] [--decoded-mb 512] [--repeat 3]

1. Lists: a CAN FD log whose 64-byte payloads are variable-length values in
   signal data cut into a `##DL` list of small pieces (--piece-kb), once with
   the values in record order ("forward") and once in the opposite order
   ("backward": every value lies before the one read just before it). Prints
   the best time of reading every message of each, and backward / forward,
   which stays about 1 when a position is found by the list's piece offsets
   instead of walking the list from its head again. Then the same two files
   with the pieces compressed (`##DZ`).
2. One compressed block: a log whose records are one `##DZ` block (deflate)
   decoding to --decoded-mb of records, iterated message by message in a
   fresh interpreter: the RSS high-water mark minus the RSS before, against
   the decoded size. A block this large is decompressed through a window as
   it is read, so the ratio stays far below 1; asammdf, the peer, loads the
   group's records into memory to read them (same file, same run).
"""
import argparse
import json
import pathlib
import struct
import subprocess
import sys
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from bench_iterate import max_rss_bytes, reset_max_rss, rss_bytes  # noqa: E402

from fixtures import mdf_builder as mb  # noqa: E402

DATA = ROOT / "bench" / "data"


def listed_values(values, piece_kb, backward, compressed):
    """A sorted CAN FD log with its payloads in a list of signal data pieces."""
    messages = [mb.can_frame(0.001 * k, 0x100 + k % 64, bytes((k + i) % 256 for i in range(64)))
                for k in range(values)]
    log = mb.sorted_bus_log(messages, fd_storage="sd")
    w = log.writer()
    sd = log.blocks["dg0.CAN_DataFrame.sd"]
    (length,) = struct.unpack_from("<Q", log.data, sd + 8)
    entries, at = [], 24
    while at < length:
        (n,) = struct.unpack_from("<I", log.data, sd + at)
        entries.append(log.data[sd + at:sd + at + 4 + n])
        at += 4 + n
    order = list(reversed(range(len(entries)))) if backward else list(range(len(entries)))
    offsets, body = [0] * len(entries), bytearray()
    for k in order:
        offsets[k] = len(body)
        body += entries[k]
    # Each record's offset field: the DataBytes channel's byte offset in the record.
    dt = log.blocks["dg0.dt"]
    (dt_length,) = struct.unpack_from("<Q", log.data, dt + 8)
    record = (dt_length - 24) // len(messages)
    cn = log.blocks["dg0.CAN_DataFrame.cn.CAN_DataFrame.DataBytes"]
    (byte_offset,) = struct.unpack_from("<I", log.data, cn + 24 + 8 * 8 + 4)
    for k in range(len(messages)):
        field = dt + 24 + k * record + byte_offset
        assert backward or struct.unpack_from("<Q", log.data, field)[0] == offsets[k]
        w.patch(field, "Q", offsets[k])
    size = piece_kb * 1024
    chunks = [bytes(body[i:i + size]) for i in range(0, len(body), size)]
    pieces = [w.dz(c, original=b"SD") if compressed else w.sd(c) for c in chunks]
    w.patch_link(cn, 5, w.dl(pieces, [len(c) for c in chunks]))  # the channel's data link
    return w.getvalue()


def one_block(decoded_mb):
    log = mb.sorted_bus_log([mb.can_frame(0.001 * k, 0x100, bytes([k % 256] * 8)) for k in range(64)])
    body = log.data[log.blocks["dg0.dt"] + 24:]
    packer = zlib.compressobj(6)
    chunk = body * (2**20 // len(body) + 1)
    chunk = chunk[:len(chunk) // len(body) * len(body)]
    decoded = decoded_mb * 2**20 // len(chunk) * len(chunk)
    packed = b"".join(packer.compress(chunk) for _ in range(decoded // len(chunk))) + packer.flush()
    w = log.writer()
    w.patch_link(log.blocks["dg0"], 2, w.dz(b"", claimed=decoded, packed=packed))
    return w.getvalue(), decoded


def best_read_seconds(path, repeat):
    import busrover

    best = None
    count = 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        count = sum(1 for _ in busrover.MdfFile(path).get_iterator())
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best, count


def worker(kind, path):
    """Peak RSS growth of reading every message (busrover) or the group's
    records (asammdf) of path, the libraries imported before."""
    if kind == "busrover":
        import busrover

        def read():
            mdf = busrover.MdfFile(path, limits=busrover.Limits(max_expansion=2**20))
            return sum(1 for _ in mdf.get_iterator())
    else:
        import asammdf

        def read():
            with asammdf.MDF(path) as mdf:
                return len(mdf.get("CAN_DataFrame.ID", 0).samples)
    before = rss_bytes()
    reset_max_rss()
    count = read()
    print(json.dumps({"peak": max_rss_bytes() - before, "count": count}))


def run_worker(kind, path):
    """The worker's figures, or the last line of its error."""
    out = subprocess.run([sys.executable, __file__, "--worker", kind, str(path)], capture_output=True, text=True)
    if out.returncode != 0:
        return (out.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--values", type=int, default=20000)
    parser.add_argument("--piece-kb", type=int, default=4)
    parser.add_argument("--decoded-mb", type=int, default=512)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    DATA.mkdir(parents=True, exist_ok=True)

    print("Lists of signal data: %d values in pieces of %d KB" % (args.values, args.piece_kb))
    for compressed in (False, True):
        seconds = {}
        for backward in (False, True):
            path = DATA / ("listed_%s_%s.mf4" % ("dz" if compressed else "sd", "back" if backward else "fwd"))
            path.write_bytes(listed_values(args.values, args.piece_kb, backward, compressed))
            seconds[backward], count = best_read_seconds(path, args.repeat)
            assert count == args.values, count
        print("  %-12s forward %.3f s, backward %.3f s, backward / forward %.2f"
              % ("compressed" if compressed else "plain", seconds[False], seconds[True],
                 seconds[True] / seconds[False]))

    data, decoded = one_block(args.decoded_mb)
    path = DATA / "one_dz_block.mf4"
    path.write_bytes(data)
    print("One compressed block: %.1f MB file decoding to %d MB of records" % (len(data) / 1e6, decoded >> 20))
    for kind in ("busrover", "asammdf"):
        result = run_worker(kind, path)
        if isinstance(result, str):
            print("  %-8s  could not read it: %s" % (kind, result))
            continue
        print("  %-8s  peak RSS growth %7.1f MB = %.3f x the decoded size (%d records)"
              % (kind, result["peak"] / 1e6, result["peak"] / decoded, result["count"]))


if __name__ == "__main__":
    main()
