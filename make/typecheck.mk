# Typing as the package's users see it:
#   make typecheck   mypy --strict and pyright (strict) over the stubs, the
#                    palvin.http package, the two typed examples, and the
#                    marked misuses and revealed types in tests/typecheck/,
#                    then pyright --verifytypes palvin, which must say 100%
# pyright comes from the npm project in tools/node/ (make/node.mk).

.PHONY: typecheck

# palvin/http is a target, not only seen through what imports it: its
# strict run is what rejects an import of Starlette, FastAPI or Pydantic
# that does not resolve, which verifytypes (other packages' types taken as
# declared) would let pass.
typecheck: build $(NODE_STAMP)
	@$(find_python)
	"$$py" tools/typecheck/check.py $(NODE_BIN)/pyright \
	  palvin/*.pyi palvin/_facts.py palvin/http palvin/retry.py palvin/celery.py palvin/_celery_jobs.py palvin/_celery_webhooks.py palvin/jobs.py palvin/webhooks.py palvin/_catalogue.py palvin/__main__.py examples/typed_usage.py examples/http_service.py examples/processes.py examples/gateway.py examples/jobs_service.py tests/typecheck
