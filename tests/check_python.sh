#!/usr/bin/env bash
# The Python module against the installed library: the build installed into
# a scratch prefix, SDM_CHECK_LIBRARY naming its libsdm-check.so.0, and the
# module's tests run with pytest: all of them, or those a pytest -k
# expression picks. SDM_TEST_PRELOAD is preloaded into Python alone (a
# sanitizer's runtime, for a library built with it).
#   check_python.sh BUILD_DIR SOURCE_DIR [TESTS]
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
library=$(find "$work/prefix" -name 'libsdm-check.so.0' | head -n 1)
python=python3
for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import pytest' 2>/dev/null; then
        python=$candidate
        break
    fi
done
selection=()
[ -n "${3:-}" ] && selection=(-k "$3")
cd "$work"
SDM_CHECK_LIBRARY=$library PYTHONPATH=$source/python PYTHONDONTWRITEBYTECODE=1 \
    LD_PRELOAD=${SDM_TEST_PRELOAD:-} \
    "$python" -m pytest -q -p no:cacheprovider "${selection[@]}" "$source/python/tests"
