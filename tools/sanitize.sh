#!/usr/bin/env bash
# Run the tests that reach the compiled core against an AddressSanitizer +
# UndefinedBehaviorSanitizer build of it.
#
#   bash tools/sanitize.sh [PYTHON]      (default: .venv/bin/python)
#
# The sanitized extension is built as a wheel in a temporary directory (its
# own CMake build directory, never build/ of the editable install) and
# unpacked there.  The tests then run with `python -S`, so that no .pth file
# (in particular the editable install's import hook) is processed: the
# unpacked wheel comes first on PYTHONPATH, followed by the environment's
# site-packages for the dependencies.  The test run checks that the imported
# dorvel._native is the sanitized one.  The normal installation is left as
# it is.  Any sanitizer report fails the run.
set -euo pipefail

cd "$(dirname "$0")/.."
PY=${1:-.venv/bin/python}
CXX=${CXX:-c++}

log() { echo "sanitize: $*" >&2; }
die() { log "ERROR: $*"; exit 1; }

[ -x "$PY" ] || command -v "$PY" >/dev/null || die "no Python interpreter at $PY"

libasan=$("$CXX" -print-file-name=libasan.so)
[ -f "$libasan" ] || die "the compiler ($CXX) has no libasan.so"

# Build and test requirements (pinned); present already after `make install`.
if ! "$PY" -c 'import scikit_build_core, nanobind, cmake, ninja, numpy, scipy, sklearn, joblib, pytest, hypothesis' 2>/dev/null; then
    log "installing the build and test requirements"
    "$PY" -m pip install -q -c requirements/constraints.txt \
        scikit-build-core nanobind ninja cmake numpy scipy scikit-learn joblib pytest hypothesis
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dorvel-sanitize.XXXXXX")
if [ -z "${DORVEL_SANITIZE_KEEP:-}" ]; then
    trap 'rm -rf "$work"' EXIT
else
    log "keeping $work"
fi

log "building the sanitized extension in $work"
"$PY" -m pip wheel -q --no-build-isolation --no-deps \
    -w "$work/wheel" \
    -Cbuild-dir="$work/build" \
    -Ccmake.define.DORVEL_SANITIZE=ON \
    -Ceditable.rebuild=false \
    . >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; die "the sanitized build failed"; }

wheel=$(ls "$work"/wheel/dorvel-*.whl)
"$PY" -m zipfile -e "$wheel" "$work/site"
native=$(ls "$work"/site/dorvel/_native*.so)

# Python itself does not load the C++ runtime; ASan must find it at start-up
# to intercept exceptions, so it is preloaded too (the copy that Python's own
# loader resolves, which is the one the extension will use).
libstdcxx=$("$PY" -S -c '
import ctypes
ctypes.CDLL("libstdc++.so.6")
print(sorted({l.split()[-1] for l in open("/proc/self/maps") if "libstdc++" in l})[0])')

purelib=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
platlib=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')

# The kernels' own tests (misaligned, strided and odd-sized input of every
# stage included), and the tests of the modules that call them.
tests=${DORVEL_SANITIZE_TESTS:-"tests/native tests/augmentation/test_smote.py tests/augmentation/test_gaussian.py tests/augmentation/test_histogram.py tests/augmentation/test_resample.py tests/ensemble/test_mixture_of_experts.py tests/metrics/test_log_metrics.py"}
present=()
for t in $tests; do
    [ -e "$t" ] && present+=("$t")
done

log "running ${present[*]} against $native"
status=0
env \
    PYTHONPATH="$work/site:$purelib:$platlib" \
    PYTHONMALLOC=malloc \
    LOKY_MAX_CPU_COUNT=2 \
    PYTHONDONTWRITEBYTECODE=1 \
    LD_PRELOAD="$libasan $libstdcxx" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:strict_init_order=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87" \
    DORVEL_NATIVE_EXPECTED="$native" \
    "$PY" -S -m pytest -q -p no:cacheprovider -o addopts="" --capture=sys "${present[@]}" \
    >"$work/test.log" 2>&1 || status=$?
cat "$work/test.log"

if grep -qE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$work/test.log"; then
    die "sanitizer report above"
fi
[ "$status" -eq 0 ] || die "the sanitized test run failed (exit status $status)"
log "no sanitizer report"
