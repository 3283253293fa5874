"""palvin's three modules written in plain Python, the way a service would
write them without extensions: the baseline the benchmarks compare against.

Importable as ``palvin_py`` when ``bench/`` is on the path. ``codes``,
``handler`` and ``result`` are this package's own; ``exceptions`` and
``registry`` run palvin's own Python companions inside this package, so that
importing the baseline never loads an extension module and its exceptions
carry this package's ``ErrorCode``.
"""

import os
from typing import Callable, TypeVar

_F = TypeVar("_F", bound=Callable)

# The note an exact-type check adds to its TypeError when it refuses a
# subclass of the built-in type it wants.
SUBCLASS_NOTE = "Subclasses of built-in types are refused here: only the built-in type itself is accepted."

_PALVIN_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "palvin")


def _adopt_companion(namespace: dict) -> None:
    """Execute palvin's module of the same short name in ``namespace``.

    The loader is of the class that loaded this package, so nothing beyond
    what the interpreter starts with is imported, and it reads (and keeps)
    the usual bytecode cache of the file: the baseline's import pays no
    compile step that palvin's own import would not pay either.
    """
    fullname = namespace["__name__"]
    source = os.path.join(_PALVIN_DIR, fullname.rpartition(".")[2] + ".py")
    code = type(__loader__)(fullname, source).get_code(fullname)
    exec(code, namespace)


def _docstring(text: str) -> Callable[[_F], _F]:
    """Give a function the docstring ``text`` exactly as written.

    The compiler strips the common indentation of a docstring literal; the
    extension's docstrings keep theirs, as the indented literals of an older
    interpreter did, and the baseline says what the extension says.
    """

    def give(function: _F) -> _F:
        function.__doc__ = text
        return function

    return give
