# The HTTP example: a fake image back end and the image service, both
# served by uvicorn on 127.0.0.1, and a client walking every prompt.
#   make demo-http    runs examples/http_service.py

.PHONY: demo-http

demo-http: build
	@$(find_python)
	PYTHONPATH="$(CURDIR)" "$$py" examples/http_service.py
