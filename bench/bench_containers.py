#!/usr/bin/env python3
"""Container decoding speed against zlib and OpenSSL, with a content check.

Run from the repository root:

    python3 bench/bench_containers.py [--size-mb 30] [--repeat 3]

It builds the C++ benchmark (cmake, Release, into build-bench/) when needed,
makes ~30 MB of MDF-like CAN records, compresses them with the LZSS encoder of
tests/fixtures/containers.py (window 2048 bytes, lookahead 4 bits; the
container is cached in bench/data/ because the Python encoder needs some
seconds per MB) and encrypts them, then runs build-bench/bench_containers on
both files, which checks that the decoded content has the SHA-256 of the
original. Before timing, smaller files in every corner of the parameter range
(and an encrypted container around a compressed one) are decoded by the same
binary and checked the same way. The same content is timed through zlib.decompress (compressed at
level 6) and through cryptography's AESGCM.decrypt (the OpenSSL its wheel
bundles, which may be newer than the system's libcrypto that busrover links:
the C++ run times that library alone on the same ciphertext too); PBKDF2 is
timed apart on both sides, busrover's as its opener runs it. All figures are MB/s of decoded output, best of --repeat.

Last, the two-thread run (alone with --threads-only): two different files
(an unsorted bus log of --thread-frames frames, plain, LZSS-compressed, and
encrypted around compressed) each opened (with get_first_measurement),
opened and made into its CAN data-frame table, opened and read completely
(every message of get_iterator), and opened and taken by pyarrow as an
Arrow table, on its own thread, against both done on one thread. busrover
lets the interpreter lock go during its native work on a path source, so
the goal is a ratio of 0.6 or less. On a machine whose cores are busy with
other programs the wall times cannot show it, so the line also gives the
ratio on idle cores: per thread, its time on a core plus its time blocked
(the kernel's schedstat), without the time it waited for a core. Then the plain log is read
alone and beside a thread that runs Python code all the time: letting the
lock go costs a wait to take it back, so the reader must not do so often.
"""

import argparse
import hashlib
import os
import pathlib
import subprocess
import sys
import time
import zlib

import numpy as np
from bench_build import build_bench  # the script's folder is on sys.path

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import containers  # noqa: E402

BUILD = ROOT / "build-bench"
BINARY = BUILD / "bench_containers"
DATA = ROOT / "bench" / "data"
WINDOW_BITS, LOOKAHEAD_BITS = 11, 4
PASSWORD = "bench password"
ITERATIONS = 10000
# The key derivation alone is compared at a larger count: at the file's, a
# sample lasts 2 to 3 ms and the machine's noise decides.
KDF_ITERATIONS = 200000


def build():
    build_bench("bench_containers")


def can_records(size_bytes, seed=2024):
    """Records laid out like an MDF4 CAN_DataFrame group: 8-byte time stamp,
    bus channel, identifier, DLC and data length, flags, 8 data bytes. A few
    dozen identifiers send at their own period; their data bytes mix
    constants, counters, slowly moving signals and noise."""
    rng = np.random.default_rng(seed)
    rec_type = np.dtype([("t", "<u8"), ("bus", "u1"), ("id", "<u4"), ("dlc", "u1"), ("len", "u1"),
                         ("flags", "u1"), ("data", "u1", 8)])
    n = size_bytes // rec_type.itemsize
    ids = rng.choice(np.arange(0x100, 0x7FF), 40, replace=False).astype("<u4")
    which = rng.integers(0, len(ids), n)
    rec = np.zeros(n, dtype=rec_type)
    rec["t"] = np.cumsum(rng.integers(50_000, 400_000, n))  # nanoseconds
    rec["bus"] = 1 + (which % 2)
    rec["id"] = ids[which]
    rec["dlc"] = 8
    rec["len"] = 8
    rec["flags"] = (rng.random(n) < 0.01).astype(np.uint8)
    counter = np.arange(n)
    data = np.empty((n, 8), dtype=np.uint8)
    data[:, 0] = (which * 7) & 0xFF                                   # constant per identifier
    data[:, 1] = (counter // len(ids)) & 0x0F                         # rolling counter
    signal = (np.sin(counter / 5000.0 + which) * 1000 + 2000).astype(np.int64)
    data[:, 2] = signal & 0xFF                                        # slow signal, low byte
    data[:, 3] = (signal >> 8) & 0xFF                                 # and high byte
    data[:, 4:6] = rng.integers(0, 256, (n, 2), dtype=np.uint8)       # noise
    data[:, 6] = np.where(rng.random(n) < 0.9, 0xFF, rng.integers(0, 256, n)).astype(np.uint8)
    data[:, 7] = 0
    rec["data"] = data
    return rec.tobytes()


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run_binary(path, sha, repeat, password=None, spill_threshold=None, kdf_iterations=None):
    cmd = [str(BINARY), str(path), "--sha256", sha, "--repeat", str(repeat)]
    if password is not None:
        cmd += ["--password", password]
    if kdf_iterations is not None:
        cmd += ["--kdf-iterations", str(kdf_iterations)]
    if spill_threshold is not None:
        cmd += ["--spill-threshold", str(spill_threshold)]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"bench_containers failed on {path}:\n{out.stdout}{out.stderr}")
    layers = []
    for line in out.stdout.splitlines():
        if line.startswith("libcrypto="):
            run_binary.libcrypto = line.split("=", 1)[1]
        elif line.startswith("layer="):
            layers.append(dict(part.split("=", 1) for part in line.split()))
        elif line.startswith("peak_rss_kb="):
            for layer in layers:
                layer["peak_mb"] = int(line.split("=", 1)[1]) / 1024
        elif line.startswith("verified=") and line != "verified=yes":
            sys.exit(f"content check failed on {path}")
    return layers


CHECK_PARAMS = [(4, 3), (8, 4), (8, 7), (9, 8), (11, 4), (12, 9), (15, 14)]


def cross_check():
    """Files from the Python fixtures, decoded by the C++ openers."""
    count = 0
    for i, (wb, lb) in enumerate(CHECK_PARAMS):
        content = can_records(300_000, seed=i)
        path = DATA / f"check_w{wb}_l{lb}.lzss"
        path.write_bytes(containers.compressed_container(content, wb, lb, crc=i % 2 == 0))
        run_binary(path, hashlib.sha256(content).hexdigest(), 1)
        count += 1
    content = can_records(300_000, seed=99)
    nested = containers.encrypted_container(containers.compressed_container(content, 15, 14), "pw", key_id=3)
    path = DATA / "check_nested.enc"
    path.write_bytes(nested)
    layers = run_binary(path, hashlib.sha256(content).hexdigest(), 1, "pw")
    assert [layer["kind"] for layer in layers] == ["encrypted", "compressed"]
    count += 1
    print(f"cross-check: {count} fixture files decoded by the C++ openers to the original content")


def thread_files(frames):
    """An unsorted bus log of `frames` frames (bench/gen_logs.py) as a plain
    file, an LZSS container and an encrypted container around an LZSS
    container; two copies of each, cached in bench/data/."""
    plain = DATA / f"threads_{frames}.mf4"
    if not plain.exists():
        subprocess.run([sys.executable, str(ROOT / "bench" / "gen_logs.py"), str(plain), "--frames", str(frames),
                        "--seed", "3", "--layout", "unsorted", "--groups", "2", "--fd-ratio", "0.2"],
                       check=True, stdout=subprocess.DEVNULL)
    compressed = DATA / f"threads_{frames}.lzss"
    if not compressed.exists():
        compressed.write_bytes(containers.compressed_container(plain.read_bytes(), WINDOW_BITS, LOOKAHEAD_BITS))
    encrypted = DATA / f"threads_{frames}.enc"
    if not encrypted.exists():
        encrypted.write_bytes(containers.encrypted_container(compressed.read_bytes(), PASSWORD, key_id=1,
                                                             iterations=ITERATIONS))
    out = {}
    for kind, path in (("plain", plain), ("compressed", compressed), ("encrypted+compressed", encrypted)):
        copy = path.with_name(path.stem + "_copy" + path.suffix)
        if not copy.exists() or copy.stat().st_size != path.stat().st_size:
            copy.write_bytes(path.read_bytes())
        out[kind] = (path, copy)
    return out


def open_only(path):
    """Native work alone: open the file (peeling its container layers) and
    ask for the first measurement."""
    import busrover
    f = busrover.MdfFile(str(path), passwords={"default": PASSWORD})
    f.get_first_measurement()
    return f


def open_and_table(path):
    """Open the file and build its CAN data-frame table: the rows are read
    and decoded natively, the columns filled under the interpreter lock."""
    open_only(path).get_data_frame()


def open_and_read(path):
    """What one thread does with one file: open it, ask for the first
    measurement and read every message (the wrappers and the loop over them
    need the interpreter)."""
    import collections
    collections.deque(open_only(path).get_iterator(), maxlen=0)


def open_and_arrow(path):
    """Open the file and take its CAN data-frame table as pyarrow takes it
    (pyarrow.table(mdf.to_arrow())): read and filled natively a batch at a
    time, no Python object per row."""
    import pyarrow
    pyarrow.table(open_only(path).to_arrow())


def thread_clock():
    """(wall, on-CPU, waiting for a core) seconds of the calling thread, from
    the kernel's schedstat; whatever else of the wall time passes, the thread
    was blocked (on a lock, the interpreter's included, or on I/O). None
    where the kernel does not say."""
    import threading
    try:
        with open("/proc/self/task/%d/schedstat" % threading.get_native_id()) as f:
            run, wait = f.read().split()[:2]
    except (OSError, AttributeError):
        return None
    return time.perf_counter(), int(run) / 1e9, int(wait) / 1e9


def timed_threads(works):
    """Runs each of works on a thread of its own (a single work on this
    thread): the wall time of the whole, and per thread (on-CPU, blocked)
    seconds or None."""
    import threading
    spent = [None] * len(works)

    def run(i):
        before = thread_clock()
        works[i]()
        after = thread_clock()
        if before and after:
            wall, cpu, waiting = (b - a for a, b in zip(before, after))
            spent[i] = (cpu, max(0.0, wall - cpu - waiting))

    start = time.perf_counter()
    if len(works) == 1:
        run(0)
    else:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(works))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return time.perf_counter() - start, spent


def compare_threads(work, a, b, repeat):
    """work(a) and work(b) one after the other on one thread against each on
    a thread of its own, best of repeat: a line with the wall times, their
    ratio and, where the kernel gives the threads' times, the same on idle
    cores: each thread's time on a core plus its time blocked, the waits for
    a core that other programs' load causes taken out (the two threads
    block each other only through the interpreter lock or a native lock,
    which shows as blocked time)."""
    serial, parallel = [], []
    for _ in range(repeat):
        serial.append(timed_threads([lambda: (work(a), work(b))]))
        parallel.append(timed_threads([lambda: work(a), lambda: work(b)]))
    t_serial, t_parallel = min(w for w, _ in serial), min(w for w, _ in parallel)
    # Starting and joining two threads costs about a millisecond.
    text = f"one thread {t_serial:.3f} s, two threads {t_parallel:.3f} s: "
    if t_serial < 0.01:
        return text + "too short to compare with starting threads"
    text += f"ratio {t_parallel / t_serial:.2f} (goal <= 0.6)"
    if all(t for _, spent in serial + parallel for t in spent):
        def idle(spent):
            return max(cpu + blocked for cpu, blocked in spent)
        i_serial = min(idle(spent) for _, spent in serial)
        best = min(parallel, key=lambda r: idle(r[1]))[1]
        text += (f"; on idle cores {i_serial:.3f} s and {idle(best):.3f} s: ratio {idle(best) / i_serial:.2f}"
                 f" (the threads blocked {best[0][1] * 1e3:.1f} and {best[1][1] * 1e3:.1f} ms)")
    return text


def two_threads(frames, repeat):
    """Two different files opened and read on two threads against the same
    work done one after the other on one thread; best of repeat each."""
    works = [("open", open_only), ("open and table", open_and_table), ("open and read", open_and_read)]
    try:
        import pyarrow  # noqa: F401
        works.append(("open and arrow", open_and_arrow))
    except ImportError:
        print("  (pyarrow is not installed: no Arrow tables)")
    print(f"two threads, each opening and reading its own file ({frames} frames, unsorted log;"
          f" load average {os.getloadavg()[0]:.2f}: a shared machine's wall times swing with its load):")
    for kind, (a, b) in thread_files(frames).items():
        for label, work in works:
            print(f"  {kind:22} {label:14} {compare_threads(work, a, b, repeat)}")


def beside_busy_thread(path, repeat):
    """What another thread running Python code costs busrover's reader: each
    time native work lets the interpreter lock go, taking it back can wait a
    switch interval (5 ms) while the other thread runs, so work that let it go
    in many short pieces would crawl beside it."""
    import threading
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    print(f"beside a thread running Python code ({path.name}):")
    for label, work in (("open and table", open_and_table), ("open and read", open_and_read)):
        alone = best_of(repeat, lambda: work(path))
        spinner = threading.Thread(target=spin)
        spinner.start()
        try:
            beside = best_of(repeat, lambda: work(path))
        finally:
            stop.set()
            spinner.join()
            stop.clear()
        # Sharing the interpreter lock fairly makes the lock-bound part of the
        # work take about twice as long; far more than 2 would be waiting.
        print(f"  {label:14} alone {alone:.3f} s, beside it {beside:.3f} s: ratio {beside / alone:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=30.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--thread-frames", type=int, default=200_000,
                        help="frames of the logs of the two-thread run (0 leaves it out)")
    parser.add_argument("--threads-only", action="store_true",
                        help="the two-thread run alone, without the containers' decoding and spill runs")
    args = parser.parse_args()
    if args.threads_only:
        two_threads(args.thread_frames, args.repeat)
        return

    build()
    DATA.mkdir(parents=True, exist_ok=True)
    cross_check()
    content = can_records(int(args.size_mb * 1e6))
    mb = len(content) / 1e6
    sha = hashlib.sha256(content).hexdigest()
    print(f"content: {len(content)} bytes of CAN records, sha256 {sha[:16]}...")

    compressed_path = DATA / f"can_{sha[:16]}_w{WINDOW_BITS}_l{LOOKAHEAD_BITS}.lzss"
    if not compressed_path.exists():
        start = time.perf_counter()
        compressed_path.write_bytes(containers.compressed_container(content, WINDOW_BITS, LOOKAHEAD_BITS))
        print(f"LZSS encoding (Python fixture): {time.perf_counter() - start:.1f} s")
    compressed = compressed_path.read_bytes()
    encrypted_path = DATA / f"can_{sha[:16]}.enc"
    encrypted = containers.encrypted_container(content, PASSWORD, key_id=1, iterations=ITERATIONS)
    encrypted_path.write_bytes(encrypted)

    # C++ openers.
    lzss = run_binary(compressed_path, sha, args.repeat)[0]
    gcm = run_binary(encrypted_path, sha, args.repeat, PASSWORD, kdf_iterations=KDF_ITERATIONS)[0]

    # Peers on the same content.
    deflated = zlib.compress(content, 6)
    t_zlib = best_of(args.repeat, lambda: zlib.decompress(deflated))
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    nonce, salt, aad = encrypted[20:32], encrypted[36:52], encrypted[:52]
    t_kdf = best_of(args.repeat, lambda: containers.derive_key(PASSWORD, salt, KDF_ITERATIONS))
    busrover_kdf = float(gcm["kdf_seconds"])
    aes = AESGCM(containers.derive_key(PASSWORD, salt, ITERATIONS))
    ciphertext = encrypted[52:]
    t_gcm = best_of(args.repeat, lambda: aes.decrypt(nonce, ciphertext, aad))

    lzss_mbps = float(lzss["decode_mbps"])
    gcm_mbps = float(gcm["decode_mbps"])
    zlib_mbps = mb / t_zlib
    openssl_mbps = mb / t_gcm
    print(f"compressed sizes: LZSS {len(compressed) / len(content):.3f},"
          f" zlib level 6 {len(deflated) / len(content):.3f}"
          " of the content")
    print("decoded content verified by SHA-256 in both C++ runs")
    print(f"{'':28}{'MB/s':>10}")
    print(f"{'LZSS open (C++ core)':28}{lzss_mbps:10.1f}")
    print(f"{'zlib.decompress':28}{zlib_mbps:10.1f}")
    library_mbps = float(gcm["library_mbps"])
    from cryptography.hazmat.backends.openssl.backend import backend
    print(f"{'AES-256-GCM open':28}{gcm_mbps:10.1f}   (open {float(gcm['seconds']):.3f} s"
          f" minus PBKDF2 {float(gcm['derive_seconds']):.3f} s)")
    print(f"{'  its library alone':28}{library_mbps:10.1f}   ({run_binary.libcrypto}: the same ciphertext in memory,"
          " no tag check)")
    print(f"{'AESGCM.decrypt (cryptography)':28}{openssl_mbps:10.1f}   ({backend.openssl_version_text()}, bundled)")
    print(f"PBKDF2-HMAC-SHA-256, {KDF_ITERATIONS} iterations: busrover's opener {busrover_kdf * 1e3:.1f} ms,"
          f" hashlib {t_kdf * 1e3:.1f} ms")
    print(f"ratio LZSS / zlib:              {lzss_mbps / zlib_mbps:.2f}  (goal >= 2)")
    print(f"ratio GCM open / AESGCM.decrypt: {gcm_mbps / openssl_mbps:.2f}  (goal >= 0.5)")
    print(f"ratio GCM open / its library:    {gcm_mbps / library_mbps:.2f}  (what the opener adds to the library)")
    print(f"ratio PBKDF2 time / hashlib:    {busrover_kdf / t_kdf:.2f}  (goal <= 1.2)")
    spill(compressed_path, encrypted_path, sha, len(content), args.repeat)
    if args.thread_frames:
        two_threads(args.thread_frames, args.repeat)
        beside_busy_thread(thread_files(args.thread_frames)["plain"][0], args.repeat)


def spill(compressed_path, encrypted_path, sha, size, repeat):
    """What decoded content in a temporary file costs against memory: the
    same files opened with the content held in memory and with it spilled
    (a threshold of 0; by default only content above 256 MB goes there),
    and read back through the reader's cache."""
    print(f"decoded content of {size / 1e6:.0f} MB in memory against an anonymous temporary file"
          " (open = decode and store; read = read it all back through the cache):")
    print(f"{'':12}{'where':>8}{'open s':>10}{'read s':>10}{'peak MB':>10}")
    for name, path, password in (("compressed", compressed_path, None), ("encrypted", encrypted_path, PASSWORD)):
        rows = {}
        for where, threshold in (("memory", None), ("file", 0)):
            layer = run_binary(path, sha, repeat, password, threshold)[0]
            rows[where] = layer
            print(f"{name:12}{where:>8}{float(layer['seconds']):10.3f}{float(layer['read_seconds']):10.3f}"
                  f"{layer['peak_mb']:10.0f}")
        memory, file = rows["memory"], rows["file"]
        print(f"{'':12}ratio file / memory: open {float(file['seconds']) / float(memory['seconds']):.2f},"
              f" read {float(file['read_seconds']) / float(memory['read_seconds']):.2f},"
              f" peak memory {file['peak_mb'] / memory['peak_mb']:.2f}")

if __name__ == "__main__":
    main()
