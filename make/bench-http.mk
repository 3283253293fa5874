# The cost of a failure at the HTTP boundary: a uvicorn server on 127.0.0.1
# answering failures through palvin (raised and returned) beside FastAPI's
# own HTTPException, in interleaved rounds in several server processes;
# server CPU per request and the objects left to the cyclic garbage
# collector; with --instructions, each request's instructions, the whole
# server's, under callgrind (valgrind, and callgrind's client requests from
# bench-ext). Reported, never a gate.
#   make bench-http BENCH_HTTP_ARGS="--servers 7 --rounds 9 --http httptools"
#   make bench-http BENCH_HTTP_ARGS="--instructions --http httptools"
BENCH_HTTP_JSON ?= build/bench-http.json
BENCH_HTTP_ARGS ?=

.PHONY: bench-http

# callgrind's client requests, for --instructions: without valgrind's headers
# the rule builds nothing and says so, and only --instructions then fails.
bench-http: build build/bench/_callgrind.so
	@$(find_python)
	PYTHONPATH="$(CURDIR)" "$$py" bench/http_boundary.py --json "$(BENCH_HTTP_JSON)" $(BENCH_HTTP_ARGS)
