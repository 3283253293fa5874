# The README's diagrams:
#   make readme-check   every ```mermaid block of README.md parses with
#                       mermaid's own parser, and a broken one does not
# Mermaid, and jsdom, the DOM it expects outside a browser, come from the npm
# project in tools/node/ (make/node.mk), beside the script that parses a
# diagram with them.

.PHONY: readme-check

# PALVIN_MERMAID, the command that parses a diagram, makes the diagram tests
# run (without it they skip).
readme-check: build $(NODE_STAMP)
	@$(find_python)
	PALVIN_MERMAID="$$(command -v node) $(CURDIR)/$(NODE_DIR)/check-mermaid.mjs" \
	  "$$py" -m pytest -q tests/test_readme.py -k mermaid
