# Lint and formatting:
#   make lint     ruff's lint and format check over the Python (and the
#                 Python blocks of the Markdown), clang-format's check over
#                 the C++; changes nothing, fails on any finding
#   make format   applies both formatters, and ruff's import order
# ruff is the version tools/ensure-ruff.sh pins (Debian unstable's, run on
# its own C library), configured in pyproject.toml; clang-format is Debian
# 12's version 14, configured in .clang-format. Formatting differs between
# versions, so another version of either is refused.
CLANG_FORMAT ?= clang-format-14
CLANG_FORMAT_VERSION := 14
CXX_SOURCES := $(wildcard frame/*.cpp frame/*.hpp palvin/*.cpp bench/*.cpp)

find_ruff = ruff="$$(bash tools/ensure-ruff.sh | tail -n1)"
define check_clang_format
command -v $(CLANG_FORMAT) >/dev/null || { echo "$(CLANG_FORMAT) is missing: apt-get install clang-format-$(CLANG_FORMAT_VERSION)" >&2; exit 1; }
said="$$($(CLANG_FORMAT) --version)"
[[ "$$said" == *" version $(CLANG_FORMAT_VERSION)."* ]] || { echo "$(CLANG_FORMAT) is not version $(CLANG_FORMAT_VERSION): $$said" >&2; exit 1; }
endef

.PHONY: lint format

# Every check runs before the target fails, so one run shows all findings.
lint:
	@$(find_ruff)
	$(check_clang_format)
	status=0
	"$$ruff" check --output-format concise . || status=1
	"$$ruff" format --check --output-format concise . || status=1
	$(CLANG_FORMAT) --dry-run -Werror $(CXX_SOURCES) || status=1
	exit $$status

format:
	@$(find_ruff)
	$(check_clang_format)
	"$$ruff" check --select I --fix .
	"$$ruff" format .
	$(CLANG_FORMAT) -i $(CXX_SOURCES)
