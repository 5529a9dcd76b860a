#!/usr/bin/env bash
# Installs what busrover needs on a fresh Debian machine and builds it into the
# current Python: system packages when missing, Python packages, then the
# extension module with pip (scikit-build-core + CMake).
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes): the fuzz targets;
# clang-format: the format check of the C++ sources.
SYSTEM_PACKAGES=(g++ python3-cxx-dev libssl-dev libexpat1-dev zlib1g-dev libzstd-dev liblz4-dev libgtest-dev
                 clang libclang-rt-14-dev clang-format)
missing=()
for p in "${SYSTEM_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing system packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.8" "cmake>=3.20" ninja numpy pandas pytest cryptography asammdf python-can \
  "dask[dataframe]" distributed pyarrow polars matplotlib ruff cantools ldfparser "moto[server]" s3fs
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
