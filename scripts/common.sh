# Shared by the scripts: where things are and how to find the interpreters.
davadar_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
davadar_build=${DAVADAR_BUILD_DIR:-$davadar_root/build}
davadar_jobs=${DAVADAR_JOBS:-$(nproc)}

# The folder of this account's pyenv versions: in $PYENV_ROOT, else where
# `pyenv root` says, else in pyenv's default ~/.pyenv.
pyenv_versions() {
  local root=${PYENV_ROOT:-}
  if [[ -z $root ]] && command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root 2>/dev/null || true)
  fi
  echo "${root:-$HOME/.pyenv}/versions"
}

# The primary interpreter, CPython 3.10, found as users have it: the newest
# 3.10 among pyenv's versions, then python3.10 on PATH. A candidate counts
# only when it runs and is 3.10 (a pyenv shim without that version selected
# does not). Prints nothing when there is none.
find_python310() {
  local candidate candidates=()
  mapfile -t candidates < <(printf '%s\n' "$(pyenv_versions)"/3.10*/bin/python3.10 | sort -rV)
  candidates+=("$(command -v python3.10 || true)")
  for candidate in "${candidates[@]}"; do
    [[ -n $candidate && -x $candidate ]] || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
      echo "$candidate"
      return
    fi
  done
}

# python310_not_found WHAT_INSTEAD: says that find_python310 found none for
# this account, where it looked, and what the script does instead. Another
# account's pyenv may well hold one: it is not this account's to run.
python310_not_found() {
  echo "no python3.10 that runs was found for this account ($(id -un 2>/dev/null || id -u)) in" \
    "$(pyenv_versions)/3.10*/bin or on PATH ($PATH): $1"
}

# unreachable_by ACCOUNT FOLDER: says which folder keeps ACCOUNT from
# reaching FOLDER, the first on the way down from / that ACCOUNT may not
# pass through (FOLDER itself included); prints nothing when ACCOUNT can
# reach it. Only root can ask this (runuser).
unreachable_by() {
  local account=$1 folder=$2 way=() step
  step=$folder
  while true; do
    way=("$step" "${way[@]}")
    [[ $step == / || $step == . ]] && break
    step=$(dirname "$step")
  done
  for step in "${way[@]}"; do
    if ! runuser -u "$account" -- test -x "$step"; then
      if [[ $step == "$folder" ]]; then
        echo "$account cannot reach $folder, which is closed to it"
      else
        echo "$account cannot reach $folder: $step, on the way to it, is closed to it"
      fi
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
