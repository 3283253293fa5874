"""Every built-in code is declared once, in palvin._rows: each table and text
that names a code is compared with the rows here, so a code changed in one
place and not the other fails the suite."""

import ast
import importlib.util
from http import HTTPStatus
from pathlib import Path

import pytest

import palvin.exceptions as exceptions
import palvin.handler as handler
from palvin._rows import ROWS, CodeRow
from palvin.codes import ERROR_CODE_MESSAGES, ErrorCode
from palvin.http import ENGLISH_MESSAGES, RESPONSE_STATUSES, message_for, status_for
from palvin.registry import CustomErrorCode
from palvin.retry import RETRYABLE, retryable

ROOT = Path(__file__).resolve().parent.parent


def load_generator():
    spec = importlib.util.spec_from_file_location("generate_codes", ROOT / "tools" / "generate-codes.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_enumeration_is_the_rows_in_order():
    assert [(member.name, member.value) for member in ErrorCode] == [(row.name, row.value) for row in ROWS]


def test_the_generated_message_table_is_the_rows_in_order():
    # Keyed by the members themselves, as the module built them.
    assert [(key, type(key), message) for key, message in ERROR_CODE_MESSAGES.items()] == [
        (ErrorCode[row.name], ErrorCode, row.msg) for row in ROWS
    ]
    assert all(key is ErrorCode[key.name] for key in ERROR_CODE_MESSAGES)


def test_the_generated_exception_map_is_the_rows_in_order(run_python):
    # In a fresh interpreter: other tests register classes (and put the
    # table back), which must not hide what the module built.
    proc = run_python("""
        import palvin.exceptions as exceptions, palvin.handler as handler
        from palvin._rows import ROWS
        from palvin.codes import ErrorCode
        expected = [(ErrorCode[row.name], getattr(exceptions, row.raises)) for row in ROWS if row.raises]
        actual = list(handler._ERROR_CODE_MAP.items())
        assert actual == expected, actual
        assert all(key is ErrorCode[key.name] and value is cls for (key, value), (_, cls) in zip(actual, expected))
    """)
    assert proc.returncode == 0, proc.stderr


def test_every_exception_class_is_named_by_the_row_of_its_own_code():
    raised = {row.raises: ErrorCode[row.name] for row in ROWS if row.raises is not None}
    # Every class but the base raises for exactly one code, and says so.
    classes = [name for name in exceptions.__all__ if isinstance(getattr(exceptions, name), type)]
    assert sorted(raised) == sorted(name for name in classes if name != "PalvinError")
    for name, member in raised.items():
        assert getattr(exceptions, name).error_code is member, name
    # Codes without a class of their own raise the base, which reports the
    # unknown error.
    assert exceptions.PalvinError.error_code is ErrorCode.UNKNOWN_ERROR


@pytest.mark.parametrize(
    ("table", "column"),
    [
        (RESPONSE_STATUSES, lambda row: (row.status, row.status_reason)),
        (ENGLISH_MESSAGES, lambda row: row.msg_en),
        (RETRYABLE, lambda row: (row.retryable, row.retry_reason)),
    ],
    ids=["RESPONSE_STATUSES", "ENGLISH_MESSAGES", "RETRYABLE"],
)
def test_the_python_tables_are_columns_of_the_rows(table, column):
    assert list(table.items()) == [(ErrorCode[row.name], column(row)) for row in ROWS]
    assert all(key is ErrorCode[key.name] for key in table)


def test_the_stubs_declare_the_rows():
    tree = ast.parse((ROOT / "palvin" / "codes.pyi").read_text(encoding="utf-8"))
    body = next(node.body for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "ErrorCode")
    stub = [(node.targets[0].id, ast.literal_eval(node.value)) for node in body if isinstance(node, ast.Assign)]
    assert stub == [(row.name, row.value) for row in ROWS], "palvin/codes.pyi differs from palvin/_rows.py"


def test_the_rows_are_sound():
    for row in ROWS:
        assert isinstance(row.status, HTTPStatus) and row.status_reason and row.retry_reason, row.name
        # Success is the only code a service answers below 400 for.
        assert (row.status < 400) == (row.name == "SUCCESS"), row.name
        assert row.value == 0 or row.value // 1000 in (1, 2, 3, 4), row.name


def custom(**kwargs):
    return CustomErrorCode("UPSTREAM_QUOTA", "上游配额耗尽", **kwargs)


@pytest.mark.parametrize(
    ("code", "status", "english", "may_retry"),
    [
        (ErrorCode.RATE_LIMIT, 429, "Too many requests, please try again later", True),
        (1003, 429, "Too many requests, please try again later", True),
        (ErrorCode.QUOTA_EXCEEDED, 402, "Insufficient quota or balance", False),
        (custom(http_status=402, msg_en="Upstream quota used up"), 402, "Upstream quota used up", False),
        (custom(retryable=True), 500, "上游配额耗尽", True),
    ],
    ids=["member", "plain-int", "member-not-retryable", "custom-with-all", "custom-with-defaults"],
)
def test_built_in_and_custom_codes_answer_the_same_lookups(code, status, english, may_retry):
    assert status_for(code) == status
    assert message_for(code, "en") == english
    if isinstance(code, int) and not isinstance(code, ErrorCode):
        return  # an exception carries a member or a custom code, never a plain number
    # A class of the caller's that carries the code, as registered classes do.
    raised = type("CarriesTheCode", (exceptions.PalvinError,), {"error_code": code})("failed")
    assert retryable(raised) is may_retry


# -- the generator ------------------------------------------------------------------


def test_the_generator_writes_c_literals_that_read_back_as_the_text():
    generator = load_generator()
    row = CodeRow(1, "QUOTED", 'a "quoted" \\ text，全角', "en", HTTPStatus.BAD_REQUEST, "r", "QuotedError", False, "r")
    text = generator.header((row,), "palvin/_rows.py")
    assert '    {"QUOTED", 1, "a \\"quoted\\" \\\\ text，全角"},' in text.splitlines()
    assert '    {"QUOTED", "QuotedError"},' in text.splitlines()


@pytest.mark.parametrize(
    "rows",
    [
        (ROWS[0], ROWS[1]._replace(value=ROWS[0].value)),
        (ROWS[0], ROWS[1]._replace(name=ROWS[0].name)),
        (ROWS[0]._replace(msg="two\nlines"),),
        (ROWS[0]._replace(raises="Not A Class"),),
    ],
    ids=["same-value", "same-name", "control-character", "bad-class-name"],
)
def test_the_generator_refuses_rows_the_tables_cannot_hold(rows):
    # Stopped when the header is made, before the compiler or the module's
    # load would meet the row.
    generator = load_generator()
    with pytest.raises(SystemExit):
        generator.check(rows)
        generator.header(rows, "palvin/_rows.py")
