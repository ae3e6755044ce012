# Shared by the scripts: where things are and how to find the interpreters.
davadar_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
davadar_build=${DAVADAR_BUILD_DIR:-$davadar_root/build}
davadar_jobs=${DAVADAR_JOBS:-$(nproc)}

# The primary interpreter is CPython 3.10; prints nothing when absent.
find_python310() {
  local candidate
  for candidate in /root/.pyenv/versions/3.10*/bin/python3.10 "$(command -v python3.10 || true)"; do
    [[ -n $candidate && -x $candidate ]] || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
      echo "$candidate"
      return
    fi
  done
}

# configure_build DIR [cmake options...]
configure_build() {
  local dir=$1
  shift
  cmake -S "$davadar_root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}
