# Benchmarks: every timed operation of the three modules beside the same API
# in plain Python (bench/palvin_py), then import time and memory. Targets
# missed are reported, never turned into a failed build.
#   make bench BENCH_JSON=/tmp/b.json BENCH_ARGS="--repeat 21 --min-time 0.1"
BENCH_JSON ?= build/bench.json
BENCH_ARGS ?=

.PHONY: bench

bench: build
	@$(find_python)
	PYTHONPATH="$(CURDIR)" "$$py" bench/run.py --json "$(BENCH_JSON)" $(BENCH_ARGS)
