#!/usr/bin/env bash
# Prints a folder to put on PYTHONPATH so that an interpreter other than
# Debian's own (pyenv's 3.10) can run Debian's pure-Python pytest.
# Usage: PYTHONPATH=<build>/python:$(scripts/pytest-path.sh) python3.10 -m pytest ...
set -euo pipefail
dist=/usr/lib/python3/dist-packages
# One folder per user, and only one of the user's own: a folder someone else
# made would let them choose the code these tests run.
dir=${TMPDIR:-/tmp}/davadar-pytest-path.$(id -u)
mkdir -p -m 0700 "$dir"
if [[ -L $dir || ! -d $dir || ! -O $dir ]]; then
  echo "pytest-path.sh: $dir is not a folder of this user's own" >&2
  exit 1
fi
for name in pytest _pytest pluggy iniconfig packaging exceptiongroup tomli py.py attr attrs; do
  if [[ -e $dist/$name && ! -e $dir/$name ]]; then
    ln -sfn "$dist/$name" "$dir/$name"
  fi
done
echo "$dir"
