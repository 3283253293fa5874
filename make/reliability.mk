# Reliability checks: reference leaks and failed allocations under the debug
# interpreter, and the test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#   make faultcheck FAULT_ARGS="--path load:palvin.result"   (see tools/faultcheck.py --help)

DEBUG_BUILD_DIR := build/debug
SANITIZE_BUILD_DIR := build/sanitize
FAULT_JOBS ?= 2
FAULT_ARGS ?=

.PHONY: debug-build leakcheck faultcheck sanitize

# The debug interpreter has its own ABI suffix, so its modules sit beside the
# release ones in palvin/ without clashing.
debug-build:
	@pyd="$$(bash $(BOOTSTRAP) --debug | tail -n1)"
	cmake -S . -B $(DEBUG_BUILD_DIR) -DPYTHON="$$pyd" -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(DEBUG_BUILD_DIR) -j2

leakcheck: debug-build
	@pyd="$$(bash $(BOOTSTRAP) --debug | tail -n1)"
	PYTHONPATH="$(CURDIR)" "$$pyd" -X dev tools/leakcheck.py

# Every public call path and module load with each allocation failed in turn;
# the last line is the summary, and any bad outcome fails the target.
faultcheck: debug-build
	@pyd="$$(bash $(BOOTSTRAP) --debug | tail -n1)"
	PYTHONPATH="$(CURDIR)" "$$pyd" tools/faultcheck.py --jobs $(FAULT_JOBS) $(FAULT_ARGS)

# Sanitized modules go to a package of their own under the build tree, so
# the in-place release modules are untouched; the suite runs from there.
sanitize:
	@$(find_python)
	pkg="$(CURDIR)/$(SANITIZE_BUILD_DIR)/pkg"
	cmake -S . -B $(SANITIZE_BUILD_DIR) -DPYTHON="$$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPALVIN_SANITIZE=address,undefined -DPALVIN_OUTPUT_DIR="$$pkg/palvin" >/dev/null
	cmake --build $(SANITIZE_BUILD_DIR) -j2
	# The stubs too: the suite type-checks the package it imports.
	cp palvin/*.py palvin/*.pyi palvin/py.typed "$$pkg/palvin/"
	rm -rf "$$pkg/palvin/http" && cp -r palvin/http "$$pkg/palvin/http"
	bash tools/sanitize-run.sh "$$py" "$$pkg" -m pytest -q -p no:cacheprovider "$(CURDIR)/tests" $(PYTEST_ARGS)
