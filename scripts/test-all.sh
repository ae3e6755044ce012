#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, builds, runs
# the C++ tests (run by root, the client library's also as nobody), the
# Python tests under CPython 3.10 and Debian's python3, and the C++ tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bash "$davadar_root/scripts/setup.sh"

pytest_path=$("$davadar_root/scripts/pytest-path.sh")
failed=()  # the steps whose tests failed, named again at the end
step() { current=$*; echo; echo "== $*"; }

run_pytest() {  # run_pytest BUILD_DIR PYTHON
  PYTHONPATH="$1/python:$pytest_path" "$2" -m pytest -q -p no:cacheprovider "$davadar_root/tests/python" || failed+=("$current")
}

py310=$(find_python310)
if [[ -n $py310 ]]; then
  primary=$py310
else
  python310_not_found "testing with Debian's python3 alone"
  primary=/usr/bin/python3
fi

step "build ($primary)"
configure_build "$davadar_build/main" -DPython3_EXECUTABLE="$primary"
cmake --build "$davadar_build/main" -j "$davadar_jobs"

step "C++ tests"
ctest --test-dir "$davadar_build/main" -j "$davadar_jobs" --output-on-failure || failed+=("$current")

# Most people run the tests as themselves: run the client library's tests
# once more as an account without root's rights, so that none passes only
# for root. That account reads a copy of them in a folder it can reach and
# gets a temporary folder of its own.
if [[ $(id -u) -eq 0 ]]; then
  step "C++ tests of the client library as nobody (no root rights)"
  if id -u nobody >/dev/null 2>&1; then
    unprivileged=$(mktemp -d "${TMPDIR:-/tmp}/davadar-unprivileged.XXXXXX")
    trap 'rm -rf "$unprivileged"' EXIT
    chmod 0755 "$unprivileged"
    # A private TMPDIR (under /root, say) keeps nobody out of the copy.
    unreachable=$(unreachable_by nobody "${TMPDIR:-/tmp}")
    if [[ -z $unreachable ]]; then
      install -m 0755 "$davadar_build/main/tests/cpp/tevrasdk/tevrasdk_tests" \
        "$davadar_build/main/python/davadar/libtevrasdk_python.so" "$unprivileged"
      install -d -m 0700 -o nobody "$unprivileged/tmp"
      (cd "$unprivileged" && runuser -u nobody -- env TMPDIR="$unprivileged/tmp" \
        LD_LIBRARY_PATH="$unprivileged" ./tevrasdk_tests --gtest_brief=1) || failed+=("$current")
    else
      echo "skipped: $unreachable; run with a TMPDIR that others may pass through to" \
        "include this step"
    fi
    rm -rf "$unprivileged"
    trap - EXIT
  else
    echo "there is no account 'nobody' on this machine: not run"
  fi
fi

step "Python tests ($primary)"
run_pytest "$davadar_build/main" "$primary"

if [[ $primary != /usr/bin/python3 ]]; then
  step "build and Python tests (/usr/bin/python3)"
  configure_build "$davadar_build/py3" -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DDAVADAR_BUILD_TESTS=OFF -DDAVADAR_BUILD_BENCH=OFF
  cmake --build "$davadar_build/py3" -j "$davadar_jobs" --target _fs
  run_pytest "$davadar_build/py3" /usr/bin/python3
fi

step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build "$davadar_build/asan" -DDAVADAR_SANITIZE=address,undefined \
  -DDAVADAR_BUILD_PYTHON=OFF -DDAVADAR_BUILD_BENCH=OFF
cmake --build "$davadar_build/asan" -j "$davadar_jobs"
ctest --test-dir "$davadar_build/asan" -j "$davadar_jobs" --output-on-failure || failed+=("$current")

step "C++ tests under ThreadSanitizer"
configure_build "$davadar_build/tsan" -DDAVADAR_SANITIZE=thread \
  -DDAVADAR_BUILD_PYTHON=OFF -DDAVADAR_BUILD_BENCH=OFF
cmake --build "$davadar_build/tsan" -j "$davadar_jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$davadar_build/tsan" -j "$davadar_jobs" \
  --output-on-failure || failed+=("$current")

step "done"
if ((${#failed[@]} == 0)); then
  echo "all tests passed"
  exit 0
fi
echo "SOME TESTS FAILED in:"
printf '  - %s\n' "${failed[@]}"
exit 1
