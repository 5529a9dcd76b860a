"""Builds the C++ benchmark programs (cmake, Release) into build-bench/."""
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench"


def build_bench(target):
    """Configures build-bench/ once and builds target; returns the program's path."""
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUSROVER_BUILD_MODULE=OFF", "-DBUSROVER_BUILD_TESTS=OFF", "-DBUSROVER_BUILD_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", target, "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / target
