"""Progress bars for long commands: shown on a terminal, silent otherwise."""
from __future__ import annotations

import sys
from typing import Any


class Progress:
    """A byte counter with a stage name; a tqdm bar when standard error is a
    terminal, nothing at all otherwise."""

    def __init__(self, description: str, total: int | None = None):
        self._bar: Any = None
        if sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:  # progress bars are optional
                return
            self._bar = tqdm(total=total, desc=description, unit="B", unit_scale=True, unit_divisor=1024,
                             leave=False, file=sys.stderr)

    def advance(self, nbytes: int) -> None:
        if self._bar is not None:
            self._bar.update(nbytes)

    def stage(self, name: str, nbytes: int = 0) -> None:
        if self._bar is not None:
            self._bar.set_postfix_str(name, refresh=False)
            self._bar.update(nbytes)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
