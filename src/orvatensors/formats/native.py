"""Access to the native module's entries, and the clear failure when this
build of the module lacks one."""
from __future__ import annotations

from typing import Any

from orvatensors import cpp


class MissingEntryError(RuntimeError):
    """The feature needs a module entry that this build of orvatensors.cpp lacks."""


def has(entry: str) -> bool:
    return hasattr(cpp, entry)


def entry(name: str, feature: str) -> Any:
    """The module function `name`, or MissingEntryError naming the feature."""
    found = getattr(cpp, name, None)
    if found is None:
        raise MissingEntryError(f"{feature} needs orvatensors.cpp.{name}, which this build of the module lacks")
    return found
