#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing:
# as root directly, else through sudo where the machine has it. Where
# neither can install, says which packages are missing and the command to
# run as root, and fails. Run by the other scripts; safe to run again.
set -euo pipefail
davadar_packages=(
  build-essential cmake g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3-dev python3-pytest python3-attr python3-exceptiongroup python3-tomli
)
missing=()
for pkg in "${davadar_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]} == 0)); then
  echo "== the Debian packages the build and the tests need are all installed"
  exit 0
fi

cannot_install() {
  echo "setup.sh: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup.sh: $1; as root, run:" >&2
  echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
}

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  cannot_install "this account is not root and there is no sudo"
fi
echo "== installing: ${missing[*]}"
# sudo hands on only a few variables: DEBIAN_FRONTEND goes through env.
if ! { "${as_root[@]}" apt-get update -qq &&
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; }; then
  ((${#as_root[@]})) || exit 1
  cannot_install "sudo could not install them"
fi
