#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ unit tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) with ctest, then pytest, then
# the fuzz targets (tests/fuzz/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

bash scripts/setup.sh

JOBS=${JOBS:-2}
status=0

echo "== C++ unit tests"
cmake -S . -B build/tests -DBUSROVER_BUILD_MODULE=OFF -DBUSROVER_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests -j"$JOBS" >/dev/null
(cd build/tests && ctest --output-on-failure -j"$JOBS" | tail -n 15) || status=1

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DBUSROVER_BUILD_MODULE=OFF -DBUSROVER_BUILD_TESTS=ON -DBUSROVER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/asan -j"$JOBS" >/dev/null
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$JOBS" | tail -n 15) || status=1

echo "== Python tests"
set +e
$PY -m pytest -q tests/python
rc=$?
set -e
# Exit 5 means no test was collected: that is a failure here too.
[ $rc -ne 0 ] && status=1

echo "== Fuzz targets: seed corpus replayed, then each target fuzzed for a minute"
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash tests/fuzz/run.sh || status=1

exit $status
