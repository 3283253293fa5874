# Packaging: the wheel, the suite run against it once installed, and the
# typed stubs checked against the built modules.
#   make wheel        dist/palvin-<version>-cp314-cp314-linux_x86_64.whl
#   make test-wheel   installs that wheel into a fresh venv and runs tests/
#   make stubtest     stubs against the modules, then the typed example run
PALVIN_VERSION := $(shell sed -n 's/^__version__ = "\(.*\)"$$/\1/p' palvin/__init__.py)
WHEEL := dist/palvin-$(PALVIN_VERSION)-cp314-cp314-linux_x86_64.whl

.PHONY: wheel test-wheel stubtest

# No build isolation and no index: the backend (scikit-build-core) and pip
# are the ones beside the interpreter, which CMake is also told to build for.
wheel:
	@$(find_python)
	rm -f "$(WHEEL)"
	PYTHON="$$py" "$$py" -m pip wheel --no-build-isolation --no-deps --no-index \
	  --disable-pip-version-check --quiet -w dist .
	test -f "$(WHEEL)" || { echo "pip built no $(WHEEL):" >&2; ls -l dist >&2; exit 1; }
	ls -l "$(WHEEL)"

test-wheel: wheel
	@$(find_python)
	PYTHON="$$py" bash tools/test-wheel.sh "$(WHEEL)" $(PYTEST_ARGS)

# stubtest takes an enumeration member's stub type from its name only, so
# the numbers in codes.pyi are compared with the runtime's here.
stubtest: build
	@$(find_python)
	"$$py" -m mypy.stubtest --mypy-config-file pyproject.toml palvin.codes palvin.handler palvin.result
	PYTHONPATH="$(CURDIR)" "$$py" -c '
	import ast, palvin.codes as codes
	tree = ast.parse(open("palvin/codes.pyi", encoding="utf-8").read())
	body = next(n.body for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "ErrorCode")
	stub = [(n.targets[0].id, ast.literal_eval(n.value)) for n in body if isinstance(n, ast.Assign)]
	runtime = [(member.name, member.value) for member in codes.ErrorCode]
	assert stub == runtime, f"ErrorCode members in palvin/codes.pyi {stub} differ from the runtime {runtime}"
	print(f"palvin/codes.pyi: {len(stub)} ErrorCode members match the runtime")
	'
	PYTHONPATH="$(CURDIR)" "$$py" examples/typed_usage.py >/dev/null
