"""The module frame, seen through palvin.codes: loading, the namespace, the
shared function type, argument binding, checks and traceback entries."""

import builtins
import importlib
import inspect
import pickle
import sys

import pytest

import palvin.codes as codes

from testsupport import entries, palvin_entries

ErrorCode = codes.ErrorCode
get_error_message = codes.get_error_message


# ---- loading ---------------------------------------------------------------


def test_standard_module_attributes():
    assert codes.__name__ == "palvin.codes"
    assert codes.__doc__ is None
    assert codes.__builtins__ is builtins
    assert codes.__test__ == {} and type(codes.__test__) is dict
    assert codes.__package__ == "palvin"
    assert codes.__spec__.name == "palvin.codes"
    assert codes.__loader__ is codes.__spec__.loader
    assert codes.__file__ == codes.__spec__.origin
    assert not hasattr(codes, "__path__")


def test_namespace_is_bound_in_statement_order():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}
    own = [name for name in vars(codes) if name not in standard]
    assert own == ["IntEnum", "Dict", "Union", "ErrorCode", "ERROR_CODE_MESSAGES", "get_error_message", "__test__"]


def test_reimport_and_reload_return_the_loaded_module_without_running_it_again(run_python):
    proc = run_python("""
        import importlib, sys
        import palvin.codes as first
        first.marker = "kept"
        table = first.ERROR_CODE_MESSAGES
        del sys.modules["palvin.codes"]
        import palvin.codes as second
        assert second is first, "a new module object was made"
        assert second.ERROR_CODE_MESSAGES is table, "the statements ran again"
        assert second.marker == "kept"
        assert importlib.reload(second) is first and first.ERROR_CODE_MESSAGES is table
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_a_second_interpreter_is_refused(run_python):
    proc = run_python("""
        import _interpreters
        import palvin.codes
        interp = _interpreters.create("legacy")
        _interpreters.exec(interp, '''
        try:
            import palvin.codes
        except ImportError as e:
            print(type(e).__name__, e)
        else:
            print("loaded")
        ''')
        _interpreters.destroy(interp)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (
        "ImportError Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_failed_load_leaves_nothing_and_a_later_import_starts_over(run_python):
    proc = run_python("""
        import sys, traceback, typing
        union = typing.Union
        del typing.Union
        try:
            import palvin.codes
        except ImportError as e:
            print(e)
            print([f.name for f in traceback.extract_tb(e.__traceback__) if f.filename == "palvin/codes"])
        print("palvin.codes" in sys.modules)
        typing.Union = union
        import palvin.codes
        print(palvin.codes.Union is union, list(palvin.codes.ErrorCode)[-1].name)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "cannot import name Union",
        "['init palvin.codes']",
        "False",
        "True NO_IMAGE_RESULT",
    ]


def test_imports_read_names_from_a_module_that_is_not_in_the_table(run_python):
    # With no module-table entry the import function runs, relative to the
    # package, and the registry is loaded on demand.
    proc = run_python("""
        import sys
        import palvin.codes as codes
        assert "palvin.registry" not in sys.modules
        from palvin.registry import CustomErrorCode
        del sys.modules["palvin.registry"]
        print(codes.get_error_message(codes.ErrorCode.RATE_LIMIT), "palvin.registry" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "请求频率超限，请稍后重试 True"


# ---- the function type -----------------------------------------------------


def test_every_function_is_of_one_shared_type():
    types = {type(get_error_message), type(ErrorCode.code.fget), type(ErrorCode.msg.fget)}
    assert len(types) == 1
    function_type = types.pop()
    assert sys.modules["palvin._frame"].function is function_type
    with pytest.raises(TypeError):
        function_type()


@pytest.mark.parametrize(
    "function, name, qualname, params",
    [
        (get_error_message, "get_error_message", "get_error_message", ("code",)),
        (ErrorCode.code.fget, "code", "ErrorCode.code", ("self",)),
        (ErrorCode.msg.fget, "msg", "ErrorCode.msg", ("self",)),
    ],
)
def test_function_attributes(function, name, qualname, params):
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == "palvin.codes"
    assert function.__globals__ is vars(codes)
    assert function.__defaults__ is None and function.__kwdefaults__ is None
    code = function.__code__
    assert (code.co_filename, code.co_name, code.co_varnames[:1], code.co_argcount) == ("palvin/codes", name, params, 1)
    assert list(inspect.signature(function).parameters) == list(params)
    assert function.__dict__ == {}
    assert repr(function).startswith(f"<function {qualname} at 0x")


def test_name_qualname_and_annotations_are_replaceable_by_their_types_only():
    function = ErrorCode.msg.fget
    saved = function.__name__, function.__qualname__, function.__annotations__
    try:
        function.__name__ = "renamed"
        function.__qualname__ = "Some.renamed"
        function.__annotations__ = {"return": "int"}
        assert (function.__name__, function.__qualname__, function.__annotations__) == (
            "renamed", "Some.renamed", {"return": "int"})
        # The binding messages use the current name.
        with pytest.raises(TypeError, match=r"^renamed\(\) takes exactly 1 positional argument \(0 given\)$"):
            function()
        for attribute in ("__name__", "__qualname__", "__annotations__"):
            with pytest.raises(TypeError):
                setattr(function, attribute, 1)
        for attribute in ("__module__", "__doc__", "__code__", "__globals__", "__defaults__"):
            with pytest.raises(AttributeError):
                setattr(function, attribute, None)
    finally:
        function.__name__, function.__qualname__, function.__annotations__ = saved


def test_annotate_returns_the_stored_annotations():
    annotations = get_error_message.__annotations__
    assert annotations == {"code": "'Union[ErrorCode, CustomErrorCode]'", "return": "str"}
    for fmt in (1, 2, 3, 4):
        assert get_error_message.__annotate__(fmt) is annotations


def test_functions_bind_as_methods_and_keep_attributes_and_references():
    class Holder:
        describe = get_error_message

    holder = Holder()
    assert holder.describe().startswith("未知错误码: <")  # the instance is the code
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        holder.describe(1)
    assert Holder.describe is get_error_message
    assert Holder.__dict__["describe"].__get__(None, Holder) is get_error_message
    assert pickle.loads(pickle.dumps(get_error_message)) is get_error_message
    get_error_message.note = "kept"
    try:
        assert get_error_message.__dict__ == {"note": "kept"}
    finally:
        del get_error_message.note
    import weakref

    assert weakref.ref(get_error_message)() is get_error_message


# ---- argument binding ------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: get_error_message(), "get_error_message() takes exactly 1 positional argument (0 given)"),
        (lambda: get_error_message(1, 2), "get_error_message() takes exactly 1 positional argument (2 given)"),
        (lambda: get_error_message(ErrorCode.SUCCESS, code=ErrorCode.SUCCESS),
         "get_error_message() got multiple values for keyword argument 'code'"),
        (lambda: get_error_message(error=1), "get_error_message() got an unexpected keyword argument 'error'"),
        (lambda: get_error_message(error=1, code=2), "get_error_message() got an unexpected keyword argument 'error'"),
        (lambda: ErrorCode.code.fget(), "code() takes exactly 1 positional argument (0 given)"),
        (lambda: ErrorCode.msg.fget(1, 2), "msg() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    # Binding failures are reported from inside the function.
    assert len(palvin_entries(caught.value)) == 1


def test_keywords_bind_by_equal_strings_too():
    name = "".join(["co", "de"])  # equal to the parameter, but not the interned object
    assert get_error_message(**{name: 1004}) == "配额/余额不足"
    assert ErrorCode.code.fget(self=ErrorCode.RATE_LIMIT) == 1003


# ---- result checks ---------------------------------------------------------


class Value:
    def __init__(self, value):
        self.value = value


class Text(str):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [(7, 7), (None, None), (True, 1), (2.9, 2), (ErrorCode.RATE_LIMIT, 1003)],
)
def test_int_result_passes_or_converts(value, expected):
    result = ErrorCode.code.fget(Value(value))
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value, type_name", [("7", "str"), ([], "list"), (b"1", "bytes")])
def test_int_result_refuses_what_is_no_number(value, type_name):
    with pytest.raises(TypeError, match=f"^Expected int, got {type_name}$") as caught:
        ErrorCode.code.fget(Value(value))
    assert palvin_entries(caught.value) == ["palvin.codes.ErrorCode.code"]


def test_str_result_refuses_subclasses(messages):
    messages[ErrorCode.RATE_LIMIT] = Text("x")
    with pytest.raises(TypeError, match="^Expected str, got Text$"):
        ErrorCode.RATE_LIMIT.msg


# ---- names and traceback entries ------------------------------------------------


def test_module_level_names_are_looked_up_at_each_use(restore_namespace, monkeypatch):
    restore_namespace(codes)
    del codes.ERROR_CODE_MESSAGES
    with pytest.raises(NameError, match="^name 'ERROR_CODE_MESSAGES' is not defined$") as caught:
        ErrorCode.SUCCESS.msg
    assert entries(caught.value)[-1] == ("palvin/codes", "palvin.codes.ErrorCode.msg")
    # Then the builtins, before giving up.
    monkeypatch.setattr(builtins, "ERROR_CODE_MESSAGES", {ErrorCode.SUCCESS: "来自内置"}, raising=False)
    assert ErrorCode.SUCCESS.msg == "来自内置"
    codes.ERROR_CODE_MESSAGES = {ErrorCode.SUCCESS: "重新绑定"}
    assert ErrorCode.SUCCESS.msg == "重新绑定"
    assert get_error_message(0) == "重新绑定"


def test_traceback_entry_is_added_to_errors_raised_inside(messages):
    class Boom(Exception):
        pass

    class Table:
        def get(self, key, default):
            raise Boom

    codes.ERROR_CODE_MESSAGES = Table()
    with pytest.raises(Boom) as caught:
        get_error_message(1)
    names = [name for _, name in entries(caught.value)]
    assert names[-2:] == ["palvin.codes.get_error_message", "get"]


def test_a_foreign_function_type_in_the_module_table_is_refused(run_python):
    proc = run_python("""
        import sys, types
        class Impostor:
            __slots__ = tuple(f"s{i}" for i in range(14))
        holder = types.ModuleType("palvin._frame")
        holder.function, holder.layout = Impostor, 1
        sys.modules["palvin._frame"] = holder
        try:
            import palvin.codes
        except ImportError as e:
            print(e)
        del sys.modules["palvin._frame"]
        import palvin.codes
        print(palvin.codes.get_error_message(1003))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["palvin._frame holds a function type of another layout", "请求频率超限，请稍后重试"]


# ---- call cycles ---------------------------------------------------------------------------------

# Each cycle runs through the frame's functions and C code alone (no Python
# frame of its own counts the depth); it must end in RecursionError, as a
# cycle through the interpreter's built-in functions does, and the process
# must go on working afterwards. Each runs in a fresh interpreter, where a
# failure is a crash.
CYCLES = {
    "result-message-through-itself": """
        import palvin.result as result
        from palvin.codes import ErrorCode
        result.get_error_message = result._get_code_message
        call = lambda: result._get_code_message(ErrorCode.RATE_LIMIT)
    """,
    "handler-message-raises-again": """
        import palvin.handler as handler
        from palvin.codes import ErrorCode
        handler.get_error_message = handler.raise_for_error
        call = lambda: handler.raise_for_error(ErrorCode.RATE_LIMIT)
    """,
    "exception-class-raises-again": """
        import functools
        import palvin.handler as handler
        from palvin.codes import ErrorCode
        handler.register_error_code(ErrorCode.RATE_LIMIT, functools.partial(handler.raise_for_error, ErrorCode.RATE_LIMIT))
        call = lambda: handler.raise_for_error(ErrorCode.RATE_LIMIT, "m")
    """,
    "result-renders-itself": """
        import palvin.result as result
        from palvin.codes import ErrorCode
        r = result.ServiceResult.fail(ErrorCode.RATE_LIMIT)
        r._code = r
        result._get_code_value = result.ServiceResult.to_dict
        call = r.to_dict
    """,
    "result-repr-of-itself": """
        import palvin.result as result
        from palvin.codes import ErrorCode
        r = result.ServiceResult.fail(ErrorCode.RATE_LIMIT)
        r._code = r
        result._get_code_value = result.ServiceResult.__repr__
        call = lambda: repr(r)
    """,
}


@pytest.mark.parametrize("setup", CYCLES.values(), ids=CYCLES.keys())
def test_a_call_cycle_raises_recursion_error(run_python, setup):
    proc = run_python(setup + """
        for attempt in range(2):
            try:
                call()
            except RecursionError as error:
                print(type(error).__name__)
        from palvin.codes import get_error_message
        print(get_error_message(1003))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["RecursionError", "RecursionError", "请求频率超限，请稍后重试"]
