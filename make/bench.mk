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
# imports, and lets make see what is up to date.
BENCH_CXXFLAGS := -std=c++20 -O3 -DNDEBUG -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti -Wall -Wextra -Werror -shared -Wl,--as-needed

bench-ext: $(BENCH_EXT)/_floor.so $(BENCH_EXT)/_callgrind.so

# The floor's bodies are palvin's, so it links the frame's sources.
$(BENCH_EXT)/_floor.so: FRAME_SOURCES := $(wildcard frame/*.cpp)

$(BENCH_EXT)/_floor.so $(BENCH_EXT)/_callgrind.so: $(BENCH_EXT)/_%.so: bench/%.cpp $(wildcard frame/*)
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
