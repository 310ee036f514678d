"""Text from files, shown safely: names, keys, values and messages that quote
file bytes reach a terminal with every character it would act on instead of
print (control characters, line breaks, DEL, C1 codes, direction overrides)
written as a visible escape, so a crafted file can neither forge lines nor
drive the terminal."""
from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any, TypeVar

_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(char: str) -> str:
    code = ord(char)
    if char in _NAMED:
        return _NAMED[char]
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8, kept by surrogateescape
        return f"\\x{code - 0xDC00:02x}"
    if code <= 0xFF:
        return f"\\x{code:02x}"
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def printable(text: object) -> str:
    """text (or str(text)) with each character that is not printable escaped
    as \\n, \\r, \\t, \\xNN, \\uNNNN or \\UNNNNNNNN; printable text comes back
    unchanged, so escaping twice changes nothing."""
    text = text if isinstance(text, str) else str(text)
    if text.isprintable():
        return text
    return "".join(char if char.isprintable() else _escape(char) for char in text)


F = TypeVar("F", bound=Callable[..., Any])


def escapes_messages(function: F) -> F:
    """Raises what `function` raises with its message made printable: the
    module's messages quote file bytes as they stand, and a caller that
    prints the exception must not pass them to a terminal raw."""
    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except Exception as error:
            if error.args and isinstance(error.args[0], str) and not error.args[0].isprintable():
                error.args = (printable(error.args[0]), *error.args[1:])
            raise
    return wrapper  # type: ignore[return-value]
