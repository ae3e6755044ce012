#!/usr/bin/env bash
# Prints a folder to put on PYTHONPATH so that an interpreter other than
# Debian's own (pyenv's 3.10) can run Debian's pure-Python pytest.
# Usage: PYTHONPATH=<build>/python:$(scripts/pytest-path.sh) python3.10 -m pytest ...
set -euo pipefail
dist=/usr/lib/python3/dist-packages
dir=${TMPDIR:-/tmp}/davadar-pytest-path
mkdir -p "$dir"
for name in pytest _pytest pluggy iniconfig packaging exceptiongroup tomli py.py attr attrs; do
  if [[ -e $dist/$name && ! -e $dir/$name ]]; then
    ln -sfn "$dist/$name" "$dir/$name"
  fi
done
echo "$dir"
