#!/usr/bin/env bash
# Runs the test suite against the installed wheel, or with --sanitize against
# an AddressSanitizer + UBSan build. Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py="$root/.venv/bin/python"
cd "$root"

sanitize=0
if [ "${1:-}" = "--sanitize" ]; then sanitize=1; shift; fi

# The test-only build with a fault injection point, for the broken-renderer tests.
bash scripts/build.sh faults
export QUORVANE_FAULTS_BUILD="$root/build/faults"

if [ $sanitize -eq 1 ]; then
    bash scripts/build.sh sanitize
    asan=$(g++ -print-file-name=libasan.so)
    ubsan=$(g++ -print-file-name=libubsan.so)
    export QUORVANE_SANITIZED=1
    export PYTHONPATH="$root/build/sanitize${PYTHONPATH:+:$PYTHONPATH}"
    # The interpreter itself is not instrumented and keeps memory until exit,
    # so leak reports would be about it, not about the module.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LD_PRELOAD="$asan $ubsan"
fi
exec "$py" -m pytest "$@"
