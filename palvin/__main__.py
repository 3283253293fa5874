"""``python -m palvin``: the package's command line.

``python -m palvin codes [--format table|json|typescript|markdown]`` prints
every built-in code: its number, name, Chinese and English messages, HTTP
status, the exception ``raise_for_error`` raises and whether a retry may
help. The JSON is a list of objects with the keys ``code``, ``name``,
``msg``, ``msg_en``, ``http_status``, ``exception`` and ``retryable``; the
TypeScript a module a front end imports (``ErrorCode``, ``MESSAGES_ZH``,
``MESSAGES_EN``); the Markdown the README's table.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with ``argv`` (``sys.argv[1:]`` by default)."""
    from palvin._catalogue import FORMATS, render

    parser = argparse.ArgumentParser(prog="python -m palvin", description="palvin's command line")
    commands = parser.add_subparsers(dest="command", required=True, metavar="command")
    codes = commands.add_parser("codes", help="print every built-in error code",
                                description="Print every built-in error code and what goes with it.")
    codes.add_argument("--format", choices=list(FORMATS), default="table",
                       help="table (default), json, typescript or markdown")
    arguments = parser.parse_args(argv)
    # UTF-8 whatever the locale says: the messages are Chinese, and a pipe
    # into a file must not depend on the terminal that started it.
    sys.stdout.buffer.write(render(arguments.format).encode("utf-8"))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
