# The README's diagrams:
#   make readme-check   every ```mermaid block of README.md parses with
#                       mermaid's own parser, and a broken one does not
# Mermaid is Node.js software: npm installs it (with jsdom, the DOM it
# expects outside a browser) into tools/readme/ at the versions that
# tools/readme/package-lock.json pins.
README_DIR := tools/readme
MERMAID_STAMP := $(README_DIR)/node_modules/.installed

.PHONY: readme-check

# PALVIN_MERMAID, the command that parses a diagram, makes the diagram tests
# run (without it they skip).
readme-check: build $(MERMAID_STAMP)
	@$(find_python)
	PALVIN_MERMAID="$$(command -v node) $(CURDIR)/$(README_DIR)/check-mermaid.mjs" \
	  "$$py" -m pytest -q tests/test_readme.py -k mermaid

# Installed again only when the lock file changes; `npm ci` installs exactly
# what the lock file names and fails if package.json disagrees with it.
$(MERMAID_STAMP): $(README_DIR)/package.json $(README_DIR)/package-lock.json
	command -v npm >/dev/null || { echo "readme-check: mermaid needs Node.js and npm" >&2; exit 1; }
	cd $(README_DIR) && npm ci --no-audit --no-fund --ignore-scripts
	touch "$(CURDIR)/$@"
