#!/usr/bin/env bash
# Provide a private CPython 3.14 interpreter and print its path on stdout.
#
# Order of preference:
#   1. $PYTHON314 if set and it is a working 3.14;
#   2. a working `python3.14` on PATH;
#   3. a private prefix (default: $XDG_CACHE_HOME/dorvel-python or
#      ~/.cache/dorvel-python), filled once from Debian's unstable suite
#      binary packages and relinked onto its own C library with patchelf.
# A second run reuses the prefix and downloads nothing.  The system's apt
# state is never modified (own lists, cache and an empty dpkg status file);
# only patchelf may be installed system-wide when it is missing.
set -euo pipefail

log() { echo "bootstrap-python: $*" >&2; }
die() { log "ERROR: $*"; exit 1; }

is_314() {
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 14) else 1)' >/dev/null 2>&1
}

if [[ -n "${PYTHON314:-}" ]] && is_314 "$PYTHON314"; then
    echo "$PYTHON314"; exit 0
fi
if command -v python3.14 >/dev/null 2>&1 && is_314 "$(command -v python3.14)"; then
    command -v python3.14; exit 0
fi

PREFIX="${DORVEL_PYTHON_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/dorvel-python}"
case "$(uname -m)" in
    x86_64)  TRIPLET=x86_64-linux-gnu;  LOADER=ld-linux-x86-64.so.2 ;;
    aarch64) TRIPLET=aarch64-linux-gnu; LOADER=ld-linux-aarch64.so.1 ;;
    *) die "unsupported machine $(uname -m)" ;;
esac
PY="$PREFIX/usr/bin/python3.14"

if [[ -x "$PY" && -f "$PREFIX/.complete" ]] && is_314 "$PY"; then
    echo "$PY"; exit 0
fi

command -v apt-get >/dev/null || die "no python3.14 found and apt-get is unavailable to fetch one"
command -v dpkg >/dev/null || die "dpkg is required to unpack the interpreter"

# The machine's configured Debian mirror (deb822 or one-line format).
MIRROR=""
for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    MIRROR=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) {print $i; exit}}' "$f")
    [[ -n "$MIRROR" ]] && break
done
if [[ -z "$MIRROR" ]]; then
    MIRROR=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\/.*\/debian\/?$/) {print $i; exit}}' | head -n1)
fi
[[ -n "$MIRROR" ]] || die "could not find a Debian mirror in the apt configuration"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
[[ -f "$KEYRING" ]] || die "missing $KEYRING"

WORK="$PREFIX.work"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK"/{lists/partial,archives/partial,etc/preferences.d,etc/sources.list.d} "$PREFIX"
: > "$WORK/status"
cat > "$WORK/etc/sources.list.d/sid.sources" <<SRC
Types: deb
URIs: $MIRROR
Suites: sid
Components: main
Signed-By: $KEYRING
SRC
APT_OPTS=(
    -o "Dir::Etc=$WORK/etc"
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$WORK/etc/sources.list.d"
    -o "Dir::Etc::Preferences=/dev/null"
    -o "Dir::Etc::PreferencesParts=$WORK/etc/preferences.d"
    -o "Dir::State=$WORK"
    -o "Dir::State::Lists=$WORK/lists"
    -o "Dir::State::status=$WORK/status"
    -o "Dir::Cache=$WORK"
    -o "Dir::Cache::Archives=$WORK/archives"
    -o "APT::Architecture=$(dpkg --print-architecture)"
    -o "APT::Get::Assume-Yes=true"
    -o "Debug::NoLocking=true"
    -o "APT::Sandbox::User=root"
)
log "fetching python3.14 from Debian sid ($MIRROR) into $PREFIX"
apt-get "${APT_OPTS[@]}" update -q >&2 || die "apt-get update of the private sid configuration failed"
apt-get "${APT_OPTS[@]}" install -q --download-only --no-install-recommends \
    python3.14-venv python3.14-dev patchelf >&2 || die "downloading python3.14 failed"
for deb in "$WORK"/archives/*.deb; do
    dpkg -x "$deb" "$PREFIX"
done

LIBDIR="$PREFIX/usr/lib/$TRIPLET"
[[ -f "$LIBDIR/$LOADER" ]] || LIBDIR="$PREFIX/lib/$TRIPLET"
[[ -f "$LIBDIR/$LOADER" ]] || die "the unpacked C library has no $LOADER"
RPATH="$PREFIX/usr/lib/$TRIPLET:$PREFIX/lib/$TRIPLET"

# patchelf: the machine's own if it has one, else the one from the closure,
# run on the private C library.  The rpath and the interpreter are set in two
# separate calls: patchelf 0.18 lays out a broken binary when asked for both
# at once.
PATCHELF=("$LIBDIR/$LOADER" --library-path "$RPATH" "$PREFIX/usr/bin/patchelf")
if command -v patchelf >/dev/null 2>&1; then PATCHELF=(patchelf); fi
"${PATCHELF[@]}" --force-rpath --set-rpath "$RPATH" "$PY"
"${PATCHELF[@]}" --set-interpreter "$LIBDIR/$LOADER" "$PY"

# Debian splits pyconfig.h per architecture; make the generic header complete.
if [[ -f "$PREFIX/usr/include/$TRIPLET/python3.14/pyconfig.h" ]]; then
    cp "$PREFIX/usr/include/$TRIPLET/python3.14/pyconfig.h" "$PREFIX/usr/include/python3.14/pyconfig.h"
fi

is_314 "$PY" || die "the unpacked interpreter at $PY does not run as CPython 3.14"
touch "$PREFIX/.complete"
rm -rf "$WORK"
log "ready: $PY"
echo "$PY"
