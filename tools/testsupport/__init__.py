"""What the test suite (tests/) and the checks (tools/) share, one module per
section; every name of the sections but the plans is importable from here.

* Originals (`originals`): the shared tables, modules, functions and
  property getters, captured before anything can change them.
* Hostile objects (`hostile`): a zoo of objects whose dunders raise, answer with the wrong
  type, change the shared tables, delete or rebind module-level names, or
  re-enter palvin, each as its configuration says (the behaviours of `act`).
* Snapshots and restorers (`snapshots`): everything such an object or a test may change
  (module namespaces in their order, the shared tables, module-table entries,
  builtins, function names, property getters), taken and put back exactly.
* The table of public call paths (`paths`, `PATHS`): every function and property of
  the three extension modules, on its success and its error paths, and the
  road of a failure through the companion classes; `make leakcheck`,
  `make faultcheck` and the suite all walk it.
* Traceback helpers for the entries palvin's functions add, and palvin's
  exceptions as raised (`tracebacks`),
  and the web frameworks' test clients (`web`).
* The plans of hostile calls (`plans`, imported as `testsupport.plans`):
  what the fuzzer runs at length and the suite a share of.

It is found through the import path that the suite's configuration and the
make targets set (the tools find it beside themselves); it is no part of the
package and is not shipped in the wheel.
"""


from __future__ import annotations

from .originals import (
    MESSAGES,
    CODE_MAP,
    get_code_value,
    get_code_message,
    MODULES,
    FUNCTIONS,
    PROPERTIES,
    PROPERTY_GETTERS,
    PRIVATE,
)
from .tracebacks import (
    entries,
    exception_fields,
    palvin_entries,
    raised,
)
from .web import (
    client_for,
)
from .hostile import (
    Hostile,
    HostileBase,
    Registered,
    NotAnInstance,
    returns_int,
    returns_class,
    returns_bad_class,
    Context,
    CTX,
    mutate,
    reenter,
    swap,
    hostile,
    act,
    Descr,
    default_get,
    Probe,
    HStr,
    HInt,
    HDict,
    HCode,
    HPalvinError,
    HException,
    HMeta,
    HCustom,
    HPalvin,
    HResult,
    FakeModule,
    missing,
    CLASSES,
)
from .snapshots import (
    same_items,
    restore_table,
    restore_dict,
    Snapshot,
    MISSING,
    rebound,
)
from .paths import (
    CallPath,
    PATHS,
    calls,
    prepared,
    CUSTOM,
    NO_MESSAGE,
    PAYLOAD,
    EMPTY_DICT,
    UNHASHABLE,
    VALUE_ERROR,
    KEY_ERROR,
    INTERRUPT,
    RATE_LIMITED,
    ODD_MESSAGE,
    OK_RESULT,
    FAILED_RESULT,
    CUSTOM_RESULT,
    INT_CODE_RESULT,
    tampered,
    MESSAGE_NOT_STR,
    EXCEPTION_NOT_EXCEPTION,
    FLAG_NOT_BOOL,
    FORMAT_RAISES,
    BOOL_RAISES,
    FLOAT_VALUE,
    NONE_VALUE,
    TEXT_VALUE,
    ODD_CUSTOM,
    TRAPPED_TEXT,
    DICT_SUBCLASS,
)
