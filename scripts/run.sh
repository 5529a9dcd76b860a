#!/usr/bin/env bash
# Main job: set up and build, then take a first look at a bus log: what it
# holds, its first messages and the first rows of its CAN table.
#
#   bash scripts/run.sh                       the shipped sample, data/sample.mf4
#   bash scripts/run.sh FILE [--limit N] [--password-file F] [other busrover show options]
#
# Paths are taken from where it is called: no cd before the command runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
if [ $# -eq 0 ] || [ "${1#-}" != "$1" ]; then
  set -- "$root/data/sample.mf4" "$@"
fi
exec "${PYTHON:-python3}" -m busrover show "$@"
