#!/usr/bin/env python3
"""Logs in object storage: what reading an s3:// object costs against a
real S3 protocol server (moto) on 127.0.0.1, run in a process of its own.

    python bench/bench_remote.py [--frames 1000000] [--big-mb 1024] [--rounds 3] [--no-peer]

For a sorted log of --frames frames (bench/gen_logs.py) and a log of about
--big-mb MB whose data is one data block (a generated log's records
repeated, time stamps shifted), prints the requests and body bytes the
server answered, its CPU time and the time taken for:

- busrover.open(url) (the block graph only);
- `busrover info URL` as a command (credentials and endpoint from the
  environment, as a user gives them);
- get_first_measurement() on a fresh open;
- a full iteration (get_iterator()) on a fresh open, its messages/s, the
  time making the iterator took (its pass over every time stamp, before the
  first message) and the ratio to the same file read from the local disk;
- fetching the whole object alone, in ranges of the largest fetch and as
  one streamed GET (the bound on what fetching costs an iteration);
- with --rounds N, N interleaved rounds of the full iteration without the
  reader's advice (the file left to find the data sections by its reads,
  as before the reader told it), with it, and locally;
- asammdf opening the same object through s3fs (MDF(fs.open(url))) and
  reading its first time stamp, as the peer (--no-peer leaves it out).

Goals: `busrover info` on the large object fetches <= 1 MB in <= 20
requests; the full iteration reaches >= 50 % of the local speed.
"""

import argparse
import gc
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

import gen_logs  # noqa: E402

from fixtures import mdf_builder as mb  # noqa: E402
from fixtures.s3_server import ACCESS_KEY, SECRET_KEY, S3Server  # noqa: E402

DATA = ROOT / "bench" / "data"
BUCKET = "bench"
TILE_RECORDS = 1_000_000
INFO_GOAL = (1 << 20, 20)
ITERATION_GOAL = 0.5


def sorted_log(frames):
    path = DATA / ("remote_sorted_%d.mf4" % frames)
    if not path.exists():
        gen_logs.main([str(path), "--frames", str(frames), "--layout", "sorted"])
    return path


def big_log(mbytes):
    """A finalized log of one CAN bus whose data group holds about mbytes MB
    of classic CAN records in one data block: TILE_RECORDS generated records
    repeated, each repetition's time stamps after the one before."""
    path = DATA / ("remote_big_%dmb.mf4" % mbytes)
    if path.exists():
        return path
    rng = np.random.default_rng(5)
    layout = mb.can_data_layout(8)
    n = TILE_RECORDS
    columns = {
        "timestamp": np.cumsum(rng.integers(100, 900, n)).astype(np.float64) * 1e-6,
        "channel": np.ones(n, np.uint64),
        "id": rng.choice(np.arange(0x100, 0x7FF, dtype=np.uint64), n),
        "ide": np.zeros(n, np.uint64), "dlc": np.full(n, 8, np.uint64), "dir": np.zeros(n, np.uint64),
        "edl": np.zeros(n, np.uint64), "brs": np.zeros(n, np.uint64), "esi": np.zeros(n, np.uint64),
        "data_length": np.full(n, 8, np.uint64),
        "data": rng.integers(0, 256, (n, 8), dtype=np.uint8), "data_size": np.full(n, 8, np.int64),
    }
    data, names, _ = mb.build_bus_file([[mb.GroupData(layout, columns, 1)]], unsorted=False, fd_storage="fixed")
    dt, cg = names["dg0.dt"], names["dg0.CAN_DataFrame.cg"]
    tile = np.frombuffer(data, np.uint8, n * layout.record_size, dt + 24).reshape(n, layout.record_size).copy()
    span = columns["timestamp"][-1] + 1e-3
    tiles = max(1, (mbytes << 20) // tile.nbytes)
    w = mb.MdfWriter(data)
    w.patch_length(dt, 24 + tiles * tile.nbytes)
    w.patch_field(cg, 24 + 6 * 8 + 8, "Q", tiles * n)  # cycle count, after the record id
    DATA.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    with open(path.with_suffix(".tmp"), "wb") as f:
        f.write(bytes(w.buf[:dt + 24]))
        stamps = tile[:, 0:8].view("<f8")
        base = stamps.copy()
        for i in range(tiles):
            stamps[:, 0] = base[:, 0] + i * span
            f.write(tile.tobytes())
    path.with_suffix(".tmp").rename(path)
    print("%s: %d records, %.0f MB, written in %.1f s"
          % (path, tiles * n, path.stat().st_size / 1e6, time.perf_counter() - t0))
    return path


def server_cpu(server):
    """CPU seconds the server's process has used (Linux' /proc; 0 elsewhere)."""
    try:
        with open("/proc/%d/stat" % server.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(server, what):
    """(result, seconds, requests, body bytes) of what(); the server's CPU
    seconds for it go to the next row printed."""
    global SERVER_CPU
    gc.collect()
    server.traffic.reset()
    cpu = server_cpu(server)
    t0 = time.perf_counter()
    result = what()
    seconds = time.perf_counter() - t0
    SERVER_CPU = server_cpu(server) - cpu
    seen = server.traffic.snapshot()
    return result, seconds, seen["requests"], seen["body_bytes"]


SERVER_CPU = 0.0


def count_messages(mdf):
    """(messages, seconds of making the iterator: its pass over the time stamps)."""
    t0 = time.perf_counter()
    iterator = mdf.get_iterator()
    stamps = time.perf_counter() - t0
    n = 0
    for _ in iterator:
        n += 1
    return n, stamps


def cli_info(url, endpoint):
    env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS_KEY, AWS_SECRET_ACCESS_KEY=SECRET_KEY,
               AWS_ENDPOINT_URL_S3=endpoint, AWS_DEFAULT_REGION="us-east-1")
    done = subprocess.run([sys.executable, "-m", "busrover", "info", url, "-q", "--json"], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return "FAILED: " + done.stderr.strip()
    info = json.loads(done.stdout)
    return "%s messages" % format(info.get("messages", 0), ",")


def fmt_bytes(n):
    return "%.1f MB" % (n / 1e6) if n >= 1e6 else "%.1f kB" % (n / 1e3)


def row(label, seconds, requests, nbytes, extra=""):
    print("  %-34s %9.3f s %6d requests %11s  server CPU %5.2f s  %s"
          % (label, seconds, requests, fmt_bytes(nbytes), SERVER_CPU, extra))


def fetch_alone(busrover, server, url, size):
    """Rows for fetching the whole object without reading it: in ranges of
    the largest fetch, one after another, and as one streamed GET read in
    pieces, the two ways a RemoteFile fetches a data section."""
    import s3fs

    from busrover import _remote

    fs = s3fs.S3FileSystem(**server.storage_options)
    path = url[len("s3://"):]

    def ranges():
        step = _remote.LARGEST_FETCH
        return sum(len(fs.cat_file(path, start=at, end=min(size, at + step))) for at in range(0, size, step))

    def stream():
        s, n = _remote._Stream(fs, path, 0, size), 0
        try:
            while n < size:
                n += len(s.read(min(_remote.STREAM_PIECE, size - n)))
        finally:
            s.close()
        return n

    for label, fetch in [("fetch alone: %d MB ranges" % (_remote.LARGEST_FETCH >> 20), ranges),
                         ("fetch alone: one stream", stream)]:
        n, s, r, b = measure(server, fetch)
        assert n == size, (n, size)
        row(label, s, r, b, "%.0f MB/s" % (size / s / 1e6))


def advice_rounds(busrover, server, url, local, rounds):
    """Rows of rounds interleaved full iterations: a remote file that
    takes no advice, one that does, and the local file."""
    from busrover import _remote

    class Unadvised(_remote.RemoteFile):
        @property
        def advise(self):
            raise AttributeError("advise")  # what the extension looks for, absent

    def remote(kind):
        fs, path = _remote.filesystem(url, server.storage_options)
        source = kind(fs, path, url, server.storage_options)
        return _remote.opened(source, busrover.MdfFile(source))

    for i in range(rounds):
        seconds = {}
        for label, open_one in [("without advice", lambda: remote(Unadvised)),
                                ("with advice", lambda: remote(_remote.RemoteFile)),
                                ("local", lambda: busrover.MdfFile(str(local)))]:
            mdf = open_one()
            (count, stamps), s, r, b = measure(server, lambda: count_messages(mdf))
            mdf = None
            seconds[label] = s
            row("round %d: %s" % (i + 1, label), s, r, b, "time stamps first: %.1f s" % stamps)
        print("  round %d: remote / local %.0f %% without advice, %.0f %% with" % (
            i + 1, 100 * seconds["local"] / seconds["without advice"], 100 * seconds["local"] / seconds["with advice"]))


def bench_object(busrover, server, url, local, peer, rounds=0):
    size = local.stat().st_size
    options = server.storage_options
    print("\n%s (%s, %s)" % (url, local.name, fmt_bytes(size)))
    _, s, r, b = measure(server, lambda: busrover.open(url, storage_options=options))
    row("busrover.open", s, r, b, "%.3f %% of the object" % (100.0 * b / size))
    info, s, r, b = measure(server, lambda: cli_info(url, server.endpoint))
    row("busrover info (command)", s, r, b, info)
    info_cost = (r, b)
    _, s, r, b = measure(server, busrover.open(url, storage_options=options).get_first_measurement)
    row("get_first_measurement (after open)", s, r, b)
    remote = busrover.open(url, storage_options=options)
    (count, stamps), remote_s, r, b = measure(server, lambda: count_messages(remote))
    row("full iteration (after open)", remote_s, r, b,
        "%.2f M messages/s (time stamps first: %.1f s)" % (count / remote_s / 1e6, stamps))
    remote = None
    local_mdf = busrover.MdfFile(str(local))
    (local_count, stamps), local_s, _, _ = measure(server, lambda: count_messages(local_mdf))
    assert local_count == count, (local_count, count)
    ratio = local_s / remote_s
    row("full iteration, local file", local_s, 0, 0,
        "%.2f M messages/s (time stamps first: %.1f s)" % (count / local_s / 1e6, stamps))
    print("  remote / local iteration speed: %.0f %%" % (100 * ratio))
    fetch_alone(busrover, server, url, size)
    if rounds:
        advice_rounds(busrover, server, url, local, rounds)
    if peer:
        import asammdf
        import s3fs

        def asammdf_open():
            fs = s3fs.S3FileSystem(**options)
            f = fs.open(url, "rb")
            return asammdf.MDF(f), f

        (peer_mdf, f), s, r, b = measure(server, asammdf_open)
        row("asammdf MDF(s3fs file) (peer)", s, r, b, "%.3f %% of the object" % (100.0 * b / size))
        peer_mdf.close()
        f.close()
    return info_cost, ratio


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, default=1_000_000)
    p.add_argument("--big-mb", type=int, default=1024)
    p.add_argument("--rounds", type=int, default=0)
    p.add_argument("--no-peer", action="store_true")
    args = p.parse_args()
    try:
        import busrover
    except ImportError:
        sys.exit("busrover is not installed: run  pip install --no-build-isolation .  first")
    logs = [sorted_log(args.frames), big_log(args.big_mb)]
    with S3Server(in_process=False) as server:
        import s3fs

        # moto joins the parts of a large upload slowly: a retry of the
        # joining request while the first still runs would fail both.
        fs = s3fs.S3FileSystem(**server.storage_options,
                               config_kwargs={"read_timeout": 3600, "retries": {"max_attempts": 1}})
        fs.mkdir(BUCKET)
        urls = []
        for path in logs:
            url = "s3://%s/%s" % (BUCKET, path.name)
            t0 = time.perf_counter()
            fs.put_file(str(path), url)
            print("uploaded %s in %.1f s" % (url, time.perf_counter() - t0))
            urls.append(url)
        print("server: moto %s at %s (a process of its own); load: %s"
              % (__import__("moto").__version__, server.endpoint, os.getloadavg()))
        results = [bench_object(busrover, server, url, path, not args.no_peer, args.rounds)
                   for url, path in zip(urls, logs)]
    (info_requests, info_bytes), _ = results[-1]
    print("\ngoals (large object):")
    print("  busrover info: %s in %d requests (goal <= %s in <= %d): %s"
          % (fmt_bytes(info_bytes), info_requests, fmt_bytes(INFO_GOAL[0]), INFO_GOAL[1],
             "met" if info_bytes <= INFO_GOAL[0] and info_requests <= INFO_GOAL[1] else "NOT met"))
    for (_, ratio), path in zip(results, logs):
        print("  iteration %s: %.0f %% of local (goal >= %.0f %%): %s"
              % (path.name, 100 * ratio, 100 * ITERATION_GOAL, "met" if ratio >= ITERATION_GOAL else "NOT met"))


if __name__ == "__main__":
    main()
