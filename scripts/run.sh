#!/usr/bin/env bash
# Main job: set up and build, then list the bus messages of a file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec "${PYTHON:-python3}" -m busrover "$@"
