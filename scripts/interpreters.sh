# The two builds of CPython 3.13 the project runs on, and where each one's
# files live. Sourced by the scripts beside it, after they set $root.
#
#   ft   the free-threaded build (python3.13t): .venv, build/<variant>
#        The demo, the benchmarks and the sanitizer run use this one.
#   gil  the default build, with the GIL (python3.13): .venv-gil, build/<variant>-gil
#
# Scripts that build or test pick one with QUORVANE_INTERPRETER=ft|gil (ft when unset).

py_series=3.13
cache=${QUORVANE_CACHE:-$HOME/.cache/quorvane}
all_interpreters=(ft gil)

# Sets, for the named build: py_prefix (its cached installation), py_exe,
# py_configure (its configure flags beyond the prefix), py_gil_enabled (what
# sys._is_gil_enabled() says there), venv and build_suffix.
use_interpreter() {
    case "$1" in
    ft)
        py_prefix="$cache/python-${py_series}t"
        py_exe="$py_prefix/bin/python${py_series}t"
        py_configure=(--disable-gil)
        py_gil_enabled=False
        venv="$root/.venv"
        build_suffix="" ;;
    gil)
        py_prefix="$cache/python-${py_series}"
        py_exe="$py_prefix/bin/python${py_series}"
        py_configure=()
        py_gil_enabled=True
        venv="$root/.venv-gil"
        build_suffix="-gil" ;;
    *)
        echo "unknown interpreter build '$1' (expected: ${all_interpreters[*]})" >&2
        return 2 ;;
    esac
}
