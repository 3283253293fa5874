# Typing as the package's users see it:
#   make typecheck   mypy --strict and pyright (strict) over the stubs, the
#                    palvin.http package, the two typed examples, and the
#                    marked misuses and revealed types in tests/typecheck/,
#                    then pyright --verifytypes palvin, which must say 100%
# pyright is Node.js software: npm installs it into tools/typecheck/
# at the version that tools/typecheck/package-lock.json pins.
TYPECHECK_DIR := tools/typecheck
PYRIGHT_STAMP := $(TYPECHECK_DIR)/node_modules/.installed

.PHONY: typecheck

# palvin/http is a target, not only seen through what imports it: its
# strict run is what rejects an import of Starlette, FastAPI or Pydantic
# that does not resolve, which verifytypes (other packages' types taken as
# declared) would let pass.
typecheck: build $(PYRIGHT_STAMP)
	@$(find_python)
	"$$py" $(TYPECHECK_DIR)/check.py $(TYPECHECK_DIR)/node_modules/.bin/pyright \
	  palvin/*.pyi palvin/_facts.py palvin/http palvin/retry.py palvin/celery.py palvin/_celery_jobs.py palvin/_celery_webhooks.py palvin/jobs.py palvin/webhooks.py palvin/_catalogue.py palvin/__main__.py examples/typed_usage.py examples/http_service.py examples/processes.py examples/gateway.py examples/jobs_service.py tests/typecheck

# Installed again only when the lock file changes. `npm ci` installs exactly
# what the lock file names and fails if package.json disagrees with it.
$(PYRIGHT_STAMP): $(TYPECHECK_DIR)/package.json $(TYPECHECK_DIR)/package-lock.json
	command -v npm >/dev/null || { echo "typecheck: pyright needs Node.js and npm" >&2; exit 1; }
	cd $(TYPECHECK_DIR) && npm ci --no-audit --no-fund --ignore-scripts
	touch "$(CURDIR)/$@"
