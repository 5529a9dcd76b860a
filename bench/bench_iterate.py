#!/usr/bin/env python3
"""Message reading speed and memory: C++ core, busrover.get_iterator, python-can.

Run from the repository root, with busrover installed
(pip install --no-build-isolation .) and python-can and asammdf for the peer:

    python3 bench/bench_iterate.py [--frames 1000000] [--peer-frames N] [--no-peer] [--repeat 3]

Logs (written once by bench/gen_logs.py and cached in bench/data/), each with
two CAN buses and a few remote and error frames:
  sorted    20 % CAN FD frames; one data group per bus and frame kind, FD
            payloads in signal data blocks (6 data groups)
  unsorted  20 % CAN FD frames; one data group per bus, records of the data,
            remote and error channel groups and of a variable-length payload
            group interleaved (2 data groups)
  classic   classic CAN only, 8-byte payload field, sorted: the case of the
            core's 20 M records/s goal (busrover and the C++ core only, unless
            --peer-all)
  logger    written the way loggers write it: one unsorted data group on one
            bus, payloads as records of a variable-length channel group,
            30 % CAN FD frames of up to 64 bytes, 30 % extended ids, 2 %
            remote and 1 % error frames mixed in; --logger-frames messages

For every log:
  * build-bench/bench_read (built with cmake when needed): records/s through a
    cursor and messages/s through the message iterator, best of --repeat;
  * busrover: MdfFile(path).get_iterator() -- time of the call (it plans the
    unsorted data groups), time to iterate it (the file is read, decoded and
    merged as the loop advances), messages/s over both, best of --repeat;
  * python-can's can.io.MF4Reader over the same file (asammdf underneath): one
    pass, messages/s including the open;
  * memory per held message, each reader in a fresh process: RSS growth while
    list(...) of all messages is built and held. "peak" is the RSS
    high-water mark (VmHWM, lowered to the current RSS through
    /proc/self/clear_refs just before) minus the RSS before, "held" the RSS
    after minus the RSS before, both divided by the number of messages;
  * memory while dropping: the RSS high-water mark above the start while
    every message is dropped as soon as it is seen, on this log and on a log
    of --small-frames frames of the same kind: the difference is what the
    iterator's memory grows with the message count;
  * where get_iterator's time per message goes: the call (planning), C++
    decoding (bench_read's iterator) and the rest of the iteration (merging,
    wrapping, Python's loop) (--no-breakdown skips it);
  * a content check: the first 5000 messages of both readers agree in time
    stamp (relative to the first message, in microseconds), identifier and
    data bytes (a remote frame's data as the DLC zero bytes busrover gives).
First, a log written by python-can's MF4Writer (--frames classic frames,
default compression: transposed deflate under a list): the cursor's
records/s on it against the same frames written uncompressed (plain DT) and
zlib.decompress's own speed over its DZ blocks, the open time against that
of a 1000-frame log, then get_iterator's messages/s against MF4Reader on it
(--python-can-only stops there).
Last, the figures against the goals: get_iterator >= 6 M messages/s on the
classic log and >= 4 M/s on the sorted, unsorted and logger ones (about 100x
python-can), less memory per held message than python-can, a flat memory
while dropping, and the core against 20 M classic CAN records/s.

python-can needs about 20 s per million frames and pass; with the defaults the
whole run takes about two minutes. --peer-frames N gives python-can
a smaller log of the same kind instead (said so in the output).
"""

import argparse
import collections
import gc
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

from bench_build import build_bench, generated_log  # the script's folder is on sys.path

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench"
BINARY = BUILD / "bench_read"
DATA = ROOT / "bench" / "data"
SAMPLE = 5000

LOGS = [
    ("sorted", ["--layout", "sorted", "--groups", "2", "--fd-ratio", "0.2"], True),
    ("unsorted", ["--layout", "unsorted", "--groups", "2", "--fd-ratio", "0.2"], True),
    ("classic", ["--layout", "sorted", "--groups", "2", "--fd-ratio", "0", "--fd-storage", "fixed"], False),
    ("logger", ["--layout", "unsorted", "--groups", "1", "--fd-ratio", "0.3", "--extended-ratio", "0.3",
                "--remote-ratio", "0.02", "--error-ratio", "0.01"], True),
]


# ---- workers: each measurement runs in a fresh interpreter ----------------------

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def max_rss_bytes():
    """The RSS high-water mark. VmHWM, not ru_maxrss: a child's ru_maxrss
    starts at its parent's RSS at the fork (it survives the exec)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux


def reset_max_rss():
    """Lowers the high-water mark to the current RSS (Linux 4.0 and later);
    False where that is not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def busrover_speed(path, repeat):
    import busrover
    f = busrover.MdfFile(path)
    best = None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        it = f.get_iterator()
        t1 = time.perf_counter()
        n = 0
        for _ in it:
            n += 1
        t2 = time.perf_counter()
        del it
        if best is None or t2 - t0 < best["total"]:
            best = {"messages": n, "build": t1 - t0, "iterate": t2 - t1, "total": t2 - t0}
    return best


def busrover_dropping(path, repeat):
    """RSS growth while every message is dropped as soon as it is seen: the
    iterator's own memory."""
    import busrover
    f = busrover.MdfFile(path)
    gc.collect()
    before = rss_bytes()
    reset = reset_max_rss()
    max_before = max_rss_bytes()
    n = 0
    for _ in f.get_iterator():
        n += 1
    peak = max_rss_bytes()
    growth = peak - before if reset or peak > max_before else rss_bytes() - before
    return {"messages": n, "growth": growth, "exact_peak": reset or peak > max_before}


def peer_reader(path):
    from can.io import MF4Reader
    return MF4Reader(path)


def peer_speed(path, repeat):
    t0 = time.perf_counter()
    reader = peer_reader(path)
    t1 = time.perf_counter()
    n = 0
    for _ in reader:
        n += 1
    t2 = time.perf_counter()
    return {"messages": n, "build": t1 - t0, "iterate": t2 - t1, "total": t2 - t0}


def held_memory(make_iterable):
    gc.collect()
    before = rss_bytes()
    reset = reset_max_rss()
    max_before = max_rss_bytes()
    t0 = time.perf_counter()
    held = list(make_iterable())
    elapsed = time.perf_counter() - t0
    gc.collect()
    after = rss_bytes()
    peak = max_rss_bytes()
    n = len(held)
    # Without the reset, the high-water mark may still be one set before the
    # build (the imports); it then says nothing about the build.
    peak_growth = peak - before if reset or peak > max_before else after - before
    return {"messages": n, "seconds": elapsed, "peak": peak_growth / max(n, 1),
            "held": (after - before) / max(n, 1), "exact_peak": reset or peak > max_before}


def busrover_memory(path, repeat):
    import busrover
    f = busrover.MdfFile(path)
    return held_memory(f.get_iterator)


def peer_memory(path, repeat):
    reader = peer_reader(path)
    return held_memory(lambda: reader)


def busrover_sample(path, repeat):
    import busrover
    out = []
    for m in busrover.MdfFile(path).get_iterator():
        out.append((m.timestamp, m.id, m.data.hex()))
        if len(out) == SAMPLE:
            break
    return out


def peer_sample(path, repeat):
    out = []
    for m in peer_reader(path):
        data = bytes(m.dlc) if m.is_remote_frame else bytes(m.data)
        out.append((m.timestamp, m.arbitration_id, data.hex()))
        if len(out) == SAMPLE:
            break
    return out


WORKERS = {f.__name__: f for f in (busrover_speed, busrover_memory, busrover_sample, busrover_dropping,
                                   peer_speed, peer_memory, peer_sample)}


def worker_main(argv):
    name, path, repeat = argv
    print(json.dumps(WORKERS[name](path, int(repeat))))


def run_worker(name, path, repeat=1):
    out = subprocess.run([sys.executable, __file__, "--worker", name, str(path), str(repeat)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("%s on %s failed:\n%s%s" % (name, path, out.stdout, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- driver ---------------------------------------------------------------------

def build():
    build_bench("bench_read")


def log_file(name, gen_args, frames):
    return generated_log("iterate", name, gen_args, frames)


def core_figures(path, repeat):
    out = subprocess.run([str(BINARY), str(path), str(repeat)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("bench_read failed on %s:\n%s%s" % (path, out.stdout, out.stderr))
    fig = {"text": out.stdout.rstrip()}
    for line in out.stdout.splitlines():
        words = line.split()
        if line.startswith("cursor"):
            fig["records_per_s"] = float(words[words.index("records/s,") - 2]) * 1e6
        elif line.startswith("iterator"):
            fig["messages_per_s"] = float(words[words.index("messages/s") - 2]) * 1e6
    return fig


def breakdown_text(speed, core):
    """Where get_iterator's time per message goes, from the best run."""
    n = speed["messages"]
    decode = 1e9 / core["messages_per_s"]
    total = speed["iterate"] * 1e9 / n
    return ("busrover per message: get_iterator call (planning) %.0f ns; iteration %.0f ns, of which C++ decoding"
            " %.0f ns and merging, wrapping and Python's loop %.0f ns" % (speed["build"] * 1e9 / n, total, decode,
                                                                          total - decode))


def memory_text(memory):
    peak = "%.0f B/message peak" % memory["peak"]
    if not memory["exact_peak"]:
        peak = "peak not measurable (high-water mark set before the build)"
    return "%s, %.0f B/message held" % (peak, memory["held"])


def check_sample(path, peer_path):
    if peer_path != path:
        return "content check skipped: python-can read a different log"
    ours, theirs = run_worker("busrover_sample", path), run_worker("peer_sample", path)

    def keyed(sample):
        t0 = sample[0][0]
        return [(round((t - t0) * 1e6), i, d) for t, i, d in sample]

    ours, theirs = keyed(ours), keyed(theirs)
    # Equal time stamps on two buses may come out in either order: compare
    # everything strictly before the last time stamp both samples reach.
    horizon = min(ours[-1][0], theirs[-1][0])
    a = collections.Counter(m for m in ours if m[0] < horizon)
    b = collections.Counter(m for m in theirs if m[0] < horizon)
    if a != b:
        diff = list((a - b).items())[:3], list((b - a).items())[:3]
        sys.exit("content check failed on %s: busrover-only %s, python-can-only %s" % (path, *diff))
    return "content check: first %d messages agree with python-can" % sum(a.values())


# ---- logs written by python-can ---------------------------------------------------

def write_python_can_log(path, frames, level):
    """frames classic CAN frames on two buses, 100 us apart, with random
    payloads of 1 to 8 bytes, through python-can's MF4Writer at the given
    compression level (2 is its default: transposed deflate in pieces under a
    list)."""
    import random

    import can
    rng = random.Random(7)
    writer = can.io.MF4Writer(str(path), compression_level=level)
    start = writer._start_time
    for i in range(frames):
        writer.on_message_received(can.Message(
            timestamp=start + i * 1e-4 + rng.random() * 1e-5, arbitration_id=rng.randrange(0x800),
            channel=1 + i % 2, data=rng.randbytes(1 + i % 8)))
    writer.stop()


def python_can_log(frames, level):
    path = DATA / ("iterate_python_can_level%d_%d.mf4" % (level, frames))
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        subprocess.run([sys.executable, __file__, "--write-python-can", str(tmp), str(frames), str(level)],
                       check=True)
        tmp.rename(path)
    return path


def zlib_inflate_rate(path):
    """MB/s of zlib.decompress over the file's DZ blocks (inflated bytes),
    and how many there are: the speed the cursor's deflate cost compares to."""
    import struct
    import zlib
    data = path.read_bytes()
    pieces = []
    at = data.find(b"##DZ")
    while at >= 0:
        length, = struct.unpack_from("<Q", data, at + 8)
        size, = struct.unpack_from("<Q", data, at + 40)
        pieces.append(data[at + 48: at + 48 + size])
        at = data.find(b"##DZ", at + max(length, 8))
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        out = sum(len(zlib.decompress(p)) for p in pieces)
        best = min(best, time.perf_counter() - t)
    return out / best / 1e6, len(pieces)


def open_seconds(path, repeat):
    import busrover
    best = float("inf")
    for _ in range(max(repeat, 5)):
        t = time.perf_counter()
        busrover.MdfFile(str(path))
        best = min(best, time.perf_counter() - t)
    return best


def python_can_section(args):
    """The python-can log: busrover against MF4Reader on the default
    (deflated) file, and the cursor on the deflated file against the same
    frames in plain DT blocks."""
    deflated = python_can_log(args.frames, 2)
    plain = python_can_log(args.frames, 0)
    print("== python-can log, default compression: %s" % deflated.relative_to(ROOT))
    core_z, core_p = core_figures(deflated, args.repeat), core_figures(plain, args.repeat)
    print("\n".join("  " + line for line in core_z["text"].splitlines()))
    rate_mb, pieces = zlib_inflate_rate(deflated)
    bytes_per_record = 8 + 76  # the time stamp and python-can's data frame record
    print("  cursor, deflated: %.2f M records/s; plain DT (%s): %.2f M records/s; ratio %.2f"
          % (core_z["records_per_s"] / 1e6, plain.name, core_p["records_per_s"] / 1e6,
             core_z["records_per_s"] / core_p["records_per_s"]))
    print("  zlib.decompress of its %d DZ blocks: %.0f MB/s inflated = %.2f M records/s of %d bytes"
          % (pieces, rate_mb, rate_mb / bytes_per_record, bytes_per_record))
    small = python_can_log(1000, 2)
    opened = {p: open_seconds(p, args.repeat) for p in (small, deflated)}
    print("  open (MdfFile): %.3f ms with %d frames, %.3f ms with 1000 frames: ratio %.2f (the data is not read)"
          % (opened[deflated] * 1e3, args.frames, opened[small] * 1e3, opened[deflated] / opened[small]))
    speed = run_worker("busrover_speed", deflated, args.repeat)
    rate = speed["messages"] / speed["total"]
    print("  busrover get_iterator: %d messages, build %.3f s + iterate %.3f s: %.2f M messages/s"
          % (speed["messages"], speed["build"], speed["iterate"], rate / 1e6))
    if not args.no_peer:
        p_speed = run_worker("peer_speed", deflated)
        p_rate = p_speed["messages"] / p_speed["total"]
        print("  python-can MF4Reader: %d messages, open %.3f s + iterate %.3f s: %.3f M messages/s"
              % (p_speed["messages"], p_speed["build"], p_speed["iterate"], p_rate / 1e6))
        print("  " + check_sample(deflated, deflated))
        print("  speed x: %.1f (busrover messages/s / python-can messages/s)" % (rate / p_rate))
    print()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker_main(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "--write-python-can":
        return write_python_can_log(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--peer-frames", type=int, default=None,
                        help="frames of the logs python-can reads (default: the same logs)")
    parser.add_argument("--no-peer", action="store_true", help="leave python-can out")
    parser.add_argument("--peer-all", action="store_true", help="python-can on the classic log too")
    parser.add_argument("--no-breakdown", action="store_true",
                        help="leave out the split of get_iterator's time per message")
    parser.add_argument("--logger-frames", type=int, default=850_000, help="messages of the logger log")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--small-frames", type=int, default=10_000,
                        help="frames of the small log that the memory while dropping is compared with")
    parser.add_argument("--python-can-only", action="store_true",
                        help="only the log written by python-can (MF4Writer, default compression)")
    args = parser.parse_args()
    try:
        import busrover  # noqa: F401
    except ImportError:
        sys.exit("busrover is not installed: run  pip install --no-build-isolation .  first")
    if not args.no_peer:
        try:
            import asammdf  # noqa: F401
            import can.io  # noqa: F401
        except ImportError:
            sys.exit("python-can and asammdf are needed for the peer (pip install python-can asammdf),"
                     " or run with --no-peer")

    started = time.perf_counter()
    print("load average before the run: %.2f (the figures assume an otherwise idle core)" % os.getloadavg()[0])
    build()
    DATA.mkdir(parents=True, exist_ok=True)
    try:
        import can  # noqa: F401
        python_can_section(args)
    except ImportError:
        print("python-can is not installed: no python-can-written log\n")
    if args.python_can_only:
        return
    summary = []
    for name, gen_args, peer in LOGS:
        frames = args.logger_frames if name == "logger" else args.frames
        path = log_file(name, gen_args, frames)
        core = core_figures(path, args.repeat)
        speed = run_worker("busrover_speed", path, args.repeat)
        memory = run_worker("busrover_memory", path)
        dropping = run_worker("busrover_dropping", path)
        small = run_worker("busrover_dropping", log_file(name, gen_args, args.small_frames))
        print("== %s log: %s" % (name, path.relative_to(ROOT)))
        print("\n".join("  " + line for line in core["text"].splitlines()))
        n = speed["messages"]
        rate = n / speed["total"]
        print("  busrover get_iterator: %d messages, build %.3f s + iterate %.3f s: %.2f M messages/s"
              % (n, speed["build"], speed["iterate"], rate / 1e6))
        print("  busrover held list: %s (list built in %.3f s)" % (memory_text(memory), memory["seconds"]))
        print("  busrover dropping each message: RSS peak %.1f MB above the start for %d messages, %.1f MB for %d"
              % (dropping["growth"] / 1e6, dropping["messages"], small["growth"] / 1e6, small["messages"]))
        if not args.no_breakdown:
            print("  " + breakdown_text(speed, core))
        row = {"name": name, "core": core, "rate": rate, "memory": memory, "messages": n,
               "dropping": (dropping["growth"] - small["growth"]) / 1e6}
        if (peer or args.peer_all) and not args.no_peer:
            peer_path = path
            if args.peer_frames and args.peer_frames != args.frames:
                peer_path = log_file(name, gen_args, args.peer_frames)
            p_speed = run_worker("peer_speed", peer_path)
            p_memory = run_worker("peer_memory", peer_path)
            p_rate = p_speed["messages"] / p_speed["total"]
            note = "" if peer_path == path else "  (smaller log: %s)" % peer_path.relative_to(ROOT)
            print("  python-can MF4Reader: %d messages, open %.3f s + iterate %.3f s: %.3f M messages/s%s"
                  % (p_speed["messages"], p_speed["build"], p_speed["iterate"], p_rate / 1e6, note))
            print("  python-can held list: %s (list built in %.1f s)" % (memory_text(p_memory), p_memory["seconds"]))
            print("  " + check_sample(path, peer_path))
            row.update(peer_rate=p_rate, peer_memory=p_memory)
        summary.append(row)
        print()

    goals = {"classic": 6.0, "sorted": 4.0, "unsorted": 4.0, "logger": 4.0}
    print("== summary (goals: get_iterator >= 6 M messages/s on the classic log, >= 4 M/s on the sorted,"
          " unsorted and logger logs, about 100x python-can's MF4Reader; less memory per held message than python-can;"
          " a flat memory while dropping messages; core >= 20 M classic CAN records/s)")
    print("%-10s %13s %13s %13s %9s %14s %11s %11s %11s %10s"
          % ("log", "core Mrec/s", "core Mmsg/s", "busrover M/s", "goal", "python-can M/s", "speed x",
             "peak ratio", "held ratio", "drop +MB"))
    for row in summary:
        line = "%-10s %13.2f %13.2f %13.2f %9s" % (row["name"], row["core"]["records_per_s"] / 1e6,
                                                    row["core"]["messages_per_s"] / 1e6, row["rate"] / 1e6,
                                                    ">= %.0f %s" % (goals[row["name"]],
                                                                    "ok" if row["rate"] / 1e6 >= goals[row["name"]]
                                                                    else "NO"))
        if "peer_rate" in row:
            line += " %14.3f %11.1f %11.2f %11.2f" % (
                row["peer_rate"] / 1e6, row["rate"] / row["peer_rate"],
                row["memory"]["peak"] / row["peer_memory"]["peak"],
                row["memory"]["held"] / row["peer_memory"]["held"])
        else:
            line += " %14s %11s %11s %11s" % ("", "", "", "")
        line += " %10.1f" % row["dropping"]
        print(line)
    print("speed x: busrover messages/s / python-can messages/s (goal about 100);"
          " peak/held ratio: busrover bytes per held message / python-can's (goal < 1);"
          " drop +MB: RSS peak while dropping every message, this log minus the small log (goal: a few MB)")
    classic = next(r for r in summary if r["name"] == "classic")
    print("core on classic CAN: %.1f M records/s through a cursor (goal >= 20), %.1f M messages/s decoded"
          % (classic["core"]["records_per_s"] / 1e6, classic["core"]["messages_per_s"] / 1e6))
    print("total run %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
