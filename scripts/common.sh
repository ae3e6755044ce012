# Shared by the scripts: where things are and how to find the interpreters.
davadar_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
davadar_build=${DAVADAR_BUILD_DIR:-$davadar_root/build}
davadar_jobs=${DAVADAR_JOBS:-$(nproc)}

# The primary interpreter, CPython 3.10, found as users have it: the newest
# 3.10 among pyenv's versions (in $PYENV_ROOT, else where `pyenv root` says,
# else pyenv's default ~/.pyenv), then python3.10 on PATH. A candidate
# counts only when it runs and is 3.10 (a pyenv shim without that version
# selected does not). Prints nothing when there is none.
find_python310() {
  local root candidate candidates=()
  root=${PYENV_ROOT:-}
  if [[ -z $root ]] && command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root 2>/dev/null || true)
  fi
  root=${root:-$HOME/.pyenv}
  mapfile -t candidates < <(printf '%s\n' "$root"/versions/3.10*/bin/python3.10 | sort -rV)
  candidates+=("$(command -v python3.10 || true)")
  for candidate in "${candidates[@]}"; do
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
