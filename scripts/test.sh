#!/usr/bin/env bash
# Runs the test suite on both interpreters, the free-threaded one first, each
# against the wheel installed into its own venv; with --sanitize, on the
# free-threaded one against an AddressSanitizer + UBSan build instead.
# QUORVANE_INTERPRETER=ft|gil runs one interpreter only. Extra arguments go
# to pytest; every run is made even if an earlier one fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/interpreters.sh"
cd "$root"

sanitize=0
if [ "${1:-}" = "--sanitize" ]; then sanitize=1; shift; fi

if [ -n "${QUORVANE_INTERPRETER:-}" ]; then
    runs=("$QUORVANE_INTERPRETER")
elif [ $sanitize -eq 1 ]; then
    runs=(ft)
else
    runs=("${all_interpreters[@]}")
fi

# One run of the suite, in a subshell so that its environment stays its own.
run_suite() (
    set -e
    export QUORVANE_INTERPRETER=$1; shift
    use_interpreter "$QUORVANE_INTERPRETER"
    # The test-only build with a fault injection point, for the broken-renderer tests.
    bash scripts/build.sh faults
    export QUORVANE_FAULTS_BUILD="$root/build/faults$build_suffix"
    if [ $sanitize -eq 1 ]; then
        bash scripts/build.sh sanitize
        asan=$(g++ -print-file-name=libasan.so)
        ubsan=$(g++ -print-file-name=libubsan.so)
        export QUORVANE_SANITIZED=1
        export PYTHONPATH="$root/build/sanitize$build_suffix${PYTHONPATH:+:$PYTHONPATH}"
        # The interpreter itself is not instrumented and keeps memory until exit,
        # so leak reports would be about it, not about the module.
        export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0:suppressions=$root/tests/asan.supp
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        export LD_PRELOAD="$asan $ubsan"
    else
        bash scripts/build.sh release
    fi
    "$venv/bin/python" -m pytest "$@"
)

summary=()
status=0
for name in "${runs[@]}"; do
    use_interpreter "$name"
    printf '[test] %s: %s\n' "$name" "$("$venv/bin/python" -VV 2>&1 | head -1)" >&2
    start=$SECONDS
    set +e  # so that run_suite's own set -e holds; its status is taken below
    run_suite "$name" "$@"
    code=$?
    set -e
    if [ $code -eq 0 ]; then result=passed; else status=$code; result="failed (exit $code)"; fi
    summary+=("$name $result in $((SECONDS - start)) s")
done
[ ${#summary[@]} -gt 1 ] && printf '[test] %s\n' "${summary[@]}" >&2
exit $status
