#!/usr/bin/env bash
# Builds the extension for the interpreter QUORVANE_INTERPRETER names (ft, the
# free-threaded one, when unset; gil puts .venv-gil and build/<variant>-gil in
# place of .venv and build/<variant>).
#   release   - installs the wheel into .venv (what users get)
#   sanitize  - AddressSanitizer + UBSan build in build/sanitize
#   faults    - release flags plus the test-only fault injection point, in build/faults
#   coverage  - gcov-instrumented, unoptimised, with the fault injection point, in build/coverage
#   dev       - release flags in build/dev (or the given folder), for a quick edit-build-test loop
#   fuzz      - the libFuzzer targets alone, by clang (FUZZ_CXX, clang++-16 when unset), in build/fuzz
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/interpreters.sh"
use_interpreter "${QUORVANE_INTERPRETER:-ft}"
py="$venv/bin/python"
variant=${1:-release}
# An optional second argument puts a cmake build somewhere else, so that
# several developers can build side by side.
dir_override=${2:-}

# Every target but for the variants that set build_target.
build_target=all
cmake_variant() {
    local dir="${dir_override:-$root/build/$1$build_suffix}"; shift
    "$py" -m cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
        -DPython_EXECUTABLE="$py" "$@" >/dev/null
    # Quiet unless it fails: ninja reports compiler errors on its standard output.
    local log
    if ! log=$("$py" -m cmake --build "$dir" --target "$build_target" 2>&1); then
        printf '%s\n' "$log" >&2
        return 1
    fi
}

case "$variant" in
release)
    "$py" -m pip install -q --no-build-isolation --no-deps "$root" 2>&1 | grep -v '^WARNING: Location' || true
    "$py" -c 'import quorvane' ;;
sanitize)
    cmake_variant sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON ;;
faults)
    cmake_variant faults -DCMAKE_BUILD_TYPE=Release -DQUORVANE_FAULT_INJECTION=ON ;;
coverage)
    cmake_variant coverage -DCMAKE_BUILD_TYPE=Release -DQUORVANE_COVERAGE=ON -DQUORVANE_FAULT_INJECTION=ON ;;
dev)
    cmake_variant dev -DCMAKE_BUILD_TYPE=Release ;;
fuzz)
    build_target=quorvane_fuzz
    cmake_variant fuzz -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-16}" -DQUORVANE_FUZZ=ON ;;
*)
    echo "unknown variant: $variant" >&2; exit 2 ;;
esac
