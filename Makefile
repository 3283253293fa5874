# Front door of the build. Every target finds (or makes) the CPython 3.14
# interpreter itself, so a fresh machine needs nothing but these commands.
SHELL := /bin/bash
.SHELLFLAGS := -eo pipefail -c
.ONESHELL:
MAKEFLAGS += --no-print-directory

BOOTSTRAP := tools/bootstrap-python.sh
BUILD_DIR := build/release
PYTEST_ARGS ?=

# The interpreter: $PYTHON when set, else the one the bootstrap provides.
find_python = py="$$(bash $(BOOTSTRAP) | tail -n1)"

# The Node.js tools the checks run (TypeScript, mermaid, pyright), one npm
# project with one lock file; make/node.mk installs them, and a target that
# runs one depends on the stamp.
NODE_DIR := tools/node
NODE_BIN := $(NODE_DIR)/node_modules/.bin
NODE_STAMP := $(NODE_DIR)/node_modules/.installed

.PHONY: build test demo which-python clean

which-python:
	@bash $(BOOTSTRAP) 2>/dev/null | tail -n1

build:
	@$(find_python)
	cmake -S . -B $(BUILD_DIR) -DPYTHON="$$py" -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_DIR) -j2

test: build
	@$(find_python)
	"$$py" -m pytest tests $(PYTEST_ARGS)

demo: build
	@$(find_python)
	PYTHONPATH="$(CURDIR)" "$$py" examples/service_demo.py

clean:
	rm -rf build dist palvin/*.so

# Further targets (benchmarks, packaging, reliability checks) live beside
# this file, one fragment per concern; they use find_python like the above.
include $(wildcard make/*.mk)
