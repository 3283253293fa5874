# The Celery layer end to end: a real redis-server and a real worker.
#   make test-celery   the tests marked celery_live (deselected from `make test`)
# redis-server comes from the system's own Debian archive when missing
# (tools/ensure-redis.sh, as root); the tests start it on a free port of
# 127.0.0.1 and stop it, and the worker, when they end.

.PHONY: test-celery

test-celery: build
	@$(find_python)
	bash tools/ensure-redis.sh >/dev/null
	"$$py" -m pytest tests --celery-live -m celery_live $(PYTEST_ARGS)
