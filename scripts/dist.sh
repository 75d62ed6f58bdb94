#!/usr/bin/env bash
# Builds what users install, into dist/:
#   - the sdist;
#   - for each interpreter, a wheel built from that sdist (so the sdist is
#     known to be enough to build), repaired by auditwheel into a manylinux
#     wheel; the unrepaired wheels stay in build/wheels/;
# then shows what each wheel asks of the system (auditwheel show) and runs
# tests/test_distribution.py on each interpreter against these very files:
# sdist contents, wheel contents and libraries, install into a new venv, render.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/interpreters.sh"
cd "$root"

log() { printf '[dist] %s\n' "$*" >&2; }

dist="$root/dist"
raw="$root/build/wheels"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$dist" "$raw"
mkdir -p "$dist" "$raw"

# Runs a tool with its progress lines (and pip's warnings about the machine's
# unused index locations) left out; its status is the tool's.
quiet() { "$@" > >(grep -v -E '^(WARNING: Location|\* |INFO:)' >&2) 2>&1; }

use_interpreter ft
log "sdist"
quiet "$venv/bin/python" -m build --sdist --no-isolation --outdir "$dist" "$root"
sdist=$(ls "$dist"/quorvane-*.tar.gz)
tar -xzf "$sdist" -C "$work"
unpacked=$(ls -d "$work"/quorvane-*/)

for name in "${all_interpreters[@]}"; do
    use_interpreter "$name"
    log "wheel for $("$venv/bin/python" -c 'import sys; print(sys.implementation.cache_tag + sys.abiflags)') from the sdist"
    # A build folder per interpreter inside the unpacked sdist: a clean build each.
    quiet "$venv/bin/python" -m build --wheel --no-isolation --outdir "$raw" "$unpacked"
done

for wheel in "$raw"/*.whl; do
    log "auditwheel repair $(basename "$wheel")"
    PATH="$root/.venv/bin:$PATH" quiet "$root/.venv/bin/auditwheel" repair --wheel-dir "$dist" "$wheel"
done

for wheel in "$dist"/*.whl; do
    "$root/.venv/bin/auditwheel" show "$wheel"
done

status=0
for name in "${all_interpreters[@]}"; do
    use_interpreter "$name"
    log "checking the distributions on $name"
    QUORVANE_DIST="$dist" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_distribution.py || status=$?
done
ls -l "$dist" >&2
exit $status
