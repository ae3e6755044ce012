#!/usr/bin/env bash
# Builds the Python module and runs the quickstart example against a
# temporary local store, under the primary interpreter (CPython 3.10 when
# present, else Debian's python3), and says which one it is.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bash "$davadar_root/scripts/setup.sh"
primary=$(find_python310)
if [[ -z $primary ]]; then
  python310_not_found "running the example with Debian's python3"
  primary=/usr/bin/python3
fi
echo "== build ($primary)"
configure_build "$davadar_build/main" -DPython3_EXECUTABLE="$primary"
cmake --build "$davadar_build/main" -j "$davadar_jobs" --target _fs
echo
echo "== example ($primary)"
PYTHONPATH="$davadar_build/main/python" "$primary" "$davadar_root/examples/quickstart.py"
