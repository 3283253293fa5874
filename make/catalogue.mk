# The catalogue of codes for other languages:
#   make catalogue-check   the TypeScript that `python -m palvin codes
#                          --format typescript` prints compiles under
#                          tsc --strict, and front-end misuses do not
# TypeScript comes from the npm project in tools/node/ (make/node.mk).

.PHONY: catalogue-check

# PALVIN_TSC makes the compiling tests run (without it they skip).
catalogue-check: build $(NODE_STAMP)
	@$(find_python)
	PALVIN_TSC="$(CURDIR)/$(NODE_BIN)/tsc" "$$py" -m pytest -q tests/test_catalogue.py
