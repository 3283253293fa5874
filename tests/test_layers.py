"""The package's layers point one way, and no module reads another's private names.

Bottom up: the rows, the contract's modules and their companions, the code
facts below every layer, what needs only those (retries, logging), the
framework-neutral HTTP layer, what sits on it (the framework adapters,
Celery, jobs, webhooks), and the command line on top. A module may import
its own layer and those below it. Across modules only public names are
imported: those in the other module's ``__all__`` (a name without a leading
underscore for the compiled modules, which have none), and the two private
names the contract itself makes an interface.
"""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "palvin"

# The layer of each module, by dotted name; a package's modules by prefix.
LAYERS = {
    "palvin._rows": 0,
    "palvin.codes": 1,
    "palvin.registry": 1,
    "palvin.exceptions": 1,
    "palvin.handler": 1,
    "palvin.result": 1,
    "palvin": 2,  # the package's lazy re-exports of the core's names
    "palvin._facts": 2,
    "palvin._context": 2,
    "palvin.retry": 3,
    "palvin.log": 3,
    "palvin.http": 4,
    "palvin.http.starlette": 5,
    "palvin.http.fastapi": 5,
    "palvin.http.django": 5,
    "palvin.celery": 5,
    "palvin._celery_jobs": 5,  # palvin.celery's jobs
    "palvin._celery_webhooks": 5,  # palvin.celery's webhooks
    "palvin.jobs": 5,
    "palvin.webhooks": 5,
    "palvin._catalogue": 6,
    "palvin.__main__": 6,
}
# Adapters built on another adapter: FastAPI is Starlette.
SIDEWAYS = {("palvin.http.fastapi", "palvin.http.starlette")}
CONTRACT_INTERFACES = {("palvin.handler", "_ERROR_CODE_MAP"), ("palvin.result", "_get_code_value")}
COMPILED = {"palvin.codes", "palvin.handler", "palvin.result"}


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def layer_of(name: str) -> int | None:
    while name:
        if name in LAYERS:
            return LAYERS[name]
        name = name.rpartition(".")[0]
    return None


SOURCES = {module_name(path): path for path in sorted(PACKAGE.rglob("*.py"))}


def public_names(module: str) -> set[str] | None:
    """The names another module may import from ``module``; None when any
    name without a leading underscore is public (the compiled modules)."""
    if module in COMPILED:
        return None
    path = SOURCES.get(module)
    if path is None:
        return set()
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(target, ast.Name) and target.id == "__all__" for target in targets):
                return set(ast.literal_eval(node.value))
    return set()


def imports(module: str, tree: ast.Module):
    """(line, imported module, imported name or None) for every import of a
    palvin module in ``tree``, relative ones resolved."""
    package = module if SOURCES[module].name == "__init__.py" else module.rpartition(".")[0]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "palvin":
                    yield node.lineno, alias.name, None
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                source = f"{base}.{node.module}" if node.module else base
            else:
                source = node.module or ""
            if source.split(".")[0] != "palvin":
                continue
            for alias in node.names:
                if f"{source}.{alias.name}" in SOURCES or f"{source}.{alias.name}" in COMPILED:
                    yield node.lineno, f"{source}.{alias.name}", None  # a submodule
                else:
                    yield node.lineno, source, alias.name


def dotted(node: ast.expr) -> str | None:
    """``a.b.c`` for a chain of names and attributes, else None."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        base = dotted(node.value)
        return None if base is None else f"{base}.{node.attr}"
    return None


def module_aliases(module: str, tree: ast.Module) -> dict[str, str]:
    """The names under which ``tree`` holds palvin modules, and which."""
    known = {name: name for name in (*SOURCES, *COMPILED)}
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for (_, source, name), alias in zip(imports(module, ast.Module([node], [])), node.names):
                if name is None and alias.asname:
                    known[alias.asname] = source
                elif name is None and isinstance(node, ast.ImportFrom):
                    known[alias.name] = source
    return known


def faults_of(module: str) -> list[str]:
    tree = ast.parse(SOURCES[module].read_text(encoding="utf-8"))
    faults = []
    own_layer = layer_of(module)
    if own_layer is None:
        return [f"{module} has no layer: add it to LAYERS"]
    for line, source, name in imports(module, tree):
        if source == module:
            continue
        source_layer = layer_of(source)
        if source_layer is None:
            faults.append(f"{module}:{line} imports {source}, which has no layer")
        elif source_layer > own_layer and (module, source) not in SIDEWAYS:
            faults.append(f"{module}:{line} imports {source} from a layer above it")
        if name is None or (source, name) in CONTRACT_INTERFACES or name.startswith("__"):
            continue
        allowed = public_names(source)
        if name.startswith("_") or (allowed is not None and name not in allowed and name != "*"):
            faults.append(f"{module}:{line} reads {source}.{name}, which {source} does not export")
    # An attribute read through an imported module: `palvin.handler._x`, `mod._x`.
    modules = module_aliases(module, tree)
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__"):
            owner = modules.get(dotted(node.value) or "")
            if owner is not None and owner != module and (owner, node.attr) not in CONTRACT_INTERFACES:
                faults.append(f"{module}:{node.lineno} reads {owner}.{node.attr}, a private name")
    return faults


@pytest.mark.parametrize("module", sorted(SOURCES))
def test_a_module_imports_only_below_it_and_only_public_names(module):
    assert faults_of(module) == []


@pytest.mark.parametrize(("source", "fault"), [
    # Upward: the core reaching into HTTP.
    ("from palvin.http import status_for\n", "from a layer above it"),
    # A private name of another module, by import and by attribute.
    ("from palvin.http._reply import _FAILURE_BODIES\n", "does not export"),
    ("import palvin.http.starlette as s\nx = s._PREPARED\n", "a private name"),
    # A name another module keeps out of its __all__.
    ("from palvin.http._reply import _message\n", "does not export"),
])
def test_the_check_sees_a_fault(tmp_path, monkeypatch, source, fault):
    """The checker itself, on a module of the retry layer written to break it."""
    path = tmp_path / "palvin" / "retry.py"
    path.parent.mkdir()
    path.write_text(source, encoding="utf-8")
    monkeypatch.setitem(SOURCES, "palvin.retry", path)
    assert any(fault in found for found in faults_of("palvin.retry"))
