# Reliability check: hostile input against the three extension modules, run
# in worker processes so that a crash is seen and counted, not fatal. Every
# call follows from FUZZ_SEED and its index alone; the last line printed is
# the summary, and the target fails on any crash or violation.
#   make fuzz FUZZ_CALLS=200000 FUZZ_SEED=7 FUZZ_ARGS=--exclude-known
FUZZ_CALLS ?= 1000000
FUZZ_SEED ?= 12345
FUZZ_JOBS ?= 2
FUZZ_ARGS ?=

.PHONY: fuzz

fuzz: build
	@$(find_python)
	PYTHONPATH="$(CURDIR)" "$$py" tools/fuzz.py --calls $(FUZZ_CALLS) --seed $(FUZZ_SEED) --jobs $(FUZZ_JOBS) $(FUZZ_ARGS)
