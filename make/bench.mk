# Benchmarks: every operation of the three modules beside the same API in
# plain Python (bench/palvin_py) and, for the one-argument functions, beside
# the floor (bench/floor.cpp): times, instructions per operation counted by
# callgrind, then import time and memory. Targets missed are reported, never
# turned into a failed build.
#   make bench BENCH_JSON=/tmp/b.json BENCH_ARGS="--repeat 21 --min-time 0.1"
#   make bench BENCH_ARGS="--instructions --only result_msg,member_code"
BENCH_JSON ?= build/bench.json
BENCH_ARGS ?=
BENCH_EXT := build/bench

.PHONY: bench bench-ext

bench: build bench-ext
	@$(find_python)
	PYTHONPATH="$(CURDIR)" "$$py" bench/run.py --json "$(BENCH_JSON)" $(BENCH_ARGS)

# bench's own extension modules, built for the same interpreter and with the
# compiler and flags CMake uses for palvin's (its default compiler, Release),
# outside the package: the floor, and callgrind's client requests when
# valgrind's headers exist. The plain .so suffix is one the interpreter
# imports, and lets make see what is up to date (a change of the flags
# below rebuilds them too).
BENCH_CXXFLAGS := -std=c++20 -O3 -DNDEBUG -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti -fno-plt \
  -fno-sized-deallocation -Wall -Wextra -Werror -shared -Wl,--as-needed -Wl,-z,noseparate-code

# The import floor: an empty extension module under each of palvin's module
# names (package empty_ext), and the same three as empty Python modules
# (package empty_py), imported beside palvin and the baseline.
IMPORT_FLOOR_MODULES := codes result handler
IMPORT_FLOOR := $(foreach m,$(IMPORT_FLOOR_MODULES),$(BENCH_EXT)/empty_ext/$(m).so $(BENCH_EXT)/empty_py/$(m).py)

bench-ext: $(BENCH_EXT)/_floor.so $(BENCH_EXT)/_callgrind.so $(IMPORT_FLOOR)

# The floor's bodies are palvin's, so it links the frame's sources.
$(BENCH_EXT)/_floor.so: FRAME_SOURCES := $(wildcard frame/*.cpp)

$(BENCH_EXT)/_floor.so $(BENCH_EXT)/_callgrind.so: $(BENCH_EXT)/_%.so: bench/%.cpp $(wildcard frame/*) make/bench.mk
	@$(find_python)
	inc="$$("$$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
	cxx="$${CXX:-c++}"
	mkdir -p $(BENCH_EXT)
	if [[ $* == callgrind ]] && ! echo '#include <valgrind/callgrind.h>' | "$$cxx" -E -x c++ - >/dev/null 2>&1; then
	  echo "bench: no valgrind/callgrind.h; instructions per operation will not be counted" >&2
	  rm -f $@
	  exit 0
	fi
	"$$cxx" $(BENCH_CXXFLAGS) -I frame -I "$$inc" -I "$$(dirname "$$inc")" $< $(FRAME_SOURCES) -o $@

$(BENCH_EXT)/empty_ext/%.so: bench/empty_module.cpp make/bench.mk
	@$(find_python)
	inc="$$("$$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
	mkdir -p $(@D)
	touch $(@D)/__init__.py
	"$${CXX:-c++}" $(BENCH_CXXFLAGS) -DMODULE_NAME=$* -I "$$inc" -I "$$(dirname "$$inc")" $< -o $@

$(BENCH_EXT)/empty_py/%.py:
	mkdir -p $(@D)
	touch $(@D)/__init__.py
	echo '"""An empty module: the import floor of a plain Python module."""' > $@
