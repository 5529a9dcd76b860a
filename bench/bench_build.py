"""Builds the C++ benchmark programs (cmake, Release) into build-bench/ and
the benchmark logs (bench/gen_logs.py) into bench/data/."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench"
DATA = ROOT / "bench" / "data"
GEN = ROOT / "bench" / "gen_logs.py"


def build_bench(target):
    """Configures build-bench/ once and builds target; returns the program's path."""
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUSROVER_BUILD_MODULE=OFF", "-DBUSROVER_BUILD_TESTS=OFF", "-DBUSROVER_BUILD_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", target, "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / target


def generated_log(prefix, name, gen_args, frames):
    """bench/data/<prefix>_<name>_<frames>.mf4, written once by gen_logs.py
    with gen_args (seed 7); returns its path."""
    path = DATA / ("%s_%s_%d.mf4" % (prefix, name, frames))
    if not path.exists():
        DATA.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".tmp")
        subprocess.run([sys.executable, str(GEN), str(tmp), "--frames", str(frames), "--seed", "7"] + gen_args,
                       check=True, stdout=subprocess.DEVNULL)
        tmp.rename(path)
    return path
