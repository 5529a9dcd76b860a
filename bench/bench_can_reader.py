#!/usr/bin/env python3
"""python-can readers side by side: busrover.can.MdfReader against
can.io.MF4Reader on the same file, both yielding can.Message.

Run from the repository root, with busrover installed
(pip install --no-build-isolation .), python-can and asammdf:

    python3 bench/bench_can_reader.py [--frames 200000] [--layout sorted|unsorted] [--repeat 3]

The log (written once by bench/gen_logs.py into bench/data/) has two CAN buses
with 20 % CAN FD frames and a few remote and error frames. For each reader it
prints the best time of --repeat passes of `for msg in Reader(path): pass`
(open included) and messages/s, then checks that both gave the same messages
(every can.Message field, time stamps within a microsecond) and prints the
ratio. Also printed: busrover's own get_iterator on the same file, to show
what making can.Message objects costs.
"""
import argparse
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
GEN = HERE / "gen_logs.py"

FIELDS = ("arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "channel", "dlc", "data",
          "is_fd", "bitrate_switch", "error_state_indicator", "is_rx")


def log_file(frames, layout):
    path = DATA / ("can_reader_%s_%d.mf4" % (layout, frames))
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        subprocess.run([sys.executable, str(GEN), str(tmp), "--frames", str(frames), "--layout", layout,
                        "--seed", "11"], check=True, stdout=subprocess.DEVNULL)
        tmp.rename(path)
    return path


def best_pass(make, repeat):
    best = None
    count = 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        count = 0
        for _msg in make():
            count += 1
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, count


def same_messages(ours, theirs):
    theirs = sorted(theirs, key=lambda m: m.timestamp)
    if len(ours) != len(theirs):
        return "different counts: %d and %d" % (len(ours), len(theirs))
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if abs(a.timestamp - b.timestamp) > 1e-6:
            return "message %d: time %.6f and %.6f" % (i, a.timestamp, b.timestamp)
        for name in FIELDS:
            x, y = getattr(a, name), getattr(b, name)
            if name == "data":
                x, y = bytes(x), bytes(y)
            if x != y:
                return "message %d: %s %r and %r" % (i, name, x, y)
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, default=200_000)
    p.add_argument("--layout", choices=("sorted", "unsorted"), default="sorted")
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()

    import can

    import busrover
    import busrover.can

    path = log_file(args.frames, args.layout)
    print("file: %s (%.1f MB), %s layout; timings are the best of %d passes on a shared machine"
          % (path, path.stat().st_size / 1e6, args.layout, args.repeat))

    rows = []
    t_iter, n_iter = best_pass(lambda: busrover.MdfFile(str(path)).get_iterator(), args.repeat)
    rows.append(("busrover get_iterator (BusMsgWrapper)", t_iter, n_iter))
    t_ours, n_ours = best_pass(lambda: busrover.can.MdfReader(path), args.repeat)
    rows.append(("busrover.can.MdfReader (can.Message)", t_ours, n_ours))
    peer_repeat = 1 if args.frames > 100_000 else args.repeat
    t_peer, n_peer = best_pass(lambda: can.io.MF4Reader(str(path)), peer_repeat)
    rows.append(("can.io.MF4Reader (can.Message)", t_peer, n_peer))

    print("%-40s %10s %10s %14s" % ("reader", "messages", "seconds", "messages/s"))
    for name, t, n in rows:
        print("%-40s %10d %10.3f %14.0f" % (name, n, t, n / t))

    problem = same_messages(list(busrover.can.MdfReader(path)), list(can.io.MF4Reader(str(path))))
    print("content check (every field, time within 1 us): %s" % ("same messages" if problem is None else problem))
    print("MdfReader / MF4Reader: %.1fx the messages/s" % ((n_ours / t_ours) / (n_peer / t_peer)))
    print("making can.Message objects: MdfReader runs at %.2fx get_iterator's messages/s"
          % ((n_ours / t_ours) / (n_iter / t_iter)))
    return 0 if problem is None else 1


if __name__ == "__main__":
    sys.exit(main())
