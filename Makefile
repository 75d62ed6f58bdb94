# Entry points for newcomers and CI; scripts/ holds the logic.
.PHONY: setup setup-ft build demo test test-sanitize coverage dist bench fuzz valgrind clean

# Both CPython 3.13 builds (free-threaded and default) with a venv each.
setup:
	bash scripts/setup.sh

# The free-threaded interpreter and .venv only: all that building, the demo,
# the benchmarks and the sanitizer run need.
setup-ft:
	bash scripts/setup.sh ft

build: setup-ft
	bash scripts/build.sh release

demo: build
	bash scripts/demo.sh

# The whole suite on both interpreters, each against its installed wheel.
test: setup
	bash scripts/test.sh

test-sanitize: setup-ft
	bash scripts/test.sh --sanitize

# Branch coverage of src/ by the test suite, fault injection included; the
# report lands in build/coverage/. gcovr comes from Debian, on first use.
coverage: build
	bash scripts/setup.sh gcovr
	bash scripts/coverage.sh

# The sdist and a repaired manylinux wheel per interpreter in dist/, checked
# by installing each into a new venv.
dist: setup
	bash scripts/dist.sh

bench: build
	.venv/bin/python bench/run.py

# Bounded libFuzzer runs of the image copy phase and the compositing kernels
# (FUZZ_SECONDS each, default 60).
# Not part of the tests: clang 16 and its fuzzer runtime are installed on
# first use, not by setup.
fuzz: setup-ft
	bash scripts/setup.sh clang
	bash fuzz/run.sh

# memcheck over a render loop and a construct/close loop; prints error counts.
valgrind: setup-ft
	bash scripts/valgrind.sh

clean:
	rm -rf build dist .venv .venv-gil
