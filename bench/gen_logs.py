#!/usr/bin/env python3
"""Generates realistic CAN / CAN FD / LIN bus-logging MDF4 files for the
benchmarks.

    python bench/gen_logs.py OUT.mf4 --frames 1000000 --layout sorted \
        --fd-ratio 0.2 --groups 2

Each of the --groups CAN buses carries frames from a pool of periodic
identifiers (mostly 11-bit, a share --extended-ratio of 29-bit J1939-style
ones) at a mean rate of
1-5 kHz, with strictly increasing microsecond time stamps. A share of the data
frames (--fd-ratio) are CAN FD frames of 12 to 64 bytes; remote and error frames
are sprinkled in; --lin-ratio adds a LIN bus.

Layouts:
  sorted    one data group per bus and frame kind (record id size 0), as a
            finalized file; CAN FD payloads in a signal data block (--fd-storage
            sd, default) or a 64-byte field (fixed).
  unsorted  one data group per bus with interleaved records (record ids of
            --record-id-size bytes), "UnFinMF " identification; CAN FD payloads
            as records of a variable-length channel group (vlsd, default), a
            signal data block (sd) or a fixed field.

Everything is built as numpy columns and packed in bulk, so a million frames
take a few seconds.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from fixtures import mdf_builder as mb  # noqa: E402

FD_LENGTHS = np.array(mb.FD_LENGTHS)
# DLC code for every payload length 0..64 (the smallest code that holds it).
LEN_TO_DLC = np.searchsorted(FD_LENGTHS, np.arange(65)).astype(np.uint64)


def id_pool(rng, count, extended_share):
    """Distinct identifiers with weights of periodic messages (10 ms .. 1 s)."""
    n_ext = int(round(count * extended_share))
    std = rng.choice(np.arange(0x080, 0x800), count - n_ext, replace=False)
    ext = (0x18000000 | rng.choice(1 << 24, n_ext, replace=False))
    ids = np.concatenate([std, ext]).astype(np.uint64)
    ide = np.concatenate([np.zeros(count - n_ext), np.ones(n_ext)]).astype(np.uint64)
    period = rng.choice([0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0], count)
    weight = (1.0 / period)
    return ids, ide, weight / weight.sum()


def bus_times(rng, n, start_us):
    """Strictly increasing integer microsecond stamps at 1-5 kHz."""
    rate = rng.uniform(1000.0, 5000.0)
    steps = np.maximum(1, np.rint(rng.exponential(1e6 / rate, n))).astype(np.int64)
    return start_us + np.cumsum(steps)


def columns(ticks, layout_ts):
    return (ticks.astype(np.uint64) if layout_ts == "u64"
            else ticks.astype(np.float64) * 1e-6)


def can_bus(rng, n, bus, args, layout_args):
    """GroupData of the data, remote and error frames of one CAN bus."""
    ticks = bus_times(rng, n, int(rng.integers(0, 1000)))
    r = rng.random(n)
    is_err = r < args.error_ratio
    is_rtr = ~is_err & (r < args.error_ratio + args.remote_ratio)
    is_data = ~(is_err | is_rtr)
    is_fd = is_data & (rng.random(n) < args.fd_ratio)

    ids, ides, weights = id_pool(rng, 60, args.extended_ratio)
    cls_len = rng.choice([8, 8, 8, 8, 8, 6, 4, 2, 1, 0], len(ids)).astype(np.int64)
    fd_ids, fd_ides, fd_weights = id_pool(rng, 20, args.extended_ratio)
    fd_len = rng.choice(FD_LENGTHS[9:], len(fd_ids)).astype(np.int64)

    pick = rng.choice(len(ids), n, p=weights)
    fd_pick = rng.choice(len(fd_ids), n, p=fd_weights)
    can_id = np.where(is_fd, fd_ids[fd_pick], ids[pick])
    ide = np.where(is_fd, fd_ides[fd_pick], ides[pick])
    length = np.where(is_fd, fd_len[fd_pick], cls_len[pick])
    direction = (rng.random(n) < 0.05).astype(np.uint64)

    groups = []
    sel = np.flatnonzero(is_data)
    if len(sel):
        storage = args.fd_storage
        width = 64 if (storage in ("sd", "vlsd") or is_fd.any()) else 8
        k = len(sel)
        data = rng.integers(0, 256, (k, width), dtype=np.uint8)
        data[np.arange(width) >= length[sel][:, None]] = 0
        fd = is_fd[sel]
        cols = {
            "timestamp": columns(ticks[sel], layout_args["timestamp"]),
            "channel": np.full(k, bus, np.uint64),
            "id": can_id[sel], "ide": ide[sel],
            "dlc": LEN_TO_DLC[length[sel]],
            "dir": direction[sel],
            "edl": fd.astype(np.uint64),
            "brs": (fd & (rng.random(k) < 0.9)).astype(np.uint64),
            "esi": (fd & (rng.random(k) < 0.01)).astype(np.uint64),
            "data_length": length[sel].astype(np.uint64),
            "data": data, "data_size": length[sel],
        }
        field = "vlsd" if storage in ("sd", "vlsd") else width
        groups.append(mb.GroupData(mb.can_data_layout(field, **layout_args),
                                   cols, bus))
    sel = np.flatnonzero(is_rtr)
    if len(sel):
        dlc = rng.integers(0, 9, len(sel)).astype(np.uint64)
        cols = {
            "timestamp": columns(ticks[sel], layout_args["timestamp"]),
            "channel": np.full(len(sel), bus, np.uint64),
            "id": ids[pick[sel]], "ide": ides[pick[sel]], "dlc": dlc,
            "dir": direction[sel], "data_length": dlc,
        }
        groups.append(mb.GroupData(mb.can_remote_layout(**layout_args), cols,
                                   bus))
    sel = np.flatnonzero(is_err)
    if len(sel):
        cols = {
            "timestamp": columns(ticks[sel], layout_args["timestamp"]),
            "channel": np.full(len(sel), bus, np.uint64),
            "error_type": rng.integers(1, 6, len(sel)).astype(np.uint64),
        }
        groups.append(mb.GroupData(mb.can_error_layout(**layout_args), cols,
                                   bus))
    return groups, int(ticks[-1]) if n else 0


def lin_bus(rng, n, bus, end_us, layout_args):
    ticks = np.sort(rng.choice(max(end_us, n) + 1, n, replace=False)) + 1
    ids = rng.choice(0x3C, 16, replace=False).astype(np.uint64)
    lens = rng.choice([2, 4, 8], 16).astype(np.int64)
    pick = rng.integers(0, 16, n)
    length = lens[pick]
    data = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    data[np.arange(8) >= length[:, None]] = 0
    cols = {
        "timestamp": columns(ticks, layout_args["timestamp"]),
        "channel": np.full(n, bus, np.uint64),
        "id": ids[pick],
        "dir": (rng.random(n) < 0.5).astype(np.uint64),
        "data_length": length.astype(np.uint64),
        "received_data_byte_count": length.astype(np.uint64),
        "data": data, "data_size": length,
    }
    return mb.GroupData(mb.lin_layout(**layout_args), cols, bus)


def generate(args):
    """Returns (file bytes, data groups: a list of GroupData lists)."""
    rng = np.random.default_rng(args.seed)
    layout_args = dict(composed=not args.flat, timestamp=args.timestamp,
                       time_factor=1e-6)
    n_lin = int(round(args.frames * args.lin_ratio))
    n_can = args.frames - n_lin
    per_bus = [n_can // args.groups + (i < n_can % args.groups)
               for i in range(args.groups)]
    buses, end_us = [], 0
    for i, n in enumerate(per_bus):
        groups, end = can_bus(rng, n, i + 1, args, layout_args)
        buses.append(groups)
        end_us = max(end_us, end)
    if n_lin:
        buses.append([lin_bus(rng, n_lin, args.groups + 1, end_us,
                              layout_args)])

    unsorted = args.layout == "unsorted"
    if unsorted:
        data_groups = [g for g in buses if g]
    else:
        data_groups = [[g] for groups in buses for g in groups]
    flags = 0
    if unsorted or args.stale_dt:
        flags = mb.UNFIN_UPDATE_CG_COUNTER
    if args.stale_dt:
        flags |= mb.UNFIN_UPDATE_LAST_DT_LENGTH
    comment = mb.hd_comment_xml("benchmark log", {
        "generator": "gen_logs.py", "frames": args.frames,
        "seed": args.seed, "layout": args.layout})
    data, _, _ = mb.build_bus_file(
        data_groups, unsorted=unsorted, record_id_size=args.record_id_size,
        fd_storage=args.fd_storage, unfinalized_flags=flags,
        last_dt_length="stale" if args.stale_dt else "correct",
        comment=comment)
    return data, data_groups


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out", type=pathlib.Path)
    p.add_argument("--frames", type=int, default=100_000)
    p.add_argument("--layout", choices=("sorted", "unsorted"), default="sorted")
    p.add_argument("--groups", type=int, default=2,
                   help="number of CAN buses (one data group each, or more "
                        "in sorted files: one per bus and frame kind)")
    p.add_argument("--fd-ratio", type=float, default=0.2)
    p.add_argument("--fd-storage", choices=("auto", "fixed", "sd", "vlsd"),
                   default="auto",
                   help="auto: sd for sorted, vlsd for unsorted files")
    p.add_argument("--remote-ratio", type=float, default=0.0005)
    p.add_argument("--error-ratio", type=float, default=0.0005)
    p.add_argument("--extended-ratio", type=float, default=0.2,
                   help="share of 29-bit identifiers in the identifier pools")
    p.add_argument("--lin-ratio", type=float, default=0.0,
                   help="share of the frames on an extra LIN bus")
    p.add_argument("--record-id-size", type=int, choices=(1, 2, 4, 8),
                   default=1)
    p.add_argument("--timestamp", choices=("f64", "u64"), default="f64",
                   help="f64 seconds, or u64 microseconds with a conversion")
    p.add_argument("--flat", action="store_true",
                   help="frame channels directly in the channel group, not "
                        "composed under CAN_DataFrame / LIN_Frame (python-can's "
                        "MF4Reader finds no frames in such files)")
    p.add_argument("--stale-dt", action="store_true",
                   help="unfinalized file whose last data block declares "
                        "length 24 (bit 2 of the unfinalized flags)")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args(argv)
    if args.fd_storage == "auto":
        args.fd_storage = "vlsd" if args.layout == "unsorted" else "sd"
    if args.fd_storage == "vlsd" and args.layout == "sorted":
        p.error("--fd-storage vlsd needs --layout unsorted")
    if args.groups < 1 or args.frames < 0:
        p.error("--groups must be >= 1 and --frames >= 0")
    return args


def main(argv=None):
    args = parse_args(argv)
    t0 = time.perf_counter()
    data, data_groups = generate(args)
    frames = sum(g.n for groups in data_groups for g in groups)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_bytes(data)
    dt = time.perf_counter() - t0
    print("%s: %d frames, %s layout, %.1f MB, written in %.2f s"
          % (args.out, frames, args.layout, len(data) / 1e6, dt))


if __name__ == "__main__":
    main()
