# The catalogue of codes for other languages:
#   make catalogue-check   the TypeScript that `python -m palvin codes
#                          --format typescript` prints compiles under
#                          tsc --strict, and front-end misuses do not
# TypeScript is Node.js software: npm installs it into tools/catalogue/ at
# the version that tools/catalogue/package-lock.json pins.
CATALOGUE_DIR := tools/catalogue
TSC_STAMP := $(CATALOGUE_DIR)/node_modules/.installed

.PHONY: catalogue-check

# PALVIN_TSC makes the compiling tests run (without it they skip).
catalogue-check: build $(TSC_STAMP)
	@$(find_python)
	PALVIN_TSC="$(CURDIR)/$(CATALOGUE_DIR)/node_modules/.bin/tsc" "$$py" -m pytest -q tests/test_catalogue.py

# Installed again only when the lock file changes; `npm ci` installs exactly
# what the lock file names and fails if package.json disagrees with it.
$(TSC_STAMP): $(CATALOGUE_DIR)/package.json $(CATALOGUE_DIR)/package-lock.json
	command -v npm >/dev/null || { echo "catalogue-check: TypeScript needs Node.js and npm" >&2; exit 1; }
	cd $(CATALOGUE_DIR) && npm ci --no-audit --no-fund --ignore-scripts
	touch "$(CURDIR)/$@"
