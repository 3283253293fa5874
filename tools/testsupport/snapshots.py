"""Snapshots and restorers: everything a hostile object or a test may change
(module namespaces in their order, the shared tables, module-table entries,
builtins, function names, property getters), taken and put back exactly."""

from __future__ import annotations

import builtins
import contextlib
import sys
import weakref

import palvin

from .hostile import CLASSES, CTX
from .originals import CODE_MAP, FUNCTIONS, MESSAGES, MODULES, PROPERTIES, PROPERTY_GETTERS


def same_items(table, items):
    """Whether `table` holds exactly `items`, by identity and in order."""
    if len(table) != len(items):
        return False
    return all(k is k2 and v is v2 for (k, v), (k2, v2) in zip(table.items(), items))


def restore_table(table, items):
    """Puts back a dictionary's entries, by identity and in their order."""
    if same_items(table, items):
        return
    if len(table) == len(items) and all(k is k2 for k, (k2, _) in zip(table, items)):
        # Only values were rebound: put them back without emptying the table
        # (it may be sys.modules or the builtins) even for a moment.
        for key, value in items:
            if table[key] is not value:
                table[key] = value
        return
    table.clear()
    table.update(items)


def restore_dict(namespace, saved):
    """Puts back a namespace as it was saved (dict(namespace)): the same names
    bound to the same objects in the same order, whatever was deleted, added or
    rebound meanwhile (some checks read the order of a module's names)."""
    restore_table(namespace, list(saved.items()))


class Snapshot:
    """Everything hostile code or a test may change in the toolkit, taken now
    and put back exactly by `restore`."""

    def __init__(self):
        self.namespaces = {m: dict(vars(m)) for m in (*MODULES.values(), palvin)}
        self.sys_modules = {k: v for k, v in sys.modules.items() if k == "palvin" or k.startswith("palvin.")}
        self.builtins = dict(vars(builtins))
        self.messages = list(MESSAGES.items())
        self.code_map = list(CODE_MAP.items())
        getters = [ref() for ref in PROPERTY_GETTERS.values()]
        # Weakly, for the getters' sake (see PROPERTY_GETTERS).
        self.names = [(weakref.ref(f), f.__name__, f.__qualname__)
                      for f in (*FUNCTIONS.values(), *getters) if f is not None]

    def tables_unchanged(self) -> bool:
        """Whether the tables loaded with the modules, whatever their names are
        bound to now, still hold the same entries in the same order."""
        return same_items(MESSAGES, self.messages) and same_items(CODE_MAP, self.code_map)

    def restore(self):
        for module, saved in self.namespaces.items():
            restore_dict(vars(module), saved)
        for key in [k for k in sys.modules if (k == "palvin" or k.startswith("palvin.")) and k not in self.sys_modules]:
            del sys.modules[key]
        for key, value in self.sys_modules.items():
            if sys.modules.get(key) is not value:
                sys.modules[key] = value
        restore_dict(vars(builtins), self.builtins)
        restore_table(MESSAGES, self.messages)
        restore_table(CODE_MAP, self.code_map)
        for ref, name, qualname in self.names:
            function = ref()
            if function is not None and (function.__name__ is not name or function.__qualname__ is not qualname):
                function.__name__, function.__qualname__ = name, qualname
        for name, ref in PROPERTY_GETTERS.items():
            cls, attr = PROPERTIES[name]
            getter = ref()
            if getter is None:
                # Gone for good: only a new process has the toolkit as loaded.
                CTX.tainted = True
            elif vars(cls)[attr].fget is not getter:
                vars(cls)[attr].__init__(getter)
        for cls in CLASSES:
            cls._cfg = {}


MISSING = object()


@contextlib.contextmanager
def rebound(namespace, name, value=MISSING):
    """Rebinds (or, without a value, deletes) `name` in a module or a dict for
    the block, then restores the dict exactly, order included."""
    namespace = namespace if isinstance(namespace, dict) else vars(namespace)
    saved = dict(namespace)
    if value is MISSING:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield
    finally:
        restore_dict(namespace, saved)
