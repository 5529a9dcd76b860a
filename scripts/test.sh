#!/usr/bin/env bash
# Sets everything up and runs every test: the format check (clang-format,
# configured in .clang-format) and the lint check (ruff), the C++ unit
# tests (plain and under AddressSanitizer + UndefinedBehaviorSanitizer, the
# presets of CMakePresets.json) with ctest, then pytest, then the fuzz targets
# (tests/fuzz/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

bash scripts/setup.sh

JOBS=${JOBS:-2}
status=0

echo "== Format (clang-format, configured in .clang-format)"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror || status=1

echo "== Lint (ruff, configured in pyproject.toml)"
$PY -m ruff check . || status=1

for preset in plain sanitized; do
  echo "== C++ unit tests ($preset build)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$JOBS" >/dev/null
  ctest --preset "$preset" -j"$JOBS" | tail -n 15 || status=1
done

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
