# The HTTP example: a fake image back end and the image service, both
# served by uvicorn on 127.0.0.1, and a client walking every prompt.
#   make demo-http    runs examples/http_service.py

.PHONY: demo-http

demo-http: build
	@$(find_python)
	PYTHONPATH="$(CURDIR)" "$$py" examples/http_service.py

# The gateway example: a client, a gateway, a fake back end, a Celery worker
# and redis-server, each its own process on 127.0.0.1, and the road of each
# failure across every hop.
#   make demo-gateway   runs examples/gateway.py (redis-server from tools/ensure-redis.sh)

.PHONY: demo-gateway

demo-gateway: build
	@$(find_python)
	bash tools/ensure-redis.sh >/dev/null
	PYTHONPATH="$(CURDIR)" "$$py" examples/gateway.py
