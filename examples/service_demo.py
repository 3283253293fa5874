"""What a service sees of palvin: the catalogue of error codes."""

from palvin.codes import ErrorCode, get_error_message
from palvin.registry import CustomErrorCode


def show_catalogue() -> None:
    print("The catalogue: every outcome has a number and a message")
    for member in ErrorCode:
        print(f"  {member.code:>5}  {member.name:<25} {member.msg}")
    custom = CustomErrorCode("MY_ERROR", "自定义错误")
    print(f"  a custom code {custom.code!r}: {get_error_message(custom)}")
    print(f"  an unknown code 9999: {get_error_message(9999)}")


if __name__ == "__main__":
    show_catalogue()
