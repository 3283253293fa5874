# Packaging: the wheel, the sdist, a virtual environment to use them in, the
# suite run against what they install, and the typed stubs checked against
# the built modules.
#   make wheel        dist/palvin-<version>-cp314-cp314-manylinux2014_x86_64.manylinux_2_17_x86_64.whl
#   make test-wheel   installs that wheel into a fresh venv and runs tests/
#   make sdist        dist/palvin-<version>.tar.gz, its contents checked
#   make test-sdist   a wheel built from that sdist by pip alone, tested like the above
#   make venv         .venv with the wheel installed and the web stack visible
#   make stubtest     stubs against the modules, then the typed example run
PALVIN_VERSION := $(shell sed -n 's/^__version__ = "\(.*\)"$$/\1/p' palvin/__init__.py)
# The oldest platform the wheel promises: glibc 2.17 and the libstdc++ of
# GCC 4.8 (manylinux2014). auditwheel refuses the tag when a module needs
# newer symbol versions than that, so the wheel never claims more than holds.
WHEEL_PLAT := manylinux_2_17_x86_64
WHEEL := dist/palvin-$(PALVIN_VERSION)-cp314-cp314-manylinux2014_x86_64.$(WHEEL_PLAT).whl
SDIST := dist/palvin-$(PALVIN_VERSION).tar.gz
# pip's wheel, before auditwheel has checked and retagged it.
PLAIN_WHEEL_DIR := build/wheel-plain
VENV := .venv

.PHONY: wheel test-wheel sdist test-sdist venv stubtest

# No build isolation and no index: the backend (scikit-build-core) and pip
# are the ones beside the interpreter, which CMake is also told to build for.
wheel:
	@$(find_python)
	rm -rf "$(PLAIN_WHEEL_DIR)"
	rm -f "$(WHEEL)"
	PYTHON="$$py" "$$py" -m pip wheel --no-build-isolation --no-deps --no-index \
	  --disable-pip-version-check --quiet -w "$(PLAIN_WHEEL_DIR)" .
	"$$py" -m auditwheel repair --plat $(WHEEL_PLAT) -w dist "$(PLAIN_WHEEL_DIR)"/palvin-*.whl
	test -f "$(WHEEL)" || { echo "auditwheel wrote no $(WHEEL):" >&2; ls -l dist >&2; exit 1; }
	"$$py" -m auditwheel show "$(WHEEL)"
	ls -l "$(WHEEL)"

test-wheel: wheel
	@$(find_python)
	PYTHON="$$py" bash tools/test-wheel.sh "$(WHEEL)" $(PYTEST_ARGS)

sdist:
	@$(find_python)
	rm -f "$(SDIST)"
	"$$py" -m build --sdist --no-isolation --outdir dist . >/dev/null
	"$$py" tools/check-sdist.py "$(SDIST)"

test-sdist: sdist
	@$(find_python)
	PYTHON="$$py" bash tools/test-sdist.sh "$(SDIST)" $(PYTEST_ARGS)

# Made once, then kept: a later run only replaces palvin in it. It sees the
# interpreter's own site-packages, where the bootstrap put Debian's
# pure-Python web stack, task queue and tracing packages (there is no package
# index to install them from), so the README's HTTP, Celery and tracing
# examples run in it; palvin itself is the wheel, installed in the venv.
venv: wheel
	@$(find_python)
	if [ -x "$(VENV)/bin/python" ] && ! grep -qx 'include-system-site-packages = true' "$(VENV)/pyvenv.cfg"; then
	  echo "$(VENV) predates the shared site-packages; making it anew" >&2
	  rm -rf "$(VENV)"
	fi
	test -x "$(VENV)/bin/python" || "$$py" -m venv --system-site-packages "$(VENV)"
	"$(VENV)/bin/python" -m pip install --no-index --no-deps --force-reinstall \
	  --disable-pip-version-check --quiet "$(WHEEL)"
	cd / && "$(CURDIR)/$(VENV)/bin/python" -c 'import palvin; print(f"$(VENV): palvin {palvin.__version__} from {palvin.__file__}")'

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
