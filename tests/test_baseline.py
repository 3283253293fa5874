"""The plain-Python baseline of the benchmarks (bench/palvin_py) says what the
extension says: the same docstrings, signatures and annotations for every
function and class, the same catalogue, and the same messages and notes for
what both refuse. A baseline that drifts is no yardstick, and nothing else
would notice."""

import importlib
import importlib.util
import inspect
import sys
import types
from pathlib import Path

import pytest

import palvin.codes
import palvin.handler
import palvin.result

EXTENSION = {"codes": palvin.codes, "handler": palvin.handler, "result": palvin.result}
BASELINE_DIR = Path(__file__).resolve().parent.parent / "bench" / "palvin_py"


@pytest.fixture(scope="module")
def baseline() -> dict[str, types.ModuleType]:
    """The baseline's modules, imported from bench/ under their own package name."""
    if "palvin_py" not in sys.modules:
        spec = importlib.util.spec_from_file_location(
            "palvin_py", BASELINE_DIR / "__init__.py", submodule_search_locations=[str(BASELINE_DIR)])
        package = importlib.util.module_from_spec(spec)
        sys.modules["palvin_py"] = package
        spec.loader.exec_module(package)
    return {name: importlib.import_module(f"palvin_py.{name}") for name in EXTENSION}


def _defined_in(obj, module: types.ModuleType) -> bool:
    function = obj.fget if isinstance(obj, property) else getattr(obj, "__func__", obj)
    return getattr(function, "__module__", None) == module.__name__


def _members(module: types.ModuleType):
    """(path, object) for each function and class the module defines, and each
    function, property and class method the module defines in those classes."""
    for name, value in vars(module).items():
        if not (callable(value) and _defined_in(value, module)):
            continue
        yield name, value
        if isinstance(value, type):
            for attribute, member in vars(value).items():
                if _defined_in(member, module) and (callable(member) or isinstance(member, (property, classmethod))):
                    yield f"{name}.{attribute}", member


EXTENSION_MEMBERS = [(module, path) for module, ext in EXTENSION.items() for path, _ in _members(ext)]


def _lookup(module: types.ModuleType, path: str):
    """The object at ``path`` as stored: class members come out of the class
    namespace, not through their descriptors."""
    first, _, rest = path.partition(".")
    found = vars(module)[first]
    return vars(found)[rest] if rest else found


def _described(obj) -> dict:
    """What a user can read about a member without calling it."""
    if isinstance(obj, type):
        return {"doc": obj.__doc__}
    if isinstance(obj, property):
        return {"doc": obj.__doc__, "getter": _described(obj.fget), "setter": obj.fset, "deleter": obj.fdel}
    if isinstance(obj, classmethod):
        return {"doc": obj.__doc__, "function": _described(obj.__func__)}
    return {
        "name": obj.__name__,
        "qualname": obj.__qualname__,
        "doc": obj.__doc__,
        "annotations": obj.__annotations__,
        "defaults": obj.__defaults__,
        "signature": str(inspect.signature(obj)),
    }


@pytest.mark.parametrize(("module", "path"), EXTENSION_MEMBERS, ids=[f"{m}.{p}" for m, p in EXTENSION_MEMBERS])
def test_members_read_the_same(baseline, module, path):
    extension = _lookup(EXTENSION[module], path)
    assert path in dict(_members(baseline[module])), f"the baseline has no {module}.{path}"
    assert _described(_lookup(baseline[module], path)) == _described(extension)


def test_catalogue_is_the_same(baseline):
    def catalogue(codes):
        return ([(member.name, member.value) for member in codes.ErrorCode],
                [(code.name, message) for code, message in codes.ERROR_CODE_MESSAGES.items()])

    assert catalogue(baseline["codes"]) == catalogue(palvin.codes)


class Text(str):
    pass


class Table(dict):
    pass


# Calls whose outcome, a value or what they raise with its notes, both sides
# must share: the refusals of the argument checks, with and without the note
# on a subclass of a built-in type, and the messages made for a code.
OUTCOMES = [
    "result.ServiceResult(True, codes.ErrorCode.SUCCESS, Text('x'))",
    "result.ServiceResult(True, codes.ErrorCode.SUCCESS, 'x', None, KeyboardInterrupt())",
    "result.ServiceResult.success(msg=None)",
    "result.ServiceResult.success(msg=Text('x'))",
    "result.ServiceResult.fail(codes.ErrorCode.RATE_LIMIT, msg=1)",
    "result.ServiceResult.fail(codes.ErrorCode.RATE_LIMIT, msg=Text('x'))",
    "result.ServiceResult.fail(codes.ErrorCode.RATE_LIMIT, exception='x')",
    "result.ServiceResult.from_exception(None)",
    "result.ServiceResult.fail(codes.ErrorCode.QUOTA_EXCEEDED)",
    "result.ServiceResult.from_exception(ValueError(''))",
    "handler.raise_for_error(codes.ErrorCode.RATE_LIMIT, error_msg=Text('x'))",
    "handler.raise_for_error(codes.ErrorCode.RATE_LIMIT, error_msg=b'x')",
    "handler.raise_for_error(codes.ErrorCode.RATE_LIMIT, extra_data=[])",
    "handler.raise_for_error(codes.ErrorCode.RATE_LIMIT, extra_data=Table())",
    "handler.raise_for_error(codes.ErrorCode.SERVICE_BUSY)",
    "handler.raise_for_error(codes.ErrorCode.SUCCESS, extra_data={'id': 1})",
    "codes.get_error_message(9999)",
    "codes.get_error_message('1004')",
    "codes.get_error_message(None)",
    "codes.get_error_message(True)",
    "codes.ErrorCode.NO_IMAGE_RESULT.msg",
]


def _outcome(expression: str, modules: dict) -> tuple:
    scope = dict(modules, Text=Text, Table=Table)
    try:
        value = eval(expression, scope)
    except BaseException as error:  # noqa: BLE001 - what is raised is the outcome compared
        return ("raised", type(error).__name__, str(error), getattr(error, "__notes__", None),
                getattr(error, "extra_data", None))
    return ("returned", repr(value))


@pytest.mark.parametrize("expression", OUTCOMES)
def test_outcomes_are_the_same(baseline, expression):
    assert _outcome(expression, baseline) == _outcome(expression, EXTENSION)
