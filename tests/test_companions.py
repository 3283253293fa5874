"""The companion modules: the exception classes and custom error codes."""

import copy
import pickle

import pytest

import palvin.exceptions as exceptions
from palvin.codes import ErrorCode
from palvin.exceptions import PalvinError, RateLimitError
from palvin.registry import CustomErrorCode

CLASS_CODES = [
    ("PalvinError", "UNKNOWN_ERROR"),
    ("ServiceError", "SERVICE_ERROR"),
    ("AuthenticationError", "AUTHENTICATION_ERROR"),
    ("RateLimitError", "RATE_LIMIT"),
    ("QuotaExceededError", "QUOTA_EXCEEDED"),
    ("ServiceTimeoutError", "SERVICE_TIMEOUT"),
    ("ServiceBusyError", "SERVICE_BUSY"),
    ("InvalidParamsError", "INVALID_PARAMS"),
    ("PromptBanError", "PROMPT_BANNED"),
    ("ImageBanError", "IMAGE_BANNED"),
    ("ContentPolicyViolationError", "CONTENT_POLICY_VIOLATION"),
    ("InvalidImageError", "INVALID_IMAGE"),
    ("ImageGenerateFailError", "IMAGE_GENERATE_FAIL"),
    ("NoImageResultError", "NO_IMAGE_RESULT"),
]


@pytest.mark.parametrize("class_name, member", CLASS_CODES)
def test_each_class_knows_its_code(class_name, member):
    cls = getattr(exceptions, class_name)
    assert issubclass(cls, PalvinError) and issubclass(PalvinError, Exception)
    error = cls("消息", extra_data={"k": 1})
    assert error.error_code is ErrorCode[member]
    assert (error.error_msg, error.extra_data, str(error)) == ("消息", {"k": 1}, "消息")


@pytest.mark.parametrize("clone", [lambda e: pickle.loads(pickle.dumps(e)), copy.deepcopy])
def test_exceptions_survive_pickle_and_deepcopy(clone):
    custom = CustomErrorCode("MY_ERROR", "自定义错误")
    error = RateLimitError("频率", extra_data={"retry": [1, 2]}, context={"user": "u1"}, request_id="r1")
    error.error_code = custom  # an instance may carry a code of its own
    copied = clone(error)
    assert type(copied) is RateLimitError and copied is not error
    assert (copied.error_msg, copied.extra_data, copied.context, copied.request_id) == (
        "频率", {"retry": [1, 2]}, {"user": "u1"}, "r1")
    assert copied.error_code == custom and str(copied) == "频率"


def test_further_keywords_never_replace_what_the_exception_is_made_of():
    for name in ("args", "error_code", "with_traceback", "__traceback__"):
        with pytest.raises(TypeError, match=f"unexpected keyword argument '{name}'"):
            PalvinError("m", **{name: 1})


def test_context_not_given_is_missing():
    # Type checkers read any keyword context as present; at run time a name
    # that was never given must still be missing, for hasattr and getattr
    # defaults to work.
    error = RateLimitError("m", request_id="r1")
    assert error.request_id == "r1"
    with pytest.raises(AttributeError, match="'RateLimitError' object has no attribute 'user'"):
        error.user
    assert not hasattr(error, "user") and getattr(error, "user", "none") == "none"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: PalvinError(), None),
        (lambda: PalvinError("m"), "m"),
        (lambda: PalvinError(error_msg="m"), "m"),
        (lambda: PalvinError("m", {"k": 1}), "m"),
        (lambda: RateLimitError("m", extra_data={"k": 1}, request_id="r1"), "m"),
    ],
    ids=["nothing", "positional", "keyword", "extra-data-positional", "keywords"],
)
def test_args_are_the_message_alone_however_it_was_given(make, message):
    error = make()
    assert error.args == (message,)
    clone = pickle.loads(pickle.dumps(error))
    assert (clone.args, clone.error_msg, clone.extra_data) == (error.args, error.error_msg, error.extra_data)


def _initialised_again(error, message):
    error.__init__(message)
    return error


class Prefixed(RateLimitError):
    def __init__(self, error_msg=None, **kwargs):
        super().__init__(f"前缀: {error_msg}", **kwargs)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: _initialised_again(PalvinError("a"), "b"), "b"),
        (lambda: _initialised_again(PalvinError("a"), None), None),
        (lambda: _initialised_again(PalvinError(), "b"), "b"),
        (lambda: Prefixed("m"), "前缀: m"),
        (lambda: Prefixed("m", extra_data={"k": 1}), "前缀: m"),
    ],
    ids=["again", "again-without-message", "again-after-none", "subclass-message", "subclass-with-extra-data"],
)
def test_args_follow_the_last_initialisation(make, message):
    error = make()
    assert error.args == (error.error_msg,) == (message,)
    assert str(error) == ("" if message is None else message)


def test_message_defaults():
    error = PalvinError()
    assert (error.error_msg, error.extra_data, str(error)) == (None, None, "")


class KeyWithoutRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class CustomError(PalvinError):
    error_code = CustomErrorCode("MY_ERROR", "自定义错误")


REPRS = {
    "no data": (lambda: RateLimitError("m", extra_data=None, a=1),
                "RateLimitError[1003]('m', extra_data=None, a=...)",
                "RateLimitError[1003]('m', extra_data=None, a=1)"),
    "data and context": (lambda: RateLimitError("慢", extra_data={"prompt": "一只猫", 7: [1]}, request_id="r1"),
                         "RateLimitError[1003]('慢', extra_data={'prompt': ..., 7: ...}, request_id=...)",
                         "RateLimitError[1003]('慢', extra_data={'prompt': '一只猫', 7: [1]}, request_id='r1')"),
    "a custom code, no message": (lambda: CustomError(None, extra_data={}),
                                  "CustomError['MY_ERROR'](None, extra_data={})",
                                  "CustomError['MY_ERROR'](None, extra_data={})"),
    "a line feed stays escaped": (lambda: PalvinError("a\nb", extra_data={"k\n": "v\n"}),
                                  "PalvinError[1000]('a\\nb', extra_data={'k\\n': ...})",
                                  "PalvinError[1000]('a\\nb', extra_data={'k\\n': 'v\\n'})"),
    "extra_data that is not a dictionary": (lambda: PalvinError("m", extra_data=["secret"]),
                                            "PalvinError[1000]('m', extra_data=...)",
                                            "PalvinError[1000]('m', extra_data=['secret'])"),
}


@pytest.mark.parametrize(("make", "hidden", "shown"), REPRS.values(), ids=REPRS.keys())
def test_the_repr_names_data_and_context_without_their_values(make, hidden, shown):
    error = make()
    assert repr(error) == hidden
    assert exceptions.repr_with_user_data(error) == shown


def test_a_repr_without_values_never_fails():
    error = PalvinError(["not a message"], extra_data={KeyWithoutRepr(): KeyWithoutRepr()}, seen=KeyWithoutRepr())
    assert repr(error) == "PalvinError[1000](<list>, extra_data={<KeyWithoutRepr key>: ...}, seen=...)"
    # The values' own repr is what opting in shows, failures included.
    with pytest.raises(RuntimeError, match="no repr"):
        exceptions.repr_with_user_data(error)


def test_custom_code_value():
    code = CustomErrorCode("MY_ERROR", "自定义错误")
    assert (code.code, code.msg) == ("MY_ERROR", "自定义错误")
    assert CustomErrorCode("MY_ERROR").msg is None
    assert code == CustomErrorCode("MY_ERROR", "another message") and hash(code) == hash(CustomErrorCode("MY_ERROR"))
    assert code != CustomErrorCode("OTHER") and code != "MY_ERROR"
    assert {code: 1}[CustomErrorCode("MY_ERROR")] == 1
    assert repr(code) == "CustomErrorCode('MY_ERROR', '自定义错误')"
    for clone in (copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))):
        copied = clone(code)
        assert copied == code and (copied.code, copied.msg) == (code.code, code.msg)


def test_custom_code_keyword_fields():
    code = CustomErrorCode("WATERMARK", "带水印", http_status=422, msg_en="Watermarked")
    assert (code.code, code.msg, code.http_status, code.msg_en) == ("WATERMARK", "带水印", 422, "Watermarked")
    assert (CustomErrorCode("A").http_status, CustomErrorCode("A").msg_en) == (None, None)
    # A code is its string: the fields for HTTP take no part in equality.
    assert code == CustomErrorCode("WATERMARK") and hash(code) == hash(CustomErrorCode("WATERMARK", http_status=409))
    assert repr(code) == "CustomErrorCode('WATERMARK', '带水印', http_status=422, msg_en='Watermarked')"
    assert repr(CustomErrorCode("A", msg_en="a")) == "CustomErrorCode('A', None, msg_en='a')"
    with pytest.raises(TypeError):
        CustomErrorCode("A", "a", 422)  # keyword-only
    for clone in (copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))):
        copied = clone(code)
        assert (copied.code, copied.msg, copied.http_status, copied.msg_en) == ("WATERMARK", "带水印", 422, "Watermarked")


def test_custom_code_retryable():
    busy = CustomErrorCode("QUEUE_FULL", "队列已满", retryable=True)
    assert busy.retryable is True and CustomErrorCode("QUEUE_FULL").retryable is False
    # Like the HTTP fields, it takes no part in equality.
    assert busy == CustomErrorCode("QUEUE_FULL") and hash(busy) == hash(CustomErrorCode("QUEUE_FULL"))
    assert repr(busy) == "CustomErrorCode('QUEUE_FULL', '队列已满', retryable=True)"
    assert repr(CustomErrorCode("A", retryable=False)) == "CustomErrorCode('A', None)"
    with pytest.raises(AttributeError):
        busy.retryable = False  # type: ignore[misc]
    for clone in (copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))):
        assert clone(busy).retryable is True
    # Unset, it stays out of the pickle, so older readers load the code.
    assert CustomErrorCode("A", "a", http_status=409).__reduce__()[0].keywords == {"http_status": 409, "msg_en": None}


def test_custom_code_without_keyword_fields_pickles_as_before():
    # Readers from before the keyword fields existed can load it.
    assert CustomErrorCode("A", "a").__reduce__() == (CustomErrorCode, ("A", "a"))


def test_custom_code_is_immutable():
    code = CustomErrorCode("A", "a", http_status=409, msg_en="a")
    for name in ("code", "msg", "_code", "other", "http_status", "msg_en", "_http_status", "retryable", "_retryable"):
        with pytest.raises(AttributeError):
            setattr(code, name, "b")
    with pytest.raises(AttributeError):
        del code._msg


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, error",
    [((1,), TypeError), ((None,), TypeError), (("",), ValueError), (("A", 5), TypeError), (("A", b"x"), TypeError)],
)
def test_custom_code_validation(args, error):
    with pytest.raises(error):
        CustomErrorCode(*args)


@pytest.mark.parametrize(
    "keywords, error",
    [
        ({"http_status": "422"}, TypeError),
        ({"http_status": True}, TypeError),
        ({"http_status": 422.0}, TypeError),
        ({"http_status": 200}, ValueError),  # an error code never answers with a success
        ({"http_status": 399}, ValueError),
        ({"http_status": 600}, ValueError),
        ({"msg_en": 5}, TypeError),
        ({"msg_en": b"x"}, TypeError),
        ({"retryable": "no"}, TypeError),  # truthy, and means the opposite
        ({"retryable": 1}, TypeError),
        ({"retryable": None}, TypeError),
    ],
)
def test_custom_code_keyword_validation(keywords, error):
    with pytest.raises(error):
        CustomErrorCode("A", "a", **keywords)


def test_custom_code_stores_plain_values():
    from http import HTTPStatus

    code = CustomErrorCode(Text("A"), Text("消息"), http_status=HTTPStatus.CONFLICT, msg_en=Text("message"))
    assert type(code.code) is str and type(code.msg) is str and type(code.msg_en) is str
    assert type(code.http_status) is int and code.http_status == 409
