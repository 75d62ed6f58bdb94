#!/usr/bin/env bash
# Branch coverage of src/ by the whole test suite. One instrumented build
# serves as the module under test and as the fault injection build, so the
# tests that break a renderer on purpose count too. Extra arguments go to
# pytest. Writes build/coverage/report.txt (per file) and
# build/coverage/html/index.html (every line, with its branches).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py="$root/.venv/bin/python"
out="$root/build/coverage"
cd "$root"

bash scripts/build.sh coverage
# Counts add up across runs; start from zero.
find "$out" -name '*.gcda' -delete

export PYTHONPATH="$out${PYTHONPATH:+:$PYTHONPATH}"
export QUORVANE_FAULTS_BUILD="$out"
status=0
"$py" -m pytest "$@" || status=$?

# Throw branches are the exception edges of every call that may throw; the
# module's failures are values, so those edges say nothing about its tests.
options=(--root "$root" --filter "$root/src/" --object-directory "$out"
         --exclude-throw-branches --exclude-unreachable-branches)
rm -rf "$out/html" && mkdir -p "$out/html"
gcovr "${options[@]}" --branches --txt "$out/report.txt" --sort-percentage \
    --html-details "$out/html/index.html" --print-summary
cat "$out/report.txt"
echo "per-line detail: $out/html/index.html"
exit $status
