#!/usr/bin/env bash
# Builds what the example needs and runs it against a temporary local store.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bash "$davadar_root/scripts/setup.sh"
primary=$(find_python310)
configure_build "$davadar_build/main" -DPython3_EXECUTABLE="${primary:-/usr/bin/python3}"
cmake --build "$davadar_build/main" -j "$davadar_jobs" --target connect_example
"$davadar_build/main/examples/connect_example"
