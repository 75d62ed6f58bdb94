# Entry points for newcomers and CI; scripts/ holds the logic.
.PHONY: setup build demo test test-sanitize bench fuzz clean

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh release

demo: build
	bash scripts/demo.sh

test: build
	bash scripts/test.sh

test-sanitize: setup
	bash scripts/test.sh --sanitize

bench: build
	.venv/bin/python bench/run.py

clean:
	rm -rf build .venv
