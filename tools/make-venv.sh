#!/usr/bin/env bash
# Create a virtual environment with pip on the private CPython 3.14.
#
#   bash tools/make-venv.sh DIR
#
# The interpreter comes from tools/bootstrap-python.sh.  Debian's python3.14
# may come without ensurepip's bundled wheel; pip is then installed from the
# wheel that python3.14-venv ships.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${1:?usage: make-venv.sh DIR}
py314=$(bash tools/bootstrap-python.sh)

"$py314" -m venv --without-pip "$venv"
py="$venv/bin/python"
if ! "$py" -m pip --version >/dev/null 2>&1; then
    wheels="$(dirname "$py314")/../share/python-wheels"
    if "$py314" -m ensurepip --version >/dev/null 2>&1 && [ -z "$(ls "$wheels"/pip-*.whl 2>/dev/null)" ]; then
        "$py" -m ensurepip --upgrade
    else
        whl=$(ls "$wheels"/pip-*.whl | head -n1)
        "$py" "$whl/pip" install -q --no-index "$whl"
    fi
fi
"$py" -c 'import sys; assert sys.version_info[:2] == (3, 14), sys.version' || {
    echo "ERROR: $venv is not CPython 3.14; remove it and run make again" >&2
    exit 1
}
