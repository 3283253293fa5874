"""The originals of what hostile code and the checks change: the shared
tables, the modules, their functions and property getters, captured once
at import so they stay reachable while their names are deleted or rebound."""

from __future__ import annotations

import weakref

import palvin.codes as codes
import palvin.exceptions as exceptions
import palvin.handler as handler
import palvin.registry as registry
import palvin.result as result
from palvin.codes import ErrorCode, get_error_message
from palvin.handler import raise_for_error, register_error_code
from palvin.result import ServiceResult


# The originals, captured once: hostile code and the checks reach these
# objects even while their names are deleted or rebound.
MESSAGES = codes.ERROR_CODE_MESSAGES
CODE_MAP = handler._ERROR_CODE_MAP
get_code_value = result._get_code_value
get_code_message = result._get_code_message

MODULES = {"codes": codes, "handler": handler, "result": result, "registry": registry, "exceptions": exceptions}
# The function objects of the three modules, by qualified name, but for the
# property getters (PROPERTY_GETTERS below).
FUNCTIONS = {
    "get_error_message": get_error_message,
    "raise_for_error": raise_for_error,
    "register_error_code": register_error_code,
    "_get_code_value": get_code_value,
    "_get_code_message": get_code_message,
    "ServiceResult.__init__": vars(ServiceResult)["__init__"],
    "ServiceResult.__bool__": vars(ServiceResult)["__bool__"],
    "ServiceResult.__repr__": vars(ServiceResult)["__repr__"],
    "ServiceResult.to_dict": vars(ServiceResult)["to_dict"],
    **{f"ServiceResult.{f}": vars(ServiceResult)[f].__func__ for f in ("success", "fail", "from_exception")},
}
PROPERTIES = {
    "ErrorCode.code": (ErrorCode, "code"),
    "ErrorCode.msg": (ErrorCode, "msg"),
    **{f"ServiceResult.{p}": (ServiceResult, p) for p in ("is_success", "code", "msg", "data", "exception")},
}
# Held weakly: a getter that hostile code replaces while it runs must be able
# to die then, or nobody would ever see what happens in that case.
PROPERTY_GETTERS = {name: weakref.ref(vars(cls)[attr].fget) for name, (cls, attr) in PROPERTIES.items()}
PRIVATE = ("_is_success", "_code", "_msg", "_data", "_exception")
