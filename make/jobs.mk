# The jobs example: an asynchronous image service whose client polls jobs
# that a Celery prefork worker does, against a back end that fails; each
# party a process of its own on 127.0.0.1, redis-server included.
#   make demo-jobs   runs examples/jobs_service.py (redis-server from tools/ensure-redis.sh)

.PHONY: demo-jobs

demo-jobs: build
	@$(find_python)
	bash tools/ensure-redis.sh >/dev/null
	PYTHONPATH="$(CURDIR)" "$$py" examples/jobs_service.py
